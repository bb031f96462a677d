#pragma once

#include <array>
#include <cstdint>
#include <string_view>

#include "dvr/message_types.h"

namespace strova::dvr {

// A fixed 32-byte text field of a request: NUL-terminated, zero-filled behind the text.
using TextField = std::array<uint8_t, kTextFieldBytes>;

// Prepares the caller's string as every sender does: blanks and tabs are trimmed from both
// ends in place, then the text is cut to 31 characters, and the result is copied into
// `field`. The caller's buffer is written only when its content changes, so a string that
// needs neither trimming nor cutting may live in read-only memory. False for null.
bool PrepareTextField(char* text, TextField& field);

// The same preparation on a copy; the source is left alone.
TextField MakeTextField(std::string_view text);

}  // namespace strova::dvr
