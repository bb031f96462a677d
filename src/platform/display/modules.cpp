/*
 * Imitates run-time library loading and COM start-up with a fixed table of library names whose
 * entry points are functions linked into the program. LoadLibraryA returns a pointer to the
 * table's own record and counts the load; GetProcAddress and FreeLibrary succeed only while that
 * count is above zero. Two sets, changed by the Set functions, make a library or a single entry
 * point go missing. All of this state is guarded by the shared display mutex.
 */
#include "platform/display/modules.h"

#include <algorithm>
#include <cctype>
#include <map>
#include <set>

#include "platform/display/direct_draw.h"
#include "platform/display/display_state.h"
#include "platform/display/draw_dib.h"

namespace strova::platform {

// The name is the key into the table's maps, which is how a handle finds its exports and its load
// count.
struct HINSTANCE__ {
  std::string name;  // lower case
};

namespace {

using Lock = std::lock_guard<std::recursive_mutex>;

std::string Lower(std::string text) {
  // The unsigned char parameter keeps the argument in tolower's range; a negative char would be
  // undefined behaviour.
  std::transform(text.begin(), text.end(), text.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return text;
}

struct ModuleTable {
  std::map<std::string, std::map<std::string, FARPROC>> exports;
  std::set<std::string> unloadable;
  std::set<std::pair<std::string, std::string>> missingExports;
  std::map<std::string, int> references;
  // Callers hold pointers to these records. Map nodes do not move when others are added, and no
  // code here erases one.
  std::map<std::string, HINSTANCE__> handles;
  int comInitialisations = 0;
};

ModuleTable& Modules() {
  static ModuleTable table = [] {
    ModuleTable t;
    // FARPROC drops the signature, so a caller must cast the pointer back to the function's real
    // type before calling it.
    t.exports["ddraw.dll"]["DirectDrawCreateEx"] = reinterpret_cast<FARPROC>(&DirectDrawCreateEx);
    t.exports["msvfw32.dll"]["DrawDibOpen"] = reinterpret_cast<FARPROC>(&DrawDibOpen);
    t.exports["msvfw32.dll"]["DrawDibDraw"] = reinterpret_cast<FARPROC>(&DrawDibDraw);
    t.exports["msvfw32.dll"]["DrawDibClose"] = reinterpret_cast<FARPROC>(&DrawDibClose);
    // Only names that get a handle here can ever be loaded.
    for (const auto& [name, procs] : t.exports) t.handles[name].name = name;
    return t;
  }();
  return table;
}

}  // namespace

// Keeps exports and handles. A handle from before the reset still points to a valid record, but
// its count is gone, so it must be loaded again before GetProcAddress answers.
void ResetModules() {
  Lock lock(DisplayMutex());
  ModuleTable& t = Modules();
  t.unloadable.clear();
  t.missingExports.clear();
  t.references.clear();
  t.comInitialisations = 0;
}

HMODULE LoadLibraryA(const char* name) {
  Lock lock(DisplayMutex());
  if (name == nullptr) return nullptr;
  ModuleTable& t = Modules();
  const std::string key = Lower(name);
  auto it = t.handles.find(key);
  // The whole name must match after lowering: "DDRAW.DLL" is found, "ddraw" is not.
  if (it == t.handles.end() || t.unloadable.count(key) != 0) return nullptr;
  ++t.references[key];
  return &it->second;
}

FARPROC GetProcAddress(HMODULE module, const char* procName) {
  Lock lock(DisplayMutex());
  if (module == nullptr || procName == nullptr) return nullptr;
  ModuleTable& t = Modules();
  if (t.references[module->name] <= 0) return nullptr;
  // Consulted at lookup only, so a pointer handed out earlier keeps working.
  if (t.missingExports.count({module->name, procName}) != 0) return nullptr;
  const auto& procs = t.exports[module->name];
  auto it = procs.find(procName);  // entry-point names are case-sensitive
  return it == procs.end() ? nullptr : it->second;
}

bool FreeLibrary(HMODULE module) {
  Lock lock(DisplayMutex());
  if (module == nullptr) return false;
  int& references = Modules().references[module->name];
  // One free too many is refused, which keeps the count from going negative.
  if (references <= 0) return false;
  --references;
  return true;
}

// Affects later loads; libraries already loaded keep their counts.
void SetModuleLoadable(const std::string& name, bool loadable) {
  Lock lock(DisplayMutex());
  if (loadable) {
    Modules().unloadable.erase(Lower(name));
  } else {
    Modules().unloadable.insert(Lower(name));
  }
}

void SetModuleExportAvailable(const std::string& name, const std::string& procName,
                              bool available) {
  Lock lock(DisplayMutex());
  if (available) {
    Modules().missingExports.erase({Lower(name), procName});
  } else {
    Modules().missingExports.insert({Lower(name), procName});
  }
}

int ModuleReferenceCount(const std::string& name) {
  Lock lock(DisplayMutex());
  auto& refs = Modules().references;
  auto it = refs.find(Lower(name));
  return it == refs.end() ? 0 : it->second;
}

HRESULT CoInitialize(void*) {
  Lock lock(DisplayMutex());
  ++Modules().comInitialisations;
  return S_OK;
}

void CoUninitialize() {
  Lock lock(DisplayMutex());
  // A call without a matching CoInitialize is ignored, so the count stays at zero or above.
  if (Modules().comInitialisations > 0) --Modules().comInitialisations;
}

int ComInitialisationCount() {
  Lock lock(DisplayMutex());
  return Modules().comInitialisations;
}

}  // namespace strova::platform
