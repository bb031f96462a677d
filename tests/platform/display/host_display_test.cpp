// The display stand-in's C calls for hosts: windows, their messages, pictures and the X11
// view, as a host outside Windows sees them.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "platform/display/display_stand_in.h"
#include "platform/display/host_display.h"
#include "platform/display/window_messages.h"

namespace strova::platform {
namespace {

// Reads to the end of the stream through iterators. A file that cannot be opened gives an empty
// vector, not an error, so callers assert the size before they index into the bytes.
std::vector<uint8_t> FileBytes(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::vector<uint8_t>(std::istreambuf_iterator<char>(in), {});
}

// The process id keeps test processes that run at the same time from overwriting each other's
// files; within one process the name alone tells the files apart.
std::string TempPath(const char* name) {
  return "/tmp/strova-host-display-" + std::to_string(getpid()) + "-" + name;
}

TEST(HostDisplay, WindowsPaintAndPicturesOfThem) {
  DisplayConfig config;
  config.width = 800;
  config.height = 600;
  ResetDisplay(config);
  strova_i32 width = 0, height = 0;
  C_Display_GetScreenSize(&width, &height);
  EXPECT_EQ(width, 800);
  EXPECT_EQ(height, 600);

  ::HWND window = C_Display_CreateWindow(10, 20, 8, 4);
  ASSERT_NE(window, nullptr);
  // The C calls use the global ::HWND, while the functions inside the namespace take their own
  // HWND, so the same handle value has to be cast between the two types.
  EXPECT_TRUE(IsStandInWindow(reinterpret_cast<HWND>(window)));
  ASSERT_EQ(C_Display_PaintWindow(window, RGB(200, 100, 50)), 1u);
  // The window was created at (10, 20), so this is its top left pixel and x = 9 lies just outside
  // it. The expected value depends on the screen's pixel format, hence the conversion.
  EXPECT_EQ(ReadScreenPixel(10, 20), ColourToScreenPixel(config.format, RGB(200, 100, 50)));
  EXPECT_EQ(ReadScreenPixel(9, 20), 0u) << "only the client area";

  const std::string bmp = TempPath("w.bmp"), png = TempPath("w.png");
  ASSERT_EQ(C_Display_SaveWindowImage(window, bmp.c_str(), 0), 1u);
  const auto b = FileBytes(bmp);
  // A 14-byte file header and a 40-byte info header make 54; four rows of 24 bytes add 96, 150 in
  // all. As the window has one colour, the first stored pixel is the same whichever row the file
  // starts with.
  ASSERT_EQ(b.size(), 54u + 8 * 3 * 4);  // rows of 24 bytes need no padding
  EXPECT_EQ(b[0], 'B');
  EXPECT_EQ(b[54], 50);  // blue, green, red
  EXPECT_EQ(b[55], 100);
  EXPECT_EQ(b[56], 200);
  ASSERT_EQ(C_Display_SaveWindowImage(window, png.c_str(), 1), 1u);
  const auto p = FileBytes(png);
  ASSERT_GT(p.size(), 8u);
  // A PNG signature is eight bytes long and has 'P' as its second byte; the size check above makes
  // this index valid.
  EXPECT_EQ(p[1], 'P');
  EXPECT_EQ(C_Display_SaveWindowImage(window, nullptr, 1), 0u);
  EXPECT_EQ(C_Display_SaveWindowImage(window, "/nonexistent-folder/w.png", 1), 0u);
  std::remove(bmp.c_str());
  std::remove(png.c_str());

  C_Display_DestroyWindow(window);
  EXPECT_FALSE(IsStandInWindow(reinterpret_cast<HWND>(window)));
  EXPECT_EQ(C_Display_PaintWindow(window, 0), 0u) << "a window that is gone";
  EXPECT_EQ(C_Display_SaveWindowImage(window, TempPath("gone.png").c_str(), 1), 0u);
  C_Display_DestroyWindow(window);  // twice: nothing happens
  C_Display_GetScreenSize(nullptr, nullptr);
}

TEST(HostDisplay, MessagesPostedToAWindowAreTakenInOrder) {
  ResetDisplay(DisplayConfig{});
  ::HWND window = C_Display_CreateWindow(0, 0, 16, 16);
  ASSERT_NE(window, nullptr);
  HWND inside = reinterpret_cast<HWND>(window);
  // Posted through the inner call and taken through the C call, which shows that both work on the
  // same queue.
  ASSERT_TRUE(PostMessageA(inside, 0x8001, 3, 0));
  ASSERT_TRUE(PostMessageA(inside, 0x8002, 7, 0));
  strova_u32 message = 0, wParam = 0;
  ASSERT_EQ(C_Display_TakeMessage(window, &message, &wParam), 1u);
  EXPECT_EQ(message, 0x8001u);
  EXPECT_EQ(wParam, 3u);
  // Taking with null outputs still removes the message: this uses up 0x8002, so the next call
  // finds the queue empty.
  ASSERT_EQ(C_Display_TakeMessage(window, nullptr, nullptr), 1u) << "the outputs may be null";
  EXPECT_EQ(C_Display_TakeMessage(window, &message, &wParam), 0u) << "empty";
  C_Display_DestroyWindow(window);
  EXPECT_EQ(C_Display_TakeMessage(window, &message, &wParam), 0u) << "a window that is gone";
  EXPECT_EQ(C_Display_TakeMessage(nullptr, &message, &wParam), 0u);
}

TEST(HostDisplay, NoX11ViewWithoutAServer) {
  EXPECT_EQ(C_Display_StartX11(":59999"), 0u);
  EXPECT_EQ(C_Display_PumpX11(0), 0u);
  C_Display_StopX11();  // harmless when not started
}

}  // namespace
}  // namespace strova::platform
