/*
 * Implements the critical sections on recursive pthread mutexes; the spin count is only recorded,
 * and `initialised` makes deletion a one-time step.
 */
#include "platform/critical_section.h"

namespace strova::platform {

void InitializeCriticalSection(CriticalSection* section) {
  pthread_mutexattr_t attributes;
  pthread_mutexattr_init(&attributes);
  // A default mutex may deadlock when its owner locks it again; this type counts the locks, so
  // each needs its own unlock.
  pthread_mutexattr_settype(&attributes, PTHREAD_MUTEX_RECURSIVE);
  pthread_mutex_init(&section->mutex, &attributes);
  pthread_mutexattr_destroy(&attributes);
  section->spinCount = 0;
  section->initialised = true;
}

bool InitializeCriticalSectionAndSpinCount(CriticalSection* section, uint32_t spinCount) {
  InitializeCriticalSection(section);
  // Set after the call above, which resets the count to 0.
  section->spinCount = spinCount;
  return true;
}

void EnterCriticalSection(CriticalSection* section) { pthread_mutex_lock(&section->mutex); }

bool TryEnterCriticalSection(CriticalSection* section) {
  return pthread_mutex_trylock(&section->mutex) == 0;
}

void LeaveCriticalSection(CriticalSection* section) { pthread_mutex_unlock(&section->mutex); }

void DeleteCriticalSection(CriticalSection* section) {
  if (!section->initialised) return;
  pthread_mutex_destroy(&section->mutex);
  section->initialised = false;
}

InitializeWithSpinCountFn LookupInitializeCriticalSectionAndSpinCount() {
  return &InitializeCriticalSectionAndSpinCount;
}

}  // namespace strova::platform
