#pragma once
// The transport's free lists: freed blocks are kept by size class and handed out again, so
// message buffers, packet records and the containers that grow and shrink with every
// message (deque blocks, map nodes) stop allocating once a steady stream has warmed them
// up. Shared by all threads under one lock; what it keeps is bounded.
#include <cstddef>
#include <new>

namespace strova::transport {

// Null when memory runs out. A block goes back with the size it was taken for.
void* TakeRecycledBlock(std::size_t bytes);
void GiveBackRecycledBlock(void* block, std::size_t bytes);

template <typename T>
class RecyclingAllocator {
 public:
  using value_type = T;
  static_assert(alignof(T) <= alignof(std::max_align_t));

  RecyclingAllocator() noexcept = default;
  template <typename U>
  RecyclingAllocator(const RecyclingAllocator<U>&) noexcept {}

  T* allocate(std::size_t n) {
    void* block = TakeRecycledBlock(n * sizeof(T));
    if (block == nullptr) throw std::bad_alloc();
    return static_cast<T*>(block);
  }
  void deallocate(T* p, std::size_t n) noexcept { GiveBackRecycledBlock(p, n * sizeof(T)); }

  template <typename U>
  bool operator==(const RecyclingAllocator<U>&) const noexcept {
    return true;
  }
};

}  // namespace strova::transport
