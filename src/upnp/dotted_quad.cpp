/*
 * Checks the text in one pass, part by part, and returns at the first character that breaks the
 * form, building nothing.
 */
#include "upnp/dotted_quad.h"

namespace strova::upnp {

bool IsDottedQuad(const char* text) {
  if (text == nullptr) return false;
  const char* p = text;
  for (int part = 0; part < 4; ++part) {
    if (part > 0) {
      if (*p != '.') return false;
      ++p;
    }
    int digits = 0;
    int value = 0;
    while (p[digits] >= '0' && p[digits] <= '9') {
      // Refusing a fourth digit here also keeps value at 999 or less, however long the run.
      if (digits == 3) return false;
      value = value * 10 + (p[digits] - '0');
      ++digits;
    }
    if (digits == 0) return false;
    if (digits > 1 && p[0] == '0') return false;
    if (value > 255) return false;
    p += digits;
  }
  return *p == '\0';
}

}  // namespace strova::upnp
