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
  // Kept per image because shared memory may be given up later while this window's image still
  // uses it.
  bool shared = false;
  // Set by the first MapNotify that PumpX11Events reads.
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

// A global because an Xlib error handler is process-wide and receives no pointer of ours.
bool gAttachFailed = false;
int CatchAttachError(::Display*, XErrorEvent*) {
  gAttachFailed = true;
  return 0;
}

// Does nothing without an image. For a shared one the server detaches first, then the XImage goes,
// and our own mapping last, since destroying a shared XImage does not release its memory.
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

// An image of the window's size, in shared memory when the server takes it; `made` tells
// whether a new one was made.
bool MakeImage(HWND window, X11Window* w, bool* made) {
  Backend& b = X();
  // X refuses windows and images of zero size, so both dimensions are at least 1.
  const int width = std::max(1, window->width), height = std::max(1, window->height);
  *made = false;
  // Redrawing at an unchanged size reuses the image; a changed size frees it and makes another.
  if (w->image != nullptr && w->image->width == width && w->image->height == height) return true;
  *made = true;
  FreeImage(w);
  if (b.shm) {
    w->image = XShmCreateImage(b.display, b.visual, 24, ZPixmap, nullptr, &w->shm,
                               static_cast<unsigned>(width), static_cast<unsigned>(height));
    if (w->image != nullptr) {
      // Sized by the image's own row length: 640 pixels at 4 bytes make 2560 bytes a row, so 480
      // rows need 1,228,800.
      w->shm.shmid = shmget(IPC_PRIVATE, static_cast<size_t>(w->image->bytes_per_line) * height,
                            IPC_CREAT | 0600);
      // shmat reports failure as -1 rather than null, so a failed shmget is given the same value
      // and one test covers both.
      void* memory = w->shm.shmid >= 0 ? shmat(w->shm.shmid, nullptr, 0) : reinterpret_cast<void*>(-1);
      if (memory != reinterpret_cast<void*>(-1)) {
        w->shm.shmaddr = w->image->data = static_cast<char*>(memory);
        w->shm.readOnly = False;
        gAttachFailed = false;
        auto* previous = XSetErrorHandler(&CatchAttachError);
        XShmAttach(b.display, &w->shm);
        // X errors arrive later than the request that caused them. Waiting here brings an attach
        // failure to our handler before the previous one is put back.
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
    // Applies to all windows, so later images skip the attempt until the backend is started again.
    b.shm = false;  // the server cannot share memory with us: plain images from now on
  }
  const size_t bytes = static_cast<size_t>(width) * height * 4;
  // Must come from the malloc family, because XDestroyImage releases it with free.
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

// Shows `screenArea` of the screen (clipped to the window) in the window.
void Present(HWND window, X11Window* w, const RECT& screenArea) {
  Backend& b = X();
  bool fresh = false;  // a new image holds nothing yet: show all of it
  // Without an image nothing can be shown, and the window keeps its old contents.
  if (!MakeImage(window, w, &fresh)) return;
  XImage* image = w->image;
  // Window coordinates of the part to show.
  const int32_t x0 = fresh ? 0 : std::max(0, screenArea.left - window->screenX);
  // For a window at screenY 100 with height 480 and an area from 50 to 300, y0 is max(0, -50) = 0
  // and y1 is min(480, 200) = 200.
  const int32_t y0 = fresh ? 0 : std::max(0, screenArea.top - window->screenY);
  const int32_t x1 =
      fresh ? image->width : std::min(image->width, screenArea.right - window->screenX);
  const int32_t y1 =
      fresh ? image->height : std::min(image->height, screenArea.bottom - window->screenY);
  // The area misses the window or is empty.
  if (x0 >= x1 || y0 >= y1) return;
  const RECT area{window->screenX + x0, window->screenY + y0, window->screenX + x1,
                  window->screenY + y1};
  // With an overlay up, what a person sees is the screen with the overlay put over its key.
  const bool composed = OverlayShown();
  // The server's images are 0xRRGGBB in 32-bit little-endian words (checked at the start):
  // blue, green, red, 0 bytes, as the screen is read.
  ReadScreenAreaBgrx(area, composed,
                     reinterpret_cast<uint8_t*>(image->data) +
                         static_cast<size_t>(y0) * image->bytes_per_line +
                         static_cast<size_t>(x0) * 4,
                     static_cast<size_t>(image->bytes_per_line));
  const auto width = static_cast<unsigned>(x1 - x0), height = static_cast<unsigned>(y1 - y0);
  if (w->shared) {
    XShmPutImage(b.display, w->id, b.gc, image, x0, y0, x0, y0, width, height, False);
  } else {
    XPutImage(b.display, w->id, b.gc, image, x0, y0, x0, y0, width, height);
  }
  // Xlib buffers requests; without the flush the picture could wait for some later call.
  XFlush(b.display);
}

void PresentAll(HWND window, X11Window* w) {
  Present(window, w,
          RECT{window->screenX, window->screenY, window->screenX + window->width,
               window->screenY + window->height});
}

// Draws nothing itself: the contents come with the first Expose event or the next present.
void CreateFor(HWND window) {
  Backend& b = X();
  XSetWindowAttributes attributes{};
  // The window manager leaves such windows alone, so it neither moves nor decorates them.
  attributes.override_redirect = True;  // placed exactly where the stand-in has it
  attributes.background_pixel = 0;
  X11Window w;
  w.id = XCreateWindow(b.display, DefaultRootWindow(b.display), window->screenX, window->screenY,
                       static_cast<unsigned>(std::max(1, window->width)),
                       static_cast<unsigned>(std::max(1, window->height)), 0, 24, InputOutput,
                       b.visual, CWOverrideRedirect | CWBackPixel, &attributes);
  // Events must be selected before the window is mapped, or the MapNotify that PumpX11Events waits
  // for could be missed.
  XSelectInput(b.display, w.id, StructureNotifyMask | ExposureMask);
  XMapWindow(b.display, w.id);
  XFlush(b.display);
  b.windows[window] = w;
}

// Images of depth 24 stored as 32-bit little-endian words, so the screen's rows copy straight in.
bool ImagesAreBgrx(::Display* display) {
  if (ImageByteOrder(display) != LSBFirst) return false;
  int count = 0;
  XPixmapFormatValues* formats = XListPixmapFormats(display, &count);
  bool found = false;
  for (int i = 0; i < count; ++i) {
    // Depth 24 may be stored in 24 or 32 bits a pixel; only 32 matches the four-byte pixels
    // written by Present.
    if (formats[i].depth == 24) found = formats[i].bits_per_pixel == 32;
  }
  if (formats != nullptr) XFree(formats);
  return found;
}

}  // namespace

bool X11BackendBuilt() { return true; }

bool StartX11Backend(const char* displayName) {
  Guard guard(DisplayMutex());
  Backend& b = X();
  // Already started counts as success, and the display name is then ignored.
  if (b.display != nullptr) return true;
  ::Display* display = XOpenDisplay(displayName);
  if (display == nullptr) return false;
  Visual* visual = DefaultVisual(display, DefaultScreen(display));
  // Pixels are copied without conversion, so a server with any other depth, masks or byte order is
  // turned away. Nothing has been stored yet, which leaves the backend unstarted.
  if (DefaultDepth(display, DefaultScreen(display)) != 24 || visual->c_class != TrueColor ||
      visual->red_mask != 0xFF0000 || visual->green_mask != 0xFF00 || visual->blue_mask != 0xFF ||
      !ImagesAreBgrx(display)) {
    XCloseDisplay(display);
    return false;
  }
  b.display = display;
  b.visual = visual;
  b.gc = XCreateGC(display, DefaultRootWindow(display), 0, nullptr);
  b.shm = XShmQueryExtension(display) == True;
  // Windows made before the start get their X11 windows now; later ones come through
  // X11WindowCreated.
  for (HWND window : Screen().windows) CreateFor(window);
  return true;
}

void StopX11Backend() {
  Guard guard(DisplayMutex());
  Backend& b = X();
  if (b.display == nullptr) return;
  // Images and windows go while the connection is still open, since releasing them sends requests
  // over it.
  for (auto& [window, w] : b.windows) {
    FreeImage(&w);
    XDestroyWindow(b.display, w.id);
  }
  b.windows.clear();
  XFreeGC(b.display, b.gc);
  XCloseDisplay(b.display);
  // Clears every field, so a later start begins afresh and tries shared memory again.
  b = Backend{};
}

bool X11BackendActive() {
  Guard guard(DisplayMutex());
  return X().display != nullptr;
}

// Can turn from true to false when the first image is made, because only then is the attach tried.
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
      // Held for one pass and released before the sleep, so other threads can draw while this one
      // waits.
      Guard guard(DisplayMutex());
      Backend& b = X();
      if (b.display == nullptr) return false;
      while (XPending(b.display) > 0) {
        XEvent event;
        XNextEvent(b.display, &event);
        for (auto& [window, w] : b.windows) {
          if (event.xany.window != w.id) continue;
          if (event.type == MapNotify) w.mapped = true;
          // Expose events come in series and count tells how many follow; redrawing at 0 paints
          // the whole window once for the series.
          if (event.type == Expose && event.xexpose.count == 0) PresentAll(window, &w);
        }
      }
      const bool allMapped = std::all_of(b.windows.begin(), b.windows.end(),
                                         [](const auto& entry) { return entry.second.mapped; });
      // With no windows at all this is true at once.
      if (allMapped) return true;
    }
    // Tested after the pass, so a timeout of 0 still handles the pending events once.
    if (GetTickCount() - start >= timeoutMs) return false;
    Sleep(1);
  }
}

// Reads back from the server what the window shows, as rows of blue, green, red without padding.
// Empty when the window is unknown or the read fails.
std::vector<uint8_t> ReadX11WindowBgr(HWND window) {
  Guard guard(DisplayMutex());
  Backend& b = X();
  std::vector<uint8_t> out;
  auto it = b.windows.find(window);
  if (b.display == nullptr || it == b.windows.end()) return out;
  // Lets the server finish the drawing already sent, so the picture includes it.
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
      // Lowest byte first: pixel 0x112233 is stored as 33, 22, 11.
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
  // The window shows the part of the screen it covers, so a new position means new contents.
  PresentAll(window, &it->second);
}

void X11PresentScreenArea(const RECT& area) {
  Backend& b = X();
  if (b.display == nullptr) return;
  for (auto& [window, w] : b.windows) {
    // Edges are exclusive on the right and bottom: a window starting at x 100 is not touched by an
    // area whose right is 100.
    if (window->screenX < area.right && window->screenX + window->width > area.left &&
        window->screenY < area.bottom && window->screenY + window->height > area.top) {
      Present(window, &w, area);
    }
  }
}

}  // namespace strova::platform
