#include "upnp/socket_helpers.h"

#include <arpa/inet.h>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>

#include "platform/tick_clock.h"

namespace strova::upnp {
namespace {

std::atomic<int> g_startCalls{0};

constexpr int kSocketBufferBytes = 1'048'576;
constexpr uint32_t kAddressInUseRetryMs = 100;
// A send that keeps taking zero bytes is given up after this many tries.
constexpr int kZeroByteSendTries = 16;

void ConfigureUdpSocket(SocketHandle s) {
  // The order matters on some stacks; failures leave the default in place.
  int bufferBytes = kSocketBufferBytes;
  setsockopt(s, SOL_SOCKET, SO_RCVBUF, &bufferBytes, sizeof bufferBytes);
  linger noLinger{0, 0};
  setsockopt(s, SOL_SOCKET, SO_LINGER, &noLinger, sizeof noLinger);
  setsockopt(s, SOL_SOCKET, SO_SNDBUF, &bufferBytes, sizeof bufferBytes);
  const int flags = fcntl(s, F_GETFL, 0);
  if (flags >= 0) fcntl(s, F_SETFL, flags | O_NONBLOCK);
  int ttl = 255;
  setsockopt(s, IPPROTO_IP, IP_TTL, &ttl, sizeof ttl);
  unsigned char typeOfService = 0x10;  // low delay
  setsockopt(s, IPPROTO_IP, IP_TOS, &typeOfService, sizeof typeOfService);
  int pathMtuDiscovery = IP_PMTUDISC_DONT;  // don't-fragment off
  setsockopt(s, IPPROTO_IP, IP_MTU_DISCOVER, &pathMtuDiscovery, sizeof pathMtuDiscovery);
  unsigned char multicastLoop = 0;
  setsockopt(s, IPPROTO_IP, IP_MULTICAST_LOOP, &multicastLoop, sizeof multicastLoop);
}

// Steps 1 to 3 of socket creation. *addressInUse tells the caller to try once more.
SocketHandle CreateAndBind(uint16_t port, const char* localHost, bool* addressInUse) {
  *addressInUse = false;
  const SocketHandle s = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (s < 0) return kInvalidSocket;
  ConfigureUdpSocket(s);
  sockaddr_in local{};
  local.sin_family = AF_INET;
  local.sin_port = htons(port);
  local.sin_addr.s_addr = (localHost != nullptr && localHost[0] != '\0') ? inet_addr(localHost)
                                                                         : htonl(INADDR_ANY);
  if (bind(s, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0) {
    *addressInUse = (errno == EADDRINUSE);
    close(s);
    return kInvalidSocket;
  }
  return s;
}

}  // namespace

bool StartSockets() {
  g_startCalls.fetch_add(1);
  return true;  // POSIX sockets need no start-up
}

int StartSocketsCallCount() { return g_startCalls.load(); }

SocketHandle CreateUdpSocket(uint16_t port, const char* localHost) {
  return CreateUdpSocket(port, localHost, &platform::Sleep);
}

SocketHandle CreateUdpSocket(uint16_t port, const char* localHost, SleepFunction sleep) {
  bool addressInUse = false;
  SocketHandle s = CreateAndBind(port, localHost, &addressInUse);
  if (s == kInvalidSocket && addressInUse) {
    sleep(kAddressInUseRetryMs);
    s = CreateAndBind(port, localHost, &addressInUse);
  }
  return s;
}

void CloseSocket(SocketHandle socket) {
  if (socket != kInvalidSocket) close(socket);
}

uint16_t BoundPort(SocketHandle socket) {
  sockaddr_in local{};
  socklen_t length = sizeof local;
  if (getsockname(socket, reinterpret_cast<sockaddr*>(&local), &length) != 0) return 0;
  return ntohs(local.sin_port);
}

int ReceiveOneDatagram(SocketHandle socket, DatagramHandler* handler, int socketIndex,
                       uint32_t* outWord) {
  uint8_t buffer[kReceiveBufferBytes];
  sockaddr_in sender{};
  socklen_t senderLength = sizeof sender;
  // A longer datagram is cut: the kernel copies what fits and discards the rest.
  const ssize_t received = recvfrom(socket, buffer, sizeof buffer, 0,
                                    reinterpret_cast<sockaddr*>(&sender), &senderLength);
  if (received > 0 && handler != nullptr) {
    handler->HandleDatagram(buffer, static_cast<int>(received), sender.sin_addr.s_addr,
                            ntohs(sender.sin_port), socketIndex);
    return 1;
  }
  if (outWord != nullptr) *outWord = 0;
  return 0;
}

int SendDatagram(SocketHandle socket, const uint8_t* data, int length, uint32_t ipNetworkOrder,
                 uint16_t portHostOrder) {
  sockaddr_in target{};
  target.sin_family = AF_INET;
  target.sin_port = htons(portHostOrder);
  target.sin_addr.s_addr = ipNetworkOrder;
  const size_t bytes = length > 0 ? static_cast<size_t>(length) : 0;
  // An empty datagram legitimately sends 0 bytes: one call. Otherwise retry while the
  // socket takes nothing, a bounded number of times.
  for (int attempt = 0; attempt < kZeroByteSendTries; ++attempt) {
    const ssize_t sent = sendto(socket, data, bytes, MSG_NOSIGNAL,
                                reinterpret_cast<const sockaddr*>(&target), sizeof target);
    if (sent < 0) return errno;
    if (sent > 0 || bytes == 0) return 0;
  }
  return EAGAIN;
}

int SendDatagramToHostText(SocketHandle socket, const char* host, uint16_t portHostOrder,
                           const uint8_t* data, int length) {
  if (socket == kInvalidSocket) return -1;
  in_addr address{};
  if (host == nullptr || inet_pton(AF_INET, host, &address) != 1) return EINVAL;
  return SendDatagram(socket, data, length, address.s_addr, portHostOrder);
}

void SelectLocalAddresses(const ifaddrs* interfaces,
                          char fields[kLocalAddressCount][kAddressTextBytes]) {
  int count = 0;
  // Real interfaces first; loopback only when nothing else is up.
  for (int pass = 0; pass < 2 && count == 0; ++pass) {
    const bool wantLoopback = (pass == 1);
    for (const ifaddrs* i = interfaces; i != nullptr && count < kLocalAddressCount;
         i = i->ifa_next) {
      if (i->ifa_addr == nullptr || i->ifa_addr->sa_family != AF_INET) continue;
      if ((i->ifa_flags & IFF_UP) == 0) continue;
      if (((i->ifa_flags & IFF_LOOPBACK) != 0) != wantLoopback) continue;
      const auto* address = reinterpret_cast<const sockaddr_in*>(i->ifa_addr);
      if (inet_ntop(AF_INET, &address->sin_addr, fields[count], kAddressTextBytes) != nullptr) {
        ++count;
      }
    }
  }
  for (int i = count; i < kLocalAddressCount; ++i) fields[i][0] = '\0';
}

void LocalAddresses(char fields[kLocalAddressCount][kAddressTextBytes]) {
  ifaddrs* interfaces = nullptr;
  if (getifaddrs(&interfaces) != 0) return;
  SelectLocalAddresses(interfaces, fields);
  freeifaddrs(interfaces);
}

void LockCreate(platform::CriticalSection* section) {
  static const platform::InitializeWithSpinCountFn withSpinCount =
      platform::LookupInitializeCriticalSectionAndSpinCount();
  if (withSpinCount != nullptr) {
    withSpinCount(section, 4000);
  } else {
    platform::InitializeCriticalSection(section);
  }
}

void LockDelete(platform::CriticalSection* section) { platform::DeleteCriticalSection(section); }

}  // namespace strova::upnp
