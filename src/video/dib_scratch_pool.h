#pragma once
// The buffers that DIB draws convert into: one for each draw in progress, so that threads
// drawing different channels at once never share one, and each thread gets back the one it
// used last, which is still in its cache. A buffer grows to the largest drawing it has
// held and is kept, so a steady stream of pictures allocates nothing.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

namespace strova::video {

class DibScratchPool {
 public:
  struct Scratch {
    std::unique_ptr<uint8_t[]> dib;  // the converted picture, with the scaler's slack
    size_t dibBytes = 0;
    std::unique_ptr<uint8_t[]> row;  // one row, for turning the picture over
    size_t rowBytes = 0;
    bool busy = false;
  };

  // A buffer of at least `dibBytes` and a row of `rowBytes`, this draw's own until
  // Release; null when memory ran out.
  Scratch* Acquire(size_t dibBytes, size_t rowBytes);
  void Release(Scratch* scratch);
  // Frees every buffer; none may be in use.
  void Clear();

 private:
  std::mutex mutex_;
  std::vector<std::unique_ptr<Scratch>> scratches_;
};

// Holds one for a draw, on every path out.
class ScopedScratch {
 public:
  ScopedScratch(DibScratchPool& pool, size_t dibBytes, size_t rowBytes)
      : pool_(pool), scratch_(pool.Acquire(dibBytes, rowBytes)) {}
  ~ScopedScratch() {
    if (scratch_ != nullptr) pool_.Release(scratch_);
  }
  ScopedScratch(const ScopedScratch&) = delete;
  ScopedScratch& operator=(const ScopedScratch&) = delete;
  DibScratchPool::Scratch* get() const { return scratch_; }

 private:
  DibScratchPool& pool_;
  DibScratchPool::Scratch* scratch_;
};

}  // namespace strova::video
