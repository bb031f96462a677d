/*
 * Runs the port mapping client against a gateway on loopback and compares the requests that reach
 * it byte for byte. A client first has to Discover: it sends SSDP searches, fetches the
 * description from the location in an answer, and takes the service type and control URL from it.
 * AddPortMapping and DeletePortMapping then post SOAP requests to that URL, and fail without
 * sending anything when discovery has not succeeded. The TestGateway records searches and HTTP
 * requests in order, and the tests index into these lists. RunHttpExchange is also tested on its
 * own, for its deadline and its connect retries.
 */
#include "upnp/port_map_client.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <vector>

#include "upnp/http_exchange.h"
#include "upnp/ssdp_answer.h"
#include "upnp_gateway/test_gateway.h"

namespace strova::upnp {
namespace {

using test_support::ControlUrlForm;
using test_support::GatewayBehaviour;
using test_support::GatewayDevice;
using test_support::HttpFraming;
using test_support::SoapOutcome;
using test_support::TestGateway;
using Clock = std::chrono::steady_clock;

// Short pauses keep the suite quick; the timing rules themselves are tested on a virtual
// clock (gateway_search_test).
PortMapOptions QuickOptions(const TestGateway& gateway) {
  PortMapOptions options;
  // Both destinations are the same gateway, so it receives each search text twice in a row. Tests
  // that count searches depend on this.
  options.destinations = {SsdpDestination{"127.0.0.1", gateway.ssdpPort()},
                          SsdpDestination{"127.0.0.1", gateway.ssdpPort()}};
  options.search.pauseMs = 20;
  options.search.finalPollMs = 200;
  options.search.pollStepMs = 10;
  options.exchange.connectPauseMs = 10;
  // A gateway that falls silent is given up after 1 s, and one that keeps sending after 2 s in
  // total. Tests that need another rule to decide the outcome override these two.
  options.exchange.receiveTimeoutMs = 1000;
  options.exchange.exchangeTimeoutMs = 2000;
  return options;
}

std::string HostPort(const TestGateway& gateway) {
  return "127.0.0.1:" + std::to_string(gateway.httpPort());
}

// The add request for external port 5191 to 192.168.1.20:5191, written out here on its own.
std::string ExpectedAddRequest(const TestGateway& gateway, const std::string& path) {
  // The body ends with a blank line after the closing tag. Those bytes belong to the body and are
  // counted in Content-Length below, so dropping them here would change the number as well.
  const std::string body =
      "<s:Envelope xmlns:s=\"http://schemas.xmlsoap.org/soap/envelope/\" "
      "s:encodingStyle=\"http://schemas.xmlsoap.org/soap/encoding/\">\r\n<s:Body>\r\n"
      "<u:AddPortMapping xmlns:u=\"" +
      gateway.ServiceType() +
      "\">\r\n"
      "<NewRemoteHost></NewRemoteHost>\r\n<NewExternalPort>5191</NewExternalPort>\r\n"
      "<NewProtocol>UDP</NewProtocol>\r\n<NewInternalPort>5191</NewInternalPort>\r\n"
      "<NewInternalClient>192.168.1.20</NewInternalClient>\r\n<NewEnabled>1</NewEnabled>\r\n"
      "<NewPortMappingDescription>dvrclient20</NewPortMappingDescription>\r\n"
      "<NewLeaseDuration>0</NewLeaseDuration>\r\n"
      "</u:AddPortMapping>\r\n</s:Body>\r\n</s:Envelope>\r\n\r\n";
  // The spelling is part of what is compared: HOST in capitals, no space after SOAPACTION: and
  // CONTENT-TYPE:, and a space between the length and its line end.
  return "POST " + path + " HTTP/1.1\r\nHOST: " + HostPort(gateway) + "\r\nSOAPACTION:\"" +
         gateway.ServiceType() +
         "#AddPortMapping\"\r\nCONTENT-TYPE:text/xml; charset=\"utf-8\"\r\nContent-Length: " +
         std::to_string(body.size()) + " \r\n\r\n" + body;
}

std::string ExpectedDeleteRequest(const TestGateway& gateway, uint16_t port) {
  // A mapping is deleted by remote host, external port and protocol alone; the internal client and
  // port are not sent.
  const std::string body =
      "<s:Envelope xmlns:s=\"http://schemas.xmlsoap.org/soap/envelope/\" "
      "s:encodingStyle=\"http://schemas.xmlsoap.org/soap/encoding/\">\r\n<s:Body>\r\n"
      "<u:DeletePortMapping xmlns:u=\"" +
      gateway.ServiceType() +
      "\">\r\n"
      "<NewRemoteHost></NewRemoteHost>\r\n<NewExternalPort>" +
      std::to_string(port) +
      "</NewExternalPort>\r\n<NewProtocol>UDP</NewProtocol>\r\n"
      "</u:DeletePortMapping>\r\n</s:Body>\r\n</s:Envelope>\r\n\r\n";
  return "POST " + gateway.ControlPath() + " HTTP/1.1\r\nHOST: " + HostPort(gateway) +
         "\r\nSOAPACTION:\"" + gateway.ServiceType() +
         "#DeletePortMapping\"\r\nCONTENT-TYPE:text/xml; charset=\"utf-8\"\r\nContent-Length: " +
         std::to_string(body.size()) + " \r\n\r\n" + body;
}

TEST(PortMapClient, DiscoversWithTheDefaultTimingsAndMapsThePort) {
  TestGateway gateway;
  ASSERT_TRUE(gateway.Start());
  // Apart from the destinations the options keep their defaults, so this run also shows that the
  // default pauses and time-outs lead to a result.
  PortMapOptions options;
  options.destinations = {SsdpDestination{"127.0.0.1", gateway.ssdpPort()},
                          SsdpDestination{"127.0.0.1", gateway.ssdpPort()}};
  PortMapClient client(options);
  ASSERT_TRUE(client.Discover());
  EXPECT_EQ(client.locationUrl(), gateway.LocationUrl());
  EXPECT_EQ(client.serviceType(), "urn:schemas-upnp-org:service:WANIPConnection:1");
  EXPECT_EQ(client.controlUrl(), "http://" + HostPort(gateway) + "/ctl/IPConn");
  EXPECT_EQ(client.baseUrl(), "http://" + HostPort(gateway));
  // The stored description is the whole HTTP answer, status line and header included, with the XML
  // somewhere behind them.
  EXPECT_TRUE(client.description().starts_with("HTTP/1.1 200 OK\r\n"));
  EXPECT_NE(client.description().find(gateway.DescriptionXml()), std::string::npos);

  const std::vector<std::string> searches = gateway.SearchRequests();
  // A search may end as soon as an answer is in, so just the first pair of searches is certain to
  // have been sent.
  ASSERT_GE(searches.size(), 2u);
  for (size_t i = 0; i < searches.size(); ++i) {
    // The text changes after every second datagram, since both destinations get one text before
    // the next is used: 0 and 1 ask for the root device, 2 and 3 for the gateway device, 4 and 5
    // for the root device again.
    EXPECT_EQ(searches[i], i / 2 % 2 == 0 ? kSearchForRootDevice : kSearchForGatewayDevice);
  }
  std::vector<std::string> requests = gateway.HttpRequests();
  // Discovery costs one HTTP request, which fixes the positions used below: 0 is the description,
  // 1 the add and 2 the delete.
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0], "GET /rootDesc.xml HTTP/1.1\r\nHost: " + HostPort(gateway) + "\r\n\r\n");

  EXPECT_TRUE(client.AddPortMapping("dvrclient20", "192.168.1.20", 5191, 5191));
  EXPECT_TRUE(client.DeletePortMapping(5191));
  requests = gateway.HttpRequests();
  ASSERT_EQ(requests.size(), 3u);
  EXPECT_EQ(requests[1], ExpectedAddRequest(gateway, "/ctl/IPConn"));
  EXPECT_EQ(requests[2], ExpectedDeleteRequest(gateway, 5191));
}

struct GatewayCase {
  const char* name;
  GatewayBehaviour behaviour;
  // What the control URL looks like, with {HOST} for 127.0.0.1:port.
  std::string controlUrl;
};

// Starts from the default behaviour and applies one change to it, so a table row names just what
// differs. The parameter is a plain function pointer, which means that the lambdas passed in
// cannot capture anything.
GatewayBehaviour With(void (*change)(GatewayBehaviour&)) {
  GatewayBehaviour behaviour;
  change(behaviour);
  return behaviour;
}

// The rows are built before a gateway exists, so its port is not known yet; the {HOST} mark stands
// in for it until the test has started the gateway.
std::vector<GatewayCase> AcceptedGateways() {
  return {
      {"URLBase", With([](GatewayBehaviour& b) { b.withUrlBase = true; }),
       "http://{HOST}/ctl/IPConn"},
      {"URLBase, relative URL without slash", With([](GatewayBehaviour& b) {
         // Base and path do not bring a slash between them here, yet the expected URL has one.
         b.withUrlBase = true;
         b.controlUrl = ControlUrlForm::kRelativeWithoutSlash;
       }),
       "http://{HOST}/ctl/IPConn"},
      {"absolute control URL",
       With([](GatewayBehaviour& b) { b.controlUrl = ControlUrlForm::kAbsolute; }),
       "http://{HOST}/ctl/IPConn"},
      {"upper-case control URL",
       With([](GatewayBehaviour& b) { b.controlUrl = ControlUrlForm::kAbsoluteUpperCaseScheme; }),
       "HTTP://{HOST}/ctl/IPConn"},
      {"PPP connection only",
       With([](GatewayBehaviour& b) { b.device = GatewayDevice::kPppConnectionOnly; }),
       "http://{HOST}/ctl/PPPConn"},
      {"pretty-printed", With([](GatewayBehaviour& b) { b.prettyPrinted = true; }),
       "http://{HOST}/ctl/IPConn"},
      {"keep-alive", With([](GatewayBehaviour& b) { b.framing = HttpFraming::kKeepAlive; }),
       "http://{HOST}/ctl/IPConn"},
      {"chunked", With([](GatewayBehaviour& b) {
         // Chunks of 100 bytes spread the description over many chunks, so size lines fall in the
         // middle of the XML and have to be taken out before it is parsed.
         b.framing = HttpFraming::kChunked;
         b.chunkBytes = 100;
       }),
       "http://{HOST}/ctl/IPConn"},
      {"many small writes", With([](GatewayBehaviour& b) {
         // With 7 bytes per write the header and the XML arrive in fragments, and as the
         // connection is kept open, the end has to be found from the length and not from a close.
         b.writePieceBytes = 7;
         b.framing = HttpFraming::kKeepAlive;
       }),
       "http://{HOST}/ctl/IPConn"},
      {"Content-Length without a space", With([](GatewayBehaviour& b) {
         b.contentLengthWithoutSpace = true;
         b.framing = HttpFraming::kKeepAlive;
       }),
       "http://{HOST}/ctl/IPConn"},
      {"no Content-Length, closed at the end",
       With([](GatewayBehaviour& b) { b.omitContentLength = true; }), "http://{HOST}/ctl/IPConn"},
      {"stray bytes after the body", With([](GatewayBehaviour& b) {
         // Were these bytes kept, a second closing root tag and another status line would follow
         // the description. The open connection means that the length alone tells where to stop.
         b.strayBytesAfterBody = "</root><junk>HTTP/1.1 500 Internal Server Error";
         b.framing = HttpFraming::kKeepAlive;
       }),
       "http://{HOST}/ctl/IPConn"},
      {"description over 16 KB", With([](GatewayBehaviour& b) {
         // 40,000 bytes of padding in chunks of 4096 need at least ten chunks.
         b.descriptionPaddingBytes = 40'000;
         b.framing = HttpFraming::kChunked;
         b.chunkBytes = 4096;
       }),
       "http://{HOST}/ctl/IPConn"},
      {"slow", With([](GatewayBehaviour& b) { b.answerDelayMs = 150; }),
       "http://{HOST}/ctl/IPConn"},
      {"answers only the second search text",
       With([](GatewayBehaviour& b) { b.answerOnlyGatewaySearch = true; }),
       "http://{HOST}/ctl/IPConn"},
      {"SSDP answer of 60 KB", With([](GatewayBehaviour& b) {
         // The padding puts LOCATION behind 60,000 bytes, still within the 65,507 that one UDP
         // datagram over IPv4 can carry. A shorter receive buffer would lose the line and with it
         // the gateway.
         b.ssdpAnswer = "HTTP/1.1 200 OK\r\nX-Padding: " + std::string(60'000, 'p') +
                        "\r\nLOCATION: {LOCATION}\r\n\r\n";
       }),
       "http://{HOST}/ctl/IPConn"},
      {"no OPT header", With([](GatewayBehaviour& b) { b.optHeaderBeforeLocation = false; }),
       "http://{HOST}/ctl/IPConn"},
  };
}

TEST(PortMapClient, AcceptedGatewaysAreFoundAndTheirControlUrlWorks) {
  for (const GatewayCase& c : AcceptedGateways()) {
    SCOPED_TRACE(c.name);
    // Gateway and client are new for each row, so the request counts below start from zero.
    TestGateway gateway(c.behaviour);
    ASSERT_TRUE(gateway.Start());
    PortMapOptions options = QuickOptions(gateway);
    // Generous time-outs: an answer that is not seen to end would take this long.
    options.exchange.receiveTimeoutMs = 20'000;
    options.exchange.exchangeTimeoutMs = 30'000;
    PortMapClient client(options);
    const auto start = Clock::now();
    ASSERT_TRUE(client.Discover());
    std::string expected = c.controlUrl;
    // The mark {HOST} is 6 characters long. A row without it would make replace throw, because
    // find would return npos.
    expected.replace(expected.find("{HOST}"), 6, HostPort(gateway));
    EXPECT_EQ(client.controlUrl(), expected);
    EXPECT_EQ(client.serviceType(), gateway.ServiceType());
    EXPECT_TRUE(client.AddPortMapping("dvrclient20", "192.168.1.20", 5191, 5191));
    // The bound covers both the description and the add request. A client waiting for its 20 s
    // receive time-out on either of them would go past 10 s.
    EXPECT_LT(Clock::now() - start, std::chrono::seconds(10));  // ends at the answer's end
    const std::vector<std::string> requests = gateway.HttpRequests();
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_EQ(requests[1], ExpectedAddRequest(gateway, gateway.ControlPath()));
  }
}

struct RefusedCase {
  const char* name;
  GatewayBehaviour behaviour;
};

TEST(PortMapClient, RefusedGatewaysAreNotFound) {
  // Some rows fail in the search and others in the description. The last one pads the XML with
  // 1,100,000 bytes, more than the 1,048,576 of 1 MiB.
  const RefusedCase cases[] = {
      {"version 2 only",
       With([](GatewayBehaviour& b) { b.device = GatewayDevice::kVersion2Only; })},
      {"upper-case location scheme",
       With([](GatewayBehaviour& b) { b.upperCaseLocationScheme = true; })},
      {"silent", With([](GatewayBehaviour& b) { b.answerSearches = false; })},
      {"no 200 OK", With([](GatewayBehaviour& b) {
         // The location is usable, so it is the status line that makes the client pass this answer
         // over.
         b.ssdpAnswer = "HTTP/1.1 503 Busy\r\nLOCATION: {LOCATION}\r\n\r\n";
       })},
      {"host name in the location", With([](GatewayBehaviour& b) {
         // The name would resolve on most machines, but a location has to carry a numeric address.
         b.ssdpAnswer = "HTTP/1.1 200 OK\r\nLOCATION: http://localhost/rootDesc.xml\r\n\r\n";
       })},
      {"description not XML",
       With([](GatewayBehaviour& b) { b.descriptionOverride = "<root><device></root></x>"; })},
      {"description over 1 MiB",
       With([](GatewayBehaviour& b) { b.descriptionPaddingBytes = 1'100'000; })},
  };
  for (const RefusedCase& c : cases) {
    SCOPED_TRACE(c.name);
    TestGateway gateway(c.behaviour);
    ASSERT_TRUE(gateway.Start());
    PortMapOptions options = QuickOptions(gateway);
    options.search.finalPollMs = 50;
    PortMapClient client(options);
    EXPECT_FALSE(client.Discover());
    // A failed discovery leaves no control URL behind, which is why the add that follows has
    // nowhere to go.
    EXPECT_TRUE(client.controlUrl().empty());
    EXPECT_FALSE(client.AddPortMapping("dvrclient20", "192.168.1.20", 5191, 5191));
    // Eight searches are four rounds to two destinations. Even an answer whose description turns
    // out useless does not cut the rounds short.
    EXPECT_GE(gateway.SearchRequests().size(), 8u);
  }
}

TEST(PortMapClient, AGatewayTooSlowOrSilentOverHttpEndsWithinTheTimeouts) {
  for (const bool silent : {false, true}) {
    SCOPED_TRACE(silent ? "never answers" : "answers after the receive time-out");
    GatewayBehaviour behaviour;
    behaviour.answerDelayMs = silent ? 0 : 400;
    behaviour.neverAnswer = silent;
    TestGateway gateway(behaviour);
    ASSERT_TRUE(gateway.Start());
    PortMapOptions options = QuickOptions(gateway);
    // The delay of 400 ms outlasts this time-out of 100 ms, so the fetch is given up before the
    // answer starts. The silent gateway ends the same way.
    options.exchange.receiveTimeoutMs = 100;
    options.search.finalPollMs = 0;
    PortMapClient client(options);
    EXPECT_FALSE(client.Discover());
    EXPECT_EQ(gateway.HttpRequests().size(), 1u);  // asked once: a failed location is not retried
  }
}

// A gateway that trickles its answers, a byte every 100 ms, would take minutes per answer:
// the exchange's own deadline ends each one, whatever keeps arriving.
TEST(HttpExchange, ATricklingGatewayIsCutOffAtTheExchangeDeadline) {
  GatewayBehaviour behaviour;
  behaviour.trickleIntervalMs = 100;
  TestGateway gateway(behaviour);
  ASSERT_TRUE(gateway.Start());
  ExchangeTiming timing;
  timing.receiveTimeoutMs = 60'000;  // never silent for that long: only the deadline ends it
  timing.exchangeTimeoutMs = 400;
  std::string answer;
  const auto result =
      RunHttpExchange(UrlParts{"127.0.0.1", gateway.httpPort(), "/rootDesc.xml"},
                      "GET /rootDesc.xml HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n", timing,
                      [](uint32_t) {}, &answer);
  // Running into the deadline still counts as answered, and the caller gets the part that arrived.
  // Whether that part is usable is for the caller to find out.
  EXPECT_EQ(result, ExchangeResult::kAnswered);
  EXPECT_EQ(gateway.TricklesBegun(), 1);
  EXPECT_EQ(gateway.TricklesFinished(), 0);
  // What had arrived by the deadline, a part of the status line at most.
  EXPECT_LT(answer.size(), gateway.DescriptionXml().size());
  // At a byte per 100 ms, 400 ms leave room for about four bytes, such as "HTTP". An answer longer
  // than the status text would fail here, since substr stops at its 15 characters.
  EXPECT_EQ(answer, std::string("HTTP/1.1 200 OK").substr(0, answer.size()));
}

// Stopping ends a search held by such a gateway at once, whatever its deadlines allow.
TEST(PortMapClient, AStopEndsADiscoveryHeldByATricklingGateway) {
  GatewayBehaviour behaviour;
  behaviour.trickleIntervalMs = 100;
  TestGateway gateway(behaviour);
  ASSERT_TRUE(gateway.Start());
  PortMapOptions options = QuickOptions(gateway);
  options.exchange.receiveTimeoutMs = 60'000;
  options.exchange.exchangeTimeoutMs = 60'000;
  // The library stops once the description has begun to trickle.
  options.stopRequested = [&gateway] { return gateway.TricklesBegun() > 0; };
  // The stop condition refers to the gateway, which is declared before the client and so outlives
  // it.
  PortMapClient client(options);
  // With both time-outs at 60 s, the stop condition is what ends this call early; it has to be
  // looked at while an answer is being read, not just between requests.
  EXPECT_FALSE(client.Discover());
  EXPECT_EQ(gateway.TricklesBegun(), 1);
  EXPECT_EQ(gateway.TricklesFinished(), 0);
  EXPECT_EQ(gateway.HttpRequests().size(), 1u);
  EXPECT_FALSE(client.AddPortMapping("dvrclient20", "192.168.1.20", 5191, 5191));
  EXPECT_EQ(gateway.HttpRequests().size(), 1u) << "nothing more is asked once stopped";
}

struct OutcomeCase {
  SoapOutcome outcome;
  bool success;
};

TEST(PortMapClient, ResultsTable) {
  const OutcomeCase cases[] = {
      {SoapOutcome::kSuccess, true},
      {SoapOutcome::kConflictInMappingEntry, false},
      {SoapOutcome::kOnlyPermanentLeasesSupported, false},
      {SoapOutcome::kInvalidArgs, false},
      {SoapOutcome::kHttp500, false},
      {SoapOutcome::kHttp500Mentioning200Ok, true},  // "200 OK" anywhere is success
  };
  TestGateway gateway;
  ASSERT_TRUE(gateway.Start());
  PortMapClient client(QuickOptions(gateway));
  ASSERT_TRUE(client.Discover());
  for (const OutcomeCase& c : cases) {
    SCOPED_TRACE(static_cast<int>(c.outcome));
    GatewayBehaviour behaviour;
    behaviour.soapOutcome = c.outcome;
    // The behaviour is switched on the running gateway, so the client keeps the control URL it
    // discovered once. Fields other than the outcome are back at their defaults, which leaves the
    // control path unchanged.
    gateway.SetBehaviour(behaviour);
    EXPECT_EQ(client.AddPortMapping("dvrclient20", "192.168.1.20", 5191, 5191), c.success);
    EXPECT_EQ(client.DeletePortMapping(40000), c.success);
    const std::vector<std::string> requests = gateway.HttpRequests();
    // The list grows by two per row, from 1 to 3, 5 and so on, so the pair just sent is taken from
    // its end.
    EXPECT_EQ(requests[requests.size() - 2], ExpectedAddRequest(gateway, "/ctl/IPConn"));
    EXPECT_EQ(requests.back(), ExpectedDeleteRequest(gateway, 40000));
  }
}

TEST(PortMapClient, NothingIsSentBeforeDiscoveryOrForABadInternalClient) {
  TestGateway gateway;
  ASSERT_TRUE(gateway.Start());
  PortMapClient client(QuickOptions(gateway));
  EXPECT_FALSE(client.AddPortMapping("d", "192.168.1.20", 1, 1));
  EXPECT_FALSE(client.DeletePortMapping(1));
  ASSERT_TRUE(client.Discover());
  // The client text goes into the XML body, where markup would change the structure of the
  // request. It has to be a numeric address, so a host name is refused too.
  EXPECT_FALSE(client.AddPortMapping("d", "192.168.1.20</NewInternalClient>", 1, 1));
  EXPECT_FALSE(client.AddPortMapping("d", "host.example", 1, 1));
  EXPECT_EQ(gateway.HttpRequests().size(), 1u);  // the description only
}

// A TCP port that refuses connections: bound, never listening.
uint16_t RefusingPort(int* fd) {
  *fd = socket(AF_INET, SOCK_STREAM, 0);
  // The port stays 0, which lets the system choose a free one; getsockname then reads back which
  // it was.
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  bind(*fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
  getsockname(*fd, reinterpret_cast<sockaddr*>(&address), &length);
  // The socket stays open and belongs to the caller, who closes it once the port is no longer
  // needed. Closing it earlier would let another program take the port.
  return ntohs(address.sin_port);
}

TEST(HttpExchange, ConnectIsTriedFourTimesWithPausesBetween) {
  int fd = -1;
  const uint16_t port = RefusingPort(&fd);
  std::vector<uint32_t> pauses;
  const Sleeper record = [&pauses](uint32_t ms) { pauses.push_back(ms); };
  // Old text in the answer shows that it is emptied even when no connection comes about.
  std::string answer = "old";
  EXPECT_EQ(RunHttpExchange(UrlParts{"127.0.0.1", port, "/"}, "GET / HTTP/1.1\r\n\r\n",
                            ExchangeTiming{}, record, &answer),
            ExchangeResult::kConnectFailed);
  // Pauses lie between attempts and none follows the last, so four attempts give three entries,
  // each of the default 100 ms.
  EXPECT_EQ(pauses, (std::vector<uint32_t>{100, 100, 100}));
  EXPECT_TRUE(answer.empty());
  close(fd);
}

}  // namespace
}  // namespace strova::upnp
