/*
 * Declares the registry calls with fixed-width types in place of the Windows ones, so callers
 * compile alike against the in-memory store and the system registry. Calls return an error code,
 * with ERROR_SUCCESS as zero, and deliver handles through a pointer. A handle from open or create
 * belongs to the caller until RegCloseKey.
 */
#pragma once
// The advapi32 registry calls on an in-memory store that tests can inspect.
#include <cstdint>
#include <optional>
#include <string>

#include "platform/windows_names_begin.h"

namespace strova::platform {

struct HKEY__;
using HKEY = HKEY__*;
// A predefined marker rather than a pointer to a real record, so it must not be dereferenced.
inline HKEY const HKEY_LOCAL_MACHINE = reinterpret_cast<HKEY>(uintptr_t{0x80000002});

// These four codes have the values Windows uses, so results compare the same with either
// implementation.
constexpr int32_t ERROR_SUCCESS = 0;
constexpr int32_t ERROR_FILE_NOT_FOUND = 2;
constexpr int32_t ERROR_ACCESS_DENIED = 5;
constexpr int32_t ERROR_INVALID_HANDLE = 6;
constexpr uint32_t KEY_WRITE = 0x20006;
constexpr uint32_t KEY_READ = 0x20019;
constexpr uint32_t REG_DWORD = 4;
constexpr uint32_t REG_OPTION_NON_VOLATILE = 0;

int32_t RegOpenKeyExA(HKEY root, const char* subKey, uint32_t options, uint32_t access,
                      HKEY* result);
int32_t RegCreateKeyExA(HKEY root, const char* subKey, uint32_t reserved, char* className,
                        uint32_t options, uint32_t access, void* security, HKEY* result,
                        uint32_t* disposition);
int32_t RegSetValueExA(HKEY key, const char* valueName, uint32_t reserved, uint32_t type,
                       const uint8_t* data, uint32_t size);
int32_t RegCloseKey(HKEY key);

// Inspection and failures on demand.
struct RegistryFailures {
  // Affects opening only; creating a key has its own flag, so a caller's fallback from one to the
  // other can be exercised.
  bool openFails = false;
  bool createFails = false;
  bool setFails = false;
};
void ResetRegistry();
void SetRegistryFailures(const RegistryFailures& failures);
bool RegistryKeyExists(const std::string& subKey);  // under HKEY_LOCAL_MACHINE
// Empty when the key or value is missing, or when the value is not a four-byte REG_DWORD.
std::optional<uint32_t> RegistryDword(const std::string& subKey, const std::string& valueName);
int OpenRegistryKeyCount();  // handles not yet closed
int RegistryValueCount();

}  // namespace strova::platform

#include "platform/windows_names_end.h"
