/*
 * Passes library loading and COM start-up to Windows itself. GetProcAddress looks up the system's
 * entry point first and then offers it to the two Adopt functions, whose wrapper is returned in
 * its place when they have one. COM initialisations are counted in an atomic.
 */
#include "platform/display/modules.h"

#include <windows.h>
#include <objbase.h>

#include <atomic>

#include "platform/display/system_entries_win32.h"

namespace strova::platform {
namespace {
std::atomic<int> g_comInitialisations{0};
}

HMODULE LoadLibraryA(const char* name) {
  if (name == nullptr) return nullptr;
  return reinterpret_cast<HMODULE>(::LoadLibraryA(name));
}

FARPROC GetProcAddress(HMODULE module, const char* procName) {
  if (module == nullptr || procName == nullptr) return nullptr;
  const auto entry = reinterpret_cast<FARPROC>(
      reinterpret_cast<void*>(::GetProcAddress(reinterpret_cast<::HMODULE>(module), procName)));
  // A missing entry point must stay null, so nothing is wrapped around it.
  if (entry == nullptr) return nullptr;
  if (FARPROC ours = AdoptDirectDrawEntry(procName, entry)) return ours;
  if (FARPROC ours = AdoptDrawDibEntry(procName, entry)) return ours;
  // Names that neither function wraps come back as the system's own pointer.
  return entry;
}

bool FreeLibrary(HMODULE module) {
  return module != nullptr && ::FreeLibrary(reinterpret_cast<::HMODULE>(module)) != FALSE;
}

// The system decides what loads; these controls belong to the stand-in.
void SetModuleLoadable(const std::string&, bool) {}
void SetModuleExportAvailable(const std::string&, const std::string&, bool) {}
// Answers 1 or 0 for loaded in this process or not, rather than a true count.
int ModuleReferenceCount(const std::string& name) {
  return ::GetModuleHandleA(name.c_str()) != nullptr ? 1 : 0;
}

HRESULT CoInitialize(void* reserved) {
  const HRESULT result = ::CoInitialize(reserved);
  // S_FALSE, meaning COM was already initialised on this thread, counts as success too, because it
  // also needs a matching CoUninitialize.
  if (SUCCEEDED(result)) g_comInitialisations.fetch_add(1);
  return result;
}

void CoUninitialize() {
  // Without a counted CoInitialize the system call is skipped.
  if (g_comInitialisations.load() <= 0) return;
  g_comInitialisations.fetch_sub(1);
  ::CoUninitialize();
}

int ComInitialisationCount() { return g_comInitialisations.load(); }

}  // namespace strova::platform
