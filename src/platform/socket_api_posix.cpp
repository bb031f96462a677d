/*
 * Implements the socket calls on POSIX, mostly as thin wrappers that leave the error in errno for
 * LastSocketError and the predicates to read. Datagram reading is the involved part: it asks for
 * batches through recvmmsg and falls back to single recvfrom calls once that call proves to be
 * missing. That discovery is kept in a process-wide flag shared by all threads. Both paths fill
 * the same parallel arrays, so a caller cannot tell which one ran.
 */
#include "platform/socket_api.h"

#include <poll.h>

#include <algorithm>
#include <atomic>
#include <cerrno>

namespace strova::platform {
namespace {

// Any event poll reports counts as ready, including an error or hang-up that was not asked for, so
// the socket call that follows may still fail. A negative time waits without limit.
int WaitSocket(int socket, short events, int milliseconds) {
  pollfd entry{socket, events, 0};
  int ready = 0;
  do {
    ready = poll(&entry, 1, milliseconds);
  } while (ready < 0 && errno == EINTR);
  return ready < 0 ? -1 : (ready > 0 ? 1 : 0);
}

// Datagrams asked of one recvmmsg call; its headers live on the stack.
constexpr int kMostPerBatchCall = 64;
// Set once recvmmsg turns out to be missing (ENOSYS: an old kernel, or a filter that
// refuses it); reads go one at a time from then on.
std::atomic<bool> g_batchCallMissing{false};

// The address stays in network order while the port is converted: port bytes 0x1F 0x90 become
// 8080. A sender that is not IPv4 gives 0 for both.
void NoteSender(const sockaddr_in& sender, uint32_t* ip, uint16_t* port) {
  const bool inet = sender.sin_family == AF_INET;
  *ip = inet ? sender.sin_addr.s_addr : 0;
  *port = inet ? ntohs(sender.sin_port) : 0;
}

// -1 with errno set when the first read failed other than for want of a datagram.
int ReceiveOneAtATime(int socket, uint8_t* buffers, int bufferBytes, int count, int* lengths,
                      uint32_t* ips, uint16_t* ports) {
  int read = 0;
  while (read < count) {
    sockaddr_in sender{};
    // recvfrom overwrites this length, so it is set afresh for each datagram.
    socklen_t senderLength = sizeof sender;
    const ssize_t got =
        recvfrom(socket, buffers + static_cast<size_t>(read) * static_cast<size_t>(bufferBytes),
                 static_cast<size_t>(bufferBytes), MSG_DONTWAIT,
                 reinterpret_cast<sockaddr*>(&sender), &senderLength);
    if (got < 0) {
      // A signal interrupted the call before anything was read, so the same slot is tried again.
      if (errno == EINTR) continue;
      // Datagrams already stored must reach the caller, so an error after the first one is hidden
      // behind the count. An empty queue on the first read gives 0.
      if (read > 0 || SocketWouldBlock(errno)) return read;
      return -1;
    }
    lengths[read] = static_cast<int>(got);
    NoteSender(sender, &ips[read], &ports[read]);
    ++read;
  }
  return read;
}

// One recvmmsg call for at most kMostPerBatchCall datagrams; -2 when the call is missing.
int ReceiveBatchCall(int socket, uint8_t* buffers, int bufferBytes, int count, int* lengths,
                     uint32_t* ips, uint16_t* ports) {
  mmsghdr messages[kMostPerBatchCall];
  iovec pieces[kMostPerBatchCall];
  sockaddr_in senders[kMostPerBatchCall];
  const int asked = std::min(count, kMostPerBatchCall);
  for (int i = 0; i < asked; ++i) {
    pieces[i].iov_base = buffers + static_cast<size_t>(i) * static_cast<size_t>(bufferBytes);
    pieces[i].iov_len = static_cast<size_t>(bufferBytes);
    messages[i].msg_hdr = msghdr{};
    messages[i].msg_hdr.msg_name = &senders[i];
    messages[i].msg_hdr.msg_namelen = sizeof senders[i];
    messages[i].msg_hdr.msg_iov = &pieces[i];
    messages[i].msg_hdr.msg_iovlen = 1;
    messages[i].msg_len = 0;
    // Marks the address as unset, so NoteSender yields zeros if the kernel fills in no sender.
    senders[i].sin_family = AF_UNSPEC;
  }
  int got = 0;
  do {
    got = recvmmsg(socket, messages, static_cast<unsigned>(asked), MSG_DONTWAIT, nullptr);
  } while (got < 0 && errno == EINTR);
  if (got < 0) {
    // A missing call gets its own value so the caller can switch to recvfrom instead of reporting
    // a socket failure.
    if (errno == ENOSYS) return -2;
    return SocketWouldBlock(errno) ? 0 : -1;
  }
  for (int i = 0; i < got; ++i) {
    // Without MSG_TRUNC the length is what was copied, as recvfrom's is.
    lengths[i] = static_cast<int>(messages[i].msg_len);
    NoteSender(senders[i], &ips[i], &ports[i]);
  }
  return got;
}

}  // namespace

bool StartSocketLibrary() { return true; }

// The library start needs no call here because POSIX has nothing to start.
int OpenSocket(int family, int type, int protocol) { return socket(family, type, protocol); }

int CloseSocketDescriptor(int socket) { return close(socket); }

bool SetSocketNonBlocking(int socket) {
  const int flags = fcntl(socket, F_GETFL, 0);
  // The existing flags are read first and kept, since F_SETFL replaces the whole set.
  return flags >= 0 && fcntl(socket, F_SETFL, flags | O_NONBLOCK) == 0;
}

int LastSocketError() { return errno; }
// POSIX allows these two codes to differ, so both are tested.
bool SocketWouldBlock(int error) { return error == EAGAIN || error == EWOULDBLOCK; }
bool SocketInProgress(int error) { return error == EINPROGRESS; }
bool SocketInterrupted(int error) { return error == EINTR; }
bool SocketAddressInUse(int error) { return error == EADDRINUSE; }
bool SocketMessageTooLong(int error) { return error == EMSGSIZE; }

// Larger requests are split into batches of at most 64. For count 150 the calls ask for 64, 64 and
// 22; if the second returns 10, the result is 74 and no third call is made.
int ReceiveDatagrams(int socket, uint8_t* buffers, int bufferBytes, int count, int* lengths,
                     uint32_t* ipsNetworkOrder, uint16_t* portsHostOrder) {
  if (buffers == nullptr || bufferBytes <= 0 || count <= 0) return 0;
  int read = 0;
  // Relaxed order suffices because the flag guards no other data. A thread that reads a stale
  // false makes one more failing call and then falls back too.
  while (read < count && !g_batchCallMissing.load(std::memory_order_relaxed)) {
    const size_t offset = static_cast<size_t>(read) * static_cast<size_t>(bufferBytes);
    const int asked = std::min(count - read, kMostPerBatchCall);
    const int got = ReceiveBatchCall(socket, buffers + offset, bufferBytes, asked,
                                     lengths + read, ipsNetworkOrder + read,
                                     portsHostOrder + read);
    if (got == -2) {
      g_batchCallMissing.store(true, std::memory_order_relaxed);
      break;
    }
    if (got < 0) return read > 0 ? read : -1;
    read += got;
    // A batch that came back short is taken as the end of what was waiting, which saves a system
    // call that would most likely find nothing.
    if (got < asked) return read;
  }
  // Past this point the batch call is missing, and the remaining slots are filled singly, starting
  // after those already read.
  if (read == count) return read;
  const size_t offset = static_cast<size_t>(read) * static_cast<size_t>(bufferBytes);
  const int more = ReceiveOneAtATime(socket, buffers + offset, bufferBytes, count - read,
                                     lengths + read, ipsNetworkOrder + read,
                                     portsHostOrder + read);
  if (more < 0) return read > 0 ? read : -1;
  return read + more;
}

int WaitSocketReadable(int socket, int milliseconds) {
  return WaitSocket(socket, POLLIN, milliseconds);
}
int WaitSocketWritable(int socket, int milliseconds) {
  return WaitSocket(socket, POLLOUT, milliseconds);
}

int PendingSocketError(int socket) {
  int error = 0;
  socklen_t length = sizeof error;
  // The return value mixes two cases: the error of getsockopt itself, or the socket's pending one.
  // Reading SO_ERROR also clears it, so a second call may return 0.
  if (getsockopt(socket, SOL_SOCKET, SO_ERROR, &error, &length) != 0) return errno;
  return error;
}

}  // namespace strova::platform
