/*
 * Finds a gateway and sends it port mapping requests. The search hands over location addresses;
 * for each one the description is fetched and walked for a connection service, whose type and
 * control URL are kept in the client. The add and delete actions build their SOAP requests from
 * these kept values, so a successful discovery has to come first. Searching, fetching and acting
 * share the same stop check and the same sliced pause.
 */
#include "upnp/port_map_client.h"

#include <algorithm>
#include <memory>

#include "platform/socket_api.h"
#include "platform/tick_clock.h"
#include "upnp/dotted_quad.h"
#include "upnp/gateway_description.h"
#include "upnp/port_map_requests.h"
#include "upnp/ssdp_answer.h"

namespace strova::upnp {
namespace {

// Lets the search use the client's socket through the channel interface. The socket is borrowed
// and not closed here, so it stays usable for another discovery.
class UdpSsdpChannel : public SsdpChannel {
 public:
  explicit UdpSsdpChannel(SocketHandle socket)
      : socket_(socket), buffer_(std::make_unique<char[]>(kSsdpAnswerLimit)) {}

  void Send(std::string_view message, const SsdpDestination& to) override {
    // The send result is dropped: a search that could not be sent looks like one that nobody
    // answered.
    SendDatagramToHostText(socket_, to.address.c_str(), to.port,
                           reinterpret_cast<const uint8_t*>(message.data()),
                           static_cast<int>(message.size()));
  }

  bool Receive(std::string* answer) override {
    if (socket_ == kInvalidSocket) return false;
    const auto received = recv(socket_, buffer_.get(), kSsdpAnswerLimit, platform::kReceiveNoWait);
    // An empty queue, a receive error and an empty datagram all count as no answer.
    if (received <= 0) return false;
    answer->assign(buffer_.get(), static_cast<size_t>(received));
    return true;
  }

 private:
  SocketHandle socket_;
  std::unique_ptr<char[]> buffer_;
};

SocketHandle OpenSearchSocket() {
  // Not bound explicitly: the first send gives the socket its local port, and the answers come
  // back to that port.
  const SocketHandle s =
      platform::OpenSocket(AF_INET, SOCK_DGRAM | platform::kSocketCloseOnExec, 0);
  if (s < 0) return kInvalidSocket;
  int allow = 1;  // Linux wants an int here; one byte fails
  setsockopt(s, SOL_SOCKET, SO_BROADCAST, reinterpret_cast<const char*>(&allow), sizeof allow);
  if (!platform::SetSocketNonBlocking(s)) {
    // No object owns the socket yet, so it must be closed before giving up.
    CloseSocket(s);
    return kInvalidSocket;
  }
  return s;
}

}  // namespace

PortMapClient::PortMapClient(PortMapOptions options) : options_(std::move(options)) {
  // Filled in once here, so Pause can call it without a check.
  if (!options_.sleep) options_.sleep = [](uint32_t ms) { platform::Sleep(ms); };
  searchSocket_ = OpenSearchSocket();
}

PortMapClient::~PortMapClient() { CloseSocket(searchSocket_); }

// With a stop check the pause is cut into steps: 100 ms becomes five sleeps of 20 ms, with the
// check asked before each.
void PortMapClient::Pause(uint32_t milliseconds) const {
  if (!options_.stopRequested) {
    options_.sleep(milliseconds);
    return;
  }
  while (milliseconds > 0 && !options_.stopRequested()) {
    const uint32_t step = std::min(milliseconds, kStopCheckStepMs);
    options_.sleep(step);
    milliseconds -= step;
  }
}

bool PortMapClient::Discover() {
  if (searchSocket_ == kInvalidSocket) return false;
  UdpSsdpChannel channel(searchSocket_);
  return SearchGateway(
      channel, options_.destinations, options_.search, [this](uint32_t ms) { Pause(ms); },
      [this](const std::string& location) { return TryLocation(location); },
      options_.stopRequested);
}

// The location is recorded before it is tested, and the fetch overwrites the description, so after
// a failure both show the last attempt. Service type, control URL and base URL change only
// together, on success.
bool PortMapClient::TryLocation(const std::string& location) {
  locationUrl_ = location;
  const auto parts = SplitUrl(location);
  if (!parts) return false;
  const std::string request = DescriptionRequest(parts->path, parts->host, parts->port);
  if (RunHttpExchange(*parts, request, options_.exchange, [this](uint32_t ms) { Pause(ms); },
                      &description_, options_.stopRequested) != ExchangeResult::kAnswered) {
    return false;
  }
  const auto service = WalkGatewayDescription(description_, location);
  if (!service) return false;
  serviceType_ = service->serviceType;
  controlUrl_ = service->controlUrl;
  baseUrl_ = service->baseUrl;
  return true;
}

bool PortMapClient::AddPortMapping(std::string_view description, std::string_view internalClient,
                                   uint16_t externalPort, uint16_t internalPort) {
  // The check needs a terminated string and a view may lack the terminator, hence the copy. Other
  // text fails before anything is sent.
  if (!IsDottedQuad(std::string(internalClient).c_str())) return false;
  return RunAction(kAddPortMappingAction, AddPortMappingArguments(externalPort, internalPort,
                                                                  internalClient, description));
}

bool PortMapClient::DeletePortMapping(uint16_t externalPort) {
  return RunAction(kDeletePortMappingAction, DeletePortMappingArguments(externalPort));
}

// Each action uses a connection of its own to the host in the control URL.
bool PortMapClient::RunAction(std::string_view action, std::string_view arguments) {
  const auto parts = SplitUrl(controlUrl_);
  if (!parts) return false;
  const std::string request =
      SoapRequest(parts->path, parts->host, parts->port, serviceType_, action, arguments);
  std::string answer;
  // An answered exchange may still hold an empty or partial answer, so the text is examined as
  // well.
  if (RunHttpExchange(*parts, request, options_.exchange, [this](uint32_t ms) { Pause(ms); },
                      &answer, options_.stopRequested) != ExchangeResult::kAnswered) {
    return false;
  }
  // Any "200 OK" counts, wherever it stands (routers differ in their status lines).
  const std::string_view text = std::string_view(answer).substr(0, answer.find('\0'));
  // Only the text before the first zero byte is searched; without one, find gives npos and substr
  // keeps the whole answer.
  return text.find("200 OK") != std::string_view::npos;
}

}  // namespace strova::upnp
