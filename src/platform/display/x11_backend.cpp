#include "platform/display/x11_backend.h"

#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XShm.h>
#include <sys/ipc.h>
#include <sys/shm.h>

#include <algorithm>
#include <cstring>
#include <map>

#include "platform/display/display_state.h"
#include "platform/tick_clock.h"

namespace strova::platform {

namespace {

using Guard = std::lock_guard<std::recursive_mutex>;

struct X11Window {
  Window id = 0;
  XImage* image = nullptr;
  XShmSegmentInfo shm{};
  bool shared = false;
  bool mapped = false;
};

struct Backend {
  ::Display* display = nullptr;
  Visual* visual = nullptr;
  GC gc = nullptr;
  bool shm = false;
  std::map<HWND, X11Window> windows;
};

Backend& X() {
  static Backend backend;
  return backend;
}

bool gAttachFailed = false;
int CatchAttachError(::Display*, XErrorEvent*) {
  gAttachFailed = true;
  return 0;
}

void FreeImage(X11Window* w) {
  Backend& b = X();
  if (w->image == nullptr) return;
  if (w->shared) {
    XShmDetach(b.display, &w->shm);
    XDestroyImage(w->image);
    shmdt(w->shm.shmaddr);
  } else {
    XDestroyImage(w->image);  // frees the data too
  }
  w->image = nullptr;
  w->shared = false;
}

// An image of the window's size, in shared memory when the server takes it.
bool MakeImage(HWND window, X11Window* w) {
  Backend& b = X();
  const int width = std::max(1, window->width), height = std::max(1, window->height);
  if (w->image != nullptr && w->image->width == width && w->image->height == height) return true;
  FreeImage(w);
  if (b.shm) {
    w->image = XShmCreateImage(b.display, b.visual, 24, ZPixmap, nullptr, &w->shm,
                               static_cast<unsigned>(width), static_cast<unsigned>(height));
    if (w->image != nullptr) {
      w->shm.shmid = shmget(IPC_PRIVATE, static_cast<size_t>(w->image->bytes_per_line) * height,
                            IPC_CREAT | 0600);
      void* memory = w->shm.shmid >= 0 ? shmat(w->shm.shmid, nullptr, 0) : reinterpret_cast<void*>(-1);
      if (memory != reinterpret_cast<void*>(-1)) {
        w->shm.shmaddr = w->image->data = static_cast<char*>(memory);
        w->shm.readOnly = False;
        gAttachFailed = false;
        auto* previous = XSetErrorHandler(&CatchAttachError);
        XShmAttach(b.display, &w->shm);
        XSync(b.display, False);
        XSetErrorHandler(previous);
        shmctl(w->shm.shmid, IPC_RMID, nullptr);  // gone once both sides detach
        if (!gAttachFailed) {
          w->shared = true;
          return true;
        }
        shmdt(memory);
      } else if (w->shm.shmid >= 0) {
        shmctl(w->shm.shmid, IPC_RMID, nullptr);
      }
      w->image->data = nullptr;
      XDestroyImage(w->image);
      w->image = nullptr;
    }
    b.shm = false;  // the server cannot share memory with us: plain images from now on
  }
  const size_t bytes = static_cast<size_t>(width) * height * 4;
  char* data = static_cast<char*>(std::calloc(bytes, 1));
  if (data == nullptr) return false;
  w->image = XCreateImage(b.display, b.visual, 24, ZPixmap, 0, data, static_cast<unsigned>(width),
                          static_cast<unsigned>(height), 32, width * 4);
  if (w->image == nullptr) {
    std::free(data);
    return false;
  }
  return true;
}

void Present(HWND window, X11Window* w) {
  Backend& b = X();
  if (!MakeImage(window, w)) return;
  const ScreenState& screen = Screen();
  XImage* image = w->image;
  // With an overlay up, what a person sees is the screen with the overlay put over its key.
  std::vector<uint8_t> composed;
  if (OverlayShown()) {
    composed = ReadScreenBgr(true);
  }
  for (int32_t y = 0; y < image->height; ++y) {
    const int32_t sy = window->screenY + y;
    for (int32_t x = 0; x < image->width; ++x) {
      const int32_t sx = window->screenX + x;
      COLORREF c = 0;
      if (sx >= 0 && sy >= 0 && sx < screen.config.width && sy < screen.config.height) {
        if (!composed.empty()) {
          const uint8_t* p = &composed[(static_cast<size_t>(sy) * screen.config.width + sx) * 3];
          c = RGB(p[2], p[1], p[0]);
        } else {
          c = ScreenPixelToColour(screen.config.format, LoadScreenPixel(screen, sx, sy));
        }
      }
      const unsigned long pixel = static_cast<unsigned long>(GetRValue(c)) << 16 |
                                  static_cast<unsigned long>(GetGValue(c)) << 8 | GetBValue(c);
      XPutPixel(image, x, y, pixel);
    }
  }
  if (w->shared) {
    XShmPutImage(b.display, w->id, b.gc, image, 0, 0, 0, 0, static_cast<unsigned>(image->width),
                 static_cast<unsigned>(image->height), False);
  } else {
    XPutImage(b.display, w->id, b.gc, image, 0, 0, 0, 0, static_cast<unsigned>(image->width),
              static_cast<unsigned>(image->height));
  }
  XFlush(b.display);
}

void CreateFor(HWND window) {
  Backend& b = X();
  XSetWindowAttributes attributes{};
  attributes.override_redirect = True;  // placed exactly where the stand-in has it
  attributes.background_pixel = 0;
  X11Window w;
  w.id = XCreateWindow(b.display, DefaultRootWindow(b.display), window->screenX, window->screenY,
                       static_cast<unsigned>(std::max(1, window->width)),
                       static_cast<unsigned>(std::max(1, window->height)), 0, 24, InputOutput,
                       b.visual, CWOverrideRedirect | CWBackPixel, &attributes);
  XSelectInput(b.display, w.id, StructureNotifyMask | ExposureMask);
  XMapWindow(b.display, w.id);
  XFlush(b.display);
  b.windows[window] = w;
}

}  // namespace

bool X11BackendBuilt() { return true; }

bool StartX11Backend(const char* displayName) {
  Guard guard(DisplayMutex());
  Backend& b = X();
  if (b.display != nullptr) return true;
  ::Display* display = XOpenDisplay(displayName);
  if (display == nullptr) return false;
  Visual* visual = DefaultVisual(display, DefaultScreen(display));
  if (DefaultDepth(display, DefaultScreen(display)) != 24 || visual->c_class != TrueColor ||
      visual->red_mask != 0xFF0000 || visual->green_mask != 0xFF00 || visual->blue_mask != 0xFF) {
    XCloseDisplay(display);
    return false;
  }
  b.display = display;
  b.visual = visual;
  b.gc = XCreateGC(display, DefaultRootWindow(display), 0, nullptr);
  b.shm = XShmQueryExtension(display) == True;
  for (HWND window : Screen().windows) CreateFor(window);
  return true;
}

void StopX11Backend() {
  Guard guard(DisplayMutex());
  Backend& b = X();
  if (b.display == nullptr) return;
  for (auto& [window, w] : b.windows) {
    FreeImage(&w);
    XDestroyWindow(b.display, w.id);
  }
  b.windows.clear();
  XFreeGC(b.display, b.gc);
  XCloseDisplay(b.display);
  b = Backend{};
}

bool X11BackendActive() {
  Guard guard(DisplayMutex());
  return X().display != nullptr;
}

bool X11BackendUsesShm() {
  Guard guard(DisplayMutex());
  return X().display != nullptr && X().shm;
}

unsigned long X11WindowOf(HWND window) {
  Guard guard(DisplayMutex());
  auto it = X().windows.find(window);
  return it == X().windows.end() ? 0 : it->second.id;
}

bool PumpX11Events(uint32_t timeoutMs) {
  const uint32_t start = GetTickCount();
  for (;;) {
    {
      Guard guard(DisplayMutex());
      Backend& b = X();
      if (b.display == nullptr) return false;
      while (XPending(b.display) > 0) {
        XEvent event;
        XNextEvent(b.display, &event);
        for (auto& [window, w] : b.windows) {
          if (event.xany.window != w.id) continue;
          if (event.type == MapNotify) w.mapped = true;
          if (event.type == Expose && event.xexpose.count == 0) Present(window, &w);
        }
      }
      const bool allMapped = std::all_of(b.windows.begin(), b.windows.end(),
                                         [](const auto& entry) { return entry.second.mapped; });
      if (allMapped) return true;
    }
    if (GetTickCount() - start >= timeoutMs) return false;
    Sleep(1);
  }
}

std::vector<uint8_t> ReadX11WindowBgr(HWND window) {
  Guard guard(DisplayMutex());
  Backend& b = X();
  std::vector<uint8_t> out;
  auto it = b.windows.find(window);
  if (b.display == nullptr || it == b.windows.end()) return out;
  XSync(b.display, False);
  const int width = std::max(1, window->width), height = std::max(1, window->height);
  XImage* image = XGetImage(b.display, it->second.id, 0, 0, static_cast<unsigned>(width),
                            static_cast<unsigned>(height), AllPlanes, ZPixmap);
  if (image == nullptr) return out;
  out.resize(static_cast<size_t>(width) * height * 3);
  for (int y = 0; y < height; ++y) {
    for (int x = 0; x < width; ++x) {
      const unsigned long pixel = XGetPixel(image, x, y);
      uint8_t* o = &out[(static_cast<size_t>(y) * width + x) * 3];
      o[0] = static_cast<uint8_t>(pixel);
      o[1] = static_cast<uint8_t>(pixel >> 8);
      o[2] = static_cast<uint8_t>(pixel >> 16);
    }
  }
  XDestroyImage(image);
  return out;
}

void X11WindowCreated(HWND window) {
  if (X().display != nullptr) CreateFor(window);
}

void X11WindowDestroyed(HWND window) {
  Backend& b = X();
  auto it = b.windows.find(window);
  if (b.display == nullptr || it == b.windows.end()) return;
  FreeImage(&it->second);
  XDestroyWindow(b.display, it->second.id);
  XFlush(b.display);
  b.windows.erase(it);
}

void X11WindowMoved(HWND window) {
  Backend& b = X();
  auto it = b.windows.find(window);
  if (b.display == nullptr || it == b.windows.end()) return;
  XMoveWindow(b.display, it->second.id, window->screenX, window->screenY);
  Present(window, &it->second);
}

void X11PresentScreenArea(const RECT& area) {
  Backend& b = X();
  if (b.display == nullptr) return;
  for (auto& [window, w] : b.windows) {
    if (window->screenX < area.right && window->screenX + window->width > area.left &&
        window->screenY < area.bottom && window->screenY + window->height > area.top) {
      Present(window, &w);
    }
  }
}

}  // namespace strova::platform
