#include "platform/socket_api.h"

namespace strova::platform {
namespace {

int WaitSocket(int socket, bool forWriting, int milliseconds) {
  fd_set set;
  FD_ZERO(&set);
  FD_SET(static_cast<SOCKET>(socket), &set);
  fd_set failed;  // a failed non-blocking connect is reported here, not as writable
  FD_ZERO(&failed);
  FD_SET(static_cast<SOCKET>(socket), &failed);
  timeval wait{milliseconds / 1000, (milliseconds % 1000) * 1000};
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
  return s == INVALID_SOCKET ? -1 : static_cast<int>(s);
}

int CloseSocketDescriptor(int socket) { return closesocket(static_cast<SOCKET>(socket)); }

bool SetSocketNonBlocking(int socket) {
  u_long nonBlocking = 1;
  return ioctlsocket(static_cast<SOCKET>(socket), FIONBIO, &nonBlocking) == 0;
}

int LastSocketError() { return WSAGetLastError(); }
bool SocketWouldBlock(int error) { return error == WSAEWOULDBLOCK; }
bool SocketInProgress(int error) { return error == WSAEWOULDBLOCK || error == WSAEINPROGRESS; }
bool SocketInterrupted(int error) { return error == WSAEINTR; }
bool SocketAddressInUse(int error) { return error == WSAEADDRINUSE; }
bool SocketMessageTooLong(int error) { return error == WSAEMSGSIZE; }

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
