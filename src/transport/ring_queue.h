/*
 * An element is known by its position, counted from the front, and operator[] turns that into a
 * slot by adding head_ and wrapping with a mask. Whatever adds an element calls Grow first, which
 * guarantees one free slot, and only then raises size_. Iterators hold a queue and a position
 * instead of an address, so they go through the same mapping. Positions are not checked: callers
 * must stay below size(), and may use front, back and pop_front only while the queue holds
 * something.
 */
#pragma once
// A double-ended queue in one ring of slots, for the link's queues and windows. Unlike
// std::deque it takes no memory until the first element comes, so an idle connection costs
// three words per queue; the ring doubles when full and keeps its room afterwards (so steady
// traffic allocates nothing), until ReleaseStorage. Elements are plain values (nothing to
// destroy).
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <iterator>
#include <new>
#include <type_traits>
#include <utility>

#include "transport/recycling_allocator.h"

namespace strova::transport {

template <typename T>
class RingQueue {

 public:
  // A position outlives a Grow that moves the elements, but it is not tied to an element: after
  // one pop_front, an iterator at position 2 reads what was at position 3.
  template <typename Q, typename V>
  class Iterator {
   public:
    using iterator_category = std::random_access_iterator_tag;
    using value_type = std::remove_const_t<V>;
    using difference_type = std::ptrdiff_t;
    using pointer = V*;
    using reference = V&;

    Iterator() = default;
    Iterator(Q* queue, size_t position) : queue_(queue), position_(position) {}
    template <typename Q2, typename V2>
    Iterator(const Iterator<Q2, V2>& other)  // NOLINT: iterator to const_iterator
        : queue_(other.queue_), position_(other.position_) {}

    reference operator*() const { return (*queue_)[position_]; }
    pointer operator->() const { return &(*queue_)[position_]; }
    reference operator[](difference_type n) const { return (*queue_)[position_ + n]; }
    Iterator& operator++() { ++position_; return *this; }
    Iterator operator++(int) { Iterator old = *this; ++position_; return old; }
    Iterator& operator--() { --position_; return *this; }
    Iterator operator--(int) { Iterator old = *this; --position_; return old; }
    // A negative n becomes a huge unsigned number, and the wrapping sum is still right: 5 plus -2
    // gives 3.
    Iterator& operator+=(difference_type n) { position_ += n; return *this; }
    Iterator& operator-=(difference_type n) { position_ -= n; return *this; }
    friend Iterator operator+(Iterator it, difference_type n) { return it += n; }
    friend Iterator operator+(difference_type n, Iterator it) { return it += n; }
    friend Iterator operator-(Iterator it, difference_type n) { return it -= n; }
    // Both positions are made signed before subtracting, so the distance from a later to an
    // earlier one is negative.
    friend difference_type operator-(const Iterator& a, const Iterator& b) {
      return static_cast<difference_type>(a.position_) - static_cast<difference_type>(b.position_);
    }
    // Only positions are compared, so both iterators must belong to the same queue.
    friend bool operator==(const Iterator& a, const Iterator& b) { return a.position_ == b.position_; }
    friend auto operator<=>(const Iterator& a, const Iterator& b) { return a.position_ <=> b.position_; }

   private:
    template <typename, typename>
    friend class Iterator;
    // insert and erase read position_ directly.
    friend class RingQueue;
    Q* queue_ = nullptr;
    size_t position_ = 0;
  };
  using iterator = Iterator<RingQueue, T>;
  using const_iterator = Iterator<const RingQueue, const T>;

  RingQueue() = default;
  ~RingQueue() { ReleaseStorage(); }
  RingQueue(const RingQueue&) = delete;
  RingQueue& operator=(const RingQueue&) = delete;

  bool empty() const { return size_ == 0; }
  size_t size() const { return size_; }
  size_t capacity() const { return capacity_; }
  // The mask replaces a modulo and needs a capacity that is a power of two. With capacity 8 and
  // head_ 6, position 3 is slot 9 & 7 = 1.
  T& operator[](size_t i) { return slots_[(head_ + i) & (capacity_ - 1)]; }
  const T& operator[](size_t i) const { return slots_[(head_ + i) & (capacity_ - 1)]; }
  T& front() { return (*this)[0]; }
  const T& front() const { return (*this)[0]; }
  T& back() { return (*this)[size_ - 1]; }
  const T& back() const { return (*this)[size_ - 1]; }
  iterator begin() { return iterator(this, 0); }
  iterator end() { return iterator(this, size_); }
  const_iterator begin() const { return const_iterator(this, 0); }
  const_iterator end() const { return const_iterator(this, size_); }

  void push_back(const T& value) {
    Grow();
    (*this)[size_++] = value;
  }
  template <typename... Args>
  T& emplace_back(Args&&... args) {
    Grow();
    T& slot = (*this)[size_++];
    // The slot already holds a constructed T, so it is assigned to. The braces let plain
    // aggregates be built without a constructor.
    slot = T{std::forward<Args>(args)...};
    return slot;
  }
  // On an empty queue size_ would wrap around to its largest value.
  void pop_front() {
    head_ = (head_ + 1) & (capacity_ - 1);
    --size_;
  }
  void clear() {
    head_ = 0;
    size_ = 0;
  }
  iterator insert(const_iterator at, const T& value) {
    const uint32_t position = static_cast<uint32_t>(at.position_);
    Grow();
    ++size_;
    // Goes from the back so that no element is overwritten before it is copied: inserting at 1
    // among three moves 2 to 3, then 1 to 2. With `at` equal to end() nothing moves.
    for (uint32_t i = size_ - 1; i > position; --i) (*this)[i] = (*this)[i - 1];
    (*this)[position] = value;
    return iterator(this, position);
  }
  iterator erase(const_iterator at) {
    const uint32_t position = static_cast<uint32_t>(at.position_);
    for (uint32_t i = position; i + 1 < size_; ++i) (*this)[i] = (*this)[i + 1];
    --size_;
    // The same position now names the element after the erased one, or end() if that was the last.
    return iterator(this, position);
  }
  // Gives the room back; the queue must be empty.
  void ReleaseStorage() {
    // The block goes back with the same byte count it was taken with, so capacity_ must still be
    // unchanged here.
    if (slots_ != nullptr) GiveBackRecycledBlock(slots_, capacity_ * sizeof(T));
    slots_ = nullptr;
    capacity_ = 0;
    head_ = 0;
    size_ = 0;
  }

 private:
  // Must be a power of two: doubling keeps it one, and the mask in operator[] relies on that.
  static constexpr uint32_t kFirstCapacity = 4;

  void Grow() {
    // Here rather than at the class: a nested element type is complete only later.
    static_assert(std::is_trivially_destructible_v<T> && std::is_default_constructible_v<T>);
    if (size_ < capacity_) return;
    const uint32_t capacity = capacity_ == 0 ? kFirstCapacity : capacity_ * 2;
    T* slots = static_cast<T*>(TakeRecycledBlock(capacity * sizeof(T)));
    // Thrown before any member changes, so the queue keeps its old ring and contents.
    if (slots == nullptr) throw std::bad_alloc();
    for (uint32_t i = 0; i < capacity; ++i) new (slots + i) T();
    // Reads the old ring through operator[] and writes from slot 0, which unwraps it. The members
    // may therefore change only after this loop, and head_ then starts at 0.
    for (uint32_t i = 0; i < size_; ++i) slots[i] = (*this)[i];
    if (slots_ != nullptr) GiveBackRecycledBlock(slots_, capacity_ * sizeof(T));
    slots_ = slots;
    capacity_ = capacity;
    head_ = 0;
  }

  T* slots_ = nullptr;
  uint32_t capacity_ = 0;  // zero or a power of two
  uint32_t head_ = 0;
  uint32_t size_ = 0;
};

}  // namespace strova::transport
