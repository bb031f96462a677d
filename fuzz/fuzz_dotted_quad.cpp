// The dotted-quad test on any text, checked against an independent reading of the rules.
#include <cstdint>
#include <cstdlib>
#include <string>

#include "upnp/dotted_quad.h"

namespace {

// Walks the text part by part, from one dot to the next, and accepts only when exactly four parts
// pass.
bool ReferenceIsDottedQuad(const std::string& text) {
  int parts = 0;
  size_t start = 0;
  while (true) {
    const size_t dot = text.find('.', start);
    const std::string part = text.substr(start, dot == std::string::npos ? std::string::npos : dot - start);
    // The length limit, with the digit check below, keeps std::stoi from throwing. A trailing dot,
    // as in "1.2.3.4.", leaves an empty last part, which fails here.
    if (part.empty() || part.size() > 3) return false;
    for (char c : part) {
      if (c < '0' || c > '9') return false;
    }
    // "0" passes, while "00" and "01" fail.
    if (part.size() > 1 && part[0] == '0') return false;
    if (std::stoi(part) > 255) return false;
    ++parts;
    if (dot == std::string::npos) break;
    start = dot + 1;
  }
  return parts == 4;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  // c_str() shows the tested function only the text before the first zero byte, so the reference
  // must get the same cut.
  const std::string cut = text.substr(0, text.find('\0'));
  if (strova::upnp::IsDottedQuad(cut.c_str()) != ReferenceIsDottedQuad(cut)) std::abort();
  return 0;
}
