#pragma once
// The SSDP search texts and the reading of a gateway's answer to them.
#include <optional>
#include <string>
#include <string_view>

namespace strova::upnp {

inline constexpr std::string_view kSearchForRootDevice =
    "M-SEARCH * HTTP/1.1\r\nST:UPnP:rootdevice\r\nMX:5\r\nMan:\"ssdp:discover\"\r\n"
    "HOST: 239.255.255.250:1900\r\n\r\n";
inline constexpr std::string_view kSearchForGatewayDevice =
    "M-SEARCH * HTTP/1.1\r\nST:urn:schemas-upnp-org:device:InternetGatewayDevice:1\r\n"
    "Man:\"ssdp:discover\"\r\nMX:5\r\nHOST: 239.255.255.250:1900\r\n\r\n";

// Answers are read into a buffer of this size; longer datagrams are cut.
constexpr size_t kSsdpAnswerLimit = 102'400;

// The description URL named by an answer, or none when the answer does not qualify: it
// must contain "200 OK"; the LOCATION header's value is taken when there is one (it must
// begin with "http://"), else the first "http://" anywhere, up to the next carriage
// return. The answer is read as text up to its first NUL.
std::optional<std::string> LocationFromSsdpAnswer(std::string_view answer);

}  // namespace strova::upnp
