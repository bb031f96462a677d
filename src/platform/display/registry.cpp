/*
 * Keeps a registry in memory as a map from key path to named values, all beneath
 * HKEY_LOCAL_MACHINE. Opening or creating a key allocates a handle that holds just the path and
 * enters it in the open set; setting a value checks the handle against that set and then reaches
 * the key by path. The inspection functions read the same store, and the failure flags make calls
 * refuse on demand. Each public function holds the store's mutex throughout, and as that mutex is
 * not recursive, none may call another.
 */
#include "platform/display/registry.h"

#include <algorithm>
#include <cctype>
#include <cstring>
#include <map>
#include <mutex>
#include <set>
#include <vector>

namespace strova::platform {

struct HKEY__ {
  std::string path;  // lower case, under HKEY_LOCAL_MACHINE
};

namespace {

struct Value {
  uint32_t type = 0;
  std::vector<uint8_t> data;
};

struct Store {
  std::mutex mutex;
  std::map<std::string, std::map<std::string, Value>> keys;
  // Handles given out and not yet closed. A caller's handle is dereferenced only after it is found
  // here.
  std::set<HKEY> open;
  RegistryFailures failures;
};

Store& Registry() {
  static Store store;
  return store;
}

std::string Lower(std::string text) {
  std::transform(text.begin(), text.end(), text.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return text;
}

// Call with the store's mutex held. Each open gets its own handle, so opening one key twice takes
// two closes.
HKEY OpenHandle(Store& s, const std::string& path) {
  HKEY key = new HKEY__{path};
  s.open.insert(key);
  return key;
}

}  // namespace

int32_t RegOpenKeyExA(HKEY root, const char* subKey, uint32_t, uint32_t, HKEY* result) {
  Store& s = Registry();
  std::lock_guard<std::mutex> lock(s.mutex);
  // Only the predefined root is accepted; a handle from an earlier open cannot serve as the root.
  if (root != HKEY_LOCAL_MACHINE || subKey == nullptr || result == nullptr) {
    return ERROR_INVALID_HANDLE;
  }
  // Comes before the lookup, so even a missing key reports access denied while this flag is set.
  if (s.failures.openFails) return ERROR_ACCESS_DENIED;
  const std::string path = Lower(subKey);
  // Paths match as whole strings: creating "a\b" does not make "a" exist.
  if (s.keys.count(path) == 0) return ERROR_FILE_NOT_FOUND;
  *result = OpenHandle(s, path);
  return ERROR_SUCCESS;
}

int32_t RegCreateKeyExA(HKEY root, const char* subKey, uint32_t, char*, uint32_t, uint32_t,
                        void*, HKEY* result, uint32_t* disposition) {
  Store& s = Registry();
  std::lock_guard<std::mutex> lock(s.mutex);
  if (root != HKEY_LOCAL_MACHINE || subKey == nullptr || result == nullptr) {
    return ERROR_INVALID_HANDLE;
  }
  if (s.failures.createFails) return ERROR_ACCESS_DENIED;
  const std::string path = Lower(subKey);
  const bool existed = s.keys.count(path) != 0;
  // Indexing inserts an empty key when there is none and leaves an existing key's values alone.
  s.keys[path];
  if (disposition != nullptr) *disposition = existed ? 2 : 1;  // opened / created
  *result = OpenHandle(s, path);
  return ERROR_SUCCESS;
}

int32_t RegSetValueExA(HKEY key, const char* valueName, uint32_t, uint32_t type,
                       const uint8_t* data, uint32_t size) {
  Store& s = Registry();
  std::lock_guard<std::mutex> lock(s.mutex);
  if (s.open.count(key) == 0) return ERROR_INVALID_HANDLE;
  if (s.failures.setFails) return ERROR_ACCESS_DENIED;
  Value v;
  v.type = type;
  // Null data stores an empty value whatever the size says.
  if (data != nullptr) v.data.assign(data, data + size);
  // Replaces both type and data of an existing value. If ResetRegistry removed the key while the
  // handle was open, this brings the key back.
  s.keys[key->path][Lower(valueName == nullptr ? "" : valueName)] = v;
  return ERROR_SUCCESS;
}

int32_t RegCloseKey(HKEY key) {
  Store& s = Registry();
  std::lock_guard<std::mutex> lock(s.mutex);
  // Erasing first means a second close of the same handle returns an error instead of deleting
  // twice.
  if (s.open.erase(key) == 0) return ERROR_INVALID_HANDLE;
  delete key;
  return ERROR_SUCCESS;
}

void ResetRegistry() {
  Store& s = Registry();
  std::lock_guard<std::mutex> lock(s.mutex);
  s.keys.clear();
  s.failures = RegistryFailures{};
  // Handles a caller still holds stay valid until closed.
}

void SetRegistryFailures(const RegistryFailures& failures) {
  Store& s = Registry();
  std::lock_guard<std::mutex> lock(s.mutex);
  s.failures = failures;
}

bool RegistryKeyExists(const std::string& subKey) {
  Store& s = Registry();
  std::lock_guard<std::mutex> lock(s.mutex);
  return s.keys.count(Lower(subKey)) != 0;
}

std::optional<uint32_t> RegistryDword(const std::string& subKey, const std::string& valueName) {
  Store& s = Registry();
  std::lock_guard<std::mutex> lock(s.mutex);
  auto key = s.keys.find(Lower(subKey));
  if (key == s.keys.end()) return std::nullopt;
  auto value = key->second.find(Lower(valueName));
  // A value of another type or length counts as absent rather than being converted.
  if (value == key->second.end() || value->second.type != REG_DWORD ||
      value->second.data.size() != 4) {
    return std::nullopt;
  }
  uint32_t v;
  // Copied bytewise because the vector's bytes are not a uint32_t object; the result is in the
  // machine's byte order.
  std::memcpy(&v, value->second.data.data(), 4);
  return v;
}

int OpenRegistryKeyCount() {
  Store& s = Registry();
  std::lock_guard<std::mutex> lock(s.mutex);
  return static_cast<int>(s.open.size());
}

int RegistryValueCount() {
  Store& s = Registry();
  std::lock_guard<std::mutex> lock(s.mutex);
  size_t n = 0;
  // A key without values adds nothing to the total.
  for (const auto& [path, values] : s.keys) n += values.size();
  return static_cast<int>(n);
}

}  // namespace strova::platform
