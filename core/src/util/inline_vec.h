// A fixed-capacity vector held inline: the lists of at most NDIM_MAX entries
// (extents, strides, ranges) that every shape and read carries.
#pragma once

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <span>

#include "panic.h"

namespace voq {

// Stores up to N entries in an array inside the object, beside a one-byte count, so the container
// itself allocates nothing. Operations that set or raise the count check it against N before they
// write, while element access goes straight to the array and leaves the bounds to the caller.
// Iterators, spans and comparison cover the first len_ entries; slots beyond them may hold old
// values.
template <class T, size_t N>
class InlineVec {
 public:
  // The count is kept in a uint8_t, so N has to stay at or below 255.
  static constexpr size_t CAPACITY = N;

  constexpr InlineVec() = default;
  constexpr InlineVec(std::initializer_list<T> items) {
    VOQ_ASSERT(items.size() <= N, "assertion failed: ndim <= NDIM_MAX");
    std::copy(items.begin(), items.end(), items_.begin());
    len_ = static_cast<uint8_t>(items.size());
  }
  // A vector of `len` value-initialised entries.
  static constexpr InlineVec with_len(size_t len) {
    VOQ_ASSERT(len <= N, "assertion failed: ndim <= NDIM_MAX");
    InlineVec v;
    v.len_ = static_cast<uint8_t>(len);
    return v;
  }
  // Copies `items`; more than N entries is an internal error.
  static constexpr InlineVec from(std::span<const T> items) {
    InlineVec v = with_len(items.size());
    std::copy(items.begin(), items.end(), v.items_.begin());
    return v;
  }

  constexpr size_t size() const { return len_; }
  constexpr bool empty() const { return len_ == 0; }
  constexpr T* data() { return items_.data(); }
  constexpr const T* data() const { return items_.data(); }
  constexpr T* begin() { return items_.data(); }
  constexpr T* end() { return items_.data() + len_; }
  constexpr const T* begin() const { return items_.data(); }
  constexpr const T* end() const { return items_.data() + len_; }
  constexpr T& operator[](size_t i) { return items_[i]; }
  constexpr const T& operator[](size_t i) const { return items_[i]; }
  // Needs at least one entry: with len_ 0 the index would lie outside the array.
  constexpr T& back() { return items_[len_ - 1]; }
  constexpr const T& back() const { return items_[len_ - 1]; }
  constexpr std::span<T> span() { return {items_.data(), len_}; }
  constexpr std::span<const T> span() const { return {items_.data(), len_}; }
  constexpr operator std::span<const T>() const { return span(); }

  constexpr void push_back(const T& value) {
    VOQ_ASSERT(len_ < N, "assertion failed: self.len() < Self::CAPACITY");
    items_[len_++] = value;
  }
  constexpr void resize(size_t len) {
    VOQ_ASSERT(len <= N, "assertion failed: ndim <= NDIM_MAX");
    // Slots past len_ can hold values from before a shrink or clear, so growth overwrites them:
    // {5, 6} resized to 1 and then to 2 gives {5, 0}.
    for (size_t i = len_; i < len; ++i) items_[i] = T{};
    len_ = static_cast<uint8_t>(len);
  }
  constexpr void clear() { len_ = 0; }

  friend constexpr bool operator==(const InlineVec& a, const InlineVec& b) {
    return std::equal(a.begin(), a.end(), b.begin(), b.end());
  }

 private:
  // Value-initialised here, which is why with_len only has to set the count.
  std::array<T, N> items_{};
  uint8_t len_ = 0;
};

}  // namespace voq
