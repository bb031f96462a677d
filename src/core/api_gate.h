#pragma once
// The door every API call that uses the library's state goes through. Uninit closes it:
// calls that come after are turned away (they fail as before Init), and Uninit waits, within
// a bound, for the calls already inside to leave before it frees what they may be using.
// Calling Uninit while other calls run stays a host error; this only keeps it from
// corrupting memory.
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <mutex>

namespace strova::core {

class ApiGate {
 public:
  // False when the gate is closing: the call must fail without touching library state.
  bool Enter();
  void Leave();
  // Turns new calls away; true when every call inside left within `waitMs`.
  bool Close(uint32_t waitMs);
  void Reopen();
  int inside() const { return inside_.load(); }

 private:
  std::atomic<int> inside_{0};
  std::atomic<bool> closing_{false};
  std::mutex mutex_;
  std::condition_variable left_;
};

ApiGate& TheApiGate();

// One call's passage through the gate, on every path out.
class ApiCall {
 public:
  ApiCall() : entered_(TheApiGate().Enter()) {}
  ~ApiCall() {
    if (entered_) TheApiGate().Leave();
  }
  ApiCall(const ApiCall&) = delete;
  ApiCall& operator=(const ApiCall&) = delete;
  bool entered() const { return entered_; }

 private:
  bool entered_;
};

}  // namespace strova::core
