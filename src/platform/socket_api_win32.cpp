/*
 * Implements the socket calls on Winsock, where errors come from WSAGetLastError instead of errno
 * and handles are cast between int and SOCKET at each call. OpenSocket starts the library before
 * creating a socket, and the other calls rely on that having happened. Readiness waits go through
 * select, and datagrams are read one per call until the queue is empty or the buffers are full.
 */
#include "platform/socket_api.h"

#include <cstddef>

namespace strova::platform {
namespace {

// Returns 1 when select reports the socket in either set. For writing that includes a failed
// connect, so PendingSocketError must be asked before the connection is used.
int WaitSocket(int socket, bool forWriting, int milliseconds) {
  fd_set set;
  FD_ZERO(&set);
  FD_SET(static_cast<SOCKET>(socket), &set);
  fd_set failed;  // a failed non-blocking connect is reported here, not as writable
  FD_ZERO(&failed);
  FD_SET(static_cast<SOCKET>(socket), &failed);
  // Splits the time into seconds and microseconds: 2500 ms becomes 2 s and 500000 us. A negative
  // time is not passed on; select gets a null pointer and waits without limit.
  timeval wait{milliseconds / 1000, (milliseconds % 1000) * 1000};
  // Winsock ignores the first argument, which on POSIX would be the highest descriptor plus one.
  const int ready = select(0, forWriting ? nullptr : &set, forWriting ? &set : nullptr,
                           forWriting ? &failed : nullptr, milliseconds < 0 ? nullptr : &wait);
  if (ready == SOCKET_ERROR) return -1;
  return ready > 0 ? 1 : 0;
}

}  // namespace

bool StartSocketLibrary() {
  // Once per process; the library is never unloaded while its sockets live.
  static const bool started = [] {
    WSADATA data;
    return WSAStartup(MAKEWORD(2, 2), &data) == 0;
  }();
  return started;
}

int OpenSocket(int family, int type, int protocol) {
  if (!StartSocketLibrary()) return -1;
  const SOCKET s = socket(family, type, protocol);
  // INVALID_SOCKET is tested before narrowing, so failure has the same -1 as on POSIX.
  return s == INVALID_SOCKET ? -1 : static_cast<int>(s);
}

int CloseSocketDescriptor(int socket) { return closesocket(static_cast<SOCKET>(socket)); }

bool SetSocketNonBlocking(int socket) {
  u_long nonBlocking = 1;
  return ioctlsocket(static_cast<SOCKET>(socket), FIONBIO, &nonBlocking) == 0;
}

int LastSocketError() { return WSAGetLastError(); }
bool SocketWouldBlock(int error) { return error == WSAEWOULDBLOCK; }
// Winsock reports a non-blocking connect under way as WSAEWOULDBLOCK, so that code satisfies both
// this test and SocketWouldBlock.
bool SocketInProgress(int error) { return error == WSAEWOULDBLOCK || error == WSAEINPROGRESS; }
bool SocketInterrupted(int error) { return error == WSAEINTR; }
bool SocketAddressInUse(int error) { return error == WSAEADDRINUSE; }
bool SocketMessageTooLong(int error) { return error == WSAEMSGSIZE; }

int ReceiveDatagrams(int socket, uint8_t* buffers, int bufferBytes, int count, int* lengths,
                     uint32_t* ipsNetworkOrder, uint16_t* portsHostOrder) {
  if (buffers == nullptr || bufferBytes <= 0 || count <= 0) return 0;
  // Winsock has no call that reads several datagrams: one at a time.
  int read = 0;
  // The loop ends on WSAEWOULDBLOCK, so the socket must be non-blocking; a blocking one would hold
  // the caller here until `count` datagrams had come.
  while (read < count) {
    sockaddr_in sender{};
    int senderLength = sizeof sender;
    char* into = reinterpret_cast<char*>(buffers) + static_cast<size_t>(read) * bufferBytes;
    int got = recvfrom(static_cast<SOCKET>(socket), into, bufferBytes, 0,
                       reinterpret_cast<sockaddr*>(&sender), &senderLength);
    if (got == SOCKET_ERROR) {
      const int error = WSAGetLastError();
      if (error == WSAEMSGSIZE) {
        // The cut datagram is kept and counted at full buffer length: 2000 bytes arriving for a
        // 1500-byte buffer give length 1500.
        got = bufferBytes;  // Winsock fills the buffer but reports the cut as an error
      } else {
        // An error after at least one datagram gives the count instead, so stored data is not
        // lost.
        return (read > 0 || error == WSAEWOULDBLOCK) ? read : -1;
      }
    }
    const bool inet = sender.sin_family == AF_INET;
    lengths[read] = got;
    ipsNetworkOrder[read] = inet ? sender.sin_addr.s_addr : 0;
    portsHostOrder[read] = inet ? ntohs(sender.sin_port) : 0;
    ++read;
  }
  return read;
}

int WaitSocketReadable(int socket, int milliseconds) {
  return WaitSocket(socket, false, milliseconds);
}
int WaitSocketWritable(int socket, int milliseconds) {
  return WaitSocket(socket, true, milliseconds);
}

int PendingSocketError(int socket) {
  int error = 0;
  int length = sizeof error;
  if (getsockopt(static_cast<SOCKET>(socket), SOL_SOCKET, SO_ERROR, reinterpret_cast<char*>(&error),
                 &length) != 0) {
    return WSAGetLastError();
  }
  return error;
}

}  // namespace strova::platform
