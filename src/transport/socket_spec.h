#pragma once
// One socket given to NetTransport::Start.
#include <cstdint>

namespace strova::transport {

enum SocketKind : uint32_t {
  kCreateUdpSocket = 0,
  kEmptySocketSlot = 1,
};

struct SocketSpec {
  uint16_t port = 0;    // 0: any
  char host[32] = {};   // empty: all local interfaces
  uint32_t kind = kCreateUdpSocket;
};

}  // namespace strova::transport
