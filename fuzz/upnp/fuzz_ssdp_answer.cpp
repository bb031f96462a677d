// An SSDP answer from any LAN host: the location taken from it, its split, and a whole
// search fed with it on a virtual clock.
#include <cstdint>
#include <cstdlib>
#include <string>

#include "upnp/dotted_quad.h"
#include "upnp/gateway_search.h"
#include "upnp/ssdp_answer.h"
#include "upnp/url_parts.h"

namespace {

// Runs one answer through the location parser, the URL splitter and then the whole search,
// aborting at the first broken expectation. The search may try only the location the parser
// returned, and its waits merely add to a counter. Unlike assert, this check also works in builds
// with NDEBUG.
void Check(bool condition) {
  if (!condition) std::abort();
}

class ReplayChannel : public strova::upnp::SsdpChannel {
 public:
  explicit ReplayChannel(const std::string& answer) : answer_(answer) {}
  void Send(std::string_view, const strova::upnp::SsdpDestination&) override { ++sends; }
  bool Receive(std::string* answer) override {
    if (delivered_ >= 3) return false;  // the same answer to a few searches
    ++delivered_;
    *answer = answer_;
    return true;
  }
  int sends = 0;

 private:
  // A reference, not a copy: the answer must outlive the channel.
  const std::string& answer_;
  int delivered_ = 0;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string answer(reinterpret_cast<const char*>(data), size);
  const auto location = strova::upnp::LocationFromSsdpAnswer(answer);
  if (location) {
    Check(location->starts_with("http://"));
    Check(location->size() <= strova::upnp::kUrlLengthLimit);
    Check(location->find('\r') == std::string::npos);
    Check(location->find('\0') == std::string::npos);
    // Only text before the first NUL counts; without one, find returns npos and substr keeps
    // everything.
    Check(answer.substr(0, answer.find('\0')).find("200 OK") != std::string::npos);
    if (const auto parts = strova::upnp::SplitUrl(*location)) {
      Check(strova::upnp::IsDottedQuad(parts->host.c_str()));
      Check(parts->port >= 1);
      Check(!parts->path.empty() && parts->path[0] == '/');
      // Without the cast, a signed char holding 0xE9 would be -23 and fail the comparison.
      for (const char c : parts->path) Check(static_cast<unsigned char>(c) > 0x20 && c != 0x7f);
    }
  }
  ReplayChannel channel(answer);
  uint32_t now = 0;
  int trials = 0;
  const bool found = strova::upnp::SearchGateway(
      channel, {}, strova::upnp::SearchTiming{}, [&now](uint32_t ms) { now += ms; },
      [&](const std::string& tried) {
        Check(location && tried == *location);
        ++trials;
        return false;
      });
  // The callback refuses every location, so nothing may be found, and three identical answers may
  // cause at most one trial.
  Check(!found && trials <= 1 && channel.sends == 8 && now <= 2100);
  return 0;
}
