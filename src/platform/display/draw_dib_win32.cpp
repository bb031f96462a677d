/*
 * Passes the DrawDib calls on to the system's own entry points, which are handed in one at a time
 * through AdoptDrawDibEntry. Until an entry has been adopted, its wrapper fails instead of
 * calling. A shared counter follows the handles opened and closed through the wrappers.
 */
#include "platform/display/draw_dib.h"

#include <windows.h>

#include <atomic>
#include <cstring>

#include "platform/display/system_entries_win32.h"

namespace strova::platform {
namespace {

using SystemOpenFn = void*(WINAPI*)();
using SystemDrawFn = BOOL(WINAPI*)(void*, ::HDC, int, int, int, int, ::BITMAPINFOHEADER*, void*,
                                   int, int, int, int, UINT);
using SystemCloseFn = BOOL(WINAPI*)(void*);

std::atomic<SystemOpenFn> g_open{nullptr};
std::atomic<SystemDrawFn> g_draw{nullptr};
std::atomic<SystemCloseFn> g_close{nullptr};
std::atomic<int> g_openHandles{0};

}  // namespace

// Keeps the system's entry and returns the address of our function of the same name, which the
// caller must cast to our matching Fn type, not to the system's WINAPI one. Null means that the
// name is none of those handled here.
FARPROC AdoptDrawDibEntry(const char* procName, FARPROC entry) {
  if (std::strcmp(procName, "DrawDibOpen") == 0) {
    g_open = reinterpret_cast<SystemOpenFn>(entry);
    return reinterpret_cast<FARPROC>(&DrawDibOpen);
  }
  if (std::strcmp(procName, "DrawDibDraw") == 0) {
    g_draw = reinterpret_cast<SystemDrawFn>(entry);
    return reinterpret_cast<FARPROC>(&DrawDibDraw);
  }
  if (std::strcmp(procName, "DrawDibClose") == 0) {
    g_close = reinterpret_cast<SystemCloseFn>(entry);
    return reinterpret_cast<FARPROC>(&DrawDibClose);
  }
  return nullptr;
}

HDRAWDIB DrawDibOpen() {
  // One load into a local, so the pointer tested is the pointer called.
  const SystemOpenFn open = g_open;
  if (open == nullptr) return nullptr;
  void* handle = open();
  if (handle != nullptr) g_openHandles.fetch_add(1);
  return static_cast<HDRAWDIB>(handle);
}

bool DrawDibDraw(HDRAWDIB drawDib, HDC dc, int xDst, int yDst, int dxDst, int dyDst,
                 BITMAPINFOHEADER* header, void* bits, int xSrc, int ySrc, int dxSrc, int dySrc,
                 uint32_t flags) {
  const SystemDrawFn draw = g_draw;
  if (draw == nullptr) return false;
  return draw(drawDib, reinterpret_cast<::HDC>(dc), xDst, yDst, dxDst, dyDst,
              reinterpret_cast<::BITMAPINFOHEADER*>(header), bits, xSrc, ySrc, dxSrc, dySrc,
              flags) != FALSE;
}

bool DrawDibClose(HDRAWDIB drawDib) {
  const SystemCloseFn close = g_close;
  if (close == nullptr || drawDib == nullptr) return false;
  const bool closed = close(drawDib) != FALSE;
  // Only a close that the system accepted lowers the count, as only a non-null open raised it.
  if (closed) g_openHandles.fetch_sub(1);
  return closed;
}

int OpenDrawDibCount() { return g_openHandles.load(); }

}  // namespace strova::platform
