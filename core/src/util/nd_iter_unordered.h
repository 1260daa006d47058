// Unordered n-d iteration: turns an n-d region shared by one to three strided
// operands into as few and as long runs as possible.
//
// The visiting order follows the operands' memory layout, not the logical
// row-major order of the region. What holds: every position is visited
// exactly once; within a run, element i of every operand belongs to the same
// logical position; every plan dimension is walked from index 0 upward, so
// for any fixed position of the other dimensions index 0 of a dimension comes
// before its other indices (a reduction relies on this to know when a fold
// is the first one into an accumulator).
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <utility>

#include "dimension.h"
#include "dtype.h"
#include "panic.h"
#include "util/iter/nd.h"
#include "util/iter/strides.h"

namespace voq {

// The element layout of one operand, taken from its dtype.
struct ItemLayout {
  uint16_t itemsize = 1;
  uint16_t alignment = 1;  // a power of two
  friend constexpr bool operator==(const ItemLayout&, const ItemLayout&) = default;
};

inline ItemLayout item_layout(const Dtype& dtype) {
  return {dtype.itemsize(), dtype.alignment()};
}

// The merged and ordered dimensions of a region for N operands. The last
// dimension is innermost; its extent is the run length. Apart from the empty
// plan (one dimension of extent 0) and the unit plan (one of extent 1), every
// extent is at least 2. Every plan index denotes one logical position of the
// region, the same one for every operand.
template <size_t N>
struct NdIterPlan {
  static_assert(N >= 1 && N <= 3, "one to three operands");

  Dims shape;
  std::array<Strides, N> strides;    // byte strides per operand and plan dimension
  std::array<bool, N> aligned{};     // every plan stride is a multiple of the alignment
  std::array<bool, N> contiguous{};  // the innermost plan stride equals the itemsize

  size_t ndim() const { return shape.size(); }
  uint64_t count() const { return shape.back(); }
  int64_t inner_stride(size_t operand) const { return strides[operand].back(); }
};

// The builders take the region's extents (at most NDIM_MAX) and, per operand,
// one byte stride per region dimension; a stride list of another length is an
// internal error. Dimensions of extent 1 are dropped, an extent of 0 gives the
// empty plan, no dimension left gives the unit plan. The dimensions are then
// ordered by descending stride of the ordering operands (compared as unsigned,
// so negative strides go outermost; the first ordering operand decides, ties
// pass to the next; dimensions the comparison cannot tell apart keep region
// order), and adjacent dimensions merge where every operand allows it.

// One operand; `sort` off keeps region order and only drops and merges.
NdIterPlan<1> nd_iter_unordered_plan_reduce(std::span<const uint64_t> extents,
                                            std::span<const int64_t> strides, ItemLayout layout,
                                            bool sort);
NdIterPlan<2> nd_iter_unordered_plan_single(std::span<const uint64_t> extents,
                                            std::array<std::span<const int64_t>, 2> strides,
                                            std::array<ItemLayout, 2> layouts,
                                            std::array<bool, 2> order_by);
NdIterPlan<3> nd_iter_unordered_plan(std::span<const uint64_t> extents,
                                     std::array<std::span<const int64_t>, 3> strides,
                                     std::array<ItemLayout, 3> layouts,
                                     std::array<bool, 3> order_by);

template <size_t N>
using RunOffsets = std::array<int64_t, N>;

namespace nd_iter_detail {

// Fixed nested loops over the outer dimensions [DIM, OUTER).
template <size_t N, size_t OUTER, size_t DIM, class F>
inline void walk_outer(const NdIterPlan<N>& plan, RunOffsets<N> offsets, uint64_t count,
                       const RunOffsets<N>& inner, F& run) {
  if constexpr (DIM == OUTER) {
    run(static_cast<const RunOffsets<N>&>(offsets), count, inner);
  } else {
    RunOffsets<N> step;
    for (size_t k = 0; k < N; ++k) step[k] = plan.strides[k][DIM];
    uint64_t extent = plan.shape[DIM];
    for (uint64_t i = 0; i < extent; ++i) {
      walk_outer<N, OUTER, DIM + 1>(plan, offsets, count, inner, run);
      for (size_t k = 0; k < N; ++k) offsets[k] = wrapping_add(offsets[k], step[k]);
    }
  }
}

inline const std::byte* byte_at(const std::byte* base, int64_t offset) {
  return base + static_cast<ptrdiff_t>(offset);
}
inline std::byte* byte_at(std::byte* base, int64_t offset) {
  return base + static_cast<ptrdiff_t>(offset);
}

}  // namespace nd_iter_detail

// Calls `run(offsets, count, inner_strides)` once per run of the plan: per
// operand the run's byte offset from its base, the innermost extent, and per
// operand the innermost stride. The runs are the positions of the outer
// dimensions in row-major order, the first with all offsets 0. A plan of one
// dimension is a single run (count 0 for the empty plan); a product of outer
// extents of 0 makes no call.
template <size_t N, class F>
void for_each_run(const NdIterPlan<N>& plan, F&& run) {
  using nd_iter_detail::walk_outer;
  RunOffsets<N> inner;
  for (size_t k = 0; k < N; ++k) inner[k] = plan.inner_stride(k);
  const uint64_t count = plan.count();
  const RunOffsets<N> zero{};
  switch (plan.ndim()) {
    case 1:
      run(zero, count, inner);
      return;
    case 2:
      walk_outer<N, 1, 0>(plan, zero, count, inner, run);
      return;
    case 3:
      walk_outer<N, 2, 0>(plan, zero, count, inner, run);
      return;
    case 4:
      walk_outer<N, 3, 0>(plan, zero, count, inner, run);
      return;
    default: {
      const size_t outer = plan.ndim() - 1;
      VOQ_ASSERT(outer <= NDIM_MAX, "assertion failed: ndim <= NDIM_MAX");
      std::array<Strides, N> outer_strides;
      for (size_t k = 0; k < N; ++k) {
        outer_strides[k] = Strides::from(plan.strides[k].span().first(outer));
      }
      const Dims begin = Dims::with_len(outer);
      auto it = make_nd_range_iter(begin.span(), plan.shape.span().first(outer),
                                   StridesExtension<N>(outer_strides));
      for (; !it.done(); it.advance()) run(it.extension().offsets(), count, inner);
      return;
    }
  }
}

}  // namespace voq
