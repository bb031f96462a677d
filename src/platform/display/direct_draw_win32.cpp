// DirectDraw 7 of "DDRAW.DLL" behind our interfaces: each of our objects holds the system's
// object and converts the records, which the system has in a longer form.
#include "platform/display/direct_draw.h"

#include <windows.h>
#include <ddraw.h>

#include <atomic>
#include <cstring>
#include <new>

#include "platform/display/system_entries_win32.h"

namespace strova::platform {
namespace {

using SystemCreateExFn = HRESULT(WINAPI*)(::GUID*, void**, REFIID, ::IUnknown*);
// Null until AdoptDirectDrawEntry stores the system's address, and DirectDrawCreateEx refuses to
// work while it is null. It is atomic so that the lookup and a later creation may run on different
// threads.
std::atomic<SystemCreateExFn> g_createEx{nullptr};

::RECT* Sys(RECT* rect) { return reinterpret_cast<::RECT*>(rect); }

::DDPIXELFORMAT ToSystem(const DDPIXELFORMAT& f) {
  ::DDPIXELFORMAT s{};
  // DirectDraw tells the version of a record by its size field, so it must hold the size of the
  // system's struct. The braces above zero the rest, so a field without a counterpart of ours
  // reaches the system as 0.
  s.dwSize = sizeof s;
  s.dwFlags = f.dwFlags;
  s.dwFourCC = f.dwFourCC;
  s.dwRGBBitCount = f.dwRGBBitCount;
  s.dwRBitMask = f.dwRBitMask;
  s.dwGBitMask = f.dwGBitMask;
  s.dwBBitMask = f.dwBBitMask;
  s.dwRGBAlphaBitMask = f.dwRGBAlphaBitMask;
  return s;
}

// The size field is dropped on the way back, as our record has none to fill.
DDPIXELFORMAT FromSystem(const ::DDPIXELFORMAT& s) {
  DDPIXELFORMAT f;
  f.dwFlags = s.dwFlags;
  f.dwFourCC = s.dwFourCC;
  f.dwRGBBitCount = s.dwRGBBitCount;
  f.dwRBitMask = s.dwRBitMask;
  f.dwGBitMask = s.dwGBitMask;
  f.dwBBitMask = s.dwBBitMask;
  f.dwRGBAlphaBitMask = s.dwRGBAlphaBitMask;
  return f;
}

::DDSURFACEDESC2 ToSystem(const DDSURFACEDESC2& d) {
  ::DDSURFACEDESC2 s{};
  s.dwSize = sizeof s;
  // The flags pass unchanged and tell the system which other fields count, so the fields below are
  // copied whatever the flags say.
  s.dwFlags = d.dwFlags;
  s.dwHeight = d.dwHeight;
  s.dwWidth = d.dwWidth;
  s.lPitch = d.lPitch;
  s.lpSurface = d.lpSurface;
  s.ddpfPixelFormat = ToSystem(d.ddpfPixelFormat);
  s.ddsCaps.dwCaps = d.ddsCaps.dwCaps;
  s.ddsCaps.dwCaps2 = d.ddsCaps.dwCaps2;
  s.ddsCaps.dwCaps3 = d.ddsCaps.dwCaps3;
  s.ddsCaps.dwCaps4 = d.ddsCaps.dwCaps4;
  return s;
}

// Writes into the caller's record instead of returning a new one. After a Lock this is how the
// caller gets lpSurface and lPitch, which point into the system's own surface memory.
void FromSystem(const ::DDSURFACEDESC2& s, DDSURFACEDESC2* d) {
  d->dwFlags = s.dwFlags;
  d->dwHeight = s.dwHeight;
  d->dwWidth = s.dwWidth;
  d->lPitch = s.lPitch;
  d->lpSurface = s.lpSurface;
  d->ddpfPixelFormat = FromSystem(s.ddpfPixelFormat);
  d->ddsCaps.dwCaps = s.ddsCaps.dwCaps;
  d->ddsCaps.dwCaps2 = s.ddsCaps.dwCaps2;
  d->ddsCaps.dwCaps3 = s.ddsCaps.dwCaps3;
  d->ddsCaps.dwCaps4 = s.ddsCaps.dwCaps4;
}

// Our object's life follows its own count; each AddRef and Release also reaches the system's.
template <typename Interface, typename System>
class Wrapper : public Interface {
 public:
  // Takes over the one reference that the system's creation call handed out, so it calls no
  // AddRef; references_ starts at 1 to match. The pointer must not be null, as the methods use it
  // unchecked.
  explicit Wrapper(System* system) : system_(system) {}
  uint32_t AddRef() override {
    system_->AddRef();
    return ++references_;
  }
  // The system's reference goes first, while system_ is still ours to use. The result of the
  // decrement is kept in a local because the object may be gone by the return, and because just
  // one thread can then see 0. After creation, AddRef, Release, Release the count runs 1, 2, 1, 0
  // and the last call deletes. The caller gets our count, not the system's, which may be higher
  // when DirectDraw itself holds the object.
  uint32_t Release() override {
    system_->Release();
    const uint32_t left = --references_;
    if (left == 0) delete this;
    return left;
  }
  System* system() const { return system_; }

 protected:
  // Protected, so outside code can't delete a wrapper and has to go through Release. It leaves
  // system_ alone, as the matching system references were given back one by one in Release.
  virtual ~Wrapper() = default;
  System* system_;

 private:
  std::atomic<uint32_t> references_{1};
};

class Clipper final : public Wrapper<IDirectDrawClipper, ::IDirectDrawClipper> {
 public:
  using Wrapper::Wrapper;
  HRESULT SetHWnd(uint32_t flags, HWND window) override {
    return system_->SetHWnd(flags, reinterpret_cast<::HWND>(window));
  }
  HRESULT GetHWnd(HWND* window) override {
    ::HWND w = nullptr;
    const HRESULT result = system_->GetHWnd(&w);
    // Written whatever the result, so after a failure the caller reads null unless the system
    // stored something. Passing the local above also lets the caller give a null pointer.
    if (window != nullptr) *window = reinterpret_cast<HWND>(w);
    return result;
  }
};

class Surface final : public Wrapper<IDirectDrawSurface7, ::IDirectDrawSurface7> {
 public:
  using Wrapper::Wrapper;

  // Finds the system's surface behind an interface pointer. A null pointer, or an object that
  // isn't a Surface, gives null, which Blt then passes on as having no source, the form a colour
  // fill uses.
  static ::IDirectDrawSurface7* SystemOf(IDirectDrawSurface7* surface) {
    auto* ours = dynamic_cast<Surface*>(surface);
    return ours != nullptr ? ours->system() : nullptr;
  }

  HRESULT Lock(RECT* rect, DDSURFACEDESC2* desc, uint32_t flags, void* event) override {
    // The record is both input and output: it is converted before the call and back only on DD_OK,
    // so a failed Lock leaves the caller's copy as it was.
    if (desc == nullptr) return DDERR_INVALIDPARAMS;
    ::DDSURFACEDESC2 s = ToSystem(*desc);
    const HRESULT result = system_->Lock(Sys(rect), &s, flags, static_cast<::HANDLE>(event));
    if (result == DD_OK) FromSystem(s, desc);
    return result;
  }
  HRESULT Unlock(RECT* rect) override { return system_->Unlock(Sys(rect)); }
  HRESULT Blt(RECT* destRect, IDirectDrawSurface7* source, RECT* sourceRect, uint32_t flags,
              void* fx) override {
    // The effects are passed through without conversion, unlike those of UpdateOverlay, so fx must
    // already point to the system's DDBLTFX with its size field set, or be null.
    return system_->Blt(Sys(destRect), SystemOf(source), Sys(sourceRect), flags,
                        static_cast<::DDBLTFX*>(fx));
  }
  HRESULT UpdateOverlay(RECT* sourceRect, IDirectDrawSurface7* destSurface, RECT* destRect,
                        uint32_t flags, DDOVERLAYFX* fx) override {
    ::DDOVERLAYFX s{};
    s.dwSize = sizeof s;
    // Only the two colour keys are carried over, each as a low and high bound. With a null fx the
    // filled-in local isn't used and the system gets null too.
    if (fx != nullptr) {
      s.dckDestColorkey.dwColorSpaceLowValue = fx->dckDestColorkey.dwColorSpaceLowValue;
      s.dckDestColorkey.dwColorSpaceHighValue = fx->dckDestColorkey.dwColorSpaceHighValue;
      s.dckSrcColorkey.dwColorSpaceLowValue = fx->dckSrcColorkey.dwColorSpaceLowValue;
      s.dckSrcColorkey.dwColorSpaceHighValue = fx->dckSrcColorkey.dwColorSpaceHighValue;
    }
    return system_->UpdateOverlay(Sys(sourceRect), SystemOf(destSurface), Sys(destRect), flags,
                                  fx != nullptr ? &s : nullptr);
  }
  HRESULT AddOverlayDirtyRect(RECT* rect) override {
    return system_->AddOverlayDirtyRect(Sys(rect));
  }
  HRESULT GetSurfaceDesc(DDSURFACEDESC2* desc) override {
    if (desc == nullptr) return DDERR_INVALIDPARAMS;
    ::DDSURFACEDESC2 s{};
    // Nothing of the caller's record goes in here, unlike in Lock; the system needs only the size
    // to fill the rest.
    s.dwSize = sizeof s;
    const HRESULT result = system_->GetSurfaceDesc(&s);
    if (result == DD_OK) FromSystem(s, desc);
    return result;
  }
  HRESULT GetDC(HDC* dc) override {
    ::HDC d = nullptr;
    const HRESULT result = system_->GetDC(&d);
    if (dc != nullptr) *dc = reinterpret_cast<HDC>(d);
    return result;
  }
  HRESULT ReleaseDC(HDC dc) override { return system_->ReleaseDC(reinterpret_cast<::HDC>(dc)); }
  HRESULT SetClipper(IDirectDrawClipper* clipper) override {
    // A null clipper detaches the current one. DirectDraw takes its own reference to an attached
    // clipper, so the system's object can outlive our Clipper wrapper.
    auto* ours = dynamic_cast<Clipper*>(clipper);
    return system_->SetClipper(ours != nullptr ? ours->system() : nullptr);
  }
  HRESULT IsLost() override { return system_->IsLost(); }
  HRESULT Restore() override { return system_->Restore(); }
};

class DirectDraw final : public Wrapper<IDirectDraw7, ::IDirectDraw7> {
 public:
  using Wrapper::Wrapper;

  HRESULT GetCaps(DDCAPS* driverCaps, DDCAPS* emulationCaps) override {
    ::DDCAPS driver{};
    driver.dwSize = sizeof driver;
    ::DDCAPS emulation{};
    emulation.dwSize = sizeof emulation;
    // A record the caller didn't ask for is passed as null, and Copy skips it again afterwards. On
    // failure neither of the caller's records is touched.
    const HRESULT result = system_->GetCaps(driverCaps != nullptr ? &driver : nullptr,
                                            emulationCaps != nullptr ? &emulation : nullptr);
    if (result != DD_OK) return result;
    Copy(driver, driverCaps);
    Copy(emulation, emulationCaps);
    return result;
  }
  HRESULT SetCooperativeLevel(HWND window, uint32_t flags) override {
    return system_->SetCooperativeLevel(reinterpret_cast<::HWND>(window), flags);
  }
  HRESULT CreateSurface(DDSURFACEDESC2* desc, IDirectDrawSurface7** surface, void* outer) override {
    if (desc == nullptr || surface == nullptr) return DDERR_INVALIDPARAMS;
    *surface = nullptr;
    ::DDSURFACEDESC2 s = ToSystem(*desc);
    ::IDirectDrawSurface7* made = nullptr;
    // What the system writes into s is not copied back to desc; GetSurfaceDesc on the new surface
    // gives the actual values.
    const HRESULT result = system_->CreateSurface(&s, &made, static_cast<::IUnknown*>(outer));
    if (result != DD_OK) return result;
    *surface = new (std::nothrow) Surface(made);
    // Until a Surface exists nobody owns made, so its reference has to be given back here or the
    // system's surface would leak.
    if (*surface == nullptr) {
      made->Release();
      return DDERR_OUTOFMEMORY;
    }
    return result;
  }
  HRESULT CreateClipper(uint32_t flags, IDirectDrawClipper** clipper, void* outer) override {
    if (clipper == nullptr) return DDERR_INVALIDPARAMS;
    *clipper = nullptr;
    ::IDirectDrawClipper* made = nullptr;
    const HRESULT result = system_->CreateClipper(flags, &made, static_cast<::IUnknown*>(outer));
    if (result != DD_OK) return result;
    *clipper = new (std::nothrow) Clipper(made);
    // As in CreateSurface, the reference passes to the wrapper only once there is one.
    if (*clipper == nullptr) {
      made->Release();
      return DDERR_OUTOFMEMORY;
    }
    return result;
  }
  HRESULT RestoreAllSurfaces() override { return system_->RestoreAllSurfaces(); }

 private:
  static void Copy(const ::DDCAPS& s, DDCAPS* caps) {
    if (caps == nullptr) return;
    caps->dwCaps = s.dwCaps;
    caps->dwCaps2 = s.dwCaps2;
    caps->dwAlignBoundaryDest = s.dwAlignBoundaryDest;
    caps->dwVidMemTotal = s.dwVidMemTotal;
    caps->dwVidMemFree = s.dwVidMemFree;
  }
};

}  // namespace

// Swaps the looked-up entry for ours: the system's address is kept for later and the caller gets
// our DirectDrawCreateEx, so the objects it creates are wrapped. Names are compared exactly, and
// null means that the name isn't handled here.
FARPROC AdoptDirectDrawEntry(const char* procName, FARPROC entry) {
  if (std::strcmp(procName, "DirectDrawCreateEx") != 0) return nullptr;
  g_createEx = reinterpret_cast<SystemCreateExFn>(entry);
  return reinterpret_cast<FARPROC>(&DirectDrawCreateEx);
}

HRESULT DirectDrawCreateEx(GUID* driver, void** object, const GUID& iid, void* outer) {
  if (object == nullptr) return DDERR_INVALIDPARAMS;
  *object = nullptr;
  // Read once, so the pointer tested is the pointer called even if another thread stores a new
  // one.
  const SystemCreateExFn createEx = g_createEx;
  if (createEx == nullptr) return DDERR_GENERIC;
  // Only IDirectDraw7 can be wrapped, so a request for another interface is turned down before the
  // system is asked.
  if (std::memcmp(&iid, &IID_IDirectDraw7, sizeof iid) != 0) return DDERR_INVALIDPARAMS;
  static_assert(sizeof(::GUID) == sizeof(GUID));
  ::GUID systemIid;
  // Our GUID and the system's are separate types of equal layout; the bytes are copied, and the
  // assertion above stops the build if the sizes ever differ.
  std::memcpy(&systemIid, &IID_IDirectDraw7, sizeof systemIid);
  void* made = nullptr;
  const HRESULT result = createEx(reinterpret_cast<::GUID*>(driver), &made, systemIid,
                                  static_cast<::IUnknown*>(outer));
  if (result != DD_OK) return result;
  // The cast from void* holds because the system was asked for exactly this interface.
  auto* system = static_cast<::IDirectDraw7*>(made);
  auto* ours = new (std::nothrow) DirectDraw(system);
  if (ours == nullptr) {
    system->Release();
    return DDERR_OUTOFMEMORY;
  }
  *object = static_cast<IDirectDraw7*>(ours);
  return result;
}

}  // namespace strova::platform
