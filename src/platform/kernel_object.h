#pragma once
// Handles to waitable kernel objects: events and threads, waited on with WaitForSingleObject.
#include <cstdint>

#include "platform/windows_names_begin.h"

namespace strova::platform {

class KernelObject;
using HANDLE = KernelObject*;

constexpr uint32_t INFINITE = 0xFFFFFFFFu;
constexpr uint32_t WAIT_OBJECT_0 = 0;
constexpr uint32_t WAIT_TIMEOUT = 258;
constexpr uint32_t WAIT_FAILED = 0xFFFFFFFFu;
constexpr uint32_t STILL_ACTIVE = 259;

class KernelObject {
 public:
  virtual ~KernelObject() = default;
  // WAIT_OBJECT_0 when signalled within `milliseconds`, else WAIT_TIMEOUT.
  virtual uint32_t Wait(uint32_t milliseconds) = 0;
};

// Events. A manual-reset event stays signalled until ResetEvent; an auto-reset event
// releases one waiter and clears itself. The security and name arguments are accepted
// and ignored, as the library passes none. Returns null only when memory runs out.
HANDLE CreateEventA(void* security, bool manualReset, bool initialState, const char* name);
bool SetEvent(HANDLE event);
bool ResetEvent(HANDLE event);

// Threads, started as the C runtime starts them. The handle is signalled when the thread
// function has returned; its result becomes the exit code.
using ThreadStartRoutine = unsigned (*)(void* argument);
HANDLE BeginThreadEx(void* security, unsigned stackSize, ThreadStartRoutine start,
                     void* argument, unsigned creationFlags, unsigned* threadId);
bool GetExitCodeThread(HANDLE thread, uint32_t* exitCode);

uint32_t WaitForSingleObject(HANDLE object, uint32_t milliseconds);
// Releases the handle. A thread that is still running goes on without it.
bool CloseHandle(HANDLE object);

}  // namespace strova::platform

#include "platform/windows_names_end.h"
