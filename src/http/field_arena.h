// Memory for the header fields a connection's parser builds: one block kept by the connection and
// handed out in order, all of it taken back when the request's parser ends, so that a request's
// fields cost no allocation each. What does not fit the block comes from the ordinary heap, so the
// header limits alone bound what a request may hold. Used on the connection's strand only.
#pragma once

#include <cstddef>
#include <memory>
#include <new>

namespace tarnwick::http::detail {

class FieldArena {
 public:
  static constexpr std::size_t kBlockBytes = 4 << 10;

  FieldArena() = default;
  FieldArena(const FieldArena&) = delete;
  FieldArena& operator=(const FieldArena&) = delete;

  void* Allocate(std::size_t size, std::size_t align) {
    if (align <= alignof(std::max_align_t)) {
      std::size_t at = (used_ + align - 1) & ~(align - 1);
      if (at + size <= kBlockBytes) {
        if (!block_) block_ = std::make_unique<std::byte[]>(kBlockBytes);
        used_ = at + size;
        ++live_;
        return block_.get() + at;
      }
    }
    return ::operator new (size, std::align_val_t{align});
  }

  void Deallocate(void* p, std::size_t size, std::size_t align) noexcept {
    if (block_ && p >= block_.get() && p < block_.get() + kBlockBytes) {
      if (--live_ == 0) used_ = 0;  // the parser ended: the whole block is free again
      return;
    }
    ::operator delete (p, size, std::align_val_t{align});
  }

 private:
  std::unique_ptr<std::byte[]> block_;
  std::size_t used_ = 0;
  std::size_t live_ = 0;  // pieces of the block not yet given back
};

// The allocator the parser's fields use; without an arena it is the ordinary heap.
template <class T>
class FieldAllocator {
 public:
  using value_type = T;

  FieldAllocator() noexcept = default;
  explicit FieldAllocator(FieldArena* arena) noexcept : arena_(arena) {}
  template <class U>
  FieldAllocator(const FieldAllocator<U>& other) noexcept : arena_(other.arena()) {}

  T* allocate(std::size_t n) {
    if (!arena_) return std::allocator<T>().allocate(n);
    return static_cast<T*>(arena_->Allocate(n * sizeof(T), alignof(T)));
  }
  void deallocate(T* p, std::size_t n) noexcept {
    if (!arena_) return std::allocator<T>().deallocate(p, n);
    arena_->Deallocate(p, n * sizeof(T), alignof(T));
  }
  FieldArena* arena() const noexcept { return arena_; }

  template <class U>
  bool operator==(const FieldAllocator<U>& other) const noexcept {
    return arena_ == other.arena();
  }

 private:
  FieldArena* arena_ = nullptr;
};

}  // namespace tarnwick::http::detail
