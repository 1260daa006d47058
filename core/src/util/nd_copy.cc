#include "util/nd_copy.h"

#include <algorithm>
#include <array>
#include <bit>
#include <cstddef>
#include <cstring>

namespace voq {
namespace {

// One innermost run: c elements, source stride s, destination stride d (in
// bytes), and the item size for the generic kernels.
using RunKernel = void (*)(const std::byte* __restrict src, std::byte* __restrict dst, uint64_t c,
                           int64_t s, int64_t d, uint64_t size);

// An S-byte element held in registers; memcpy in and out keeps every access
// free of alignment assumptions.
template <size_t S>
struct Unit {
  std::byte bytes[S];
};

inline ptrdiff_t step(uint64_t i, int64_t stride) {
  return static_cast<ptrdiff_t>(i) * static_cast<ptrdiff_t>(stride);
}

// The element-by-element loops are unrolled: one copy per branch left
// their speed to where the linker placed them (up to 1.5x apart between two
// builds of the same loop), as the front end, not memory, bounds them.
template <size_t S>
void strided_to_strided(const std::byte* __restrict src, std::byte* __restrict dst, uint64_t c,
                        int64_t s, int64_t d, uint64_t) {
#pragma GCC unroll 4
  for (uint64_t i = 0; i < c; ++i) std::memcpy(dst + step(i, d), src + step(i, s), S);
}

template <size_t S>
void strided_to_contiguous(const std::byte* __restrict src, std::byte* __restrict dst, uint64_t c,
                           int64_t s, int64_t, uint64_t) {
#pragma GCC unroll 4
  for (uint64_t i = 0; i < c; ++i) std::memcpy(dst + i * S, src + step(i, s), S);
}

template <size_t S>
void contiguous_to_strided(const std::byte* __restrict src, std::byte* __restrict dst, uint64_t c,
                           int64_t, int64_t d, uint64_t) {
#pragma GCC unroll 4
  for (uint64_t i = 0; i < c; ++i) std::memcpy(dst + step(i, d), src + i * S, S);
}

template <size_t S>
void block_copy(const std::byte* __restrict src, std::byte* __restrict dst, uint64_t c, int64_t,
                int64_t, uint64_t) {
  std::memcpy(dst, src, c * S);
}

template <size_t BYTES>
void fixed_copy(const std::byte* __restrict src, std::byte* __restrict dst, uint64_t, int64_t,
                int64_t, uint64_t) {
  std::memcpy(dst, src, BYTES);
}

template <size_t S>
void strided_fill(const std::byte* __restrict src, std::byte* __restrict dst, uint64_t c, int64_t,
                  int64_t d, uint64_t) {
  Unit<S> value;
  std::memcpy(&value, src, S);
  for (uint64_t i = 0; i < c; ++i) std::memcpy(dst + step(i, d), &value, S);
}

template <size_t S>
void store_repeated(const std::byte* __restrict element, std::byte* __restrict dst, uint64_t c) {
  if constexpr (S == 1) {
    if (c != 0) std::memset(dst, std::to_integer<unsigned char>(element[0]), c);
  } else {
    Unit<S> value;
    std::memcpy(&value, element, S);
    for (uint64_t i = 0; i < c; ++i) std::memcpy(dst + i * S, &value, S);
  }
}

template <size_t S>
void contiguous_fill(const std::byte* __restrict src, std::byte* __restrict dst, uint64_t c,
                     int64_t, int64_t, uint64_t) {
  store_repeated<S>(src, dst, c);
}

void generic_block_copy(const std::byte* __restrict src, std::byte* __restrict dst, uint64_t c,
                        int64_t, int64_t, uint64_t size) {
  std::memcpy(dst, src, c * size);
}

void generic_fill(const std::byte* __restrict src, std::byte* __restrict dst, uint64_t c, int64_t,
                  int64_t, uint64_t size) {
  fill_by_doubling(src, dst, c, size);
}

void generic_per_element(const std::byte* __restrict src, std::byte* __restrict dst, uint64_t c,
                         int64_t s, int64_t d, uint64_t size) {
  for (uint64_t i = 0; i < c; ++i) std::memcpy(dst + step(i, d), src + step(i, s), size);
}

constexpr std::array<RunKernel, 10> kFixedCopies = {
    fixed_copy<1>,  fixed_copy<2>,  fixed_copy<4>,   fixed_copy<8>,   fixed_copy<16>,
    fixed_copy<32>, fixed_copy<64>, fixed_copy<128>, fixed_copy<256>, fixed_copy<512>,
};

CopyKernelChoice choose_typed(uint64_t size, int64_t s, int64_t d, uint64_t c) {
  const auto S = static_cast<int64_t>(size);
  if (s == 0) return {d == S ? CopyKernel::ContiguousFill : CopyKernel::StridedFill};
  if (s == S) {
    if (d != S) return {CopyKernel::ContiguousToStrided};
    // Short power-of-two runs get a copy of a size known at compile time.
    if (std::has_single_bit(c) && c <= 64 && c * size <= 512) {
      return {CopyKernel::FixedCopy, c * size};
    }
    return {CopyKernel::BlockCopy};
  }
  return {d == S ? CopyKernel::StridedToContiguous : CopyKernel::StridedToStrided};
}

CopyKernelChoice choose_generic(uint64_t size, int64_t s, int64_t d) {
  const auto S = static_cast<int64_t>(size);
  if (d != S) return {CopyKernel::PerElement};
  if (s == S) return {CopyKernel::BlockCopy};
  return {s == 0 ? CopyKernel::FillByDoubling : CopyKernel::PerElement};
}

template <size_t S>
RunKernel typed_kernel(CopyKernelChoice choice) {
  switch (choice.kernel) {
    case CopyKernel::StridedToStrided:
      return strided_to_strided<S>;
    case CopyKernel::StridedToContiguous:
      return strided_to_contiguous<S>;
    case CopyKernel::ContiguousToStrided:
      return contiguous_to_strided<S>;
    case CopyKernel::BlockCopy:
      return block_copy<S>;
    case CopyKernel::FixedCopy:
      return kFixedCopies[std::countr_zero(choice.bytes)];
    case CopyKernel::StridedFill:
      return strided_fill<S>;
    case CopyKernel::ContiguousFill:
      return contiguous_fill<S>;
    case CopyKernel::FillByDoubling:
    case CopyKernel::PerElement:
      break;
  }
  panic("unreachable copy kernel for a typed routine");
}

RunKernel generic_kernel(CopyKernelChoice choice) {
  switch (choice.kernel) {
    case CopyKernel::BlockCopy:
      return generic_block_copy;
    case CopyKernel::FillByDoubling:
      return generic_fill;
    default:
      return generic_per_element;
  }
}

// Destination runs this short of items under 4 bytes are copied pass by
// pass along the source when that is contiguous.
constexpr uint64_t kShortRun = 8;

// A transpose: `rows` runs of `cols` contiguous source elements (run i at
// src + i * s) land as `cols` runs of `rows` contiguous destination
// elements (run j at dst + j * d). Walked in square tiles, so that the lines
// a tile reads and writes stay in a core's first cache while it is copied,
// rather than one destination run at a time with every element of it on
// another source line.
template <size_t S>
void transpose_tiles(const std::byte* __restrict src, std::byte* __restrict dst, uint64_t rows,
                     uint64_t cols, int64_t s, int64_t d) {
  constexpr uint64_t kTile = std::clamp<uint64_t>(256 / S, 8, 32);
  for (uint64_t j0 = 0; j0 < cols; j0 += kTile) {
    const uint64_t j1 = std::min(cols, j0 + kTile);
    for (uint64_t i0 = 0; i0 < rows; i0 += kTile) {
      const uint64_t i1 = std::min(rows, i0 + kTile);
      for (uint64_t j = j0; j < j1; ++j) {
        std::byte* to = dst + step(j, d);
        const std::byte* from = src + j * S;
        for (uint64_t i = i0; i < i1; ++i) std::memcpy(to + i * S, from + step(i, s), S);
      }
    }
  }
}

// S = 0 is the generic routine: the item size comes from the request and the
// plan sees alignment 1.
template <size_t S, size_t A>
void copy_routine(const NdCopyRequest& r) {
  const uint64_t size = S != 0 ? S : r.item.itemsize;
  auto kernel_for = [=](int64_t s, int64_t d, uint64_t c) {
    if constexpr (S == 0) {
      (void)c;
      return generic_kernel(choose_generic(size, s, d));
    } else {
      return typed_kernel<S>(choose_typed(size, s, d, c));
    }
  };

  if (r.extents.size() == 1) {
    const uint64_t c = r.extents[0];
    if (c == 1) {
      std::memcpy(r.dst.data(), r.src.data(), size);
      return;
    }
    VOQ_ASSERT(!r.src_strides.empty() && !r.dst_strides.empty(),
               "assertion failed: strides.len() == ndim");
    if (c == 0) return;
    const int64_t s = r.src_strides[0];
    const int64_t d = r.dst_strides[0];
    kernel_for(s, d, c)(r.src.data(), r.dst.data(), c, s, d, size);
    return;
  }

  const ItemLayout layout{static_cast<uint16_t>(size), static_cast<uint16_t>(A)};
  const NdIterPlan<2> plan = nd_iter_unordered_plan_single(
      r.extents, {r.dst_strides, r.src_strides}, {layout, layout}, {true, true});
  const uint64_t c = plan.count();
  if (c == 0) return;
  const int64_t s = plan.inner_stride(1);
  const int64_t d = plan.inner_stride(0);
  const RunKernel kernel = kernel_for(s, d, c);
  if (plan.ndim() == 1) {
    kernel(r.src.data(), r.dst.data(), c, s, d, size);
    return;
  }
  const std::byte* src = r.src.data();
  std::byte* dst = r.dst.data();
  if constexpr (S != 0 && S < 4) {
    // A transpose of items this small whose destination runs are short (a
    // block of a few rows landing in the columns of a transposed
    // destination): one call per run would cost more than its copy, so the
    // source is walked contiguously instead, one pass per run position.
    const int64_t outer_src = plan.strides[1][0];
    if (plan.ndim() == 2 && c <= kShortRun && d == static_cast<int64_t>(S) &&
        outer_src == static_cast<int64_t>(S)) {
      const uint64_t outer = plan.shape[0];
      const int64_t outer_dst = plan.strides[0][0];
      for (uint64_t i = 0; i < c; ++i) {
        contiguous_to_strided<S>(src + step(i, s), dst + step(i, d), outer, outer_src, outer_dst,
                                 size);
      }
      return;
    }
  }
  if constexpr (S >= 4) {
    // Destination runs over a source contiguous along the next dim out: the
    // two innermost dims are a transpose, copied tile by tile (short runs
    // too: one call per run would cost more than its copy). Items of one
    // or two bytes copy as fast run by run.
    const size_t next = plan.ndim() - 2;
    if (d == static_cast<int64_t>(S) && plan.strides[1][next] == static_cast<int64_t>(S)) {
      // The plan without its inner dim walks the transposes: each of its
      // runs is one, `cols` long along the next dim out.
      NdIterPlan<2> outer = plan;
      outer.shape.resize(next + 1);
      for (Strides& strides : outer.strides) strides.resize(next + 1);
      for_each_run(outer, [&](const RunOffsets<2>& off, uint64_t cols, const RunOffsets<2>& step) {
        using nd_iter_detail::byte_at;
        transpose_tiles<S>(byte_at(src, off[1]), byte_at(dst, off[0]), c, cols, s, step[0]);
      });
      return;
    }
  }
  for_each_run(plan, [&](const RunOffsets<2>& off, uint64_t count, const RunOffsets<2>&) {
    kernel(nd_iter_detail::byte_at(src, off[1]), nd_iter_detail::byte_at(dst, off[0]), count, s, d,
           size);
  });
}

}  // namespace

NdCopyRoutine nd_copy_routine_for(ItemLayout item) {
  switch (item.itemsize) {
    case 1:
      if (item.alignment == 1) return copy_routine<1, 1>;
      break;
    case 2:
      if (item.alignment == 2) return copy_routine<2, 2>;
      break;
    case 4:
      if (item.alignment == 4) return copy_routine<4, 4>;
      break;
    case 8:
      if (item.alignment == 4) return copy_routine<8, 4>;
      if (item.alignment == 8) return copy_routine<8, 8>;
      break;
    case 16:
      if (item.alignment == 8) return copy_routine<16, 8>;
      break;
    default:
      break;
  }
  return copy_routine<0, 1>;
}

CopyKernelChoice nd_copy_kernel_choice(ItemLayout item, int64_t s, int64_t d, uint64_t c) {
  if (nd_copy_routine_for(item) == copy_routine<0, 1>) return choose_generic(item.itemsize, s, d);
  return choose_typed(item.itemsize, s, d, c);
}

void fill_by_doubling(const std::byte* element, std::byte* dst, uint64_t count, uint64_t itemsize) {
  if (count == 0) return;
  std::memcpy(dst, element, itemsize);
  const uint64_t total = count * itemsize;
  uint64_t filled = itemsize;
  while (filled < total) {
    const uint64_t n = std::min(filled, total - filled);
    std::memcpy(dst + filled, dst, n);
    filled += n;
  }
}

void splat_fill(const std::byte* element, std::byte* dst, uint64_t count, uint64_t itemsize) {
  // Past a few copies, doubling runs the library's wide block copies: a
  // handful of calls where the element loop stores one item at a time.
  if (count >= 32 && itemsize > 1) return fill_by_doubling(element, dst, count, itemsize);
  switch (itemsize) {
    case 1:
      return store_repeated<1>(element, dst, count);
    case 2:
      return store_repeated<2>(element, dst, count);
    case 4:
      return store_repeated<4>(element, dst, count);
    case 8:
      return store_repeated<8>(element, dst, count);
    case 16:
      return store_repeated<16>(element, dst, count);
    default:
      return fill_by_doubling(element, dst, count, itemsize);
  }
}

}  // namespace voq
