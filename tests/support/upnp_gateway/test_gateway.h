#pragma once
// A home router of our own for tests: answers SSDP searches on a UDP port of 127.0.0.1,
// serves a device description over HTTP and answers the port-mapping SOAP actions, each
// in one of the ways real routers do. It records every request byte for byte.
#include <atomic>
#include <condition_variable>
#include <chrono>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace strova::test_support {

enum class GatewayDevice {
  kIpConnection,       // InternetGatewayDevice:1 ... WANIPConnection:1
  kPppConnectionOnly,  // ... WANPPPConnection:1 only
  kVersion2Only,       // every device and service type in version 2
};

enum class ControlUrlForm {
  kRelative,                 // "/ctl/IPConn"
  kRelativeWithoutSlash,     // "ctl/IPConn"
  kAbsolute,                 // "http://127.0.0.1:PORT/ctl/IPConn"
  kAbsoluteUpperCaseScheme,  // "HTTP://127.0.0.1:PORT/ctl/IPConn"
};

enum class HttpFraming {
  kCloseAfterAnswer,  // Content-Length, then the gateway closes
  kKeepAlive,         // Content-Length, and the connection stays open
  kChunked,           // chunked body, connection stays open
};

enum class SoapOutcome {
  kSuccess,
  kConflictInMappingEntry,        // UPnP error 718
  kOnlyPermanentLeasesSupported,  // UPnP error 725
  kInvalidArgs,                   // UPnP error 402
  kHttp500,                       // a plain server error page
  kHttp500Mentioning200Ok,        // an error whose page happens to hold "200 OK"
};

struct GatewayBehaviour {
  // SSDP
  bool answerSearches = true;
  bool answerOnlyGatewaySearch = false;  // ignores "ST:UPnP:rootdevice", as strict daemons do
  bool upperCaseLocationScheme = false;  // "LOCATION: HTTP://..."
  bool optHeaderBeforeLocation = true;   // an OPT header with another http:// URL comes first
  // Sent instead of the usual answer when not empty; "{LOCATION}" becomes the location URL.
  std::string ssdpAnswer;

  // Description
  GatewayDevice device = GatewayDevice::kIpConnection;
  bool withUrlBase = false;  // "http://127.0.0.1:PORT/"
  ControlUrlForm controlUrl = ControlUrlForm::kRelative;
  bool prettyPrinted = false;          // line breaks and indents around every element text
  size_t descriptionPaddingBytes = 0;  // a comment of about this size, for large descriptions
  std::string descriptionOverride;     // XML served instead when not empty ("{PORT}" replaced)

  // HTTP answers (description and SOAP alike)
  HttpFraming framing = HttpFraming::kCloseAfterAnswer;
  bool contentLengthWithoutSpace = false;  // "Content-Length:123"
  bool omitContentLength = false;          // then only the close ends the answer
  size_t writePieceBytes = 0;              // 0: one write; else many writes of this size
  size_t chunkBytes = 256;                 // chunk size of a chunked body
  uint32_t answerDelayMs = 0;              // a slow gateway
  std::string strayBytesAfterBody;
  bool neverAnswer = false;  // reads the request, says nothing, stays open
  // A hostile gateway: each answer goes out one byte at a time, this far apart (0: off).
  // The gateway's own thread paces it, so searches and other connections are still served.
  uint32_t trickleIntervalMs = 0;
  // Each search answer names a location of its own ("?1", "?2", ...), so a client that
  // tries every new location fetches again and again.
  bool newLocationEachAnswer = false;

  // SOAP
  SoapOutcome soapOutcome = SoapOutcome::kSuccess;
};

class TestGateway {
 public:
  explicit TestGateway(GatewayBehaviour behaviour = {});
  ~TestGateway();
  TestGateway(const TestGateway&) = delete;
  TestGateway& operator=(const TestGateway&) = delete;

  // Binds a UDP and a TCP port on 127.0.0.1 (chosen by the system) and starts serving.
  bool Start();
  void Stop();

  void SetBehaviour(const GatewayBehaviour& behaviour);

  uint16_t ssdpPort() const { return ssdpPort_; }
  uint16_t httpPort() const { return httpPort_; }
  std::string LocationUrl() const;  // "http://127.0.0.1:PORT/rootDesc.xml"
  std::string ControlPath() const;  // of the connection service
  std::string ServiceType() const;
  std::string ControlUrlText() const;  // as written in the description
  std::string DescriptionXml() const;
  // The HTTP answer it gives to a SOAP action (without framing), for comparisons.
  std::string SoapAnswerBody(const std::string& action) const;

  std::vector<std::string> SearchRequests() const;
  std::vector<std::string> HttpRequests() const;
  int AcceptedConnections() const;
  // Trickled answers begun, and how many of them were sent to their last byte.
  int TricklesBegun() const;
  int TricklesFinished() const;
  // Waits up to `ms` until `count` trickles have begun; true when they have.
  bool WaitForTrickles(int count, uint32_t ms) const;

 private:
  void Serve();
  void AnswerSearch(int udp);
  void ServeConnection(int fd);
  void SendAnswer(int fd, const GatewayBehaviour& behaviour, const std::string& status,
                  const std::string& body);
  GatewayBehaviour CurrentBehaviour() const;

  mutable std::mutex mutex_;
  mutable std::condition_variable trickleBegun_;
  int answersSent_ = 0;
  GatewayBehaviour behaviour_;
  std::vector<std::string> searchRequests_;
  std::vector<std::string> httpRequests_;
  int acceptedConnections_ = 0;

  std::atomic<bool> stop_{false};
  std::thread thread_;
  int udp_ = -1;
  int listener_ = -1;
  std::vector<int> openConnections_;  // kept open by keep-alive and silent gateways
  struct Trickle {
    int fd;
    std::string bytes;
    size_t sent = 0;
    std::chrono::steady_clock::time_point next;
  };
  std::vector<Trickle> trickles_;  // the serving thread's own
  void SendTrickles();
  int tricklesBegun_ = 0;
  int tricklesFinished_ = 0;
  uint16_t ssdpPort_ = 0;
  uint16_t httpPort_ = 0;
};

}  // namespace strova::test_support
