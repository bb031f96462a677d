/*
 * Lends conversion buffers to draws. The mutex covers the list and the busy flags, while the
 * buffers themselves are resized outside it by whoever set the flag. Entries stay listed between
 * loans, and a new one is made only when all the others are busy.
 */
#include "video/dib_scratch_pool.h"

#include <new>

namespace strova::video {
namespace {

// The buffer this thread used last: the first one it asks for again.
thread_local const DibScratchPool::Scratch* t_lastScratch = nullptr;

bool Grow(std::unique_ptr<uint8_t[]>* buffer, size_t* bytes, size_t wanted) {
  if (*bytes >= wanted && *buffer) return true;
  // Old contents are dropped, not copied. A failed allocation leaves null and a size of 0, so a
  // later call tries again.
  buffer->reset(new (std::nothrow) uint8_t[wanted]);
  *bytes = *buffer ? wanted : 0;
  return *buffer != nullptr;
}

}  // namespace

DibScratchPool::Scratch* DibScratchPool::Acquire(size_t dibBytes, size_t rowBytes) {
  Scratch* chosen = nullptr;
  {
    std::lock_guard lock(mutex_);
    for (auto& s : scratches_) {
      if (s->busy) continue;
      // The remembered pointer is only compared, never dereferenced, so it may outlive Clear.
      if (s.get() == t_lastScratch) {
        chosen = s.get();
        break;
      }
      if (chosen == nullptr) chosen = s.get();
    }
    if (chosen == nullptr) {
      auto fresh = std::unique_ptr<Scratch>(new (std::nothrow) Scratch);
      if (fresh == nullptr) return nullptr;
      chosen = fresh.get();
      scratches_.push_back(std::move(fresh));
    }
    chosen->busy = true;
  }
  // Only this draw touches its buffers now.
  if (!Grow(&chosen->dib, &chosen->dibBytes, dibBytes) ||
      !Grow(&chosen->row, &chosen->rowBytes, rowBytes)) {
    Release(chosen);
    return nullptr;
  }
  t_lastScratch = chosen;
  return chosen;
}

void DibScratchPool::Release(Scratch* scratch) {
  std::lock_guard lock(mutex_);
  scratch->busy = false;
}

void DibScratchPool::Clear() {
  std::lock_guard lock(mutex_);
  scratches_.clear();
}

}  // namespace strova::video
