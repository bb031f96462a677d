#pragma once
// Where a simulated machine's datagrams go: the fleet's socket loop, or a test's recorder.
#include <cstdint>

namespace strova::fleetsim {

class DatagramSender {
 public:
  // `socket` names the sending machine's socket; `ip` in network order, `port` host order.
  virtual void SendDatagram(int socket, const uint8_t* data, uint32_t bytes, uint32_t ip,
                            uint16_t port) = 0;

 protected:
  ~DatagramSender() = default;
};

}  // namespace strova::fleetsim
