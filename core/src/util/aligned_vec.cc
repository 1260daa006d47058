/*
 * Keeps one growable block from the aligned allocator, with capacity 0 and a null pointer standing
 * for no block. Appending goes through reserve, the one place that allocates or grows; the block
 * goes back on destruction or when a move assignment replaces it. Capacity and alignment must stay
 * those of the allocation, since freeing passes both back.
 */
#include "util/aligned_vec.h"

#include <algorithm>
#include <bit>
#include <cstring>
#include <utility>

#include "panic.h"
#include "util/aligned_alloc.h"
#include "util/text.h"

namespace voq {

AlignedVec::AlignedVec(uint64_t alignment) : alignment_(alignment) {
  if (!std::has_single_bit(alignment)) [[unlikely]] {
    panic(format("alignment ({}) is not a power of two.", alignment));
  }
}

AlignedVec::~AlignedVec() {
  release_storage();
}

AlignedVec::AlignedVec(AlignedVec&& other) noexcept
    : ptr_(std::exchange(other.ptr_, nullptr)),
      capacity_(std::exchange(other.capacity_, 0)),
      alignment_(other.alignment_),
      len_(std::exchange(other.len_, 0)) {}

AlignedVec& AlignedVec::operator=(AlignedVec&& other) noexcept {
  if (this != &other) {
    release_storage();
    ptr_ = std::exchange(other.ptr_, nullptr);
    capacity_ = std::exchange(other.capacity_, 0);
    alignment_ = other.alignment_;
    len_ = std::exchange(other.len_, 0);
  }
  return *this;
}

void AlignedVec::release_storage() {
  if (capacity_ != 0) free_aligned(ptr_, capacity_, alignment_);
  ptr_ = nullptr;
  capacity_ = 0;
}

void AlignedVec::reserve(uint64_t additional) {
  // The length never exceeds the capacity, so this subtraction cannot wrap.
  if (capacity_ - len_ >= additional) return;
  uint64_t new_capacity;
  if (capacity_ == 0) {
    new_capacity = std::max<uint64_t>(additional, 8);
  } else {
    uint64_t required;
    if (__builtin_add_overflow(len_, additional, &required)) [[unlikely]] {
      panic("capacity overflow");
    }
    // capacity_ <= 2^63 - alignment, so doubling it cannot wrap.
    new_capacity = std::max({required, capacity_ * 2, uint64_t{8}});
  }
  check_alloc_size(new_capacity, alignment_);
  // If this throws std::bad_alloc, the members are still unchanged and the old block stays owned.
  ptr_ = capacity_ == 0 ? alloc_aligned(new_capacity, alignment_)
                        : realloc_aligned(ptr_, capacity_, new_capacity, alignment_, len_);
  capacity_ = new_capacity;
}

void AlignedVec::set_len(uint64_t len) {
  VOQ_ASSERT(len <= capacity_, "assertion failed: new_len <= self.capacity()");
  len_ = len;
}

void AlignedVec::append(std::span<const std::byte> src) {
  if (src.empty()) return;
  // Growth may free the old block, so `src` must not point into this vector's own storage.
  reserve(src.size());
  std::memcpy(ptr_ + len_, src.data(), src.size());
  len_ += src.size();
}

}  // namespace voq
