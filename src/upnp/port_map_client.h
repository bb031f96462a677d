#pragma once
// Finds the home router's WAN connection service by UPnP and asks it to forward, or stop
// forwarding, one UDP port. Short-lived and used by one thread; every wait is bounded, and
// with a stop check every wait is short.
#include <cstdint>
#include <string>
#include <string_view>

#include "upnp/gateway_search.h"
#include "upnp/http_exchange.h"
#include "upnp/socket_helpers.h"

namespace strova::upnp {

struct PortMapOptions {
  // Where the searches go (the library's settings; tests use 127.0.0.1).
  SsdpDestinations destinations;
  SearchTiming search;
  ExchangeTiming exchange;
  Sleeper sleep;  // empty: the platform's Sleep
  // Empty: never. Once it holds, the search, the fetch and the actions end at their next
  // short wait and fail: a thread that is being stopped is never held by a router.
  StopCheck stopRequested;
};

class PortMapClient {
 public:
  // Opens the search socket (broadcast allowed, non-blocking).
  explicit PortMapClient(PortMapOptions options);
  ~PortMapClient();
  PortMapClient(const PortMapClient&) = delete;
  PortMapClient& operator=(const PortMapClient&) = delete;

  // True when a gateway with a WAN IP or PPP connection service was found.
  bool Discover();

  // Forward UDP `externalPort` to `internalClient` (a dotted quad) : `internalPort`,
  // permanently and from any remote host. True when the gateway answered "200 OK".
  bool AddPortMapping(std::string_view description, std::string_view internalClient,
                      uint16_t externalPort, uint16_t internalPort);
  bool DeletePortMapping(uint16_t externalPort);

  const std::string& serviceType() const { return serviceType_; }
  const std::string& locationUrl() const { return locationUrl_; }
  const std::string& controlUrl() const { return controlUrl_; }
  const std::string& baseUrl() const { return baseUrl_; }
  // The whole answer of the description fetch, header included.
  const std::string& description() const { return description_; }

 private:
  bool TryLocation(const std::string& location);
  // The pauses of the search and between connect attempts, cut short by a stop.
  void Pause(uint32_t milliseconds) const;
  bool RunAction(std::string_view action, std::string_view arguments);

  PortMapOptions options_;
  SocketHandle searchSocket_ = kInvalidSocket;
  std::string serviceType_;
  std::string locationUrl_;
  std::string controlUrl_;
  std::string baseUrl_;
  std::string description_;
};

}  // namespace strova::upnp
