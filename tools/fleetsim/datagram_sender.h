#pragma once
// Where a simulated machine's datagrams go: the fleet's socket loop, or a test's recorder.
#include <cstdint>

namespace strova::fleetsim {

class DatagramSender {
 public:
  // `socket` is the sending machine's socket and `from_ip` its address (a socket may be
  // shared by machines of different addresses); addresses in network order, `port` in
  // host order.
  virtual void SendDatagram(int socket, uint32_t from_ip, const uint8_t* data, uint32_t bytes,
                            uint32_t ip, uint16_t port) = 0;

 protected:
  ~DatagramSender() = default;
};

}  // namespace strova::fleetsim
