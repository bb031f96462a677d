/*
 * A single thread running Serve plays the router. It polls a UDP and a listening TCP socket on
 * loopback, answers a search with the description's location, serves that description, and answers
 * a POST to the control path the description names. How each answer looks comes from a
 * GatewayBehaviour, which is copied under mutex_ and may be replaced while the thread runs. mutex_
 * also guards the request logs and counters that a test reads from its own thread. The descriptor
 * lists have no lock: they belong to the serving thread until Stop has joined it. The ports are
 * known once Start has returned true.
 */
#include "upnp_gateway/test_gateway.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>

namespace strova::test_support {
namespace {

// The longest idle wait in Serve, and so roughly how late a stop request or a due trickle byte is
// noticed. A trickle interval below this is stretched to about 10 ms when no socket is busy.
constexpr int kPollMs = 10;
constexpr int kRequestReadMs = 2000;
// Tested before each read, so a request that reaches 1 MiB counts as incomplete even if its last
// byte has arrived.
constexpr size_t kRequestLimit = 1 << 20;

void ReplaceAll(std::string* text, const std::string& from, const std::string& to) {
  // The search resumes behind the inserted text, so a `to` that contains `from` is not replaced
  // again. `from` must not be empty, since an empty string matches at every position.
  for (size_t at = text->find(from); at != std::string::npos;
       at = text->find(from, at + to.size())) {
    text->replace(at, from.size(), to);
  }
}

// Leaves the port at 0 so that the system picks a free one, then reads the choice back with
// getsockname. On failure the socket is closed, -1 is returned and *port keeps its old value.
int BindLoopback(int type, uint16_t* port) {
  const int fd = socket(AF_INET, type | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  int reuse = 1;
  setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &reuse, sizeof reuse);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  // The order matters: the port exists after bind, and a stream socket must listen before a client
  // can connect. The first failing call skips the rest.
  if (bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      (type == SOCK_STREAM && listen(fd, 16) != 0) ||
      getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
    close(fd);
    return -1;
  }
  *port = ntohs(address.sin_port);
  return fd;
}

// Reads one request: its header, then as many body bytes as its Content-Length says.
bool ReadRequest(int fd, std::string* request) {
  // One deadline covers the whole request, so a client that sends a little at a time cannot extend
  // it. The serving thread is held here for up to 2 s.
  const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(kRequestReadMs);
  // npos means the end of the header has not been seen yet, so the total size is still unknown.
  size_t wanted = std::string::npos;
  char buffer[4096];
  while (request->size() < kRequestLimit) {
    const size_t headerEnd = request->find("\r\n\r\n");
    if (headerEnd != std::string::npos && wanted == std::string::npos) {
      // The blank line's four bytes belong to the header. With the header text ending at 100 and
      // Content-Length 20, wanted becomes 100 + 4 + 20 = 124.
      wanted = headerEnd + 4;
      const std::string header = request->substr(0, headerEnd);
      std::string lower = header;
      std::transform(lower.begin(), lower.end(), lower.begin(),
                     [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
      // Lower-casing makes the match independent of case and keeps every offset, so the position
      // also holds in `header`. The leading line feed ties the match to the start of a line.
      const size_t length = lower.find("\ncontent-length:");
      if (length != std::string::npos) {
        // 16 is the length of the searched text, line feed and colon included. strtoul skips
        // blanks, so "Content-Length:5" and "Content-Length: 5" both give 5. Without the header
        // the body counts as empty, as for a GET.
        wanted += std::strtoul(header.c_str() + length + 16, nullptr, 10);
      }
    }
    if (wanted != std::string::npos && request->size() >= wanted) return true;
    const int left = static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                          end - std::chrono::steady_clock::now())
                                          .count());
    pollfd entry{fd, POLLIN, 0};
    // Testing `left` first matters because poll takes a negative timeout as "wait forever". On a
    // timeout the bytes read so far stay in *request.
    if (left <= 0 || poll(&entry, 1, left) <= 0) return false;
    const ssize_t n = recv(fd, buffer, sizeof buffer, 0);
    if (n <= 0) return false;
    request->append(buffer, static_cast<size_t>(n));
  }
  return false;
}

void WriteAll(int fd, const std::string& bytes, size_t pieceBytes) {
  // A pieceBytes of 0 means the whole text in one send. Otherwise 250 bytes in pieces of 100 go
  // out as 100, 100 and 50.
  const size_t piece = pieceBytes == 0 ? bytes.size() : pieceBytes;
  for (size_t at = 0; at < bytes.size();) {
    // MSG_NOSIGNAL turns a write to a closed connection into an error return; without it SIGPIPE
    // could end the whole test process. A short send is continued from where it stopped.
    const ssize_t n = send(fd, bytes.data() + at, std::min(piece, bytes.size() - at), MSG_NOSIGNAL);
    if (n <= 0) return;
    at += static_cast<size_t>(n);
    // Small pieces go out one segment each, and the client sees many short reads.
    if (pieceBytes != 0) std::this_thread::sleep_for(std::chrono::microseconds(200));
  }
}

std::string Chunked(const std::string& body, size_t chunkBytes) {
  std::string encoded;
  // A step of 0 would keep the loop from advancing, so the smallest chunk is one byte.
  const size_t step = std::max<size_t>(chunkBytes, 1);
  for (size_t at = 0; at < body.size(); at += step) {
    const std::string piece = body.substr(at, step);
    char size[32];
    // Chunk sizes are hexadecimal: a 600-byte body in steps of 256 gives the sizes 100, 100 and
    // 58. An empty body yields just the closing zero chunk.
    std::snprintf(size, sizeof size, "%zx\r\n", piece.size());
    encoded += size + piece + "\r\n";
  }
  return encoded + "0\r\n\r\n";
}

// Writes the description with or without line breaks and indents around every text.
class DescriptionWriter {
 public:
  explicit DescriptionWriter(bool pretty) : pretty_(pretty) {}
  void Open(const std::string& name) {
    Line();
    xml_ += "<" + name + ">";
    ++depth_;
  }
  void Close(const std::string& name) {
    // The depth drops before the line is started, so the closing tag lines up with its opening
    // tag.
    --depth_;
    Line();
    xml_ += "</" + name + ">";
  }
  void Leaf(const std::string& name, const std::string& text) {
    Line();
    if (pretty_) {
      // The text gets a line of its own, two spaces deeper than the tag, so a client has to trim
      // blanks from a URL or type before using it.
      xml_ += "<" + name + ">\r\n" + std::string(2 * depth_ + 2, ' ') + text + "\r\n" +
              std::string(2 * depth_, ' ') + "</" + name + ">";
    } else {
      xml_ += "<" + name + ">" + text + "</" + name + ">";
    }
  }
  // Leaves the depth alone, so what follows a raw opening tag is not indented under it.
  void Raw(const std::string& text) {
    Line();
    xml_ += text;
  }
  void Service(const std::string& type, const std::string& id, const std::string& control) {
    Open("service");
    Leaf("serviceType", type);
    Leaf("serviceId", id);
    Leaf("controlURL", control);
    Leaf("eventSubURL", control + "/evt");
    Leaf("SCPDURL", control + ".xml");
    Close("service");
  }
  // Moves the text out, so this must be the last call on a writer.
  std::string Take() { return std::move(xml_) + "\r\n"; }

 private:
  void Line() {
    if (pretty_) xml_ += "\r\n" + std::string(2 * depth_, ' ');
  }
  bool pretty_;
  int depth_ = 0;
  std::string xml_;
};

// Just the body: ServeConnection picks the HTTP status that goes with it. The description is
// inserted as it is and must already be valid XML text.
std::string UpnpErrorBody(int code, const std::string& description) {
  return "<?xml version=\"1.0\"?>\r\n"
         "<s:Envelope xmlns:s=\"http://schemas.xmlsoap.org/soap/envelope/\" "
         "s:encodingStyle=\"http://schemas.xmlsoap.org/soap/encoding/\"><s:Body><s:Fault>"
         "<faultcode>s:Client</faultcode><faultstring>UPnPError</faultstring><detail>"
         "<UPnPError xmlns=\"urn:schemas-upnp-org:control-1-0\"><errorCode>" +
         std::to_string(code) + "</errorCode><errorDescription>" + description +
         "</errorDescription></UPnPError></detail></s:Fault></s:Body></s:Envelope>\r\n";
}

}  // namespace

TestGateway::TestGateway(GatewayBehaviour behaviour) : behaviour_(std::move(behaviour)) {}

// Needed because destroying a std::thread that is still joinable terminates the program. After an
// explicit Stop this finds nothing left to do.
TestGateway::~TestGateway() { Stop(); }

// Must not be called while the gateway is running, since assigning over a joinable std::thread
// terminates the program. After Stop it may be called again and normally gets new ports.
bool TestGateway::Start() {
  udp_ = BindLoopback(SOCK_DGRAM, &ssdpPort_);
  listener_ = BindLoopback(SOCK_STREAM, &httpPort_);
  // If just one of the two sockets could be bound, Stop closes it, so a failed Start leaves no
  // descriptor behind.
  if (udp_ < 0 || listener_ < 0) {
    Stop();
    return false;
  }
  // Stop leaves the flag set, so it has to be cleared before the thread starts, or Serve would
  // return at once.
  stop_ = false;
  thread_ = std::thread([this] { Serve(); });
  return true;
}

void TestGateway::Stop() {
  stop_ = true;
  // The join comes before any close, as the thread uses these descriptors and lists without a
  // lock. It waits for the step in progress, which can be a request read or the configured answer
  // delay.
  if (thread_.joinable()) thread_.join();
  for (int fd : openConnections_) close(fd);
  openConnections_.clear();
  for (const Trickle& t : trickles_) close(t.fd);
  trickles_.clear();
  if (udp_ >= 0) close(udp_);
  if (listener_ >= 0) close(listener_);
  udp_ = listener_ = -1;
}

// Best called between requests: ServeConnection works from one copy, but the functions that build
// the bodies read the behaviour again.
void TestGateway::SetBehaviour(const GatewayBehaviour& behaviour) {
  std::lock_guard lock(mutex_);
  behaviour_ = behaviour;
}

// The mutex is not recursive, so a caller must not hold mutex_ here or in the functions built on
// this one, such as ControlPath and ServiceType.
GatewayBehaviour TestGateway::CurrentBehaviour() const {
  std::lock_guard lock(mutex_);
  return behaviour_;
}

std::string TestGateway::LocationUrl() const {
  return "http://127.0.0.1:" + std::to_string(httpPort_) + "/rootDesc.xml";
}

// The description advertises this path and ServeConnection compares requests with it, so the two
// cannot drift apart. The version 2 device shares the IP connection's path.
std::string TestGateway::ControlPath() const {
  return CurrentBehaviour().device == GatewayDevice::kPppConnectionOnly ? "/ctl/PPPConn"
                                                                        : "/ctl/IPConn";
}

// Used for the service entry in the description and for the namespace of a successful SOAP answer,
// which therefore agree.
std::string TestGateway::ServiceType() const {
  switch (CurrentBehaviour().device) {
    case GatewayDevice::kIpConnection:
      return "urn:schemas-upnp-org:service:WANIPConnection:1";
    case GatewayDevice::kPppConnectionOnly:
      return "urn:schemas-upnp-org:service:WANPPPConnection:1";
    case GatewayDevice::kVersion2Only:
      return "urn:schemas-upnp-org:service:WANIPConnection:2";
  }
  return {};
}

std::string TestGateway::ControlUrlText() const {
  const std::string host = "127.0.0.1:" + std::to_string(httpPort_);
  switch (CurrentBehaviour().controlUrl) {
    case ControlUrlForm::kRelative:
      return ControlPath();
    case ControlUrlForm::kRelativeWithoutSlash:
      // Gives "ctl/IPConn". Resolved against /rootDesc.xml, it leads to the same path as the form
      // with the slash.
      return ControlPath().substr(1);
    case ControlUrlForm::kAbsolute:
      return "http://" + host + ControlPath();
    case ControlUrlForm::kAbsoluteUpperCaseScheme:
      return "HTTP://" + host + ControlPath();
  }
  return {};
}

std::string TestGateway::DescriptionXml() const {
  const GatewayBehaviour b = CurrentBehaviour();
  if (!b.descriptionOverride.empty()) {
    std::string xml = b.descriptionOverride;
    // Lets a fixed text name the port that the system chose in Start.
    ReplaceAll(&xml, "{PORT}", std::to_string(httpPort_));
    return xml;
  }
  const std::string version = b.device == GatewayDevice::kVersion2Only ? "2" : "1";
  const std::string device = "urn:schemas-upnp-org:device:";
  const std::string service = "urn:schemas-upnp-org:service:";
  DescriptionWriter w(b.prettyPrinted);
  w.Raw("<?xml version=\"1.0\" encoding=\"utf-8\"?>");
  // Written raw because Close takes a bare element name while this tag has an attribute. Its end
  // tag is raw as well, which keeps the depth balanced.
  w.Raw("<root xmlns=\"urn:schemas-upnp-org:device-1-0\">");
  w.Open("specVersion");
  w.Leaf("major", "1");
  w.Leaf("minor", "0");
  w.Close("specVersion");
  if (b.withUrlBase) w.Leaf("URLBase", "http://127.0.0.1:" + std::to_string(httpPort_) + "/");
  if (b.descriptionPaddingBytes > 0) {
    // The filler holds no "--", which XML forbids inside a comment, so any size leaves the
    // document well-formed.
    w.Raw("<!-- " + std::string(b.descriptionPaddingBytes, 'p') + " -->");
  }
  w.Open("device");
  w.Leaf("deviceType", device + "InternetGatewayDevice:" + version);
  w.Leaf("friendlyName", "Test Gateway &amp; Router");
  // A bare ">" is legal in XML text, so a client that looks for tags by scanning has to cope with
  // it.
  w.Leaf("modelDescription", "WAN > LAN router");
  w.Open("serviceList");
  // Services with control URLs of their own come before the connection service. A client that
  // takes the first controlURL it finds posts to /ctl/L3F and gets a 404.
  w.Service(service + "Layer3Forwarding:1", "urn:upnp-org:serviceId:L3Forwarding1", "/ctl/L3F");
  w.Close("serviceList");
  w.Open("deviceList");
  w.Open("device");
  w.Leaf("deviceType", device + "WANDevice:" + version);
  w.Open("serviceList");
  w.Service(service + "WANCommonInterfaceConfig:1", "urn:upnp-org:serviceId:WANCommonIFC1",
            "/ctl/CmnIfCfg");
  w.Close("serviceList");
  w.Open("deviceList");
  w.Open("device");
  w.Leaf("deviceType", device + "WANConnectionDevice:" + version);
  w.Open("serviceList");
  if (b.device == GatewayDevice::kIpConnection) {
    w.Service(service + "WANEthernetLinkConfig:1", "urn:upnp-org:serviceId:WANEthLinkC1",
              "/ctl/WanEth");
  }
  // The connection service sits three devices deep, so a client has to follow the nested device
  // lists to reach it.
  w.Service(ServiceType(),
            b.device == GatewayDevice::kPppConnectionOnly ? "urn:upnp-org:serviceId:WANPPPConn1"
                                                          : "urn:upnp-org:serviceId:WANIPConn1",
            ControlUrlText());
  w.Close("serviceList");
  w.Close("device");
  w.Close("deviceList");
  w.Close("device");
  w.Close("deviceList");
  w.Leaf("presentationURL", "http://127.0.0.1/");
  w.Close("device");
  w.Raw("</root>");
  return w.Take();
}

// The action name is echoed in the answer element: "AddPortMapping" gives
// "u:AddPortMappingResponse". The error outcomes ignore it.
std::string TestGateway::SoapAnswerBody(const std::string& action) const {
  switch (CurrentBehaviour().soapOutcome) {
    case SoapOutcome::kSuccess:
      return "<?xml version=\"1.0\"?>\r\n"
             "<s:Envelope xmlns:s=\"http://schemas.xmlsoap.org/soap/envelope/\" "
             "s:encodingStyle=\"http://schemas.xmlsoap.org/soap/encoding/\"><s:Body><u:" +
             action + "Response xmlns:u=\"" + ServiceType() + "\"/></s:Body></s:Envelope>\r\n";
    case SoapOutcome::kConflictInMappingEntry:
      return UpnpErrorBody(718, "ConflictInMappingEntry");
    case SoapOutcome::kOnlyPermanentLeasesSupported:
      return UpnpErrorBody(725, "OnlyPermanentLeasesSupported");
    case SoapOutcome::kInvalidArgs:
      return UpnpErrorBody(402, "Invalid Args");
    case SoapOutcome::kHttp500:
      return "<html><body>Internal Server Error</body></html>\r\n";
    case SoapOutcome::kHttp500Mentioning200Ok:
      // Goes out with status 500, so a client that searches the whole answer for "200 OK" instead
      // of reading the status line is caught out.
      return "<html><body>expected 200 OK, got an error</body></html>\r\n";
  }
  return {};
}

std::vector<std::string> TestGateway::SearchRequests() const {
  std::lock_guard lock(mutex_);
  return searchRequests_;
}

// Returns a copy, because the serving thread may append while the caller looks at it. Requests
// that broke off early are in the list too.
std::vector<std::string> TestGateway::HttpRequests() const {
  std::lock_guard lock(mutex_);
  return httpRequests_;
}

int TestGateway::AcceptedConnections() const {
  std::lock_guard lock(mutex_);
  return acceptedConnections_;
}

int TestGateway::TricklesBegun() const {
  std::lock_guard lock(mutex_);
  return tricklesBegun_;
}

// Returns at once if the count is already reached. "Begun" means the answer is queued; its first
// byte may still be on its way out.
bool TestGateway::WaitForTrickles(int count, uint32_t ms) const {
  std::unique_lock lock(mutex_);
  return trickleBegun_.wait_for(lock, std::chrono::milliseconds(ms),
                                [&] { return tricklesBegun_ >= count; });
}

int TestGateway::TricklesFinished() const {
  std::lock_guard lock(mutex_);
  return tricklesFinished_;
}

// One byte of every trickled answer that is due; a finished or refused one is closed.
void TestGateway::SendTrickles() {
  const auto now = std::chrono::steady_clock::now();
  // Read on every pass, so a changed interval applies from the next byte sent. It must come before
  // the lock below, as CurrentBehaviour takes the same mutex.
  const uint32_t interval = CurrentBehaviour().trickleIntervalMs;
  for (size_t i = 0; i < trickles_.size();) {
    Trickle& t = trickles_[i];
    bool done = false;
    if (t.next <= now) {
      const ssize_t n = send(t.fd, t.bytes.data() + t.sent, 1, MSG_NOSIGNAL);
      if (n == 1) {
        ++t.sent;
        // Counted from now rather than from the missed due time, so a late pass does not cause a
        // burst. At 20 ms an answer of 500 bytes takes about 10 s.
        t.next = now + std::chrono::milliseconds(interval);
        if (t.sent == t.bytes.size()) {
          std::lock_guard lock(mutex_);
          ++tricklesFinished_;
          done = true;
        }
      } else {
        done = true;  // the client has gone
      }
    }
    if (done) {
      close(t.fd);
      // Erasing moves the next trickle into slot i, so the index advances just when an entry
      // stays.
      trickles_.erase(trickles_.begin() + static_cast<std::ptrdiff_t>(i));
    } else {
      ++i;
    }
  }
}

void TestGateway::Serve() {
  while (!stop_) {
    // Stands before the poll so that trickles go on even in turns where no socket is ready.
    SendTrickles();
    // Rebuilt each turn because the open connections change. Slots 0 and 1 are fixed, and
    // kept-open connections start at 2.
    std::vector<pollfd> entries{{udp_, POLLIN, 0}, {listener_, POLLIN, 0}};
    for (int fd : openConnections_) entries.push_back({fd, POLLIN, 0});
    if (poll(entries.data(), entries.size(), kPollMs) <= 0) continue;
    if (entries[0].revents & POLLIN) AnswerSearch(udp_);
    if (entries[1].revents & POLLIN) {
      const int fd = accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd >= 0) {
        {
          // The lock ends with this block, since ServeConnection locks the same mutex and would
          // otherwise deadlock.
          std::lock_guard lock(mutex_);
          ++acceptedConnections_;
        }
        ServeConnection(fd);
      }
    }
    // A kept-open connection that the client closed (or wrote to) is done with.
    for (size_t i = 2; i < entries.size(); ++i) {
      if (entries[i].revents == 0) continue;
      const int fd = entries[i].fd;
      openConnections_.erase(std::find(openConnections_.begin(), openConnections_.end(), fd));
      close(fd);
    }
  }
}

void TestGateway::AnswerSearch(int udp) {
  char buffer[2048];
  sockaddr_in sender{};
  socklen_t senderLength = sizeof sender;
  const ssize_t n =
      recvfrom(udp, buffer, sizeof buffer, 0, reinterpret_cast<sockaddr*>(&sender), &senderLength);
  if (n <= 0) return;
  const std::string request(buffer, static_cast<size_t>(n));
  const GatewayBehaviour b = CurrentBehaviour();
  {
    std::lock_guard lock(mutex_);
    // Recorded before the behaviour is consulted, so a test also sees searches that get no answer.
    searchRequests_.push_back(request);
  }
  if (!b.answerSearches) return;
  if (b.answerOnlyGatewaySearch && request.find("ST:UPnP:rootdevice") != std::string::npos) return;
  std::string location = LocationUrl();
  if (b.newLocationEachAnswer) {
    std::lock_guard lock(mutex_);
    // Counts up first, so the first answer carries "?1". ServeConnection matches the path up to
    // the following space, so a fetch of such a location gets a 404.
    location += "?" + std::to_string(++answersSent_);
  }
  if (b.upperCaseLocationScheme) location.replace(0, 4, "HTTP");
  // A custom answer replaces the built-in one entirely, the OPT header included; it shares just
  // the {LOCATION} replacement below.
  std::string answer = b.ssdpAnswer;
  if (answer.empty()) {
    answer =
        "HTTP/1.1 200 OK\r\nCACHE-CONTROL: max-age=120\r\nST: upnp:rootdevice\r\n"
        "USN: uuid:5a1e0000-0000-4000-8000-000000000001::upnp:rootdevice\r\nEXT:\r\n"
        "SERVER: Debian/12 UPnP/1.1 StrovaTestGateway/1.0\r\n";
    if (b.optHeaderBeforeLocation) {
      answer += "OPT: \"http://schemas.upnp.org/upnp/1/0/\"; ns=01\r\n";
    }
    answer += "LOCATION: {LOCATION}\r\n\r\n";
  }
  ReplaceAll(&answer, "{LOCATION}", location);
  sendto(udp, answer.data(), answer.size(), 0, reinterpret_cast<sockaddr*>(&sender), senderLength);
}

// Handles one request from start to finish on the serving thread, so further clients wait in the
// listen backlog meanwhile.
void TestGateway::ServeConnection(int fd) {
  std::string request;
  const bool complete = ReadRequest(fd, &request);
  {
    std::lock_guard lock(mutex_);
    httpRequests_.push_back(request);
  }
  // SendAnswer and the ending below must see the same trickleIntervalMs. If they differed, the
  // descriptor could be closed while a trickle still holds it, or be left with no owner.
  const GatewayBehaviour b = CurrentBehaviour();
  if (!complete || b.neverAnswer) {
    // An incomplete request is treated like a silent gateway: no answer, and Serve closes the
    // connection once the client does.
    openConnections_.push_back(fd);
    return;
  }
  // Sleeps on the serving thread, so searches, other connections and trickles pause as well.
  if (b.answerDelayMs > 0) std::this_thread::sleep_for(std::chrono::milliseconds(b.answerDelayMs));
  if (request.starts_with("GET /rootDesc.xml ")) {
    SendAnswer(fd, b, "200 OK", DescriptionXml());
  } else if (request.starts_with("POST " + ControlPath() + " ")) {
    // Cuts the action out of the SOAPAction header: from "...WANIPConnection:1#AddPortMapping" it
    // takes what lies between "#" and the next quote. If either is missing the name is empty.
    const size_t action = request.find('#');
    const size_t actionEnd = request.find('"', action);
    const std::string name = action == std::string::npos || actionEnd == std::string::npos
                                 ? std::string()
                                 : request.substr(action + 1, actionEnd - action - 1);
    SendAnswer(fd, b,
               b.soapOutcome == SoapOutcome::kSuccess ? "200 OK" : "500 Internal Server Error",
               SoapAnswerBody(name));
  } else {
    SendAnswer(fd, b, "404 Not Found", "<html>not here</html>\r\n");
  }
  if (b.trickleIntervalMs > 0) {
    // The trickle owns the connection now.
  } else if (b.framing == HttpFraming::kCloseAfterAnswer) {
    close(fd);
  } else {
    openConnections_.push_back(fd);
  }
}

void TestGateway::SendAnswer(int fd, const GatewayBehaviour& b, const std::string& status,
                             const std::string& body) {
  int noDelay = 1;
  // Turns off the delay that would merge small writes, so that the pieces from WriteAll reach the
  // client separately.
  setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &noDelay, sizeof noDelay);
  std::string answer = "HTTP/1.1 " + status +
                       "\r\nCONTENT-TYPE: text/xml; charset=\"utf-8\"\r\n"
                       "SERVER: Debian/12 UPnP/1.1 StrovaTestGateway/1.0\r\n";
  answer += b.framing == HttpFraming::kCloseAfterAnswer ? "Connection: close\r\n"
                                                        : "Connection: keep-alive\r\n";
  if (b.framing == HttpFraming::kChunked) {
    answer += "Transfer-Encoding: chunked\r\n\r\n" + Chunked(body, b.chunkBytes);
  } else {
    // Applies to unchunked answers alone, as a chunked body marks its own end.
    if (!b.omitContentLength) {
      answer += (b.contentLengthWithoutSpace ? "Content-Length:" : "Content-Length: ") +
                std::to_string(body.size()) + "\r\n";
    }
    answer += "\r\n" + body;
  }
  // Added after the framing is done, so Content-Length does not count these bytes: a 40-byte body
  // with 3 stray bytes still announces 40.
  answer += b.strayBytesAfterBody;
  if (b.trickleIntervalMs > 0) {
    // Due immediately, so the first byte leaves on the next SendTrickles pass. writePieceBytes has
    // no effect on a trickled answer.
    trickles_.push_back(Trickle{fd, answer, 0, std::chrono::steady_clock::now()});
    std::lock_guard lock(mutex_);
    ++tricklesBegun_;
    trickleBegun_.notify_all();
    return;
  }
  WriteAll(fd, answer, b.writePieceBytes);
}

}  // namespace strova::test_support
