/*
 * Checks how user text becomes a zero-padded 32-byte field: blanks and tabs are trimmed from both
 * ends, then the text is cut to 31 characters. PrepareTextField also applies the change to the
 * caller's own buffer, while MakeTextField yields the same field from a string view.
 */
#include "dvr/text_field.h"

#include <gtest/gtest.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstring>
#include <string>

namespace strova::dvr {
namespace {

// Reads up to the first zero byte, so the field must be terminated; whatever follows is invisible
// here.
std::string FieldText(const TextField& field) {
  return std::string(reinterpret_cast<const char*>(field.data()));
}

TEST(TextField, TrimsThenCutsInTheCallersBuffer) {
  const std::string thirty_one(31, 'a');
  struct Case {
    std::string input;
    std::string expected;
  };
  // The order shows in the case with three leading blanks: cutting first would leave only 28 of
  // the 31 letters.
  const Case cases[] = {
      {"admin", "admin"},
      {thirty_one, thirty_one},
      {thirty_one + "b", thirty_one},  // 32 characters lose the last
      {thirty_one + "bcdefgh", thirty_one},
      {" admin ", "admin"},
      {"\t\tad min\t ", "ad min"},  // inner blanks stay
      {" \t \t", ""},
      {"", ""},
      {"   " + thirty_one + "b  ", thirty_one},  // trimmed first, then cut
      {"a\tb", "a\tb"},
      {"x\n", "x\n"},  // only blanks and tabs are trimmed
  };
  for (const Case& c : cases) {
    std::vector<char> buffer(c.input.begin(), c.input.end());
    buffer.push_back('\0');
    TextField field;
    // Filling with 0xAA first proves that the zeros after the text were written by the call.
    field.fill(0xAA);
    ASSERT_TRUE(PrepareTextField(buffer.data(), field)) << c.input;
    EXPECT_EQ(std::string(buffer.data()), c.expected) << '"' << c.input << '"';
    EXPECT_EQ(FieldText(field), c.expected) << '"' << c.input << '"';
    for (size_t i = c.expected.size(); i < field.size(); ++i) {
      ASSERT_EQ(field[i], 0) << '"' << c.input << "\" at " << i;
    }
    EXPECT_EQ(MakeTextField(c.input), field) << '"' << c.input << '"';
  }
}

// A string that needs no change may be a literal in read-only memory: writing it faults.
TEST(TextField, LeavesAnUnchangedStringUnwritten) {
  const long page = sysconf(_SC_PAGESIZE);
  void* memory = mmap(nullptr, page, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  ASSERT_NE(memory, MAP_FAILED);
  char* text = static_cast<char*>(memory);
  const std::string thirty_one(31, 'z');
  std::strcpy(text, thirty_one.c_str());
  // The first string takes 32 bytes with its terminator, so offset 64 is clear of it. Both are
  // written before the page becomes read-only.
  std::strcpy(text + 64, "inner blank");
  ASSERT_EQ(mprotect(memory, page, PROT_READ), 0);

  TextField field;
  EXPECT_TRUE(PrepareTextField(text, field));
  EXPECT_EQ(FieldText(field), thirty_one);
  EXPECT_TRUE(PrepareTextField(text + 64, field));
  EXPECT_EQ(FieldText(field), "inner blank");
  munmap(memory, page);
}

TEST(TextField, RejectsNull) {
  TextField field;
  EXPECT_FALSE(PrepareTextField(nullptr, field));
}

TEST(TextField, CopyStopsAtAnEmbeddedTerminator) {
  // The length is given because a view made from the literal alone would end at the zero and leave
  // out "cd".
  EXPECT_EQ(FieldText(MakeTextField(std::string_view(" ab\0cd", 6))), "ab");
}

}  // namespace
}  // namespace strova::dvr
