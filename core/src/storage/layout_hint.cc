/*
 * Computes layout hints and merges those of several operands. Weights are stored as 16-bit
 * fractions of a total, so the merges turn them into absolute amounts, add these up in double,
 * divide by the new total and quantize again. `quantize_weight` is the one way back to the stored
 * form, and `sort_dims_by_weight` must run again after weights change, since a hint stores the
 * resulting order. `merge_operand_weights` and `params_for_stacked` share `pick_dim_order` and
 * `weighted_shares` and differ in how much each input counts. Broken preconditions fail through
 * VOQ_ASSERT.
 */
#include "storage/layout_hint.h"

#include <algorithm>
#include <cmath>
#include <limits>

namespace voq {

namespace {

constexpr double WEIGHT_UNIT = 65535.0;

}  // namespace

uint16_t quantize_weight(double v) {
  if (!(v > 0.0)) return 0;  // also NaN
  if (v >= 1.0) return 65535;
  double scaled = std::round(v * WEIGHT_UNIT);  // in [0, 65535] here
  // Rounding gave 0 for a positive share, which happens below half a unit; 1e-12 becomes 1 here.
  if (scaled < 1.0) return 1;
  return static_cast<uint16_t>(scaled);
}

DimList sort_dims_by_weight(std::span<const uint16_t> weights, std::span<const uint8_t> dims) {
  VOQ_ASSERT(dims.size() <= NDIM_MAX, "assertion failed: dims.size() <= NDIM_MAX");
  // Checked before sorting, because the loop below uses each entry as an index into `weights`.
  for (uint8_t dim : dims) {
    VOQ_ASSERT(dim < weights.size(), "assertion failed: dim < weights.size()");
  }
  DimList sorted = DimList::from(dims);
  for (size_t i = 1; i < sorted.size(); ++i) {
    uint8_t dim = sorted[i];
    size_t j = i;
    // An insertion sort; the strict comparison stops at an equal weight, which is what keeps the
    // sort stable.
    for (; j > 0 && weights[dim] < weights[sorted[j - 1]]; --j) sorted[j] = sorted[j - 1];
    sorted[j] = dim;
  }
  return sorted;
}

LayoutHint make_layout_hint(std::span<const uint32_t> block_shape, Bitmap fixed_dims,
                            std::span<const uint16_t> dim_weights,
                            std::span<const uint8_t> dim_order, float total_weight) {
  LayoutHint hint;
  hint.block_shape = BlockShape::from(block_shape);
  hint.total_weight = total_weight;
  hint.fixed_dims = fixed_dims;
  hint.dim_weights = DimWeights::from(dim_weights);
  hint.weight_order = sort_dims_by_weight(dim_weights, dim_order);
  hint.dim_order = DimList::from(dim_order);
  return hint;
}

void insert_sorted_dim(DimList& dims, uint8_t dim) {
  VOQ_ASSERT(dims.size() < DimList::CAPACITY, "assertion failed: len < self.capacity()");
  size_t pos = 0;
  while (pos < dims.size() && dims[pos] <= dim) ++pos;
  // Grows the list by a placeholder, then shifts from the back so that no entry is overwritten
  // before it has been copied.
  dims.push_back(0);
  for (size_t i = dims.size() - 1; i > pos; --i) dims[i] = dims[i - 1];
  dims[pos] = dim;
}

void merge_layout_weight(LayoutHint& hint, float weight) {
  float old_total = hint.total_weight;
  float new_total = old_total + weight;
  hint.total_weight = new_total;
  // A total that is not positive gives ratio 0, which avoids dividing by zero and clears the
  // weights. Going from total 1 to 4 gives 0.25, so 65535 becomes 16384.
  float ratio = new_total > 0.0f ? old_total / new_total : 0.0f;
  for (uint16_t& w : hint.dim_weights) {
    if (w != 0) w = quantize_weight(static_cast<double>(ratio) * w / WEIGHT_UNIT);
  }
  // Rounding can make different weights equal: 2 and 1 at ratio 0.1 both end up as 1, and the tie
  // then follows `dim_order`.
  hint.weight_order = sort_dims_by_weight(hint.dim_weights, hint.dim_order);
}

MergedBlockLayout merge_operand_params(std::span<const OperandBlockLayout> inputs) {
  VOQ_ASSERT(!inputs.empty(), "assertion failed: !inputs.empty()");
  const size_t ndim = inputs[0].block_shape.size();
  VOQ_ASSERT(ndim <= NDIM_MAX, "assertion failed: ndim <= NDIM_MAX");
  // The loops below index every input by the first input's dimensions; extra dimensions of later
  // inputs are ignored.
  for (const OperandBlockLayout& input : inputs) {
    VOQ_ASSERT(input.block_shape.size() >= ndim,
               "assertion failed: input.block_shape.size() >= ndim");
  }
  MergedBlockLayout merged;
  merged.block_shape = BlockShape::with_len(ndim);
  merged.fixed_dims = Bitmap::filled(static_cast<uint8_t>(ndim), false);
  for (size_t d = 0; d < ndim; ++d) {
    uint32_t largest = 0;
    for (const OperandBlockLayout& input : inputs) {
      largest = std::max(largest, input.block_shape[d]);
    }
    merged.block_shape[d] = largest;
    bool all_equal = true;
    for (const OperandBlockLayout& input : inputs) all_equal &= input.block_shape[d] == largest;
    // Where extents differ the pin is dropped, even if the input with the largest extent had set
    // it.
    if (!all_equal) continue;
    for (const OperandBlockLayout& input : inputs) {
      if (input.fixed_dims.get(d)) {
        merged.fixed_dims.set(d);
        break;
      }
    }
  }
  return merged;
}

DimList pick_dim_order(std::span<const OperandWeights> inputs) {
  VOQ_ASSERT(!inputs.empty(), "assertion failed: !inputs.empty()");
  size_t heaviest = 0;
  for (size_t i = 0; i < inputs.size(); ++i) {
    VOQ_ASSERT(!std::isnan(inputs[i].total_weight), "assertion failed: !isnan(total_weight)");
    // The strict comparison keeps the earliest input on a tie. A NaN would compare false against
    // everything and make the result depend on its position, hence the assertion.
    if (inputs[i].total_weight > inputs[heaviest].total_weight) heaviest = i;
  }
  VOQ_ASSERT(inputs[heaviest].dim_order.size() <= NDIM_MAX,
             "assertion failed: dim_order.size() <= NDIM_MAX");
  return DimList::from(inputs[heaviest].dim_order);
}

namespace {

// Weights of input 0's dimensions: dimension d gets the sum over the inputs
// of `share(i, weight d of input i)`, as a fraction of `total`.
template <class Share>
DimWeights weighted_shares(std::span<const OperandWeights> inputs, Share share, double total) {
  const size_t ndim = inputs[0].dim_weights.size();
  VOQ_ASSERT(ndim <= NDIM_MAX, "assertion failed: ndim <= NDIM_MAX");
  for (const OperandWeights& input : inputs) {
    VOQ_ASSERT(input.dim_weights.size() >= ndim,
               "assertion failed: input.dim_weights.size() >= ndim");
  }
  DimWeights weights = DimWeights::with_len(ndim);
  for (size_t d = 0; d < ndim; ++d) {
    double sum = 0.0;
    for (size_t i = 0; i < inputs.size(); ++i) {
      sum += share(i, inputs[i].dim_weights[d]);
    }
    // `sum` is an absolute amount; dividing by the new total makes it a fraction again.
    weights[d] = quantize_weight(sum / total);
  }
  return weights;
}

}  // namespace

MergedWeights merge_operand_weights(std::span<const OperandWeights> inputs) {
  MergedWeights merged;
  merged.dim_order = pick_dim_order(inputs);  // also rejects an empty list
  double sum = 0.0;
  for (const OperandWeights& input : inputs) sum += input.total_weight;
  // The 1 is the operation's own weight per element. It belongs to no dimension, so it dilutes
  // every share.
  const double total = 1.0 + sum;
  merged.total_weight = static_cast<float>(total);
  auto share = [&](size_t i, uint16_t weight) {
    // A weight of 65535 in an input of total 8 contributes 8; over a new total of 10 that is 0.8,
    // stored as 52428.
    return weight / WEIGHT_UNIT * inputs[i].total_weight;
  };
  merged.dim_weights = weighted_shares(inputs, share, total);
  return merged;
}

MergedWeights params_for_stacked(std::span<const OperandWeights> inputs,
                                 std::span<const double> shares) {
  MergedWeights merged;
  // An input with share 0 can therefore still decide the order.
  merged.dim_order = pick_dim_order(inputs);  // by the unscaled totals
  VOQ_ASSERT(shares.size() >= inputs.size(), "assertion failed: shares.size() >= inputs.size()");
  double share_sum = 0.0;
  for (size_t i = 0; i < inputs.size(); ++i) share_sum += shares[i];
  // Keeps the division finite for zero, negative or NaN sums.
  if (!(share_sum >= std::numeric_limits<double>::min())) {
    share_sum = std::numeric_limits<double>::min();
  }
  // Shares are normalized by their sum, so only their proportions matter. Totals 1, 1 and 8 with
  // equal shares give 1/3, 1/3 and 8/3, and a new total of 13/3.
  auto mass = [&](size_t i) { return shares[i] / share_sum * inputs[i].total_weight; };
  double sum = 0.0;
  for (size_t i = 0; i < inputs.size(); ++i) sum += mass(i);
  const double total = 1.0 + sum;
  merged.total_weight = static_cast<float>(total);
  auto share = [&](size_t i, uint16_t weight) { return mass(i) * weight / WEIGHT_UNIT; };
  merged.dim_weights = weighted_shares(inputs, share, total);
  return merged;
}

}  // namespace voq
