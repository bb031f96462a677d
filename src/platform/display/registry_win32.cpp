/*
 * Forwards the registry calls to Windows, casting the handle types on the way in and out. No state
 * is kept here, and the system's status code is returned unchanged.
 */
#include "platform/display/registry.h"

#include <windows.h>

namespace strova::platform {
namespace {
::HKEY Sys(HKEY key) { return reinterpret_cast<::HKEY>(key); }
}  // namespace

int32_t RegOpenKeyExA(HKEY root, const char* subKey, uint32_t options, uint32_t access,
                      HKEY* result) {
  return ::RegOpenKeyExA(Sys(root), subKey, options, access, reinterpret_cast<::HKEY*>(result));
}

int32_t RegCreateKeyExA(HKEY root, const char* subKey, uint32_t reserved, char* className,
                        uint32_t options, uint32_t access, void* security, HKEY* result,
                        uint32_t* disposition) {
  // The system writes a DWORD, a different type from uint32_t, so a local takes it. Starting at
  // zero gives a failed call a disposition of 0, neither created (1) nor opened (2).
  DWORD made = 0;
  const LONG status = ::RegCreateKeyExA(Sys(root), subKey, reserved, className, options, access,
                                        static_cast<SECURITY_ATTRIBUTES*>(security),
                                        reinterpret_cast<::HKEY*>(result), &made);
  // The caller may pass null when it does not care whether the key was new.
  if (disposition != nullptr) *disposition = made;
  return status;
}

int32_t RegSetValueExA(HKEY key, const char* valueName, uint32_t reserved, uint32_t type,
                       const uint8_t* data, uint32_t size) {
  return ::RegSetValueExA(Sys(key), valueName, reserved, type, data, size);
}

int32_t RegCloseKey(HKEY key) { return ::RegCloseKey(Sys(key)); }

}  // namespace strova::platform
