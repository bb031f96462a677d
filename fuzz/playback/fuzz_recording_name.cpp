// The recording-name check on any text, against an independent reading of the name's form;
// every accepted name must format back to itself.
#include <array>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "playback/recording_name.h"

namespace {

using namespace strova::playback;

void Check(bool condition) {
  if (!condition) std::abort();
}

// Character by character: fixed characters, digits where numbers go, ranges, type code.
bool ReferenceAccepts(const std::string& name) {
  if (name.size() != 46) return false;
  const std::string pattern = "X:\\DVR-MPG4\\9999-99-99\\99\\99-99-99-C99-TTT.avi";
  for (size_t i = 0; i < pattern.size(); ++i) {
    const char p = pattern[i];
    const char c = name[i];
    if (p == 'X') {
      if (static_cast<unsigned char>(c) < 'A' || static_cast<unsigned char>(c) > '~') return false;
    } else if (p == '9') {
      if (c < '0' || c > '9') return false;
    } else if (p != 'T' && p != c) {
      return false;
    }
  }
  auto number = [&](size_t at) { return (name[at] - '0') * 10 + (name[at + 1] - '0'); };
  if (number(17) > 12 || number(20) > 31 || number(26) > 23 || number(29) > 59 || number(32) > 59) {
    return false;
  }
  if (name.compare(23, 2, name, 36, 2) != 0) return false;
  for (int type = 0; type < kRecordingTypeCount; ++type) {
    if (name.compare(39, 3, RecordingTypeCode(type)) == 0) return true;
  }
  return false;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  const std::string name = text.substr(0, text.find('\0'));
  const auto fields = ParseRecordingName(name.c_str());
  Check(fields.has_value() == ReferenceAccepts(name));
  if (fields) {
    std::array<char, kRecordingNameLength + 1> rebuilt{};
    Check(FormatRecordingName(*fields, rebuilt));
    Check(name == rebuilt.data());
  }
  return 0;
}
