/*
 * Declares a DirectDraw-shaped interface to a device that is simulated in software, together with
 * the switches that steer it. A caller gets an IDirectDraw7 from DirectDrawCreateEx, creates
 * surfaces and clippers from it, then locks or blits surfaces and shows an overlay against the
 * primary one. Objects are reference counted and end through Release. DirectDrawConfig decides
 * which calls fail and which formats are accepted, while the statistics and the overlay state show
 * what the calls did.
 */
#pragma once
// DirectDraw 7 as a simulated device: the interfaces, records and codes that the renderer
// uses, and the device's capabilities that a host or test sets (ConfigureDirectDraw).
#include <cstdint>
#include <vector>

#include "platform/display/modules.h"
#include "platform/display/win_types.h"

namespace strova::platform {

// Packs the first character into the lowest byte: 'Y', 'U', 'Y', '2' gives 0x32595559. Each char
// goes through uint8_t first, since a negative char would otherwise spread its sign into the
// higher bytes.
constexpr uint32_t MakeFourCc(char a, char b, char c, char d) {
  return static_cast<uint32_t>(static_cast<uint8_t>(a)) |
         static_cast<uint32_t>(static_cast<uint8_t>(b)) << 8 |
         static_cast<uint32_t>(static_cast<uint8_t>(c)) << 16 |
         static_cast<uint32_t>(static_cast<uint8_t>(d)) << 24;
}
constexpr uint32_t kFourCcYuy2 = MakeFourCc('Y', 'U', 'Y', '2');
constexpr uint32_t kFourCcYv12 = MakeFourCc('Y', 'V', '1', '2');
constexpr uint32_t kFourCcUyvy = MakeFourCc('U', 'Y', 'V', 'Y');
constexpr uint32_t kFourCcI420 = MakeFourCc('I', '4', '2', '0');
// The device lays this one out exactly as I420; YV12 differs from both only in storing V before U.
constexpr uint32_t kFourCcIyuv = MakeFourCc('I', 'Y', 'U', 'V');

constexpr HRESULT DD_OK = 0;
// The codes from here to DDERR_NOCLIPLIST have the top bit set, which is how an HRESULT marks a
// failure.
constexpr HRESULT DDERR_GENERIC = static_cast<HRESULT>(0x80004005u);
constexpr HRESULT DDERR_UNSUPPORTED = static_cast<HRESULT>(0x80004001u);
constexpr HRESULT DDERR_INVALIDPARAMS = static_cast<HRESULT>(0x80070057u);
constexpr HRESULT DDERR_INVALIDPIXELFORMAT = static_cast<HRESULT>(0x88760091u);
constexpr HRESULT DDERR_NOOVERLAYHW = static_cast<HRESULT>(0x887600B4u);
constexpr HRESULT DDERR_OUTOFVIDEOMEMORY = static_cast<HRESULT>(0x8876017Cu);
constexpr HRESULT DDERR_SURFACELOST = static_cast<HRESULT>(0x887601C2u);
constexpr HRESULT DDERR_SURFACEBUSY = static_cast<HRESULT>(0x887601AEu);
constexpr HRESULT DDERR_NOCLIPLIST = static_cast<HRESULT>(0x887600CDu);

constexpr uint32_t DDCAPS_ALIGNBOUNDARYDEST = 0x00000002;
constexpr uint32_t DDCAPS_OVERLAY = 0x00000800;
constexpr uint32_t DDCAPS_NOHARDWARE = 0x02000000;

// The one cooperative level that the device accepts; other flags, or this one combined with more,
// fail.
constexpr uint32_t DDSCL_NORMAL = 0x00000008;

// These bits tell which fields of a DDSURFACEDESC2 count. CreateSurface refuses a description
// without DDSD_CAPS, and needs both size bits for surfaces other than the primary.
constexpr uint32_t DDSD_CAPS = 0x00000001;
constexpr uint32_t DDSD_HEIGHT = 0x00000002;
constexpr uint32_t DDSD_WIDTH = 0x00000004;
constexpr uint32_t DDSD_PITCH = 0x00000008;
constexpr uint32_t DDSD_LPSURFACE = 0x00000800;
constexpr uint32_t DDSD_PIXELFORMAT = 0x00001000;

constexpr uint32_t DDSCAPS_OFFSCREENPLAIN = 0x00000040;
constexpr uint32_t DDSCAPS_OVERLAY = 0x00000080;
constexpr uint32_t DDSCAPS_PRIMARYSURFACE = 0x00000200;
constexpr uint32_t DDSCAPS_SYSTEMMEMORY = 0x00000800;
constexpr uint32_t DDSCAPS_VIDEOMEMORY = 0x00004000;

constexpr uint32_t DDPF_FOURCC = 0x00000004;
constexpr uint32_t DDPF_PALETTEINDEXED8 = 0x00000020;
constexpr uint32_t DDPF_RGB = 0x00000040;
constexpr uint32_t DDPF_YUV = 0x00000200;

constexpr uint32_t DDLOCK_WAIT = 0x00000001;
constexpr uint32_t DDLOCK_READONLY = 0x00000010;
constexpr uint32_t DDLOCK_WRITEONLY = 0x00000020;

constexpr uint32_t DDBLT_WAIT = 0x01000000;

constexpr uint32_t DDOVER_DDFX = 0x00080000;
constexpr uint32_t DDOVER_HIDE = 0x00000200;
constexpr uint32_t DDOVER_KEYDESTOVERRIDE = 0x00000800;
constexpr uint32_t DDOVER_SHOW = 0x00004000;

struct DDPIXELFORMAT {
  uint32_t dwSize = sizeof(DDPIXELFORMAT);
  uint32_t dwFlags = 0;
  uint32_t dwFourCC = 0;
  uint32_t dwRGBBitCount = 0;  // also the YUV bit count
  uint32_t dwRBitMask = 0;
  uint32_t dwGBitMask = 0;
  uint32_t dwBBitMask = 0;
  uint32_t dwRGBAlphaBitMask = 0;
};

struct DDSCAPS2 {
  uint32_t dwCaps = 0, dwCaps2 = 0, dwCaps3 = 0, dwCaps4 = 0;
};

struct DDSURFACEDESC2 {
  uint32_t dwSize = sizeof(DDSURFACEDESC2);
  uint32_t dwFlags = 0;
  uint32_t dwHeight = 0;
  uint32_t dwWidth = 0;
  // Bytes from one row to the next, padding included, so rows must be stepped by this and not by
  // the width: a 100-pixel YUY2 row holds 200 bytes but has a pitch of 256.
  int32_t lPitch = 0;
  void* lpSurface = nullptr;
  DDPIXELFORMAT ddpfPixelFormat;
  DDSCAPS2 ddsCaps;
};

struct DDCAPS {
  uint32_t dwSize = sizeof(DDCAPS);
  uint32_t dwCaps = 0;
  uint32_t dwCaps2 = 0;
  uint32_t dwAlignBoundaryDest = 0;
  uint32_t dwVidMemTotal = 0;
  uint32_t dwVidMemFree = 0;
};

// An inclusive range that is compared with the screen's pixel value; equal ends key a single
// value.
struct DDCOLORKEY {
  uint32_t dwColorSpaceLowValue = 0;
  uint32_t dwColorSpaceHighValue = 0;
};

struct DDOVERLAYFX {
  uint32_t dwSize = sizeof(DDOVERLAYFX);
  DDCOLORKEY dckDestColorkey;
  DDCOLORKEY dckSrcColorkey;
};

class IDirectDrawClipper {
 public:
  virtual HRESULT SetHWnd(uint32_t flags, HWND window) = 0;
  virtual HRESULT GetHWnd(HWND* window) = 0;
  virtual uint32_t AddRef() = 0;
  virtual uint32_t Release() = 0;

 protected:
  // Protected, so that callers cannot delete an object and must give back their reference with
  // Release.
  virtual ~IDirectDrawClipper() = default;
};

class IDirectDrawSurface7 {
 public:
  // `rect` must be null, as the device locks whole surfaces only; the event is ignored.
  virtual HRESULT Lock(RECT* rect, DDSURFACEDESC2* desc, uint32_t flags, void* event) = 0;
  virtual HRESULT Unlock(RECT* rect) = 0;
  virtual HRESULT Blt(RECT* destRect, IDirectDrawSurface7* source, RECT* sourceRect,
                      uint32_t flags, void* fx) = 0;
  virtual HRESULT UpdateOverlay(RECT* sourceRect, IDirectDrawSurface7* destSurface,
                                RECT* destRect, uint32_t flags, DDOVERLAYFX* fx) = 0;
  virtual HRESULT AddOverlayDirtyRect(RECT* rect) = 0;
  virtual HRESULT GetSurfaceDesc(DDSURFACEDESC2* desc) = 0;
  virtual HRESULT GetDC(HDC* dc) = 0;
  virtual HRESULT ReleaseDC(HDC dc) = 0;
  virtual HRESULT SetClipper(IDirectDrawClipper* clipper) = 0;
  virtual HRESULT IsLost() = 0;
  virtual HRESULT Restore() = 0;
  virtual uint32_t AddRef() = 0;
  virtual uint32_t Release() = 0;

 protected:
  virtual ~IDirectDrawSurface7() = default;
};

class IDirectDraw7 {
 public:
  virtual HRESULT GetCaps(DDCAPS* driverCaps, DDCAPS* emulationCaps) = 0;
  virtual HRESULT SetCooperativeLevel(HWND window, uint32_t flags) = 0;
  virtual HRESULT CreateSurface(DDSURFACEDESC2* desc, IDirectDrawSurface7** surface,
                                void* outer) = 0;
  virtual HRESULT CreateClipper(uint32_t flags, IDirectDrawClipper** clipper, void* outer) = 0;
  virtual HRESULT RestoreAllSurfaces() = 0;
  virtual uint32_t AddRef() = 0;
  virtual uint32_t Release() = 0;

 protected:
  virtual ~IDirectDraw7() = default;
};

// Compared byte by byte in DirectDrawCreateEx, which works because the members add up to 16 bytes
// with no padding between them.
struct GUID {
  uint32_t data1;
  uint16_t data2, data3;
  uint8_t data4[8];
};
inline constexpr GUID IID_IDirectDraw7 = {
    0x15e65ec0, 0x3b9c, 0x11d2, {0xb9, 0x2f, 0x00, 0x60, 0x97, 0x97, 0xea, 0x5b}};

// The entry point of "DDRAW.DLL".
HRESULT DirectDrawCreateEx(GUID* driver, void** object, const GUID& iid, void* outer);
using DirectDrawCreateExFn = HRESULT (*)(GUID*, void**, const GUID&, void*);

// The simulated device. The defaults are a capable card with 64 MiB of video memory.
struct DirectDrawConfig {
  int createFailuresFromCall = 0;  // DirectDrawCreateEx fails from this call on (1 = first)
  bool getCapsFails = false;
  bool noHardware = false;  // DDCAPS_NOHARDWARE
  bool overlay = true;      // DDCAPS_OVERLAY
  bool alignBoundaryDest = false;
  // Reported by GetCaps only while alignBoundaryDest is set.
  uint32_t alignBoundaryDestValue = 0;
  bool cooperativeLevelFails = false;
  bool primaryFails = false;
  bool clipperFails = false;
  bool updateOverlayFails = false;
  // Listing a code here is not enough for a new format: CreateSurface also needs a layout for it
  // and otherwise refuses the surface.
  std::vector<uint32_t> overlayFourCcs = {kFourCcYuy2, kFourCcYv12, kFourCcUyvy, kFourCcI420,
                                          kFourCcIyuv};
  std::vector<uint32_t> offscreenFourCcs = {kFourCcYuy2, kFourCcYv12, kFourCcUyvy,
                                            kFourCcI420, kFourCcIyuv};
  bool offscreenRgb = true;
  uint64_t videoMemoryBytes = 64ull << 20;
  // False: blits check their arguments and move no pixels (hardware that costs nothing, for
  // measuring the caller's own share).
  bool blitMovesPixels = true;
};
void ConfigureDirectDraw(const DirectDrawConfig& config);
const DirectDrawConfig& CurrentDirectDrawConfig();

struct DirectDrawStatistics {
  // Nested calls count too: SetClipper adds one for itself and one for each AddRef or Release it
  // makes on a clipper.
  int calls = 0;  // every method and DirectDrawCreateEx
  int objectsCreated = 0;
  int liveObjects = 0;
  int liveSurfaces = 0;
  int liveClippers = 0;
  int locks = 0;
  int blits = 0;
  int overlayUpdates = 0;
  uint64_t videoMemoryInUse = 0;
};
DirectDrawStatistics CurrentDirectDrawStatistics();

// After `succeeding` more locks, the next `count` locks of surfaces other than the primary
// fail; the same for the primary surface.
void FailNextSurfaceLocks(int count, int succeeding = 0);
// With count 1 and succeeding 2, two locks pass, the third returns DDERR_SURFACEBUSY and the
// fourth passes again.
void FailNextPrimaryLocks(int count, int succeeding = 0);
// A display change: every surface is lost until restored.
void LoseAllSurfaces();

// The overlay that is shown now, for composition and for tests.
struct OverlayState {
  bool shown = false;
  bool keyed = false;
  // Has a meaning only while `keyed` is true.
  DDCOLORKEY destKey;
  RECT sourceRect;
  RECT destRect;
};
OverlayState CurrentOverlayState();

}  // namespace strova::platform
