// The platform layer on the real Win32 services: what differs from POSIX (Winsock's reports
// of cut datagrams, the event wait on sockets, the spin-count lookup) and the records that
// are converted on the way to the system (DirectDraw, DrawDib, GDI, the registry, messages).
#include <gtest/gtest.h>

#include <cstring>
#include <thread>
#include <vector>

#include "platform/critical_section.h"
#include "platform/display/direct_draw.h"
#include "platform/display/draw_dib.h"
#include "platform/display/gdi.h"
#include "platform/display/modules.h"
#include "platform/display/registry.h"
#include "platform/display/window_messages.h"
#include "platform/socket_api.h"
#include "platform/socket_waiter.h"
#include "platform/tick_clock.h"
#include "upnp/socket_helpers.h"

#include <windows.h>

namespace strova::platform {
namespace {

using upnp::SocketHandle;

// In network byte order, which is how the helpers take an address.
uint32_t Loopback() { return htonl(INADDR_LOOPBACK); }

// Multiplies before dividing to keep the milliseconds: at 10,000,000 ticks a second, 500,000 ticks
// give 50. Fractions are cut off, so a wait can look up to 1 ms shorter than it was.
int64_t ElapsedMs(int64_t since) {
  int64_t now = 0, frequency = 1;
  QueryPerformanceCounter(&now);
  QueryPerformanceFrequency(&frequency);
  return (now - since) * 1000 / frequency;
}

int64_t Now() {
  int64_t now = 0;
  QueryPerformanceCounter(&now);
  return now;
}

// Keeps only the length of each datagram handed on, which is enough to see both a cut and the
// number of calls.
struct Received : upnp::DatagramHandler {
  std::vector<int> lengths;
  void HandleDatagram(const uint8_t*, int length, uint32_t, uint16_t, int) override {
    lengths.push_back(length);
  }
};

// Each test gets a new pair of loopback sockets. Port 0 lets the system pick free ports, so the
// tests do not depend on a fixed one; port_ is the receiver's, the target of the sends.
class Sockets : public ::testing::Test {
 protected:
  void SetUp() override {
    // Winsock has to be started before any socket is made. A failed ASSERT here keeps the test
    // body from running.
    ASSERT_TRUE(upnp::StartSockets());
    receiver_ = upnp::CreateUdpSocket(0, "127.0.0.1");
    sender_ = upnp::CreateUdpSocket(0, "127.0.0.1");
    ASSERT_NE(receiver_, upnp::kInvalidSocket);
    ASSERT_NE(sender_, upnp::kInvalidSocket);
    port_ = upnp::BoundPort(receiver_);
    ASSERT_NE(port_, 0);
  }
  void TearDown() override {
    upnp::CloseSocket(receiver_);
    upnp::CloseSocket(sender_);
  }
  // Waits (bounded) until the receiver has a datagram.
  bool Arrived() { return WaitSocketReadable(receiver_, 2000) == 1; }

  SocketHandle receiver_ = upnp::kInvalidSocket;
  SocketHandle sender_ = upnp::kInvalidSocket;
  uint16_t port_ = 0;
};

TEST_F(Sockets, ALongDatagramIsCutToTheBufferAsOnPosix) {
  // Winsock fills the buffer and fails the receive with WSAEMSGSIZE; the helpers hand the
  // first 1,492 bytes on, as the kernel's cut does elsewhere.
  std::vector<uint8_t> data(2000, 0x5A);
  // One length below the buffer size, one equal to it and one above: 10 arrives as 10, 1,492 as
  // 1,492 and 2000 as 1,492.
  for (int length : {10, upnp::kReceiveBufferBytes, 2000}) {
    ASSERT_EQ(upnp::SendDatagram(sender_, data.data(), length, Loopback(), port_), 0);
    ASSERT_TRUE(Arrived());
    Received handler;
    uint32_t word = 1;
    EXPECT_EQ(upnp::ReceiveOneDatagram(receiver_, &handler, 0, &word), 1) << length;
    ASSERT_EQ(handler.lengths.size(), 1u);
    EXPECT_EQ(handler.lengths[0], std::min(length, upnp::kReceiveBufferBytes));
  }
  // The cut part of the 2000 bytes must be gone and not turn up as another datagram. `word` starts
  // at 1, so the 0 expected below shows that the call wrote it.
  Received none;
  uint32_t word = 1;
  EXPECT_EQ(upnp::ReceiveOneDatagram(receiver_, &none, 0, &word), 0) << "nothing left";
  EXPECT_EQ(word, 0u);
}

TEST_F(Sockets, ASecondBindOfAPortIsRefusedAfterOneRetry) {
  // The callback captures nothing, so its counter is static. It is set to 0 separately because a
  // static keeps its value when the test is repeated in one process.
  static int pauses;
  pauses = 0;
  // receiver_ holds this port for the whole test, so the retry must fail too. The callback stands
  // where the pause would be and only counts.
  const SocketHandle second = upnp::CreateUdpSocket(port_, "127.0.0.1", [](uint32_t ms) {
    EXPECT_EQ(ms, 100u);
    ++pauses;
  });
  EXPECT_EQ(second, upnp::kInvalidSocket);
  EXPECT_EQ(pauses, 1) << "address in use is told apart from other failures";
}

TEST_F(Sockets, SendErrorsAreWinsockCodes) {
  const uint8_t byte = 1;
  // Three different sources of a result: text that is no address gives EINVAL, an invalid handle
  // gives -1, and the closed socket further down gives Winsock's own code.
  EXPECT_EQ(upnp::SendDatagramToHostText(sender_, "not an address", port_, &byte, 1), EINVAL);
  EXPECT_EQ(upnp::SendDatagramToHostText(upnp::kInvalidSocket, "127.0.0.1", port_, &byte, 1), -1);
  EXPECT_EQ(upnp::SendDatagramToHostText(sender_, "127.0.0.1", port_, &byte, 1), 0);
  const SocketHandle closed = upnp::CreateUdpSocket(0, "127.0.0.1");
  upnp::CloseSocket(closed);
  EXPECT_EQ(upnp::SendDatagram(closed, &byte, 1, Loopback(), port_), WSAENOTSOCK);
}

TEST_F(Sockets, WaiterReturnsForADatagramAndForAWakeButNotBefore) {
  SocketWaiter waiter;
  ASSERT_TRUE(waiter.CanWake());
  const int handles[] = {receiver_};

  int64_t start = Now();
  waiter.Wait(handles, 1, 50);
  // Asks for 40 ms of the 50, since system timers are coarse and a wait may end slightly early.
  EXPECT_GE(ElapsedMs(start), 40) << "nothing arrived: the whole wait";

  const uint8_t byte = 7;
  ASSERT_EQ(upnp::SendDatagram(sender_, &byte, 1, Loopback(), port_), 0);
  // Makes sure that the datagram is in the socket before the wait begins, so this part tests a
  // socket that is already readable and not an arrival.
  ASSERT_TRUE(Arrived());
  start = Now();
  waiter.Wait(handles, 1, 10'000);
  EXPECT_LT(ElapsedMs(start), 5000) << "a datagram that is already there ends the wait";
  start = Now();
  // Nothing was read since the last wait. A waiter that reported only new arrivals would sit out
  // the 10 seconds here.
  waiter.Wait(handles, 1, 10'000);
  EXPECT_LT(ElapsedMs(start), 5000) << "it stays readable until it is read";
  // Empties the socket, so that the next wait can be ended only by the datagram from the thread.
  Received handler;
  uint32_t word = 0;
  ASSERT_EQ(upnp::ReceiveOneDatagram(receiver_, &handler, 0, &word), 1);

  std::thread later([&] {
    // The delay gives the main thread time to enter the wait. The limit of 5000 ms lies far from
    // both the 50 ms expected and the 10 seconds of a missed arrival, so a slow machine does not
    // fail the test.
    Sleep(50);
    upnp::SendDatagram(sender_, &byte, 1, Loopback(), port_);
  });
  start = Now();
  waiter.Wait(handles, 1, 10'000);
  EXPECT_LT(ElapsedMs(start), 5000) << "a datagram that arrives during the wait ends it";
  later.join();
  ASSERT_EQ(upnp::ReceiveOneDatagram(receiver_, &handler, 0, &word), 1);

  // No one is waiting yet, so the wake has to be remembered. The next wait uses it up, and the one
  // after that must run its full 50 ms.
  waiter.Wake();
  start = Now();
  waiter.Wait(handles, 1, 10'000);
  EXPECT_LT(ElapsedMs(start), 5000) << "a wake before the wait ends it";
  start = Now();
  waiter.Wait(handles, 1, 50);
  EXPECT_GE(ElapsedMs(start), 40) << "one wake ends one wait";

  std::thread waker([&] {
    Sleep(50);
    waiter.Wake();
  });
  start = Now();
  waiter.Wait(nullptr, 0, 10'000);
  EXPECT_LT(ElapsedMs(start), 5000) << "a wake from another thread, with no socket";
  waker.join();
}

TEST_F(Sockets, LocalAddressesAreDottedQuads) {
  char fields[upnp::kLocalAddressCount][upnp::kAddressTextBytes];
  // Filled with letters and no terminator, so a field that LocalAddresses left alone would fail to
  // parse. The first field must hold an address, while later ones may be empty.
  std::memset(fields, 'x', sizeof fields);
  upnp::LocalAddresses(fields);
  in_addr parsed{};
  EXPECT_EQ(inet_pton(AF_INET, fields[0], &parsed), 1) << fields[0];
  for (int i = 1; i < upnp::kLocalAddressCount; ++i) {
    if (fields[i][0] != '\0') EXPECT_EQ(inet_pton(AF_INET, fields[i], &parsed), 1) << fields[i];
  }
}

TEST(Win32CriticalSection, SpinCountVariantIsFoundInKernel32) {
  // The function is looked up by name at run time, and the pointer must not be null before it is
  // called below.
  const InitializeWithSpinCountFn init = LookupInitializeCriticalSectionAndSpinCount();
  ASSERT_NE(init, nullptr);
  CriticalSection section;
  ASSERT_TRUE(init(&section, 4000));
  EXPECT_EQ(section.spinCount, 4000u);
  EnterCriticalSection(&section);
  EnterCriticalSection(&section);  // recursive for its owner
  bool otherGotIn = true;
  // Tried from a second thread because the owner itself would be let in again.
  std::thread other([&] { otherGotIn = TryEnterCriticalSection(&section); });
  other.join();
  EXPECT_FALSE(otherGotIn);
  // Two enters need two leaves; after only one the section would still belong to this thread, and
  // the next attempt would fail.
  LeaveCriticalSection(&section);
  LeaveCriticalSection(&section);
  std::thread after([&] {
    otherGotIn = TryEnterCriticalSection(&section);
    // Only the thread that entered may leave, so the release happens inside the thread and before
    // the section is deleted.
    if (otherGotIn) LeaveCriticalSection(&section);
  });
  after.join();
  EXPECT_TRUE(otherGotIn);
  DeleteCriticalSection(&section);
  EXPECT_FALSE(section.initialised);
}

// In these tests names such as HMODULE, HWND and HKEY without a leading :: are the platform
// layer's own, and those with :: are the system's. The casts between them mark where the two meet.
TEST(Win32Modules, RenderersEntryPointsAreOursBoundToTheSystems) {
  HMODULE ddraw = LoadLibraryA("ddraw.dll");  // any case, as Windows compares names
  ASSERT_NE(ddraw, nullptr);
  EXPECT_EQ(GetProcAddress(ddraw, "DirectDrawCreateEx"),
            reinterpret_cast<FARPROC>(&DirectDrawCreateEx));
  EXPECT_EQ(GetProcAddress(ddraw, "NoSuchEntry"), nullptr);
  EXPECT_NE(GetProcAddress(ddraw, "DirectDrawCreate"), nullptr) << "others pass through";

  void* object = nullptr;
  GUID other = IID_IDirectDraw7;
  // One changed bit makes an id that is not the supported interface. The call must refuse it and
  // leave `object` null.
  other.data1 ^= 1;
  EXPECT_EQ(DirectDrawCreateEx(nullptr, &object, other, nullptr), DDERR_INVALIDPARAMS);
  EXPECT_EQ(object, nullptr);
  ASSERT_EQ(DirectDrawCreateEx(nullptr, &object, IID_IDirectDraw7, nullptr), DD_OK);
  auto* dd = static_cast<IDirectDraw7*>(object);
  DDCAPS caps;
  EXPECT_EQ(dd->GetCaps(&caps, nullptr), DD_OK) << "our shorter record, the system's longer one";
  EXPECT_EQ(dd->SetCooperativeLevel(nullptr, DDSCL_NORMAL), DD_OK);

  // A plain surface in system memory: made, locked, written and described through our records.
  DDSURFACEDESC2 desc;
  desc.dwFlags = DDSD_CAPS | DDSD_WIDTH | DDSD_HEIGHT | DDSD_PIXELFORMAT;
  desc.ddsCaps.dwCaps = DDSCAPS_OFFSCREENPLAIN | DDSCAPS_SYSTEMMEMORY;
  desc.dwWidth = 64;
  desc.dwHeight = 32;
  desc.ddpfPixelFormat.dwFlags = DDPF_RGB;
  desc.ddpfPixelFormat.dwRGBBitCount = 32;
  desc.ddpfPixelFormat.dwRBitMask = 0xFF0000;
  desc.ddpfPixelFormat.dwGBitMask = 0xFF00;
  desc.ddpfPixelFormat.dwBBitMask = 0xFF;
  IDirectDrawSurface7* surface = nullptr;
  ASSERT_EQ(dd->CreateSurface(&desc, &surface, nullptr), DD_OK);
  ASSERT_NE(surface, nullptr);
  DDSURFACEDESC2 locked;
  ASSERT_EQ(surface->Lock(nullptr, &locked, DDLOCK_WAIT | DDLOCK_WRITEONLY, nullptr), DD_OK);
  ASSERT_NE(locked.lpSurface, nullptr);
  // 64 pixels of 4 bytes need 256 bytes a row, but the driver may use more. Code that walks the
  // rows has to step by lPitch and not by the width.
  EXPECT_GE(locked.lPitch, 64 * 4);
  EXPECT_EQ(locked.dwWidth, 64u);
  EXPECT_EQ(locked.dwHeight, 32u);
  std::memset(locked.lpSurface, 0x42, static_cast<size_t>(locked.lPitch) * 32);
  EXPECT_EQ(surface->Unlock(nullptr), DD_OK);
  DDSURFACEDESC2 described;
  ASSERT_EQ(surface->GetSurfaceDesc(&described), DD_OK);
  EXPECT_EQ(described.ddpfPixelFormat.dwRGBBitCount, 32u);
  EXPECT_EQ(described.ddpfPixelFormat.dwRBitMask, 0xFF0000u);
  EXPECT_EQ(surface->IsLost(), DD_OK);
  EXPECT_EQ(surface->Lock(nullptr, nullptr, 0, nullptr), DDERR_INVALIDPARAMS);
  // The counts must be the real ones, 2, then 1, then 0, because a caller relies on the last
  // Release to free the surface. The clipper, the DirectDraw object and the library follow in that
  // order.
  EXPECT_EQ(surface->AddRef(), 2u);
  EXPECT_EQ(surface->Release(), 1u);
  EXPECT_EQ(surface->Release(), 0u);

  IDirectDrawClipper* clipper = nullptr;
  ASSERT_EQ(dd->CreateClipper(0, &clipper, nullptr), DD_OK);
  EXPECT_EQ(clipper->Release(), 0u);
  EXPECT_EQ(dd->Release(), 0u);
  EXPECT_TRUE(FreeLibrary(ddraw));
}

TEST(Win32Modules, DrawDibThroughOurEntryPoints) {
  HMODULE vfw = LoadLibraryA("msvfw32.dll");
  ASSERT_NE(vfw, nullptr);
  auto open = reinterpret_cast<DrawDibOpenFn>(GetProcAddress(vfw, "DrawDibOpen"));
  auto close = reinterpret_cast<DrawDibCloseFn>(GetProcAddress(vfw, "DrawDibClose"));
  auto draw = reinterpret_cast<DrawDibDrawFn>(GetProcAddress(vfw, "DrawDibDraw"));
  ASSERT_EQ(open, &DrawDibOpen);
  ASSERT_EQ(close, &DrawDibClose);
  ASSERT_EQ(draw, &DrawDibDraw);
  // Compared with the count at the start, so a handle left open elsewhere in the process does not
  // disturb the test.
  const int before = OpenDrawDibCount();
  HDRAWDIB handle = open();
  ASSERT_NE(handle, nullptr);
  EXPECT_EQ(OpenDrawDibCount(), before + 1);
  EXPECT_TRUE(close(handle));
  EXPECT_EQ(OpenDrawDibCount(), before);
  EXPECT_FALSE(close(nullptr));
  EXPECT_TRUE(FreeLibrary(vfw));
}

TEST(Win32Gdi, ScreenFormatQueries) {
  DEVMODEA mode;
  ASSERT_TRUE(EnumDisplaySettingsA(nullptr, ENUM_CURRENT_SETTINGS, &mode));
  EXPECT_GT(mode.dmBitsPerPel, 0u);
  EXPECT_GT(mode.dmPelsWidth, 0u);
  HDC screen = GetDC(nullptr);
  ASSERT_NE(screen, nullptr);
  // The depth is bits per plane times planes; BITSPIXEL alone would be too small on a display with
  // several planes.
  EXPECT_EQ(GetDeviceCaps(screen, BITSPIXEL) * GetDeviceCaps(screen, PLANES),
            static_cast<int>(mode.dmBitsPerPel));
  HBITMAP bitmap = CreateCompatibleBitmap(screen, 1, 1);
  ASSERT_NE(bitmap, nullptr);
  // GetDIBits may write three colour masks behind the header for 16- and 32-bit formats, so the
  // record has room for them.
  struct {
    BITMAPINFOHEADER header;
    uint32_t masks[3];
  } info{};
  info.header.biSize = sizeof info.header;
  // With biBitCount 0 and no pixel buffer, GetDIBits copies nothing and only fills the header with
  // the bitmap's format, which must agree with the display mode.
  EXPECT_NE(GetDIBits(screen, bitmap, 0, 1, nullptr, reinterpret_cast<BITMAPINFO*>(&info),
                      DIB_RGB_COLORS),
            0);
  EXPECT_EQ(info.header.biBitCount, mode.dmBitsPerPel);
  EXPECT_TRUE(DeleteObject(bitmap));
  EXPECT_EQ(ReleaseDC(nullptr, screen), 1);
}

TEST(Win32Registry, DwordValueIsWrittenUnderTheMachineKey) {
  // Writing under HKEY_LOCAL_MACHINE normally needs an elevated process; without those rights the
  // create call fails and the ASSERT ends the test.
  HKEY key = nullptr;
  uint32_t disposition = 0;
  ASSERT_EQ(
      RegCreateKeyExA(HKEY_LOCAL_MACHINE, "Software\\StrovaPlatformTest", 0, nullptr,
                      REG_OPTION_NON_VOLATILE, KEY_WRITE | KEY_READ, nullptr, &key, &disposition),
      ERROR_SUCCESS);
  const uint32_t value = 0x1234;
  EXPECT_EQ(RegSetValueExA(key, "Value", 0, REG_DWORD, reinterpret_cast<const uint8_t*>(&value),
                           sizeof value),
            ERROR_SUCCESS);
  DWORD read = 0, size = sizeof read, type = 0;
  // Read back through the system's function and not the layer's, so that a matching mistake in
  // both directions of the layer cannot hide.
  EXPECT_EQ(::RegQueryValueExA(reinterpret_cast<::HKEY>(key), "Value", nullptr, &type,
                               reinterpret_cast<BYTE*>(&read), &size),
            ERROR_SUCCESS);
  EXPECT_EQ(type, static_cast<DWORD>(REG_DWORD));
  EXPECT_EQ(read, value);
  EXPECT_EQ(RegCloseKey(key), ERROR_SUCCESS);
  HKEY opened = nullptr;
  ASSERT_EQ(RegOpenKeyExA(HKEY_LOCAL_MACHINE, "Software\\StrovaPlatformTest", 0, KEY_READ, &opened),
            ERROR_SUCCESS);
  // Closed before the key is deleted, since Windows keeps a deleted key until its last handle is
  // closed.
  EXPECT_EQ(RegCloseKey(opened), ERROR_SUCCESS);
  ::RegDeleteKeyA(reinterpret_cast<::HKEY>(HKEY_LOCAL_MACHINE), "Software\\StrovaPlatformTest");
  EXPECT_EQ(RegOpenKeyExA(HKEY_LOCAL_MACHINE, "Software\\StrovaPlatformTest", 0, KEY_READ, &opened),
            ERROR_FILE_NOT_FOUND);
}

TEST(Win32Messages, PostedMessageReachesTheWindowsQueue) {
  // A message-only window (HWND_MESSAGE).
  ::HWND system = ::CreateWindowExA(0, "STATIC", "", 0, 0, 0, 10, 10, (::HWND)(LONG_PTR)-3, nullptr,
                                    nullptr, nullptr);
  ASSERT_NE(system, nullptr);
  HWND window = reinterpret_cast<HWND>(system);
  EXPECT_EQ(PendingWindowMessages(window), 0);
  // The negative lParam shows that the sign survives the conversion to the system's type and back.
  ASSERT_TRUE(PostMessageA(window, WM_APP + 5, 3, -7));
  EXPECT_EQ(PendingWindowMessages(window), 1);
  WindowMessage m;
  ASSERT_TRUE(TakeWindowMessage(window, &m));
  EXPECT_EQ(m.window, window);
  EXPECT_EQ(m.message, static_cast<uint32_t>(WM_APP + 5));
  EXPECT_EQ(m.wParam, 3u);
  EXPECT_EQ(m.lParam, -7);
  // Taking the message removed it, so a second attempt finds the queue empty.
  EXPECT_FALSE(TakeWindowMessage(window, &m));
  ::DestroyWindow(system);
  EXPECT_FALSE(PostMessageA(window, WM_APP, 0, 0)) << "a window that is gone";
}

}  // namespace
}  // namespace strova::platform
