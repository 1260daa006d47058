// How an array's data is best cut and laid out when it is read, and how an
// operation derives that from its inputs.
//
// Every array carries a `LayoutHint`. A leaf gets it when its params are
// resolved; every operation storage computes its own from its inputs' hints
// with the functions below, at construction. Weights are fractions of the
// total evaluation weight, so they are rescaled whenever the total changes.
#pragma once

#include <cstdint>
#include <span>

#include "dimension.h"
#include "util/bitmap.h"
#include "util/inline_vec.h"

namespace voq {

using BlockShape = InlineVec<uint32_t, NDIM_MAX>;
using DimWeights = InlineVec<uint16_t, NDIM_MAX>;
using DimList = InlineVec<uint8_t, NDIM_MAX>;

struct LayoutHint {
  // The block shape of the storage underneath, in this array's dimensions.
  BlockShape block_shape;
  // Evaluation weight of one element: 1 for an in-memory leaf, 0 for a
  // scalar, 8 for compressed blocks, plus what each operation adds.
  float total_weight = 0.0f;
  // Flag d set when the block extent of dimension d is pinned.
  Bitmap fixed_dims;
  // Per dimension, the share of the total that repeats along it, in units of
  // 1/65535 (0 = none, 65535 = all).
  DimWeights dim_weights;
  // `dim_order` sorted stably by ascending weight.
  DimList weight_order;
  // Each dimension once; the last entry varies fastest in memory.
  DimList dim_order;

  friend bool operator==(const LayoutHint&, const LayoutHint&) = default;
};

// The weight of a fraction `v` of the total: 0 at or below 0 (and for NaN),
// 65535 at or above 1, otherwise v * 65535 rounded half away from zero and
// kept at least 1, so that a nonzero share never vanishes.
uint16_t quantize_weight(double v);

// Builds a hint; the weight order is computed from `dim_order` and
// `dim_weights`. An entry of `dim_order` without a weight is internal.
LayoutHint make_layout_hint(std::span<const uint32_t> block_shape, Bitmap fixed_dims,
                            std::span<const uint16_t> dim_weights,
                            std::span<const uint8_t> dim_order, float total_weight);

// `dims` sorted stably by ascending weight. More than NDIM_MAX entries, or an
// entry without a weight, is an internal failure.
DimList sort_dims_by_weight(std::span<const uint16_t> weights, std::span<const uint8_t> dims);

// Inserts `dim` before the first entry greater than it (after equal entries).
// A full list is an internal failure.
void insert_sorted_dim(DimList& dims, uint8_t dim);

// Adds `weight` to the total and rescales the nonzero weights so that each
// dimension's absolute share (weight x total) stays the same.
void merge_layout_weight(LayoutHint& hint, float weight);

// The per-input records the multi-input merges read; views into a hint.
struct OperandBlockLayout {
  std::span<const uint32_t> block_shape;
  Bitmap fixed_dims;
  static OperandBlockLayout of(const LayoutHint& hint) {
    return {hint.block_shape.span(), hint.fixed_dims};
  }
};

struct OperandWeights {
  std::span<const uint16_t> dim_weights;
  float total_weight = 0.0f;
  std::span<const uint8_t> dim_order;
  static OperandWeights of(const LayoutHint& hint) {
    return {hint.dim_weights.span(), hint.total_weight, hint.dim_order.span()};
  }
};

struct MergedBlockLayout {
  BlockShape block_shape;
  Bitmap fixed_dims;
};

struct MergedWeights {
  float total_weight = 0.0f;
  DimWeights dim_weights;
  DimList dim_order;
};

// Per dimension of the first input, the largest block extent; the dimension
// stays pinned only when every input has that extent and some input pins it.
// An empty list, more than NDIM_MAX dimensions, or an input shorter than the
// first is an internal failure.
MergedBlockLayout merge_operand_params(std::span<const OperandBlockLayout> inputs);

// The weights of an operation over `inputs` evaluated together: total
// 1 + the sum of the input totals, weights as the inputs' absolute shares of
// the new total, and the order of the heaviest input.
MergedWeights merge_operand_weights(std::span<const OperandWeights> inputs);

// As `merge_operand_weights`, but input i counts in proportion to
// `shares[i]` (one per input at least): the pieces of a stack or
// concatenation are each evaluated only over their part of the output.
MergedWeights params_for_stacked(std::span<const OperandWeights> inputs,
                                 std::span<const double> shares);

// The dimension order of the first input with the largest total weight.
// An empty list or a NaN total is an internal failure.
DimList pick_dim_order(std::span<const OperandWeights> inputs);

}  // namespace voq
