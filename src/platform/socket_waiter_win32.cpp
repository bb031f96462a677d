/*
 * Blocks the caller until a socket has data, Wake is called or the time runs out. Wait ties the
 * sockets to one shared event and waits on it together with the wake event. Both events stay set
 * until they are reset, so a Wake that comes before a Wait is not lost, and several in a row count
 * as one.
 */
#include "platform/socket_waiter.h"

#include "platform/socket_api.h"
#include "platform/tick_clock.h"

namespace strova::platform {
namespace {
constexpr int kMaxWaitedSockets = 16;
}

SocketWaiter::SocketWaiter() {
  wakeEvent_ = WSACreateEvent();
  socketEvent_ = WSACreateEvent();
  // Winsock reports failure with its own value; storing null lets later code test for null alone.
  if (wakeEvent_ == WSA_INVALID_EVENT) wakeEvent_ = nullptr;
  if (socketEvent_ == WSA_INVALID_EVENT) socketEvent_ = nullptr;
}

SocketWaiter::~SocketWaiter() {
  if (wakeEvent_ != nullptr) WSACloseEvent(static_cast<WSAEVENT>(wakeEvent_));
  if (socketEvent_ != nullptr) WSACloseEvent(static_cast<WSAEVENT>(socketEvent_));
}

bool SocketWaiter::CanWake() const { return wakeEvent_ != nullptr; }

void SocketWaiter::Wake() {
  if (wakeEvent_ != nullptr) WSASetEvent(static_cast<WSAEVENT>(wakeEvent_));
}

void SocketWaiter::Wait(const int* sockets, int count, int32_t milliseconds) {
  WSAEVENT events[2];
  DWORD n = 0;
  if (wakeEvent_ != nullptr) events[n++] = static_cast<WSAEVENT>(wakeEvent_);
  int registered = 0;
  if (socketEvent_ != nullptr) {
    // Reset first, then look: a datagram that arrives after the look sets the event again,
    // one that was already there is seen by the look.
    WSAResetEvent(static_cast<WSAEVENT>(socketEvent_));
    fd_set readable;
    FD_ZERO(&readable);
    for (int i = 0; i < count && i < kMaxWaitedSockets; ++i) {
      if (sockets[i] < 0) continue;
      const SOCKET s = static_cast<SOCKET>(sockets[i]);
      // Event selection keeps the socket non-blocking, as the transport wants it anyway.
      if (WSAEventSelect(s, static_cast<WSAEVENT>(socketEvent_), FD_READ) == 0) ++registered;
      FD_SET(s, &readable);
    }
    if (registered > 0) {
      timeval now{0, 0};
      // The zero timeout makes this a poll. Returning here leaves the wake event set, so a pending
      // Wake ends a later Wait.
      if (select(0, &readable, nullptr, nullptr, &now) > 0) return;
      events[n++] = static_cast<WSAEVENT>(socketEvent_);
    }
  }
  if (n == 0) {
    Sleep(static_cast<uint32_t>(milliseconds));
    return;
  }
  const DWORD wait = milliseconds < 0 ? WSA_INFINITE : static_cast<DWORD>(milliseconds);
  const DWORD woken = WSAWaitForMultipleEvents(n, events, FALSE, wait, FALSE);
  // The wake event takes slot 0 when it exists; without it slot 0 is the socket event, hence the
  // null check.
  if (woken == WSA_WAIT_EVENT_0 && wakeEvent_ != nullptr) {
    WSAResetEvent(static_cast<WSAEVENT>(wakeEvent_));
  }
}

}  // namespace strova::platform
