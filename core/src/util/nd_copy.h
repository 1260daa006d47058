// Copies of n-d regions between strided byte buffers, and element fills.
//
// A copy picks one routine per element class (item size and alignment), lets
// the unordered n-d plan merge and order the dimensions, and then runs one
// kernel per innermost run: a block copy when both sides are contiguous, a
// fill when the source repeats one element, strided loops otherwise. The
// kernels move whole elements through memcpy, so any start address and any
// stride works, aligned or not. Nothing here allocates.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

#include "dtype.h"
#include "util/nd_iter_unordered.h"

namespace voq {

// Element (i0, ..., i(n-1)) is read at src + sum(ik * src_strides[k]) and
// written at dst + sum(ik * dst_strides[k]). Every such address must lie
// inside the memory the caller owns (negative strides reach before the span
// start); nothing is bounds-tested. Source and destination do not overlap.
// A destination stride of 0 keeps the element written last.
struct NdCopyRequest {
  std::span<const std::byte> src;
  std::span<std::byte> dst;
  std::span<const uint64_t> extents;  // 0 to NDIM_MAX dimensions
  std::span<const int64_t> src_strides;
  std::span<const int64_t> dst_strides;
  ItemLayout item;  // item size and alignment of the dtype
};

using NdCopyRoutine = void (*)(const NdCopyRequest&);

// The routine for an element class: typed routines for exactly (1, 1),
// (2, 2), (4, 4), (8, 4), (8, 8) and (16, 8); the generic one otherwise.
NdCopyRoutine nd_copy_routine_for(ItemLayout item);
inline NdCopyRoutine nd_copy_routine_for(const Dtype& dtype) {
  return nd_copy_routine_for(item_layout(dtype));
}
// Selects the routine and copies the whole region.
inline void nd_copy(const NdCopyRequest& request) {
  nd_copy_routine_for(request.item)(request);
}

// `count` copies of the `itemsize`-byte element at `element`, back to back.
void splat_fill(const std::byte* element, std::byte* dst, uint64_t count, uint64_t itemsize);
// The same for any item size, in O(log count) block copies: each copy doubles
// the part already written.
void fill_by_doubling(const std::byte* element, std::byte* dst, uint64_t count, uint64_t itemsize);

// The kernel a copy routine runs on each innermost run of c elements with
// source stride s and destination stride d (bytes).
enum class CopyKernel : uint8_t {
  StridedToStrided,
  StridedToContiguous,
  ContiguousToStrided,
  BlockCopy,
  FixedCopy,  // exactly `bytes` bytes, a power of two from 1 to 512
  StridedFill,
  ContiguousFill,
  FillByDoubling,  // generic routine only
  PerElement,      // generic routine only
};
struct CopyKernelChoice {
  CopyKernel kernel;
  uint64_t bytes = 0;  // for FixedCopy
  friend constexpr bool operator==(const CopyKernelChoice&, const CopyKernelChoice&) = default;
};
CopyKernelChoice nd_copy_kernel_choice(ItemLayout item, int64_t s, int64_t d, uint64_t c);

}  // namespace voq
