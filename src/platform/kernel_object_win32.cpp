/*
 * Wraps real Windows handles in objects that own them, so callers use the same interface as on
 * other systems. Creation passes the raw handle through Own, operations get it back through
 * SystemHandleOf, and deleting the wrapper closes it. Names with a leading `::` are the system's
 * own; without it, calls would resolve to this namespace's functions of the same name.
 */
#include "platform/kernel_object.h"

#include <process.h>
#include <windows.h>

#include <new>

namespace strova::platform {
namespace {

// A handle of the system, owned by this object.
class SystemObject final : public KernelObject {
 public:
  explicit SystemObject(::HANDLE handle) : handle_(handle) {}
  ~SystemObject() override { ::CloseHandle(handle_); }
  // A copy would close the same system handle a second time.
  SystemObject(const SystemObject&) = delete;
  SystemObject& operator=(const SystemObject&) = delete;

  uint32_t Wait(uint32_t milliseconds) override {
    return ::WaitForSingleObject(handle_, milliseconds);
  }
  ::HANDLE handle() const { return handle_; }

 private:
  ::HANDLE handle_;
};

::HANDLE SystemHandleOf(HANDLE object) {
  // Null and objects of another class both give null, which callers report as failure.
  auto* o = dynamic_cast<SystemObject*>(object);
  return o != nullptr ? o->handle() : nullptr;
}

HANDLE Own(::HANDLE handle) {
  if (handle == nullptr) return nullptr;
  auto* object = new (std::nothrow) SystemObject(handle);
  // With no wrapper to own it, the handle must be closed here or it would leak. A thread already
  // started keeps running.
  if (object == nullptr) ::CloseHandle(handle);
  return object;
}

struct ThreadLaunch {
  ThreadStartRoutine routine;
  void* argument;
};

// Adapts the plain routine to the calling convention _beginthreadex requires. The launch block is
// copied and freed first, so it does not leak even if the routine never returns.
unsigned __stdcall RunThread(void* p) {
  const ThreadLaunch launch = *static_cast<ThreadLaunch*>(p);
  delete static_cast<ThreadLaunch*>(p);
  return launch.routine(launch.argument);
}

}  // namespace

HANDLE CreateEventA(void* security, bool manualReset, bool initialState, const char* name) {
  return Own(
      ::CreateEventA(static_cast<SECURITY_ATTRIBUTES*>(security), manualReset, initialState, name));
}

bool SetEvent(HANDLE event) {
  ::HANDLE h = SystemHandleOf(event);
  return h != nullptr && ::SetEvent(h) != FALSE;
}

bool ResetEvent(HANDLE event) {
  ::HANDLE h = SystemHandleOf(event);
  return h != nullptr && ::ResetEvent(h) != FALSE;
}

HANDLE BeginThreadEx(void* security, unsigned stackSize, ThreadStartRoutine start, void* argument,
                     unsigned creationFlags, unsigned* threadId) {
  if (start == nullptr) return nullptr;
  auto* launch = new (std::nothrow) ThreadLaunch{start, argument};
  if (launch == nullptr) return nullptr;
  // Through the C runtime, so that its per-thread state is set up for the thread.
  const uintptr_t handle =
      _beginthreadex(security, stackSize, &RunThread, launch, creationFlags, threadId);
  if (handle == 0) {
    // RunThread never started, so the block still belongs to this function; after a successful
    // start the new thread frees it.
    delete launch;
    return nullptr;
  }
  return Own(reinterpret_cast<::HANDLE>(handle));
}

bool GetExitCodeThread(HANDLE thread, uint32_t* exitCode) {
  ::HANDLE h = SystemHandleOf(thread);
  if (h == nullptr || exitCode == nullptr) return false;
  // DWORD is unsigned long, a different type from uint32_t, so the result goes through a local.
  // The caller's value stays untouched on failure.
  DWORD code = 0;
  if (::GetExitCodeThread(h, &code) == FALSE) return false;
  *exitCode = code;
  return true;
}

uint32_t WaitForSingleObject(HANDLE object, uint32_t milliseconds) {
  if (object == nullptr) return WAIT_FAILED;
  return object->Wait(milliseconds);
}

bool CloseHandle(HANDLE object) {
  if (object == nullptr) return false;
  delete object;
  return true;
}

}  // namespace strova::platform
