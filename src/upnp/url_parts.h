#pragma once
// Splitting the gateway's URLs into host, port and path, and joining relative ones.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace strova::upnp {

// URLs come from the network; longer ones are refused.
constexpr size_t kUrlLengthLimit = 2048;

struct UrlParts {
  std::string host;  // a dotted quad
  uint16_t port = 80;
  std::string path;  // starts with "/"
};

// "scheme://host[:port]/path". The port is read between ':' and the first '/' after the
// host (leading blanks and a sign allowed, reading stops at the first non-digit) and must
// be 1..65535. The host must be a dotted quad other than 255.255.255.255. A path holding
// blanks or control characters is refused: it would change the request line.
std::optional<UrlParts> SplitUrl(std::string_view url);

// `base` followed by `relative`, with exactly one '/' between them.
std::string JoinUrl(std::string_view base, std::string_view relative);

}  // namespace strova::upnp
