#pragma once
// Critical sections: recursive locks owned by one thread at a time, as Win32 has them.
#include <cstdint>
#ifndef _WIN32
#include <pthread.h>
#endif

namespace strova::platform {

struct CriticalSection {
#ifdef _WIN32
  // The system's CRITICAL_SECTION, kept opaque so that callers need no <windows.h>.
  alignas(8) unsigned char system[48];
#else
  pthread_mutex_t mutex;
#endif
  uint32_t spinCount = 0;  // kept as a hint only; POSIX mutexes spin on their own
  bool initialised = false;
};

void InitializeCriticalSection(CriticalSection* section);
bool InitializeCriticalSectionAndSpinCount(CriticalSection* section, uint32_t spinCount);
void EnterCriticalSection(CriticalSection* section);
bool TryEnterCriticalSection(CriticalSection* section);
void LeaveCriticalSection(CriticalSection* section);
void DeleteCriticalSection(CriticalSection* section);

// The spin-count variant as a run-time lookup: Windows code finds it in kernel32 at start-up.
// Null when the system does not offer it.
using InitializeWithSpinCountFn = bool (*)(CriticalSection*, uint32_t);
InitializeWithSpinCountFn LookupInitializeCriticalSectionAndSpinCount();

// Scoped ownership for C++ callers.
class CriticalSectionLock {
 public:
  explicit CriticalSectionLock(CriticalSection* section) : section_(section) {
    EnterCriticalSection(section_);
  }
  ~CriticalSectionLock() { LeaveCriticalSection(section_); }
  CriticalSectionLock(const CriticalSectionLock&) = delete;
  CriticalSectionLock& operator=(const CriticalSectionLock&) = delete;

 private:
  CriticalSection* section_;
};

}  // namespace strova::platform
