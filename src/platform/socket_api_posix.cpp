#include "platform/socket_api.h"

#include <poll.h>

#include <cerrno>

namespace strova::platform {
namespace {

int WaitSocket(int socket, short events, int milliseconds) {
  pollfd entry{socket, events, 0};
  int ready = 0;
  do {
    ready = poll(&entry, 1, milliseconds);
  } while (ready < 0 && errno == EINTR);
  return ready < 0 ? -1 : (ready > 0 ? 1 : 0);
}

}  // namespace

bool StartSocketLibrary() { return true; }

int OpenSocket(int family, int type, int protocol) { return socket(family, type, protocol); }

int CloseSocketDescriptor(int socket) { return close(socket); }

bool SetSocketNonBlocking(int socket) {
  const int flags = fcntl(socket, F_GETFL, 0);
  return flags >= 0 && fcntl(socket, F_SETFL, flags | O_NONBLOCK) == 0;
}

int LastSocketError() { return errno; }
bool SocketWouldBlock(int error) { return error == EAGAIN || error == EWOULDBLOCK; }
bool SocketInProgress(int error) { return error == EINPROGRESS; }
bool SocketInterrupted(int error) { return error == EINTR; }
bool SocketAddressInUse(int error) { return error == EADDRINUSE; }
bool SocketMessageTooLong(int error) { return error == EMSGSIZE; }

int WaitSocketReadable(int socket, int milliseconds) {
  return WaitSocket(socket, POLLIN, milliseconds);
}
int WaitSocketWritable(int socket, int milliseconds) {
  return WaitSocket(socket, POLLOUT, milliseconds);
}

int PendingSocketError(int socket) {
  int error = 0;
  socklen_t length = sizeof error;
  if (getsockopt(socket, SOL_SOCKET, SO_ERROR, &error, &length) != 0) return errno;
  return error;
}

}  // namespace strova::platform
