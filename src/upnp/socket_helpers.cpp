/*
 * Wraps UDP sockets, local address listing and lock creation so that callers see one interface on
 * Windows and POSIX. A socket is opened, given its options and bound in one go, then belongs to
 * the caller until CloseSocket. Received datagrams are passed to a handler from buffers that are
 * reused or go out of scope afterwards, so the handler must copy what it wants to keep. Across
 * these functions IP addresses stay in network order while ports are in host order.
 */
#include "upnp/socket_helpers.h"

#include "platform/socket_api.h"

#ifdef _WIN32
#ifndef SIO_UDP_CONNRESET
#define SIO_UDP_CONNRESET _WSAIOW(IOC_VENDOR, 12)  // not in every SDK's headers
#endif
#else
#include <ifaddrs.h>
#include <net/if.h>
#endif

#include <algorithm>
#include <cerrno>
#include <cstring>

#include <atomic>

#include "platform/tick_clock.h"

namespace strova::upnp {
namespace {

// Counts the calls of StartSockets, not successful starts; atomic so that threads may call it at
// the same time.
std::atomic<int> g_startCalls{0};

// 1 MiB in each direction. This is a request: the system may grant less.
constexpr int kSocketBufferBytes = 1'048'576;
constexpr uint32_t kAddressInUseRetryMs = 100;
// A send that keeps taking zero bytes is given up after this many tries.
constexpr int kZeroByteSendTries = 16;

// The option's size is taken from the type of the value, so the type of the variable passed in is
// part of the call. The cast to char pointer is what Winsock expects; the result is dropped.
template <typename Value>
void SetOption(SocketHandle s, int level, int name, const Value& value) {
  setsockopt(s, level, name, reinterpret_cast<const char*>(&value), sizeof value);
}

void ConfigureUdpSocket(SocketHandle s) {
  // The order matters on some stacks; failures leave the default in place.
  const int bufferBytes = kSocketBufferBytes;
  SetOption(s, SOL_SOCKET, SO_RCVBUF, bufferBytes);
  const linger noLinger{0, 0};
  SetOption(s, SOL_SOCKET, SO_LINGER, noLinger);
  SetOption(s, SOL_SOCKET, SO_SNDBUF, bufferBytes);
  platform::SetSocketNonBlocking(s);
  const int ttl = 255;
  SetOption(s, IPPROTO_IP, IP_TTL, ttl);
#ifdef _WIN32
  // Winsock takes these as 32-bit values.
  const DWORD typeOfService = 0x10;  // low delay
  SetOption(s, IPPROTO_IP, IP_TOS, typeOfService);
  // Zero lets routers split large datagrams on the way instead of dropping them.
  const DWORD dontFragment = 0;
  SetOption(s, IPPROTO_IP, IP_DONTFRAGMENT, dontFragment);
  const DWORD multicastLoop = 0;
  SetOption(s, IPPROTO_IP, IP_MULTICAST_LOOP, multicastLoop);
  // Otherwise an ICMP port-unreachable for an earlier datagram fails the next receive.
  BOOL reportReset = FALSE;
  DWORD returned = 0;
  WSAIoctl(s, SIO_UDP_CONNRESET, &reportReset, sizeof reportReset, nullptr, 0, &returned,
           nullptr, nullptr);
#else
  const unsigned char typeOfService = 0x10;  // low delay
  SetOption(s, IPPROTO_IP, IP_TOS, typeOfService);
  const int pathMtuDiscovery = IP_PMTUDISC_DONT;  // don't-fragment off
  SetOption(s, IPPROTO_IP, IP_MTU_DISCOVER, pathMtuDiscovery);
  // Zero keeps multicasts sent from this socket from being looped back to this machine.
  const unsigned char multicastLoop = 0;
  SetOption(s, IPPROTO_IP, IP_MULTICAST_LOOP, multicastLoop);
#endif
}

// Steps 1 to 3 of socket creation. *addressInUse tells the caller to try once more.
SocketHandle CreateAndBind(uint16_t port, const char* localHost, bool* addressInUse) {
  *addressInUse = false;
  const SocketHandle s =
      platform::OpenSocket(AF_INET, SOCK_DGRAM | platform::kSocketCloseOnExec, 0);
  // The in-use flag stays false here, so a failed open is not retried.
  if (s < 0) return kInvalidSocket;
  // The options are set before the bind, so they already apply when the first datagram arrives.
  ConfigureUdpSocket(s);
  sockaddr_in local{};
  local.sin_family = AF_INET;
  // Port 0 lets the system choose a free port; BoundPort then tells which one.
  local.sin_port = htons(port);
  local.sin_addr.s_addr = htonl(INADDR_ANY);
  if (localHost != nullptr && localHost[0] != '\0') {
    // What inet_addr cannot read comes back as 255.255.255.255, and a socket bound there
    // receives nothing: a host text that is no dotted quad of ours is a failure.
    local.sin_addr.s_addr = inet_addr(localHost);
    if (local.sin_addr.s_addr == INADDR_NONE) {
      platform::CloseSocketDescriptor(s);
      return kInvalidSocket;
    }
  }
  if (bind(s, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0) {
    *addressInUse = platform::SocketAddressInUse(platform::LastSocketError());
    // Closed only after the error has been read above, since closing may replace the last socket
    // error.
    platform::CloseSocketDescriptor(s);
    return kInvalidSocket;
  }
  return s;
}

}  // namespace

bool StartSockets() {
  g_startCalls.fetch_add(1);
  return platform::StartSocketLibrary();  // Winsock starts once; POSIX needs nothing
}

int StartSocketsCallCount() { return g_startCalls.load(); }

SocketHandle CreateUdpSocket(uint16_t port, const char* localHost) {
  return CreateUdpSocket(port, localHost, &platform::Sleep);
}

// Tries again once, and only when the address was in use. If the port is still taken after the 100
// ms pause, the second failure is final and kInvalidSocket is returned. The sleep function is a
// parameter, so a caller can replace the real wait.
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
  if (socket != kInvalidSocket) platform::CloseSocketDescriptor(socket);
}

// Returns 0 when the query fails, and also for a socket that has no port yet.
uint16_t BoundPort(SocketHandle socket) {
  sockaddr_in local{};
  socklen_t length = sizeof local;
  if (getsockname(socket, reinterpret_cast<sockaddr*>(&local), &length) != 0) return 0;
  return ntohs(local.sin_port);
}

// Returns 1 only when a datagram reached the handler. Nothing waiting, an error, an empty datagram
// and a missing handler all give 0, and only then is *outWord set to zero; after a 1 it is left
// untouched.
int ReceiveOneDatagram(SocketHandle socket, DatagramHandler* handler, int socketIndex,
                       uint32_t* outWord) {
  uint8_t buffer[kReceiveBufferBytes];
  sockaddr_in sender{};
  socklen_t senderLength = sizeof sender;
  // A longer datagram is cut: the kernel copies what fits and discards the rest.
  int received = static_cast<int>(recvfrom(socket, reinterpret_cast<char*>(buffer), sizeof buffer,
                                           0, reinterpret_cast<sockaddr*>(&sender),
                                           &senderLength));
#ifdef _WIN32
  // Winsock fills the buffer but reports the cut as an error.
  if (received < 0 && platform::SocketMessageTooLong(platform::LastSocketError())) {
    // Restores the length that a POSIX system would report for a cut datagram, so the handler sees
    // the same on both.
    received = static_cast<int>(sizeof buffer);
  }
#endif
  if (received > 0 && handler != nullptr) {
    handler->HandleDatagram(buffer, received, sender.sin_addr.s_addr,
                            ntohs(sender.sin_port), socketIndex);
    return 1;
  }
  if (outWord != nullptr) *outWord = 0;
  return 0;
}

// The limit counts datagrams read, while the result counts those handed over, so the result can be
// smaller. If a batch held 4, a limit of 10 would ask for 4, 4 and then 2.
int ReceiveWaitingDatagrams(SocketHandle socket, ReceiveBatch* batch, DatagramHandler* handler,
                            int socketIndex, int limit) {
  if (batch == nullptr || socket == kInvalidSocket) return 0;
  int read = 0;
  int handed = 0;
  while (read < limit) {
    const int asked = std::min(limit - read, ReceiveBatch::kDatagrams);
    const int got = platform::ReceiveDatagrams(socket, batch->bytes, kReceiveBufferBytes, asked,
                                               batch->lengths, batch->ipsNetworkOrder,
                                               batch->portsHostOrder);
    // Nothing waiting and an error both end the loop; what was handed over before still counts.
    if (got <= 0) break;
    for (int i = 0; i < got; ++i) {
      // Empty datagrams use up the limit but are not passed on. Without a handler the socket is
      // drained and the result is 0.
      if (batch->lengths[i] <= 0 || handler == nullptr) continue;
      // Datagram i starts at i times the slot size, however short the earlier ones were.
      handler->HandleDatagram(batch->bytes + static_cast<size_t>(i) * kReceiveBufferBytes,
                              batch->lengths[i], batch->ipsNetworkOrder[i],
                              batch->portsHostOrder[i], socketIndex);
      ++handed;
    }
    read += got;
    // A short batch: the socket had no more.
    if (got < asked) break;
  }
  return handed;
}

// Returns 0 on success and otherwise a socket error code, not a byte count.
int SendDatagram(SocketHandle socket, const uint8_t* data, int length, uint32_t ipNetworkOrder,
                 uint16_t portHostOrder) {
  sockaddr_in target{};
  target.sin_family = AF_INET;
  target.sin_port = htons(portHostOrder);
  target.sin_addr.s_addr = ipNetworkOrder;
  // A negative length is sent as an empty datagram; converted directly it would become a huge
  // size.
  const size_t bytes = length > 0 ? static_cast<size_t>(length) : 0;
  // An empty datagram legitimately sends 0 bytes: one call. Otherwise retry while the
  // socket takes nothing, a bounded number of times.
  for (int attempt = 0; attempt < kZeroByteSendTries; ++attempt) {
    const auto sent = sendto(socket, reinterpret_cast<const char*>(data), bytes,
                             platform::kSendNoSignal, reinterpret_cast<const sockaddr*>(&target),
                             sizeof target);
    if (sent < 0) return platform::LastSocketError();
    if (sent > 0 || bytes == 0) return 0;
  }
#ifdef _WIN32
  // No call failed, so there is no last error to read; giving up is reported as the platform's
  // "would block" code.
  return WSAEWOULDBLOCK;
#else
  return EAGAIN;
#endif
}

// The host must be a numeric IPv4 address, so no name lookup can hold up the caller. An invalid
// socket gives -1, and a null or unreadable host gives EINVAL.
int SendDatagramToHostText(SocketHandle socket, const char* host, uint16_t portHostOrder,
                           const uint8_t* data, int length) {
  if (socket == kInvalidSocket) return -1;
  in_addr address{};
  if (host == nullptr || inet_pton(AF_INET, host, &address) != 1) return EINVAL;
  return SendDatagram(socket, data, length, address.s_addr, portHostOrder);
}

#ifdef _WIN32
// If the host name cannot be read or resolved, the fields are left as the caller passed them in.
void LocalAddresses(char fields[kLocalAddressCount][kAddressTextBytes]) {
  // The addresses the host name resolves to: what the machine's interfaces carry.
  char host[256];
  if (!platform::StartSocketLibrary() || gethostname(host, sizeof host) != 0) return;
  addrinfo hints{};
  hints.ai_family = AF_INET;
  hints.ai_socktype = SOCK_DGRAM;
  addrinfo* found = nullptr;
  if (getaddrinfo(host, nullptr, &hints, &found) != 0) return;
  int count = 0;
  // The first pass takes addresses other than loopback; the second, for loopback, runs only if the
  // first found none.
  for (int pass = 0; pass < 2 && count == 0; ++pass) {
    const bool wantLoopback = (pass == 1);
    for (const addrinfo* i = found; i != nullptr && count < kLocalAddressCount; i = i->ai_next) {
      const auto* address = reinterpret_cast<const sockaddr_in*>(i->ai_addr);
      const bool loopback = (ntohl(address->sin_addr.s_addr) >> 24) == 127;
      if (loopback != wantLoopback) continue;
      // The count moves on only after a successful conversion, so a failed one leaves its slot to
      // the next address.
      if (inet_ntop(AF_INET, &address->sin_addr, fields[count], kAddressTextBytes) != nullptr) {
        ++count;
      }
    }
  }
  freeaddrinfo(found);
  if (count == 0) {
    // Once the name has resolved, the first field is thus filled even if no address could be used.
    std::strcpy(fields[0], "127.0.0.1");
    count = 1;
  }
  // Empty text marks the slots that were not used.
  for (int i = count; i < kLocalAddressCount; ++i) fields[i][0] = '\0';
}
#else
// Only reads the list, which remains the caller's to free. If no interface qualifies, all fields
// come back empty.
void SelectLocalAddresses(const ifaddrs* interfaces,
                          char fields[kLocalAddressCount][kAddressTextBytes]) {
  int count = 0;
  // Real interfaces first; loopback only when nothing else is up.
  for (int pass = 0; pass < 2 && count == 0; ++pass) {
    const bool wantLoopback = (pass == 1);
    for (const ifaddrs* i = interfaces; i != nullptr && count < kLocalAddressCount;
         i = i->ifa_next) {
      // An interface without an address has a null pointer here, so this is tested before the
      // family is read.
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

// When the interfaces cannot be listed, the fields keep what the caller put in them.
void LocalAddresses(char fields[kLocalAddressCount][kAddressTextBytes]) {
  ifaddrs* interfaces = nullptr;
  if (getifaddrs(&interfaces) != 0) return;
  SelectLocalAddresses(interfaces, fields);
  // The addresses were copied out as text, so nothing refers to the list any more.
  freeifaddrs(interfaces);
}

#endif

// The lookup runs once, on the first call; the language makes initialising a local static
// thread-safe. Where the function is absent, the plain initialiser is used.
void LockCreate(platform::CriticalSection* section) {
  static const platform::InitializeWithSpinCountFn withSpinCount =
      platform::LookupInitializeCriticalSectionAndSpinCount();
  if (withSpinCount != nullptr) {
    // A thread that finds the lock taken spins up to 4000 times before it sleeps, which saves a
    // costly wait when locks are held briefly.
    withSpinCount(section, 4000);
  } else {
    platform::InitializeCriticalSection(section);
  }
}

// Fits either way of creation. The section must not be held or used by another thread at this
// point.
void LockDelete(platform::CriticalSection* section) { platform::DeleteCriticalSection(section); }

}  // namespace strova::upnp
