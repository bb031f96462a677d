#pragma once
// What may let the network worker ask for frames (the decode loop taking a frame or
// flushing a channel, a host call that changes a channel, a login) ends the worker's wait
// for a message, so that it asks at once instead of at its next deadline.
namespace strova::core {

// Nothing when the library is not running. Any thread; no system call while the worker is
// not waiting.
void WakeNetworkWorker();

// Wakes it when the call returns, on every path out, if the call got past the API gate:
// made after the call's gate, it ends before the gate lets Uninit free the parts, and a call
// turned away touches nothing.
class WakeNetworkWorkerOnReturn {
 public:
  explicit WakeNetworkWorkerOnReturn(bool entered) : entered_(entered) {}
  ~WakeNetworkWorkerOnReturn() {
    if (entered_) WakeNetworkWorker();
  }
  WakeNetworkWorkerOnReturn(const WakeNetworkWorkerOnReturn&) = delete;
  WakeNetworkWorkerOnReturn& operator=(const WakeNetworkWorkerOnReturn&) = delete;

 private:
  bool entered_;
};

}  // namespace strova::core
