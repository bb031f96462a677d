#pragma once
// The walk of a gateway's device description down to its WAN IP or PPP connection service.
#include <cstdio>
#include <optional>
#include <string>
#include <string_view>

namespace strova::upnp {

struct GatewayService {
  std::string serviceType;
  std::string controlUrl;  // absolute
  std::string baseUrl;
};

// `description` is the whole HTTP answer (header lines in front of the XML). Walks root,
// the InternetGatewayDevice:1, its WANDevice:1 and WANConnectionDevice:1 to the first
// WANIPConnection:1 or WANPPPConnection:1 service. Relative control URLs are joined to
// URLBase, or to the location's scheme and host when there is no URLBase. Unknown entities
// are reported on `messages` (null: not reported).
std::optional<GatewayService> WalkGatewayDescription(const std::string& description,
                                                     std::string_view locationUrl,
                                                     std::FILE* messages = stdout);

}  // namespace strova::upnp
