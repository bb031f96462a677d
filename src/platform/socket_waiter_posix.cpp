/*
 * Waits with poll on the caller's sockets plus an eventfd that Wake writes to from another thread.
 * The eventfd keeps a count, so a Wake that comes before the wait still ends it.
 */
#include "platform/socket_waiter.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include "platform/tick_clock.h"

namespace strova::platform {
namespace {
constexpr int kMaxWaitedSockets = 16;
}

SocketWaiter::SocketWaiter() { wakeFd_ = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC); }

SocketWaiter::~SocketWaiter() {
  if (wakeFd_ >= 0) close(wakeFd_);
}

bool SocketWaiter::CanWake() const { return wakeFd_ >= 0; }

void SocketWaiter::Wake() {
  if (wakeFd_ < 0) return;
  const uint64_t one = 1;
  // The result is unused: a write refused because the counter is full leaves the descriptor
  // readable anyway.
  [[maybe_unused]] const ssize_t written = write(wakeFd_, &one, sizeof one);
}

void SocketWaiter::Wait(const int* sockets, int count, int32_t milliseconds) {
  pollfd fds[kMaxWaitedSockets + 1];
  nfds_t n = 0;
  // The wake descriptor must take slot 0, because the check after poll looks there.
  if (wakeFd_ >= 0) {
    fds[n].fd = wakeFd_;
    fds[n].events = POLLIN;
    fds[n].revents = 0;
    ++n;
  }
  for (int i = 0; i < count && i < kMaxWaitedSockets; ++i) {
    if (sockets[i] < 0) continue;
    fds[n].fd = sockets[i];
    fds[n].events = POLLIN;
    fds[n].revents = 0;
    ++n;
  }
  if (n == 0) {
    Sleep(static_cast<uint32_t>(milliseconds));
    return;
  }
  if (poll(fds, n, milliseconds) > 0 && wakeFd_ >= 0 && (fds[0].revents & POLLIN) != 0) {
    uint64_t wakes = 0;
    // One read resets the counter to zero, so several wakes end a single wait. Left undrained, it
    // would end every later wait at once.
    [[maybe_unused]] const ssize_t drained = read(wakeFd_, &wakes, sizeof wakes);
  }
}

}  // namespace strova::platform
