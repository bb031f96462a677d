/*
 * Implements the critical sections on the system's own CRITICAL_SECTION, which lives inside the
 * opaque `system` bytes and is reached through one cast helper. The spin-count entry point is
 * resolved from kernel32 at run time, and both the initialiser and the public lookup depend on
 * that result.
 */
#include "platform/critical_section.h"

#include <windows.h>

namespace strova::platform {
namespace {

static_assert(sizeof(CRITICAL_SECTION) <= sizeof(CriticalSection::system));

CRITICAL_SECTION* System(CriticalSection* section) {
  return reinterpret_cast<CRITICAL_SECTION*>(section->system);
}

using SystemSpinCountFn = BOOL(WINAPI*)(CRITICAL_SECTION*, DWORD);

// Looked up rather than linked: the entry point is missing from the oldest kernel32.
SystemSpinCountFn SystemSpinCountEntry() {
  // The static runs the lookup once, on the first call, and keeps even a null result.
  static const SystemSpinCountFn entry = [] {
    HMODULE kernel = GetModuleHandleA("kernel32.dll");
    if (kernel == nullptr) return SystemSpinCountFn{nullptr};
    return reinterpret_cast<SystemSpinCountFn>(
        reinterpret_cast<void*>(::GetProcAddress(kernel, "InitializeCriticalSectionAndSpinCount")));
  }();
  return entry;
}

}  // namespace

void InitializeCriticalSection(CriticalSection* section) {
  ::InitializeCriticalSection(System(section));
  section->spinCount = 0;
  section->initialised = true;
}

bool InitializeCriticalSectionAndSpinCount(CriticalSection* section, uint32_t spinCount) {
  const SystemSpinCountFn entry = SystemSpinCountEntry();
  // A missing entry and a failed call both fall back to plain initialisation, so the function can
  // return true either way.
  if (entry == nullptr || !entry(System(section), spinCount)) {
    ::InitializeCriticalSection(System(section));
  }
  section->spinCount = spinCount;
  section->initialised = true;
  return true;
}

void EnterCriticalSection(CriticalSection* section) { ::EnterCriticalSection(System(section)); }

bool TryEnterCriticalSection(CriticalSection* section) {
  return ::TryEnterCriticalSection(System(section)) != FALSE;
}

void LeaveCriticalSection(CriticalSection* section) { ::LeaveCriticalSection(System(section)); }

void DeleteCriticalSection(CriticalSection* section) {
  if (!section->initialised) return;
  ::DeleteCriticalSection(System(section));
  section->initialised = false;
}

InitializeWithSpinCountFn LookupInitializeCriticalSectionAndSpinCount() {
  // Hands out the wrapper, not the system entry, because only the wrapper takes a CriticalSection
  // and sets its fields.
  return SystemSpinCountEntry() != nullptr ? &InitializeCriticalSectionAndSpinCount : nullptr;
}

}  // namespace strova::platform
