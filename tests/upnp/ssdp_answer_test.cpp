/*
 * Pins the bytes of the two SSDP search requests and checks which answers LocationFromSsdpAnswer
 * takes a URL from. Each table row pairs a raw answer with its expected location, and one loop
 * passes the rows to the function one at a time. The rows share no state, so their order does not
 * matter.
 */
#include "upnp/ssdp_answer.h"

#include <gtest/gtest.h>

#include <string>

namespace strova::upnp {
namespace {

using namespace std::string_literals;

TEST(SsdpAnswer, SearchTextsAreTheRoutersOwnWords) {
  // The five lines take 21 + 20 + 6 + 21 + 30 = 98 bytes, the last with its blank line; no
  // terminating NUL is counted.
  EXPECT_EQ(kSearchForRootDevice.size(), 98u);
  EXPECT_EQ(kSearchForGatewayDevice.size(), 134u);
  EXPECT_EQ(std::string(kSearchForRootDevice),
            "M-SEARCH * HTTP/1.1\r\nST:UPnP:rootdevice\r\nMX:5\r\nMan:\"ssdp:discover\"\r\n"
            "HOST: 239.255.255.250:1900\r\n\r\n");
  EXPECT_EQ(std::string(kSearchForGatewayDevice),
            "M-SEARCH * HTTP/1.1\r\nST:urn:schemas-upnp-org:device:InternetGatewayDevice:1\r\n"
            "Man:\"ssdp:discover\"\r\nMX:5\r\nHOST: 239.255.255.250:1900\r\n\r\n");
}

// A location of nullopt means that the answer must be refused.
struct AnswerCase {
  std::string answer;
  std::optional<std::string> location;
};

TEST(SsdpAnswer, LocationTable) {
  const std::string ok = "HTTP/1.1 200 OK\r\n";
  // The s suffix keeps what follows an embedded NUL. The second such row is split before 200
  // because "\0200" would be read as the octal escape \020 and a '0'.
  const AnswerCase cases[] = {
      {ok + "LOCATION: http://192.168.0.1:5431/dyndev/uuid\r\n\r\n",
       "http://192.168.0.1:5431/dyndev/uuid"},
      {ok + "location:http://192.168.0.1/d.xml \t\r\n\r\n", "http://192.168.0.1/d.xml"},
      // The LOCATION header wins over an earlier http:// of another header.
      {ok + "OPT: \"http://schemas.upnp.org/upnp/1/0/\"; ns=01\r\nLocation: http://10.0.0.1/r\r\n",
       "http://10.0.0.1/r"},
      // Without LOCATION, the first http:// anywhere up to the carriage return.
      {ok + "X-Where: see http://10.0.0.2:80/x.xml\r\n\r\n", "http://10.0.0.2:80/x.xml"},
      // Only "http://" in lower case is searched.
      {ok + "LOCATION: HTTP://192.168.0.1/d.xml\r\n\r\n", std::nullopt},
      {ok + "X: HTTP://192.168.0.1/d.xml\r\n\r\n", std::nullopt},
      {ok + "LOCATION: http://192.168.0.1/d.xml\n\n", std::nullopt},  // no carriage return
      {ok + "X: http://192.168.0.1/d.xml", std::nullopt},
      {"HTTP/1.1 404 Not Found\r\nLOCATION: http://192.168.0.1/d.xml\r\n\r\n", std::nullopt},
      {"NOTIFY * HTTP/1.1\r\nLOCATION: http://192.168.0.1/d.xml\r\n\r\n", std::nullopt},
      {ok + "ST: upnp:rootdevice\r\n\r\n", std::nullopt},
      // The answer is text up to its first NUL.
      {"HTTP/1.1 200 OK\r\n\0LOCATION: http://1.2.3.4/x\r\n"s, std::nullopt},
      {"HTTP/1.1 \0"s + "200 OK\r\nLOCATION: http://1.2.3.4/x\r\n", std::nullopt},
      {ok + "LOCATION: http://1.2.3.4/" + std::string(3000, 'a') + "\r\n\r\n", std::nullopt},
      {"", std::nullopt},
  };
  for (const AnswerCase& c : cases) {
    // Cut so that the row with 3000 letters stays readable in a failure message.
    SCOPED_TRACE(c.answer.substr(0, 120));
    EXPECT_EQ(LocationFromSsdpAnswer(c.answer), c.location);
  }
}

}  // namespace
}  // namespace strova::upnp
