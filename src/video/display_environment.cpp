/*
 * Probes the processor and the display for the renderer, and writes a few registry values. The
 * functions share no state and do not call one another. Where a direct answer is missing they fall
 * back: capability bits stay clear, the depth comes from the device context, and a pixel layout
 * that is not recognised is resolved by drawing one pixel and reading it back.
 */
#include "video/display_environment.h"

#include <cstring>

#include "platform/display/gdi.h"
#include "platform/display/registry.h"

namespace strova::video {

namespace p = strova::platform;

uint32_t ProcessorCapabilityWord(CpuIdFunction cpuId) {
  uint32_t word = 0;
  p::CpuIdRegisters vendorLeaf;
  if (!cpuId(0, 0, &vendorLeaf)) return 0;  // no identification instruction
  // Leaf 0 returns the highest standard leaf in eax, so leaf 1 is asked for only when it exists.
  if (vendorLeaf.eax >= 1) {
    p::CpuIdRegisters r;
    if (cpuId(1, 0, &r)) {
      if (r.edx & (1u << 23)) word |= kCapabilityMmx;
      if (r.edx & (1u << 25)) word |= kCapabilitySse;
      if (r.edx & (1u << 26)) word |= kCapabilitySse2;
    }
  }
  p::CpuIdRegisters extended;
  // The same check for the extended range: a processor without it may answer with unrelated data,
  // so the reported maximum must lie above 0x80000000 before the next leaf is read.
  if (cpuId(0x80000000u, 0, &extended) && extended.eax > 0x80000000u) {
    p::CpuIdRegisters r;
    if (cpuId(0x80000001u, 0, &r)) {
      if (r.edx & (1u << 31)) word |= kCapability3dNow;
      char vendor[13] = {};
      // The vendor text lies in ebx, edx, ecx, in that order; the 13th byte stays zero and ends
      // the string.
      std::memcpy(vendor, &vendorLeaf.ebx, 4);
      std::memcpy(vendor + 4, &vendorLeaf.edx, 4);
      std::memcpy(vendor + 8, &vendorLeaf.ecx, 4);
      if (std::strcmp(vendor, "AuthenticAMD") == 0 && (r.edx & (1u << 30))) {
        word |= kCapability3dNowExtended;
      }
    }
  }
  return word;
}

int32_t DisplayDepth() {
  int32_t bits = 0;
  p::DEVMODEA mode;
  if (p::EnumDisplaySettingsA(nullptr, p::ENUM_CURRENT_SETTINGS, &mode)) {
    bits = static_cast<int32_t>(mode.dmBitsPerPel);
  } else {
    p::HDC screen = p::GetDC(nullptr);
    bits = (p::GetDeviceCaps(screen, p::BITSPIXEL) * p::GetDeviceCaps(screen, p::PLANES)) & 0xFF;
    p::ReleaseDC(nullptr, screen);
  }
  if (bits != 16) return bits;

  // A 16-bit display may be 5-5-5 or 5-6-5: ask a screen bitmap for its bit fields.
  struct {
    p::BITMAPINFOHEADER header;
    p::RGBQUAD colours[256];
  } info{};
  p::HDC screen = p::GetDC(nullptr);
  p::HBITMAP bitmap = p::CreateCompatibleBitmap(screen, 1, 1);
  auto* bmi = reinterpret_cast<p::BITMAPINFO*>(&info);
  info.header.biSize = 40;
  // Two calls are needed. With biBitCount still 0 the first fills in only the header; the second,
  // now given a bit count, stores the bit fields where the colour table starts.
  p::GetDIBits(screen, bitmap, 0, 1, nullptr, bmi, p::DIB_RGB_COLORS);
  p::GetDIBits(screen, bitmap, 0, 1, nullptr, bmi, p::DIB_RGB_COLORS);
  p::DeleteObject(bitmap);
  p::ReleaseDC(nullptr, screen);
  uint32_t masks[3];
  std::memcpy(masks, info.colours, sizeof(masks));
  // A 16-bit bitmap without bit fields is 5-5-5 by definition.
  if (info.header.biCompression == p::BI_RGB) return 15;
  if (info.header.biCompression == p::BI_BITFIELDS) {
    if (masks[0] == 0x7C00 && masks[1] == 0x03E0 && masks[2] == 0x001F) return 15;
    if (masks[0] == 0xF800 && masks[1] == 0x07E0 && masks[2] == 0x001F) return 16;
    return 24;
  }
  return 16;
}

SurfaceKey SurfaceColourKey(p::IDirectDrawSurface7* primary, p::COLORREF colour) {
  if (primary == nullptr) return {};
  p::DDSURFACEDESC2 desc;
  if (primary->Lock(nullptr, &desc, p::DDLOCK_WAIT | p::DDLOCK_READONLY, nullptr) != p::DD_OK) {
    return {};
  }
  // The lock served only to fill in the description with the pixel format.
  primary->Unlock(nullptr);
  const uint32_t red = p::GetRValue(colour), green = p::GetGValue(colour),
                 blue = p::GetBValue(colour);
  const p::DDPIXELFORMAT& pf = desc.ddpfPixelFormat;
  if (pf.dwFlags & p::DDPF_RGB) {
    if (pf.dwRBitMask == 0x7C00 && pf.dwGBitMask == 0x03E0 && pf.dwBBitMask == 0x001F) {
      // Each channel keeps its top bits. Red 255, green 128, blue 0 gives 31, 16, 0 here, so
      // 0x7E00; the 5-6-5 case below gives 31, 32, 0, so 0xFC00.
      return {true, (red >> 3) << 10 | (green >> 3) << 5 | (blue >> 3)};
    }
    if (pf.dwRBitMask == 0xF800 && pf.dwGBitMask == 0x07E0 && pf.dwBBitMask == 0x001F) {
      return {true, (red >> 3) << 11 | (green >> 2) << 5 | (blue >> 3)};
    }
    if (pf.dwRBitMask == 0xFF0000 && pf.dwGBitMask == 0xFF00 && pf.dwBBitMask == 0xFF) {
      return {true, red << 16 | green << 8 | blue};
    }
  }
  if (colour == 0xFFFFFFFFu) return {true, 0xFFFFFFFFu};

  // Let the driver translate: put the colour at (0, 0), read the pixel back, put it back.
  p::HDC dc = nullptr;
  if (primary->GetDC(&dc) != p::DD_OK) return {};
  const p::COLORREF saved = p::GetPixel(dc, 0, 0);
  p::SetPixel(dc, 0, 0, colour);
  // The context goes back before the lock, because a surface cannot be locked while its DC is
  // held.
  primary->ReleaseDC(dc);
  SurfaceKey key;
  // Reading needs a read-only lock: a write-only lock promises nothing about the contents.
  if (primary->Lock(nullptr, &desc, p::DDLOCK_WAIT | p::DDLOCK_READONLY, nullptr) == p::DD_OK) {
    uint32_t word = 0;
    std::memcpy(&word, desc.lpSurface, 4);
    const uint32_t bits = desc.ddpfPixelFormat.dwRGBBitCount;
    // Drops the neighbouring pixels' bits: at 8 bits the mask is 0xFF. A 32-bit pixel skips this,
    // since shifting by 32 is undefined.
    if (bits < 32) word &= (1u << bits) - 1;
    primary->Unlock(nullptr);
    key = {true, word};
  }
  // The old pixel is restored even when the lock failed and the key stays invalid.
  if (primary->GetDC(&dc) == p::DD_OK) {
    p::SetPixel(dc, 0, 0, saved);
    primary->ReleaseDC(dc);
  }
  return key;
}

int32_t WriteAccelerationSettings() {
  struct Setting {
    const char* key;
    const char* value;
    uint32_t data;
  };
  static constexpr Setting kSettings[] = {
      {"SOFTWARE\\Microsoft\\DirectDraw", "EmulationOnly", 0},
      {"SOFTWARE\\Microsoft\\Direct3D\\Drivers", "SoftwareOnly", 0},
      {"System\\CurrentControlSet\\Control\\GraphicsDrivers\\DCI", "Timeout", 7},
  };
  for (const Setting& s : kSettings) {
    uint8_t data[4];
    std::memcpy(data, &s.data, 4);
    p::HKEY key = nullptr;
    bool written = false;
    if (p::RegOpenKeyExA(p::HKEY_LOCAL_MACHINE, s.key, 0, p::KEY_WRITE, &key) ==
        p::ERROR_SUCCESS) {
      written = p::RegSetValueExA(key, s.value, 0, p::REG_DWORD, data, 4) == p::ERROR_SUCCESS;
      p::RegCloseKey(key);
    }
    // Reached when the key could not be opened or the value not set; creating also opens a key
    // that already exists.
    if (!written &&
        p::RegCreateKeyExA(p::HKEY_LOCAL_MACHINE, s.key, 0, nullptr, p::REG_OPTION_NON_VOLATILE,
                           p::KEY_WRITE, nullptr, &key, nullptr) == p::ERROR_SUCCESS) {
      p::RegSetValueExA(key, s.value, 0, p::REG_DWORD, data, 4);
      p::RegCloseKey(key);
    }
  }
  return 1;
}

}  // namespace strova::video
