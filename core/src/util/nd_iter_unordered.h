// Unordered n-d iteration: turns an n-d region shared by one to four strided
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
  static_assert(N >= 1 && N <= 4, "one to four operands");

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

// A walk whose order must not follow the extents of the region at hand (a
// reduction's fold, whose rounding follows its order): the dimensions are
// taken in `order` (outermost first, each once) instead of being sorted, and
// those flagged in `keep` (bit d for dimension d) stay even at extent 1, so
// that neither their dropping nor a merge across them changes the walk.
// Empty `order`: sorted as described above.
struct FixedOrder {
  std::span<const uint8_t> order;
  uint8_t keep = 0;
};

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
                                     std::array<bool, 3> order_by, FixedOrder fixed = {});
// Four operands: the output and the three inputs of a selection.
NdIterPlan<4> nd_iter_unordered_plan_four(std::span<const uint64_t> extents,
                                          std::array<std::span<const int64_t>, 4> strides,
                                          std::array<ItemLayout, 4> layouts,
                                          std::array<bool, 4> order_by);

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

// What a reduction's fold kernel receives for one run.
struct ReduceRunArgs {
  const std::byte* input;
  uint64_t input_len;  // input bytes remaining from `input`
  std::byte* acc;
  uint64_t acc_len;  // accumulator bytes remaining from `acc`
  uint64_t count;
  int64_t input_stride;
  int64_t acc_stride;
  int64_t index_step;   // in positions of the reduced index
  uint64_t index_base;  // 0: the first fold into these accumulators
  bool whole_run;       // the whole run folds into one accumulator
  bool contiguous;
};

// Folds one input block into its accumulators: calls
// `kernel(args, whole_run, contiguous)` once per run. The accumulator strides
// and the index steps give one value per region dimension; the index steps
// count positions of the reduced index and never influence the order, but
// can prevent a merge. The dims follow `fixed` (see FixedOrder).
template <class K>
void nd_iter_unordered_run(std::span<const uint64_t> extents, std::span<const std::byte> input,
                           std::span<const int64_t> input_strides, std::span<std::byte> acc,
                           std::span<const int64_t> acc_strides,
                           std::span<const int64_t> index_steps, uint64_t index_base,
                           ItemLayout input_layout, ItemLayout acc_layout, FixedOrder fixed,
                           K&& kernel) {
  const NdIterPlan<3> plan = nd_iter_unordered_plan(
      extents, {input_strides, acc_strides, index_steps},
      {input_layout, acc_layout, ItemLayout{1, 1}}, {true, true, false}, fixed);
  if (plan.count() == 0) return;
  const bool whole_run = plan.inner_stride(1) == 0;
  const bool contiguous = plan.contiguous[0] && (whole_run || plan.contiguous[1]);
  for_each_run(plan, [&](const RunOffsets<3>& off, uint64_t count, const RunOffsets<3>& stride) {
    ReduceRunArgs args{
        .input = nd_iter_detail::byte_at(input.data(), off[0]),
        .input_len = input.size() - static_cast<uint64_t>(off[0]),
        .acc = nd_iter_detail::byte_at(acc.data(), off[1]),
        .acc_len = acc.size() - static_cast<uint64_t>(off[1]),
        .count = count,
        .input_stride = stride[0],
        .acc_stride = stride[1],
        .index_step = stride[2],
        .index_base = index_base + static_cast<uint64_t>(off[2]),
        .whole_run = whole_run,
        .contiguous = contiguous,
    };
    kernel(args, whole_run, contiguous);
  });
}

// What a reduction's finish receives for one run.
struct ReduceFinishArgs {
  const std::byte* acc;
  int64_t acc_stride;
  std::byte* out;
  int64_t out_stride;
  uint64_t count;
  uint64_t n;  // input elements folded into each accumulator
};

// Turns accumulators into output values: `finish(ReduceFinishArgs)` per run;
// or, when n is 0, writes the empty value: `fill(out, count, out_stride)` per
// run. Accumulators kept in the output buffer (acc_base == out_base) need no
// finish unless `finish_in_place`.
template <class Finish, class Fill>
void nd_iter_unordered_finish(std::span<const uint64_t> extents,
                              std::span<const int64_t> acc_strides,
                              std::span<const int64_t> out_strides, const std::byte* acc_base,
                              std::byte* out_base, uint64_t n, ItemLayout acc_layout,
                              ItemLayout out_layout, bool finish_in_place, Finish&& finish,
                              Fill&& fill) {
  using nd_iter_detail::byte_at;
  if (n != 0) {
    if (acc_base == out_base && !finish_in_place) return;
    const NdIterPlan<2> plan = nd_iter_unordered_plan_single(
        extents, {out_strides, acc_strides}, {out_layout, acc_layout}, {true, true});
    for_each_run(plan, [&](const RunOffsets<2>& off, uint64_t count, const RunOffsets<2>& stride) {
      finish(ReduceFinishArgs{byte_at(acc_base, off[1]), stride[1], byte_at(out_base, off[0]),
                              stride[0], count, n});
    });
    return;
  }
  const NdIterPlan<1> plan = nd_iter_unordered_plan_reduce(extents, out_strides, out_layout, true);
  for_each_run(plan, [&](const RunOffsets<1>& off, uint64_t count, const RunOffsets<1>& stride) {
    fill(byte_at(out_base, off[0]), count, stride[0]);
  });
}

}  // namespace voq
