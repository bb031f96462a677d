/*
 * Implements events and threads in portable C++ behind one waitable base class, each object
 * holding a mutex, a condition variable and a flag that waits test. The free functions take a base
 * pointer, use dynamic_cast to reach the kind they need, and report failure on a null or
 * mismatched handle. A thread keeps its flag and exit code in a block shared with its running
 * function, so closing the handle never leaves that function with dangling state. CloseHandle
 * deletes the object, so no other call may be using the handle at that moment.
 */
#include "platform/kernel_object.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <new>
#include <thread>

namespace strova::platform {
namespace {

// Waits on `cv` until `ready()` holds or the time is up. The steady clock keeps a wall-clock
// change from stretching or cutting the wait.
template <typename Ready>
bool WaitUntilReady(std::unique_lock<std::mutex>& lock, std::condition_variable& cv,
                    uint32_t milliseconds, Ready ready) {
  // INFINITE needs its own branch: as a plain count it would end after 4294967295 ms, about 49.7
  // days. A count of 0 tests the condition once and returns, which makes a poll.
  if (milliseconds == INFINITE) {
    cv.wait(lock, ready);
    return true;
  }
  return cv.wait_for(lock, std::chrono::milliseconds(milliseconds), ready);
}

class Event final : public KernelObject {
 public:
  Event(bool manualReset, bool initialState) : manualReset_(manualReset), signalled_(initialState) {}

  uint32_t Wait(uint32_t milliseconds) override {
    std::unique_lock lock(mutex_);
    if (!WaitUntilReady(lock, cv_, milliseconds, [this] { return signalled_; })) return WAIT_TIMEOUT;
    // Clearing under the same lock that saw the flag lets just one waiter consume each signal of
    // an auto-reset event.
    if (!manualReset_) signalled_ = false;
    return WAIT_OBJECT_0;
  }

  // The flag is a bool, not a count, so two calls before a wait release an auto-reset event once.
  void Set() {
    {
      std::lock_guard lock(mutex_);
      signalled_ = true;
    }
    if (manualReset_) {
      cv_.notify_all();
    } else {
      // One waiter is enough here, since the first to wake clears the flag and others would go
      // back to sleep.
      cv_.notify_one();
    }
  }

  void Reset() {
    std::lock_guard lock(mutex_);
    signalled_ = false;
  }

 private:
  std::mutex mutex_;
  std::condition_variable cv_;
  const bool manualReset_;
  bool signalled_;
};

// Shared between the handle and the running thread, so either may go first.
struct ThreadState {
  std::mutex mutex;
  std::condition_variable cv;
  bool finished = false;
  uint32_t exitCode = STILL_ACTIVE;
};

class Thread final : public KernelObject {
 public:
  Thread(ThreadStartRoutine start, void* argument) : state_(std::make_shared<ThreadState>()) {
    // The lambda copies the shared pointer rather than capturing `this`, because the Thread object
    // may be deleted while the routine runs.
    thread_ = std::thread([state = state_, start, argument] {
      const unsigned result = start(argument);
      {
        std::lock_guard lock(state->mutex);
        // The code is stored before the flag and under the same lock, so whoever sees `finished`
        // also sees the final exit code.
        state->exitCode = result;
        state->finished = true;
      }
      state->cv.notify_all();
    });
  }

  // A std::thread destroyed while joinable ends the process, so it is joined or detached here.
  // Joining after `finished` waits only for the last notification, while detaching keeps
  // CloseHandle from blocking on a long routine.
  ~Thread() override {
    bool finished;
    {
      std::lock_guard lock(state_->mutex);
      finished = state_->finished;
    }
    if (finished) {
      thread_.join();
    } else {
      thread_.detach();
    }
  }

  // Waiting consumes nothing: once the routine has returned, every later wait succeeds at once.
  uint32_t Wait(uint32_t milliseconds) override {
    std::unique_lock lock(state_->mutex);
    return WaitUntilReady(lock, state_->cv, milliseconds, [this] { return state_->finished; })
               ? WAIT_OBJECT_0
               : WAIT_TIMEOUT;
  }

  uint32_t ExitCode() {
    std::lock_guard lock(state_->mutex);
    return state_->exitCode;
  }

 private:
  std::shared_ptr<ThreadState> state_;
  std::thread thread_;
};

}  // namespace

HANDLE CreateEventA(void*, bool manualReset, bool initialState, const char*) {
  return new (std::nothrow) Event(manualReset, initialState);
}

bool SetEvent(HANDLE event) {
  auto* e = dynamic_cast<Event*>(event);
  if (e == nullptr) return false;
  e->Set();
  return true;
}

bool ResetEvent(HANDLE event) {
  auto* e = dynamic_cast<Event*>(event);
  if (e == nullptr) return false;
  e->Reset();
  return true;
}

HANDLE BeginThreadEx(void*, unsigned, ThreadStartRoutine start, void* argument, unsigned,
                     unsigned* threadId) {
  if (start == nullptr) return nullptr;
  static std::atomic<unsigned> nextId{1};
  try {
    auto* thread = new Thread(start, argument);
    // Ids come from a process-wide counter starting at 1 and are not the system's thread ids.
    if (threadId != nullptr) *threadId = nextId.fetch_add(1);
    return thread;
  } catch (...) {  // std::system_error when no thread can be made, bad_alloc
    return nullptr;
  }
}

bool GetExitCodeThread(HANDLE thread, uint32_t* exitCode) {
  auto* t = dynamic_cast<Thread*>(thread);
  if (t == nullptr || exitCode == nullptr) return false;
  *exitCode = t->ExitCode();
  return true;
}

uint32_t WaitForSingleObject(HANDLE object, uint32_t milliseconds) {
  if (object == nullptr) return WAIT_FAILED;
  return object->Wait(milliseconds);
}

bool CloseHandle(HANDLE object) {
  if (object == nullptr) return false;
  delete object;
  return true;
}

}  // namespace strova::platform
