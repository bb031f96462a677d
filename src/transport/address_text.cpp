/*
 * Converts between PeerAddress values and text in both directions. A text that starts with a digit
 * is parsed locally by inet_pton, while any other name except localhost goes to ResolveHostIp,
 * which can block in getaddrinfo. Addresses stay in network byte order throughout. Formatting
 * writes into the caller's buffer, or into one of a shared ring whose slots are handed out by an
 * atomic counter.
 */
#include "transport/address_text.h"

#include <atomic>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "platform/socket_api.h"
#include "upnp/dotted_quad.h"

namespace strova::transport {
namespace {

constexpr int kRotatingBuffers = 8;
constexpr size_t kMaxIpPart = 22;
constexpr size_t kMaxPortPart = 10;
constexpr size_t kTextScanLimit = 32;

char g_buffers[kRotatingBuffers][kAddressTextCapacity];
std::atomic<unsigned> g_nextBuffer{0};

bool ParseDottedIp(const char* text, uint32_t* ip) {
  in_addr parsed{};
  if (inet_pton(AF_INET, text, &parsed) != 1) return false;
  *ip = parsed.s_addr;
  return true;
}

}  // namespace

void FormatAddressText(const PeerAddress& address, bool withPort, char* out, size_t size) {
  if (out == nullptr || size == 0) return;
  if (address.IsUnset()) {
    std::snprintf(out, size, "%s", kUnsetAddressText);
    return;
  }
  // The ip is in network order, so on a little-endian host its low byte is the first part:
  // 0x0201A8C0 prints as 192.168.1.2.
  const uint32_t ip = address.ip;
  if (withPort) {
    std::snprintf(out, size, "%u.%u.%u.%u:%u", ip & 0xFF, (ip >> 8) & 0xFF, (ip >> 16) & 0xFF,
                  ip >> 24, static_cast<unsigned>(address.port));
  } else {
    std::snprintf(out, size, "%u.%u.%u.%u", ip & 0xFF, (ip >> 8) & 0xFF, (ip >> 16) & 0xFF,
                  ip >> 24);
  }
}

const char* AddressTextOf(const PeerAddress& address) {
  // The unsigned counter wraps at a multiple of 8, so the slots keep their order across the wrap.
  char* buffer = g_buffers[g_nextBuffer.fetch_add(1) % kRotatingBuffers];
  FormatAddressText(address, false, buffer, kAddressTextCapacity);
  return buffer;
}

bool ResolveHostIp(const char* host, uint32_t* ipNetworkOrder) {
  if (host == nullptr || host[0] == '\0') return false;
  if (upnp::IsDottedQuad(host)) return ParseDottedIp(host, ipNetworkOrder);
  addrinfo hints{};
  // IPv4 only: the cast of ai_addr to sockaddr_in below depends on it.
  hints.ai_family = AF_INET;
  hints.ai_socktype = SOCK_DGRAM;
  addrinfo* found = nullptr;
  if (getaddrinfo(host, nullptr, &hints, &found) != 0 || found == nullptr) return false;
  *ipNetworkOrder = reinterpret_cast<const sockaddr_in*>(found->ai_addr)->sin_addr.s_addr;
  freeaddrinfo(found);
  return true;
}

bool ParseAddressText(const char* text, PeerAddress* address) {
  if (text == nullptr || address == nullptr || text[0] == '\0') return false;
  const size_t length = strnlen(text, kTextScanLimit);
  if (std::isdigit(static_cast<unsigned char>(text[0]))) {
    char ipPart[kMaxIpPart + 1] = {};
    size_t i = 0;
    while (i < length && i < kMaxIpPart && text[i] != ':') {
      ipPart[i] = text[i];
      ++i;
    }
    bool set = false;
    uint32_t ip = 0;
    if (ipPart[0] != '\0' && ParseDottedIp(ipPart, &ip)) {
      address->ip = ip;
      set = true;
    }
    if (i < length && text[i] == ':' && i + 1 < length) {
      char portPart[kMaxPortPart + 1] = {};
      size_t p = 0;
      for (size_t j = i + 1; j < length && p < kMaxPortPart; ++j) portPart[p++] = text[j];
      address->port = static_cast<uint16_t>(std::strtoul(portPart, nullptr, 10));
      set = true;
    }
    return set;
  }
  if (std::strncmp(text, "localhost", 9) == 0) {
    address->ip = kLoopbackIp;
    // text[10] is read only after text[9] proved to be a colon, so a bare "localhost" is not read
    // past its terminator.
    if (text[9] == ':' && std::isdigit(static_cast<unsigned char>(text[10]))) {
      address->port = static_cast<uint16_t>(std::strtoul(text + 10, nullptr, 10));
    }
    return true;
  }
  uint32_t ip = 0;
  if (!ResolveHostIp(text, &ip)) return false;
  address->ip = ip;
  return true;
}

}  // namespace strova::transport
