// Per-dimension signed steps: byte strides of a buffer, or element and block
// steps where a caller counts in those units.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>

#include "dimension.h"
#include "panic.h"
#include "util/inline_vec.h"

namespace voq {

// Up to NDIM_MAX signed steps, one per dimension. Pushing a ninth entry is an
// internal error.
using Strides = InlineVec<int64_t, NDIM_MAX>;

// Offsets wrap like addresses do: the arithmetic runs in 64-bit unsigned, so
// a negative stride or a large product never overflows a signed type.
constexpr int64_t wrapping_add(int64_t a, int64_t b) {
  return static_cast<int64_t>(static_cast<uint64_t>(a) + static_cast<uint64_t>(b));
}
constexpr int64_t wrapping_sub(int64_t a, int64_t b) {
  return static_cast<int64_t>(static_cast<uint64_t>(a) - static_cast<uint64_t>(b));
}
constexpr int64_t wrapping_mul(int64_t a, uint64_t b) {
  return static_cast<int64_t>(static_cast<uint64_t>(a) * b);
}

// The sum over d of index[d] * strides[d]. `index` must have at least as many
// entries as `strides`.
int64_t strides_offset(std::span<const int64_t> strides, std::span<const uint64_t> index);

// Row-major strides of `shape` in units of `unit`: the last entry is `unit`,
// each earlier one the next entry times the next extent.
Strides row_major_strides(std::span<const uint64_t> shape, int64_t unit = 1);

// The extension of an `NdRangeIter` (util/iter/nd.h) that keeps the running
// byte offsets of N strided operands (N = 1 to 4) up to date as the index
// moves: one add per step, one subtract per wrapped dimension.
template <size_t N>
class StridesExtension {
  static_assert(N >= 1 && N <= 4, "one to four operands");

 public:
  // The operands' byte offsets at the current index (0 at the begin index).
  using Item = std::array<int64_t, N>;

  explicit StridesExtension(const std::array<Strides, N>& strides) : strides_(strides) {}

  const Item& offsets() const { return offsets_; }
  Item item() const { return offsets_; }
  const std::array<Strides, N>& strides() const { return strides_; }

  void check_ndim(size_t ndim) const {
    for (const Strides& s : strides_) {
      VOQ_ASSERT(s.size() == ndim, "assertion failed: strides.len() == ndim");
    }
  }
  void advance_dim(size_t dim, const Dims&, const Dims&) {
    for (size_t k = 0; k < N; ++k) offsets_[k] = wrapping_add(offsets_[k], strides_[k][dim]);
  }
  void reset_dim(size_t dim, const Dims& shape, const Dims&) {
    for (size_t k = 0; k < N; ++k) {
      offsets_[k] = wrapping_sub(offsets_[k], wrapping_mul(strides_[k][dim], shape[dim] - 1));
    }
  }

 private:
  std::array<Strides, N> strides_;
  Item offsets_{};
};

}  // namespace voq
