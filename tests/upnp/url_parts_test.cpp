/*
 * Checks how a URL is split into host, port and path, and how a base URL and a path are joined.
 * The split table mixes accepted and refused URLs, and its loop compares the parts only where a
 * result is expected. The join test covers the four combinations of a slash present or absent on
 * either side.
 */
#include "upnp/url_parts.h"

#include <gtest/gtest.h>

#include <string>

namespace strova::upnp {
namespace {

using namespace std::string_literals;

// Where ok is false, host, port and path are fillers that the loop does not compare.
struct SplitCase {
  std::string url;
  bool ok;
  std::string host;
  uint16_t port;
  std::string path;
};

TEST(UrlParts, SplitTable) {
  // A port may have a space or plus sign before its digits and letters after them, but its value
  // must lie in 1 to 65535: 65536 is refused, not wrapped to 0. The host must be a dotted address,
  // so router.local fails, and so does 010 with its leading zero.
  const SplitCase cases[] = {
      {"http://192.168.0.1:81/dyndev/uuid", true, "192.168.0.1", 81, "/dyndev/uuid"},
      {"http://192.168.0.1/desc.xml", true, "192.168.0.1", 80, "/desc.xml"},
      {"http://192.168.0.1:5000/", true, "192.168.0.1", 5000, "/"},
      {"http://10.0.0.1:+8080/x", true, "10.0.0.1", 8080, "/x"},
      {"http://10.0.0.1: 8080/x", true, "10.0.0.1", 8080, "/x"},
      {"http://10.0.0.1:8080abc/x", true, "10.0.0.1", 8080, "/x"},
      {"HTTP://10.0.0.1:1/ctl?a=b:c", true, "10.0.0.1", 1, "/ctl?a=b:c"},
      {"http://10.0.0.1/a:b/c", true, "10.0.0.1", 80, "/a:b/c"},  // ':' after the host's '/'
      {"http://10.0.0.1:65535/x", true, "10.0.0.1", 65535, "/x"},
      {"http://10.0.0.1:65536/x", false, "", 0, ""},
      {"http://10.0.0.1:0/x", false, "", 0, ""},
      {"http://10.0.0.1:/x", false, "", 0, ""},
      {"http://10.0.0.1:-5/x", false, "", 0, ""},
      {"http://10.0.0.1:99999999999999999999/x", false, "", 0, ""},
      {"http://10.0.0.1", false, "", 0, ""},
      {"http://10.0.0.1:80", false, "", 0, ""},
      {"10.0.0.1:80/x", false, "", 0, ""},
      {"http://router.local/x", false, "", 0, ""},
      {"http://010.0.0.1/x", false, "", 0, ""},
      {"http://255.255.255.255/x", false, "", 0, ""},
      {"http:///x", false, "", 0, ""},
      {"http://10.0.0.1/a b", false, "", 0, ""},
      {"http://10.0.0.1/a\r\nX-Injected: 1", false, "", 0, ""},
      {"http://10.0.0.1\0x/y"s, false, "", 0, ""},
      {"http://10.0.0.1/" + std::string(kUrlLengthLimit, 'a'), false, "", 0, ""},
  };
  for (const SplitCase& c : cases) {
    SCOPED_TRACE(c.url);
    const auto parts = SplitUrl(c.url);
    // ASSERT, because the lines below dereference parts. A mismatch ends the whole test, so later
    // rows do not run.
    ASSERT_EQ(parts.has_value(), c.ok);
    if (!c.ok) continue;
    EXPECT_EQ(parts->host, c.host);
    EXPECT_EQ(parts->port, c.port);
    EXPECT_EQ(parts->path, c.path);
  }
}

TEST(UrlParts, JoinPutsExactlyOneSlashBetween) {
  EXPECT_EQ(JoinUrl("http://192.168.0.1:80", "/ctl/IPConn"), "http://192.168.0.1:80/ctl/IPConn");
  EXPECT_EQ(JoinUrl("http://192.168.0.1:80/", "/ctl/IPConn"), "http://192.168.0.1:80/ctl/IPConn");
  EXPECT_EQ(JoinUrl("http://192.168.0.1:80/", "ctl/IPConn"), "http://192.168.0.1:80/ctl/IPConn");
  EXPECT_EQ(JoinUrl("http://192.168.0.1:80", "ctl"), "http://192.168.0.1:80/ctl");
}

}  // namespace
}  // namespace strova::upnp
