#pragma once
// Run-time loading of the optional system libraries ("DDRAW.DLL", "msvfw32.dll") and COM
// start-up. A test or host can make a library or one of its entry points go missing.
#include <cstdint>
#include <string>

#include "platform/windows_names_begin.h"

namespace strova::platform {

struct HINSTANCE__;
using HMODULE = HINSTANCE__*;
using FARPROC = void (*)();

// Names compare without regard to case, as Windows compares module names.
HMODULE LoadLibraryA(const char* name);
FARPROC GetProcAddress(HMODULE module, const char* procName);
bool FreeLibrary(HMODULE module);

void SetModuleLoadable(const std::string& name, bool loadable);
void SetModuleExportAvailable(const std::string& name, const std::string& procName,
                              bool available);
int ModuleReferenceCount(const std::string& name);  // loads not yet freed

using HRESULT = int32_t;
constexpr HRESULT S_OK = 0;
HRESULT CoInitialize(void* reserved);
void CoUninitialize();
int ComInitialisationCount();

}  // namespace strova::platform

#include "platform/windows_names_end.h"
