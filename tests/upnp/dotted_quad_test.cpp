/*
 * Checks that IsDottedQuad accepts just four decimal numbers from 0 to 255 split by single dots,
 * with nothing before, between or after them, and that it rejects a null pointer.
 */
#include "upnp/dotted_quad.h"

#include <gtest/gtest.h>

namespace strova::upnp {
namespace {

TEST(DottedQuad, Table) {
  struct Case {
    const char* text;
    bool valid;
  };
  const Case cases[] = {
      {"0.0.0.0", true},
      {"127.0.0.1", true},
      {"192.168.1.10", true},
      {"255.255.255.255", true},
      {"199.249.250.251", true},
      {"1.22.133.244", true},
      {"192.168.01.10", false},  // leading zero
      {"00.1.2.3", false},
      {"256.1.1.1", false},
      {"1.1.1.300", false},
      {"260.0.0.0", false},
      {"1.2.3", false},
      {"1.2.3.4.5", false},
      {"1.2.3.4.", false},
      {".1.2.3", false},
      {"1..2.3", false},
      {"1.2.3.4 ", false},
      {" 1.2.3.4", false},
      {"1.2.3.a", false},
      {"1.2.3.1234", false},
      {"1.2.3.-4", false},
      {"+1.2.3.4", false},
      {"localhost", false},
      {"", false},
  };
  for (const Case& c : cases) EXPECT_EQ(IsDottedQuad(c.text), c.valid) << '"' << c.text << '"';
  EXPECT_FALSE(IsDottedQuad(nullptr));
}

}  // namespace
}  // namespace strova::upnp
