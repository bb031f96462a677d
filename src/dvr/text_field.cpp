/*
 * Trims and cuts text into zero-filled fixed fields: Trim computes the range to keep,
 * PrepareTextField also applies it to the caller's buffer, and MakeTextField leaves its source
 * alone.
 */
#include "dvr/text_field.h"

#include <algorithm>
#include <cstring>

namespace strova::dvr {
namespace {

bool IsBlank(char c) { return c == ' ' || c == '\t'; }

struct TrimmedRange {
  size_t begin;
  size_t length;  // already cut to the field's capacity
};

// Blanks go before the cut, so they do not use up the 31 characters; blanks alone give length 0.
TrimmedRange Trim(std::string_view text) {
  size_t begin = 0;
  while (begin < text.size() && IsBlank(text[begin])) ++begin;
  size_t end = text.size();
  while (end > begin && IsBlank(text[end - 1])) --end;
  return {begin, std::min(end - begin, kTextFieldMaxChars)};
}

TextField FieldOf(const char* text, size_t length) {
  TextField field{};
  // An empty view may have a null data pointer, which memcpy must not get even for 0 bytes.
  if (length > 0) std::memcpy(field.data(), text, length);
  return field;
}

}  // namespace

bool PrepareTextField(char* text, TextField& field) {
  if (text == nullptr) return false;
  const size_t original_length = std::strlen(text);
  const TrimmedRange kept = Trim(std::string_view(text, original_length));
  if (kept.begin > 0) {
    // Source and target may overlap: "  cam " moves 3 characters from offset 2 to 0.
    std::memmove(text, text + kept.begin, kept.length);
    text[kept.length] = '\0';
  } else if (kept.length != original_length) {
    text[kept.length] = '\0';
  }
  field = FieldOf(text, kept.length);
  return true;
}

TextField MakeTextField(std::string_view text) {
  text = text.substr(0, std::min(text.find('\0'), text.size()));
  const TrimmedRange kept = Trim(text);
  return FieldOf(text.data() + kept.begin, kept.length);
}

}  // namespace strova::dvr
