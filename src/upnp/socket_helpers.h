#pragma once
// Thin helpers over the sockets API shared by the transport and the port-mapping client.
#include <cstdint>

#include "platform/critical_section.h"

struct ifaddrs;

namespace strova::upnp {

using SocketHandle = int;
constexpr SocketHandle kInvalidSocket = -1;
constexpr int kReceiveBufferBytes = 1492;
constexpr int kLocalAddressCount = 10;
constexpr int kAddressTextBytes = 16;

// Starts the sockets library on the first call only. Always true on POSIX.
bool StartSockets();
int StartSocketsCallCount();

// A bound, configured, non-blocking IPv4 UDP socket, or kInvalidSocket. `localHost` may be
// null or empty (any local address). A port in use is tried once more after 100 ms.
SocketHandle CreateUdpSocket(uint16_t port, const char* localHost);
// The same, with the pause before the second attempt made through `sleep` (tests).
using SleepFunction = void (*)(uint32_t milliseconds);
SocketHandle CreateUdpSocket(uint16_t port, const char* localHost, SleepFunction sleep);

void CloseSocket(SocketHandle socket);
// The port a socket is bound to (host order), 0 when unknown.
uint16_t BoundPort(SocketHandle socket);

// What the transport does with each datagram that arrives.
class DatagramHandler {
 public:
  virtual void HandleDatagram(const uint8_t* data, int length, uint32_t ipNetworkOrder,
                              uint16_t portHostOrder, int socketIndex) = 0;
  virtual ~DatagramHandler() = default;
};

// Reads at most one datagram (a longer one is cut to its first 1,492 bytes) and hands it to
// `handler`. 1 when one was handed on; else 0, with *outWord set to 0.
int ReceiveOneDatagram(SocketHandle socket, DatagramHandler* handler, int socketIndex,
                       uint32_t* outWord);

// Room to read datagrams several per system call, for one reader at a time. About 48 KB:
// it lives with its reader rather than on a stack.
struct ReceiveBatch {
  static constexpr int kDatagrams = 32;
  uint8_t bytes[kDatagrams * kReceiveBufferBytes];
  int lengths[kDatagrams];
  uint32_t ipsNetworkOrder[kDatagrams];
  uint16_t portsHostOrder[kDatagrams];
};

// Reads the datagrams waiting on `socket`, at most `limit`, a batch per system call where
// the system can, and hands each to `handler` in the order they came, as ReceiveOneDatagram
// would one call at a time (a longer one cut to its first 1,492 bytes). An empty datagram
// is read and not handed on. Returns how many were handed on.
int ReceiveWaitingDatagrams(SocketHandle socket, ReceiveBatch* batch, DatagramHandler* handler,
                            int socketIndex, int limit);

// 0 on success, else the socket error code (errno).
int SendDatagram(SocketHandle socket, const uint8_t* data, int length, uint32_t ipNetworkOrder,
                 uint16_t portHostOrder);
// As SendDatagram for a dotted-quad host; -1 for the invalid socket, EINVAL for a host text
// that is not an IPv4 address.
int SendDatagramToHostText(SocketHandle socket, const char* host, uint16_t portHostOrder,
                           const uint8_t* data, int length);

// Fills the ten fields with the machine's IPv4 addresses, the rest with empty strings.
// Loopback is listed only when there is nothing else. Fields stay as they were when the
// interfaces cannot be read.
void LocalAddresses(char fields[kLocalAddressCount][kAddressTextBytes]);
// The choice made from an interface list (getifaddrs's), for tests.
void SelectLocalAddresses(const ifaddrs* interfaces,
                          char fields[kLocalAddressCount][kAddressTextBytes]);

void LockCreate(platform::CriticalSection* section);
void LockDelete(platform::CriticalSection* section);

}  // namespace strova::upnp
