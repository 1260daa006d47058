/*
 * Builds the joined shape and layout hint for arrays stacked along a new dimension, and reads
 * regions of the result. Creation validates the inputs against the first one, then inserts an
 * entry for the new dimension into each per-dimension list. A read drops that dimension from the
 * region and lets each input in range write into its own window of the output.
 */
#include "ops/shape_ops/stack.h"

#include <utility>
#include <vector>

#include "ops/shape_ops/join_window.h"
#include "read_context.h"
#include "storage/scalar.h"

namespace voq {

Result<Stack> Stack::create(ArrSequence inputs, size_t dim) {
  // Has to come first, as everything below compares with the first input.
  if (inputs.size() == 0) {
    return fail(ErrorKind::InvalidShapeOperation, "cannot stack zero arrays");
  }
  const ArrayMeta& first = inputs.first().meta();
  for (size_t i = 1; i < inputs.size(); ++i) {
    const ArrayMeta& meta = inputs.item(i).meta();
    if (!(meta.shape == first.shape)) {
      return fail(ErrorKind::InvalidShapeOperation,
                  "cannot stack arrays of different shapes: {} != {}", first.shape, meta.shape);
    }
    if (!(meta.dtype == first.dtype)) {
      return fail(ErrorKind::UnsupportedDtype, "cannot stack arrays of different dtypes: {} != {}",
                  first.dtype, meta.dtype);
    }
  }
  const size_t ndim = first.shape.size();
  // `dim` equal to `ndim` is valid and puts the new dimension last.
  if (dim > ndim) {
    return fail(ErrorKind::InvalidShapeOperation, "dim out of bounds: dim {} >= array ndim {}", dim,
                ndim);
  }
  // Checked before the lists below grow by one entry.
  if (ndim == NDIM_MAX) return std::unexpected(too_many_dimensions_error(ndim + 1));

  Dims dims = first.shape;
  dims.push_back(0);
  // Shifts from the back so no extent is overwritten before it is moved: five inputs of shape [2,
  // 3, 4] at `dim` 1 give [2, 5, 3, 4].
  for (size_t d = ndim; d > dim; --d) dims[d] = dims[d - 1];
  dims[dim] = inputs.size();
  VOQ_TRY_STATUS(shape_byte_size(dims.span(), first.dtype.itemsize()));

  // The inputs' merged layout, with the new dimension inserted at `dim`: one
  // item per block along it, never pinned, no weight, and placed among the
  // other dimensions by its number.
  const std::vector<OperandBlockLayout> blocks = inputs.block_layouts();
  MergedBlockLayout layout = merge_operand_params(blocks);
  layout.block_shape.push_back(0);
  for (size_t d = ndim; d > dim; --d) layout.block_shape[d] = layout.block_shape[d - 1];
  layout.block_shape[dim] = 1;
  layout.fixed_dims.insert(dim);

  const std::vector<OperandWeights> weights = inputs.weights();
  const std::vector<double> shares(inputs.size(), 1.0);
  MergedWeights merged = params_for_stacked(weights, shares);
  merged.dim_weights.push_back(0);
  for (size_t d = ndim; d > dim; --d) merged.dim_weights[d] = merged.dim_weights[d - 1];
  merged.dim_weights[dim] = 0;
  // Renumbers the old dimensions before the new one is inserted, or the new entry would be shifted
  // as well. With order {1, 0} and `dim` 1 this gives {2, 0}, and the insertion then makes {1, 2,
  // 0}.
  for (uint8_t& d : merged.dim_order) {
    if (d >= dim) ++d;
  }
  insert_sorted_dim(merged.dim_order, static_cast<uint8_t>(dim));

  LayoutHint hint =
      make_layout_hint(layout.block_shape.span(), layout.fixed_dims, merged.dim_weights.span(),
                       merged.dim_order.span(), merged.total_weight);
  return Stack(std::move(inputs), dims, std::move(hint), dim);
}

Result<StridedBuf> Stack::read(std::span<const Range> region, ReadContext& ctx,
                               StridedBuf* out) const {
  VOQ_TRY(const Dims extents, checked_read_extents(region, out));
  StridedBuf view = output_view(out, ctx, extents.span());
  // An empty region returns before any input is read.
  if (dims_any_zero(extents.span())) return view;

  // All inputs have the same shape, so one region without the stacked dimension serves each of
  // them.
  Region piece;
  for (size_t d = 0; d < region.size(); ++d) {
    if (d != dim_) piece.push_back(region[d]);
  }
  const JoinWindows windows(view, extents.span(), dim_, /*drop_dim=*/true, dtype().itemsize());
  const Range along = region[dim_];
  for (uint64_t k = along.begin; k < along.end; ++k) {
    // Windows count from the region's start: for 2..4, input 2 writes window 0 and input 3 window
    // 1.
    StridedBuf window = windows.window(k - along.begin, 1);
    // The first failing input ends the read; slabs written before it stay in the output buffer.
    VOQ_TRY_STATUS(inputs_.item(k).read(piece.span(), ctx, &window));
  }
  return view;
}

template ArrayRef new_array(Stack);

std::optional<Region> Stack::input_region(size_t input, std::span<const uint64_t>,
                                          std::span<const Range> region) const {
  // An input whose index lies outside the range contributes nothing to this region.
  if (input < region[dim_].begin || input >= region[dim_].end) return std::nullopt;
  Region in;
  for (size_t d = 0; d < region.size(); ++d) {
    if (d != dim_) in.push_back(region[d]);
  }
  return in;
}

}  // namespace voq
