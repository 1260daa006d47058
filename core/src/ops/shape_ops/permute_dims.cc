/*
 * Presents an array with its dimensions reordered and answers reads by translating metadata,
 * leaving all writing of elements to the input. Creation records the reordering in both
 * directions, `perm_` from output to input dimension and `inverse_` from input to output. A read
 * sends the region, and the strides of a supplied buffer, down through `inverse_`; the strides of
 * an answer come back up through `perm_`.
 */
#include "ops/shape_ops/permute_dims.h"

#include <utility>

#include "ops/shape_ops/dim_lists.h"

namespace voq {

Result<PermuteDims> PermuteDims::create(ArrayRef input, std::span<const uint64_t> dims) {
  const ArrayMeta& meta = input.meta();
  const size_t ndim = meta.shape.size();
  const size_t n = dims.size();
  if (n != ndim) {
    return fail(ErrorKind::InvalidShapeOperation, "dims length {} does not match array ndim {}", n,
                ndim);
  }
  // The list has exactly ndim entries, so once they are in range and distinct they name every
  // input dimension and `inverse` is filled completely. The range test comes first because d
  // indexes `seen`.
  bool seen[NDIM_MAX] = {};
  for (uint64_t d : dims) {
    if (d >= n) {
      return fail(ErrorKind::InvalidShapeOperation, "dim {} out of bounds for array of ndim {}", d,
                  ndim);
    }
    if (seen[d])
      return fail(ErrorKind::InvalidShapeOperation, "duplicate dim {} in dims {}", d, dims);
    seen[d] = true;
  }

  const LayoutHint& in_hint = meta.params.hint;
  const std::span<const uint32_t> in_block = shape_ops::leading(in_hint.block_shape.span(), n);
  const std::span<const uint16_t> in_weights = shape_ops::leading(in_hint.dim_weights.span(), n);
  VOQ_ASSERT(in_hint.fixed_dims.len() >= n, "assertion failed: layout hint covers every dimension");

  DimList perm;
  DimList inverse = DimList::with_len(n);
  Dims out_dims;
  BlockShape block_shape;
  DimWeights weights;
  uint8_t fixed_bits = 0;
  // Dims {2, 0, 1} on shape (2, 3, 4) give out_dims (4, 2, 3) and inverse {1, 2, 0}. Fixed flags
  // move like the extents: output bit j takes the flag of input dimension d.
  for (size_t j = 0; j < n; ++j) {
    const size_t d = static_cast<size_t>(dims[j]);
    perm.push_back(static_cast<uint8_t>(d));
    inverse[d] = static_cast<uint8_t>(j);
    out_dims.push_back(meta.shape[d]);
    block_shape.push_back(in_block[d]);
    weights.push_back(in_weights[d]);
    if (in_hint.fixed_dims.get(d)) fixed_bits |= static_cast<uint8_t>(1u << j);
  }
  // The entries here are dimension numbers, so their values are translated and their positions
  // kept: {0, 1, 2} becomes {1, 2, 0} under inverse {1, 2, 0}.
  DimList dim_list;
  for (uint8_t e : in_hint.dim_order) {
    VOQ_ASSERT(e < n, "assertion failed: layout hint covers every dimension");
    dim_list.push_back(inverse[e]);
  }

  LayoutHint hint =
      make_layout_hint(block_shape.span(), Bitmap(fixed_bits, static_cast<uint8_t>(n)),
                       weights.span(), dim_list.span(), in_hint.total_weight);
  return PermuteDims(std::move(input), out_dims, std::move(hint), perm, inverse);
}

Result<StridedBuf> PermuteDims::read(std::span<const Range> region, ReadContext& ctx,
                                     StridedBuf* out) const {
  const size_t n = dims_.size();
  if (region.size() != n) return std::unexpected(index_ndim_mismatch_error(n, region.size()));
  VOQ_TRY_STATUS(check_out_buffer(out, n));
  Region input_region = Region::with_len(n);
  // With inverse {1, 2, 0}, the region (1..3, 1..2, 0..2) becomes (1..2, 0..2, 1..3) for the
  // input.
  for (size_t i = 0; i < n; ++i) input_region[i] = region[inverse_[i]];

  if (out != nullptr) {
    const std::span<std::byte> bytes = out->data_mut();
    StridedBuf::StrideList strides = StridedBuf::StrideList::with_len(n);
    // Each input dimension steps through `out` by the stride of the output dimension that shows
    // it. For inverse {1, 2, 0}, out's strides (8, 8, 4) become (8, 4, 8).
    for (size_t i = 0; i < n; ++i) strides[i] = out->strides()[inverse_[i]];
    StridedBuf target = StridedBuf::writable_borrow(bytes, strides);
    // What the input hands back is only a borrow of `target`.
    VOQ_TRY_STATUS(input_.read(input_region, ctx, &target));
    // The result covers the same bytes but with the caller's strides, since those of `target` are
    // in input order.
    return StridedBuf::writable_borrow(bytes, out->strides());
  }

  VOQ_TRY(StridedBuf answer, input_.read(input_region, ctx, nullptr));
  VOQ_ASSERT(answer.ndim() == n, "assertion failed: read answered with the input's ndim");
  StridedBuf::StrideList strides = StridedBuf::StrideList::with_len(n);
  // Input strides (16, 8, 4) with perm {2, 0, 1} become (4, 16, 8). They are collected in a
  // separate list because overwriting them in place would lose values still to be read.
  for (size_t j = 0; j < n; ++j) strides[j] = answer.strides()[perm_[j]];
  answer.set_strides(strides);
  return answer;
}

template ArrayRef new_array(PermuteDims);

// Applies the mapping `read` uses for its region. The caller must pass one range per dimension, as
// the count is not checked here.
std::optional<Region> PermuteDims::input_region(size_t, std::span<const uint64_t>,
                                                std::span<const Range> region) const {
  Region in = Region::with_len(region.size());
  for (size_t i = 0; i < region.size(); ++i) in[i] = region[inverse_[i]];
  return in;
}

}  // namespace voq
