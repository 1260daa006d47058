#include "util/nd_iter_unordered.h"

namespace voq {
namespace {

enum class Order : uint8_t { Before, After, Tie, Incomparable };

template <size_t N>
struct Operands {
  std::array<std::span<const int64_t>, N> strides;
  std::array<ItemLayout, N> layouts;
  std::array<bool, N> order_by;
};

// Where region dimension a goes relative to b: the larger stride (as unsigned,
// so negative strides count as the largest) goes outward. Operands that do not
// order, and strides of 0 (broadcasts), have no say.
template <size_t N>
Order compare_dims(const Operands<N>& ops, size_t a, size_t b) {
  bool tie = false;
  for (size_t k = 0; k < N; ++k) {
    if (!ops.order_by[k]) continue;
    auto sa = static_cast<uint64_t>(ops.strides[k][a]);
    auto sb = static_cast<uint64_t>(ops.strides[k][b]);
    if (sa == 0 || sb == 0) continue;
    if (sa != sb) return sa > sb ? Order::Before : Order::After;
    tie = true;
  }
  return tie ? Order::Tie : Order::Incomparable;
}

template <size_t N>
NdIterPlan<N> degenerate_plan(uint64_t extent, const Operands<N>& ops) {
  NdIterPlan<N> plan;
  plan.shape = {extent};
  for (size_t k = 0; k < N; ++k) {
    plan.strides[k] = {static_cast<int64_t>(ops.layouts[k].itemsize)};
    plan.aligned[k] = true;
    plan.contiguous[k] = true;
  }
  return plan;
}

template <size_t N>
NdIterPlan<N> build_plan(std::span<const uint64_t> extents, const Operands<N>& ops, bool sort,
                         FixedOrder fixed = {}) {
  VOQ_ASSERT(extents.size() <= NDIM_MAX, "assertion failed: ndim <= NDIM_MAX");
  for (const auto& strides : ops.strides) {
    VOQ_ASSERT(strides.size() == extents.size(), "assertion failed: strides.len() == ndim");
  }
  VOQ_ASSERT(fixed.order.empty() || fixed.order.size() == extents.size(),
             "assertion failed: a fixed order names every dimension");

  // Region dimensions that take part, in region order (or the fixed order).
  InlineVec<uint8_t, NDIM_MAX> dims;
  for (size_t i = 0; i < extents.size(); ++i) {
    const size_t d = fixed.order.empty() ? i : fixed.order[i];
    VOQ_ASSERT(d < extents.size(), "assertion failed: a fixed order names every dimension");
    if (extents[d] == 0) return degenerate_plan<N>(0, ops);
    if (extents[d] != 1 || (fixed.keep >> d & 1u) != 0) dims.push_back(static_cast<uint8_t>(d));
  }
  if (dims.empty()) return degenerate_plan<N>(1, ops);

  // Stable insertion sort: a key moves outward past every dimension it goes
  // before, steps over dimensions it cannot be compared with, and stops at a
  // tie or at a dimension that goes before it.
  if (sort && fixed.order.empty()) {
    for (size_t i = 1; i < dims.size(); ++i) {
      uint8_t key = dims[i];
      size_t pos = i;
      for (size_t j = i; j-- > 0;) {
        Order order = compare_dims(ops, key, dims[j]);
        if (order == Order::Before) {
          pos = j;
        } else if (order != Order::Incomparable) {
          break;
        }
      }
      for (size_t j = i; j > pos; --j) dims[j] = dims[j - 1];
      dims[pos] = key;
    }
  }

  // Merge c into the last kept entry W when stepping W once equals stepping
  // c through its whole extent, for every operand.
  InlineVec<uint64_t, NDIM_MAX> kept_extent;
  InlineVec<uint8_t, NDIM_MAX> kept_dim;  // the region dimension each entry stands for
  for (uint8_t c : dims) {
    if (!kept_dim.empty()) {
      uint8_t w = kept_dim.back();
      bool merge = true;
      for (size_t k = 0; k < N && merge; ++k) {
        merge = ops.strides[k][w] == wrapping_mul(ops.strides[k][c], extents[c]);
      }
      if (merge) {
        kept_extent.back() *= extents[c];
        kept_dim.back() = c;
        continue;
      }
    }
    kept_extent.push_back(extents[c]);
    kept_dim.push_back(c);
  }

  NdIterPlan<N> plan;
  plan.shape = Dims::from(kept_extent.span());
  for (size_t k = 0; k < N; ++k) {
    Strides& strides = plan.strides[k];
    for (uint8_t d : kept_dim) strides.push_back(ops.strides[k][d]);
    const auto mask = static_cast<uint64_t>(ops.layouts[k].alignment) - 1;
    bool aligned = true;
    for (int64_t s : strides) aligned = aligned && (static_cast<uint64_t>(s) & mask) == 0;
    plan.aligned[k] = aligned;
    plan.contiguous[k] = strides.back() == static_cast<int64_t>(ops.layouts[k].itemsize);
  }
  return plan;
}

}  // namespace

NdIterPlan<1> nd_iter_unordered_plan_reduce(std::span<const uint64_t> extents,
                                            std::span<const int64_t> strides, ItemLayout layout,
                                            bool sort) {
  return build_plan<1>(extents, {{strides}, {layout}, {true}}, sort);
}

NdIterPlan<2> nd_iter_unordered_plan_single(std::span<const uint64_t> extents,
                                            std::array<std::span<const int64_t>, 2> strides,
                                            std::array<ItemLayout, 2> layouts,
                                            std::array<bool, 2> order_by) {
  return build_plan<2>(extents, {strides, layouts, order_by}, true);
}

NdIterPlan<3> nd_iter_unordered_plan(std::span<const uint64_t> extents,
                                     std::array<std::span<const int64_t>, 3> strides,
                                     std::array<ItemLayout, 3> layouts,
                                     std::array<bool, 3> order_by, FixedOrder fixed) {
  return build_plan<3>(extents, {strides, layouts, order_by}, true, fixed);
}

NdIterPlan<4> nd_iter_unordered_plan_four(std::span<const uint64_t> extents,
                                          std::array<std::span<const int64_t>, 4> strides,
                                          std::array<ItemLayout, 4> layouts,
                                          std::array<bool, 4> order_by) {
  return build_plan<4>(extents, {strides, layouts, order_by}, true);
}

}  // namespace voq
