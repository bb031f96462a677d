// The header in a C++ translation unit: C linkage, and the types the API expects.
#include "strova.h"

#include <gtest/gtest.h>

#include <type_traits>

namespace {

TEST(PublicHeader, TypesHaveTheirWin32Sizes) {
  static_assert(sizeof(HWND) == sizeof(void*));
  static_assert(std::is_pointer_v<HWND>);
  static_assert(sizeof(RECT) == 16);
  static_assert(sizeof(COLORREF) == 4);
  static_assert(sizeof(strova_i32) == 4 && std::is_signed_v<strova_i32>);
  static_assert(sizeof(strova_u32) == 4 && std::is_unsigned_v<strova_u32>);
  static_assert(sizeof(strova_u16) == 2 && sizeof(strova_u8) == 1);
  // The whole function pointer type is compared, so a change in the width or signedness of a
  // single parameter or of the result stops the build.
  static_assert(std::is_same_v<decltype(&C_Strova_GetAllcaps),
                               strova_i32 (*)(strova_u16, strova_u8, strova_u8, strova_u8*,
                                              strova_i32)>);
  static_assert(std::is_same_v<decltype(&C_Strova_OpenFileInternal),
                               strova_u32 (*)(strova_i32, strova_u8, strova_u8, strova_u8,
                                              strova_u16, strova_u8, strova_u8, strova_u8,
                                              strova_u8, strova_u8)>);
  // The checks above are settled at compile time; a test that runs at all has passed them.
  SUCCEED();
}

TEST(PublicHeader, SetSettingThroughTheSharedLibrary) {
  // 32 hex digits, two for each of the 16 password bytes. "short" is neither that long nor hex, so
  // it is refused with 0, as are null pointers.
  EXPECT_EQ(C_Strova_SetSetting("peer.password", "00112233445566778899aabbccddeeff"), 1u);
  EXPECT_EQ(C_Strova_SetSetting("peer.password", "short"), 0u);
  EXPECT_EQ(C_Strova_SetSetting(nullptr, nullptr), 0u);
  EXPECT_EQ(C_Strova_SetSetting("server.address.0", "127.0.0.1"), 1u);
}

}  // namespace
