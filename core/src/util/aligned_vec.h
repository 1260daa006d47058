// A growable byte vector whose alignment is chosen at run time: compressed
// block data and filter scratch space.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

namespace voq {

// Owns one aligned heap block (none while the capacity is 0). The bytes past
// the length are uninitialised. Grows geometrically and keeps its storage when
// cleared, so that a compressor reuses it from block to block. Move-only.
class AlignedVec {
 public:
  // `alignment` must be a power of two, else the internal failure
  // "alignment ({}) is not a power of two.".
  explicit AlignedVec(uint64_t alignment);
  ~AlignedVec();
  AlignedVec(AlignedVec&& other) noexcept;
  AlignedVec& operator=(AlignedVec&& other) noexcept;
  AlignedVec(const AlignedVec&) = delete;
  AlignedVec& operator=(const AlignedVec&) = delete;

  uint64_t len() const { return len_; }
  bool empty() const { return len_ == 0; }
  uint64_t capacity() const { return capacity_; }
  uint64_t alignment() const { return alignment_; }

  // Start of the storage; null while the capacity is 0.
  std::byte* data() { return ptr_; }
  const std::byte* data() const { return ptr_; }
  // The first len() bytes.
  std::span<std::byte> bytes() { return {ptr_, static_cast<size_t>(len_)}; }
  std::span<const std::byte> bytes() const { return {ptr_, static_cast<size_t>(len_)}; }

  // Length 0; the storage is kept.
  void clear() { len_ = 0; }

  // Makes room for `additional` bytes beyond the length. When the capacity is
  // too small it becomes the largest of len + additional, twice the old
  // capacity and 8 (from no storage: the larger of additional and 8), keeping
  // the bytes. len + additional overflowing, or a capacity above
  // 2^63 - alignment, is the internal failure "capacity overflow".
  void reserve(uint64_t additional);

  // Sets the length within the capacity (internal failure otherwise); the
  // bytes up to it are whatever the storage holds.
  void set_len(uint64_t len);

  // Appends `src`, growing as reserve() does.
  void append(std::span<const std::byte> src);

 private:
  void release_storage();

  std::byte* ptr_ = nullptr;
  uint64_t capacity_ = 0;
  uint64_t alignment_;
  uint64_t len_ = 0;
};

}  // namespace voq
