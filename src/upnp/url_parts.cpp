/*
 * Splits a URL into the host, port and path needed for a request, and joins relative URLs to a
 * base. SplitUrl cuts the text at the scheme mark, the next slash and the colon between them,
 * checking port, host and path in turn; the first failure gives no result. The scheme's name
 * itself is not looked at.
 */
#include "upnp/url_parts.h"

#include <cctype>
#include <string>

#include "upnp/dotted_quad.h"

namespace strova::upnp {
namespace {

// Like strtol on the port text: blanks, then a sign, then digits up to the first other byte.
long ReadPortNumber(std::string_view text) {
  size_t i = 0;
  while (i < text.size() && std::isspace(static_cast<unsigned char>(text[i]))) ++i;
  bool negative = false;
  if (i < text.size() && (text[i] == '+' || text[i] == '-')) negative = (text[i++] == '-');
  long value = 0;
  while (i < text.size() && std::isdigit(static_cast<unsigned char>(text[i]))) {
    value = value * 10 + (text[i++] - '0');
    // Stopping here also keeps value from overflowing on a long run of digits: 65536 already ends
    // the loop.
    if (value > 65535) return -1;  // out of range whatever follows
  }
  // No digits gives 0 and a minus sign gives a value below 1, both of which SplitUrl refuses.
  return negative ? -value : value;
}

bool IsSafePath(std::string_view path) {
  for (const char c : path) {
    const auto byte = static_cast<unsigned char>(c);
    if (byte <= 0x20 || byte == 0x7f) return false;
  }
  return true;
}

}  // namespace

std::optional<UrlParts> SplitUrl(std::string_view url) {
  if (url.size() > kUrlLengthLimit) return std::nullopt;
  const size_t scheme = url.find("://");
  if (scheme == std::string_view::npos) return std::nullopt;
  const size_t hostStart = scheme + 3;
  const size_t slash = url.find('/', hostStart);
  if (slash == std::string_view::npos) return std::nullopt;
  const std::string_view authority = url.substr(hostStart, slash - hostStart);
  UrlParts parts;
  const size_t colon = authority.find(':');
  if (colon == std::string_view::npos) {
    parts.host = std::string(authority);
  } else {
    parts.host = std::string(authority.substr(0, colon));
    const long port = ReadPortNumber(authority.substr(colon + 1));
    if (port < 1 || port > 65535) return std::nullopt;
    parts.port = static_cast<uint16_t>(port);
  }
  // c_str() ends at the first NUL, so without the first test IsDottedQuad would see only the part
  // before it.
  if (parts.host.find('\0') != std::string::npos || !IsDottedQuad(parts.host.c_str()) ||
      parts.host == "255.255.255.255")
    return std::nullopt;
  parts.path = slash + 1 < url.size() ? std::string(url.substr(slash)) : std::string("/");
  if (!IsSafePath(parts.path)) return std::nullopt;
  return parts;
}

// "a//" and "/b" give "a/b"; an empty relative part leaves "a/".
std::string JoinUrl(std::string_view base, std::string_view relative) {
  while (!base.empty() && base.back() == '/') base.remove_suffix(1);
  while (!relative.empty() && relative.front() == '/') relative.remove_prefix(1);
  std::string joined(base);
  joined += '/';
  joined += relative;
  return joined;
}

}  // namespace strova::upnp
