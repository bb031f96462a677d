#pragma once
// One thread's wait for datagrams on a set of sockets, which any other thread can cut short.
#include <cstdint>

namespace strova::platform {

class SocketWaiter {
 public:
  SocketWaiter();
  ~SocketWaiter();
  SocketWaiter(const SocketWaiter&) = delete;
  SocketWaiter& operator=(const SocketWaiter&) = delete;

  // False when the wake-up object could not be made: waits then run their full time.
  bool CanWake() const;
  // Ends the current or the next wait at once.
  void Wake();
  // Returns when one of `sockets` is readable, on Wake, or after `milliseconds`. With no
  // socket and no wake-up object it sleeps.
  void Wait(const int* sockets, int count, int32_t milliseconds);

 private:
#ifdef _WIN32
  void* wakeEvent_ = nullptr;
  void* socketEvent_ = nullptr;
#else
  int wakeFd_ = -1;
#endif
};

}  // namespace strova::platform
