// Test support for the elementwise engine. Only tests include this header.
//
// - Logged kernel sets: test operations whose four variants record every
//   call (variant and count) before computing.
// - `StridedArray`: u32 items at arbitrary byte strides (permuted, reversed,
//   spaced out or broadcast), with the value at any index for reference.
// - The leaf arrays and readers of the shape views' test support
//   (view_testing.h) come along.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <numeric>
#include <random>
#include <span>
#include <string>
#include <vector>

#include "dimension.h"
#include "ops/elementwise/kernel.h"
#include "ops/shape_ops/view_testing.h"
#include "storage/buf.h"

namespace voq::testing {

struct KernelCall {
  std::string variant;  // "ss", "sc", "cc" or "cs"
  uint64_t count;
  friend bool operator==(const KernelCall&, const KernelCall&) = default;
};

// The calls of one run of `count` elements cut into pieces of `piece`.
inline std::vector<KernelCall> pieces(const std::string& variant, uint64_t count, uint64_t piece) {
  std::vector<KernelCall> calls;
  for (uint64_t done = 0; done < count; done += piece) {
    calls.push_back({variant, std::min(piece, count - done)});
  }
  return calls;
}

inline std::vector<KernelCall>& kernel_log() {
  static thread_local std::vector<KernelCall> log;
  return log;
}

// u32 -> u64: 3x + 1 (the output is wider than the input).
struct AffineOp {
  uint64_t apply(uint32_t x) const { return uint64_t{x} * 3 + 1; }
};
// u32 x u32 -> u32, wrapping.
struct AddOp {
  uint32_t apply(uint32_t a, uint32_t b) const { return a + b; }
};
// Stops the call like a kernel's integer division by zero would.
struct StopOp {
  uint32_t apply(uint32_t) const { panic("test kernel stop"); }
};

template <bool InContiguous, bool OutContiguous>
constexpr const char* variant_name() {
  if constexpr (InContiguous) return OutContiguous ? "cc" : "cs";
  return OutContiguous ? "sc" : "ss";
}

template <class In, class Out, class Op, bool InC, bool OutC>
void logged_unary(const KernelContext* ctx, std::byte* out, uint64_t span, int64_t out_stride,
                  uint64_t count) {
  kernel_log().push_back({variant_name<InC, OutC>(), count});
  unary_row<In, Out, Op, InC, OutC>(ctx, out, span, out_stride, count);
}
template <class A, class B, class Out, class Op, bool InC, bool OutC>
void logged_binary(const KernelContext* ctx, std::byte* out, uint64_t span, int64_t out_stride,
                   uint64_t count) {
  kernel_log().push_back({variant_name<InC, OutC>(), count});
  binary_row<A, B, Out, Op, InC, OutC>(ctx, out, span, out_stride, count);
}

template <class In, class Out, class Op>
constexpr KernelSet logged_unary_set() {
  return {&logged_unary<In, Out, Op, false, false>, &logged_unary<In, Out, Op, false, true>,
          &logged_unary<In, Out, Op, true, true>, &logged_unary<In, Out, Op, true, false>};
}
template <class A, class B, class Out, class Op>
constexpr KernelSet logged_binary_set() {
  return {&logged_binary<A, B, Out, Op, false, false>, &logged_binary<A, B, Out, Op, false, true>,
          &logged_binary<A, B, Out, Op, true, true>, &logged_binary<A, B, Out, Op, true, false>};
}

inline constexpr KernelSet kAffineKernels = logged_unary_set<uint32_t, uint64_t, AffineOp>();
inline constexpr KernelSet kAddKernels = logged_binary_set<uint32_t, uint32_t, uint32_t, AddOp>();

// How one dimension of a StridedArray is laid out.
enum class DimLayout : uint8_t { Forward, Reversed, Broadcast };

// u32 items over `extents`. Memory order of the stored dimensions follows
// `order` (outermost first), spaced `spacing` items apart along the
// innermost; reversed dimensions have negative strides, broadcast ones 0.
struct StridedArray {
  std::vector<uint64_t> extents;
  std::vector<int64_t> strides;  // bytes
  std::vector<uint32_t> items;
  size_t base = 0;  // byte offset of element (0, ..., 0) in `items`

  StridedArray(std::vector<uint64_t> extents_in, std::vector<size_t> order,
               std::vector<DimLayout> layouts, uint64_t spacing, std::mt19937_64& rng)
      : extents(std::move(extents_in)), strides(extents.size(), 0) {
    int64_t stride = static_cast<int64_t>(spacing * sizeof(uint32_t));
    uint64_t span_items = 1;
    for (size_t i = order.size(); i-- > 0;) {
      const size_t d = order[i];
      if (layouts[d] == DimLayout::Broadcast) continue;
      strides[d] = stride;
      stride *= static_cast<int64_t>(extents[d]);
    }
    span_items = static_cast<uint64_t>(stride) / sizeof(uint32_t) + 1;
    for (size_t d = 0; d < extents.size(); ++d) {
      if (layouts[d] != DimLayout::Reversed || extents[d] == 0) continue;
      base += static_cast<size_t>(strides[d]) * (extents[d] - 1);
      strides[d] = -strides[d];
    }
    items.resize(span_items);
    for (uint32_t& item : items) item = static_cast<uint32_t>(rng());
  }

  const std::byte* origin() const {
    return reinterpret_cast<const std::byte*>(items.data()) + base;
  }
  StridedBuf view() const {
    const auto* bytes = reinterpret_cast<const std::byte*>(items.data());
    const size_t total = items.size() * sizeof(uint32_t);
    return StridedBuf::read_only_view(std::span(bytes + base, total - base), strides);
  }
  uint32_t at(std::span<const uint64_t> index) const {
    int64_t offset = 0;
    for (size_t d = 0; d < index.size(); ++d) offset += static_cast<int64_t>(index[d]) * strides[d];
    uint32_t value;
    std::memcpy(&value, origin() + offset, sizeof value);
    return value;
  }
};

// Row-major strides (bytes) of a dense buffer.
inline std::vector<int64_t> row_major(std::span<const uint64_t> extents, int64_t itemsize) {
  std::vector<int64_t> strides(extents.size());
  int64_t stride = itemsize;
  for (size_t d = extents.size(); d-- > 0;) {
    strides[d] = stride;
    stride *= static_cast<int64_t>(extents[d]);
  }
  return strides;
}

// Visits every index of `extents` in row-major order.
template <class F>
void for_each_index(std::span<const uint64_t> extents, F&& f) {
  for (uint64_t extent : extents) {
    if (extent == 0) return;
  }
  std::vector<uint64_t> index(extents.size(), 0);
  while (true) {
    f(std::span<const uint64_t>(index));
    size_t d = extents.size();
    while (d > 0) {
      --d;
      if (++index[d] < extents[d]) break;
      index[d] = 0;
      if (d == 0) return;
    }
    if (extents.empty()) return;
  }
}

// Visits every index of `extents` in row-major order with its byte offset
// in each of `K` layouts (`strides[k]`, bytes per dim): `f(index, offsets)`.
// The offsets are stepped along with the index, through plain pointers,
// which keeps checks of every element of large arrays quick in the
// unoptimised builds.
template <size_t K, class F>
void for_each_offset(std::span<const uint64_t> extents,
                     const std::array<std::span<const int64_t>, K>& strides, F&& f) {
  for (uint64_t extent : extents) {
    if (extent == 0) return;
  }
  const size_t ndim = extents.size();
  const uint64_t* ends = extents.data();
  const int64_t* steps[K];
  for (size_t k = 0; k < K; ++k) steps[k] = strides[k].data();
  std::vector<uint64_t> index_vec(ndim, 0);
  uint64_t* index = index_vec.data();
  std::array<int64_t, K> offset_array{};
  int64_t* offsets = offset_array.data();
  while (true) {
    f(std::span<const uint64_t>(index, ndim), offset_array);
    size_t d = ndim;
    while (d > 0) {
      --d;
      for (size_t k = 0; k < K; ++k) offsets[k] += steps[k][d];
      if (++index[d] < ends[d]) break;
      for (size_t k = 0; k < K; ++k) offsets[k] -= steps[k][d] * static_cast<int64_t>(ends[d]);
      index[d] = 0;
      if (d == 0) return;
    }
    if (ndim == 0) return;
  }
}

}  // namespace voq::testing
