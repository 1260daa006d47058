/*
 * Hides chosen extent-1 dimensions of an array and serves reads by asking the input for index 0
 * along each of them. Creation derives `dim_map_`, the input dimension behind each output
 * dimension, and reads use it both ways: ranges and the strides of a supplied buffer are scattered
 * to input positions, while the strides of an answer are gathered from them. The elements
 * themselves are produced by the input, and only shapes, hints and strides are rearranged here.
 */
#include "ops/shape_ops/remove_dim.h"

#include <utility>

#include "ops/shape_ops/dim_lists.h"

namespace voq {

Result<RemoveDim> RemoveDim::create(ArrayRef input, std::span<const uint64_t> dims) {
  VOQ_ASSERT(dims.size() <= NDIM_MAX, "assertion failed: dims.len() <= NDIM_MAX");
  const ArrayMeta& meta = input.meta();
  const size_t n = meta.shape.size();
  bool removed[NDIM_MAX] = {};
  // One entry passes all three tests before the next is looked at, so the first bad entry in list
  // order decides the error. The range test must lead, since d indexes both `removed` and the
  // shape. An extent of 0 is refused as well as one above 1.
  for (uint64_t d : dims) {
    if (d >= n) {
      return fail(ErrorKind::InvalidShapeOperation,
                  "dim {} out of bounds for array of ndim {} (dim indices must be in 0..{})", d, n,
                  n);
    }
    if (removed[d]) return fail(ErrorKind::InvalidShapeOperation, "duplicate dim {}", d);
    removed[d] = true;
    if (meta.shape[d] != 1) {
      return fail(ErrorKind::InvalidShapeOperation,
                  "cannot remove dim {} with size {} (only size-1 dims can be removed)", d,
                  meta.shape[d]);
    }
  }

  const LayoutHint& in_hint = meta.params.hint;
  const std::span<const uint32_t> in_block = shape_ops::leading(in_hint.block_shape.span(), n);
  const std::span<const uint16_t> in_weights = shape_ops::leading(in_hint.dim_weights.span(), n);
  VOQ_ASSERT(in_hint.fixed_dims.len() >= n, "assertion failed: layout hint covers every dimension");

  Dims out_dims;
  DimList dim_map;
  BlockShape block_shape;
  DimWeights weights;
  uint8_t fixed_bits = 0;
  // new_index[i]: the output index of kept input dimension i.
  uint8_t new_index[NDIM_MAX] = {};
  // Kept dimensions stay in ascending order. Removing 0 and 2 from (1, 4, 1, 5) gives dim_map {1,
  // 3}, new_index 0 for dimension 1 and 1 for dimension 3, and turns fixed bits 0b1010 into 0b11.
  for (size_t i = 0; i < n; ++i) {
    if (removed[i]) continue;
    // Taken before the push below, so it is the output index this dimension is about to get.
    const size_t k = dim_map.size();
    new_index[i] = static_cast<uint8_t>(k);
    if (in_hint.fixed_dims.get(i)) fixed_bits |= static_cast<uint8_t>(1u << k);
    dim_map.push_back(static_cast<uint8_t>(i));
    out_dims.push_back(meta.shape[i]);
    block_shape.push_back(in_block[i]);
    weights.push_back(in_weights[i]);
  }
  DimList dim_list;
  for (uint8_t e : in_hint.dim_order) {
    VOQ_ASSERT(e < n, "assertion failed: layout hint covers every dimension");
    // new_index is 0 for removed dimensions too, so without this test they would be listed as
    // output dimension 0. With 0 and 2 removed, {3, 2, 1, 0} becomes {1, 0}.
    if (!removed[e]) dim_list.push_back(new_index[e]);
  }

  LayoutHint hint =
      make_layout_hint(block_shape.span(), Bitmap(fixed_bits, static_cast<uint8_t>(dim_map.size())),
                       weights.span(), dim_list.span(), in_hint.total_weight);
  return RemoveDim(std::move(input), out_dims, std::move(hint), dim_map);
}

Result<StridedBuf> RemoveDim::read(std::span<const Range> region, ReadContext& ctx,
                                   StridedBuf* out) const {
  VOQ_TRY_STATUS(check_out_buffer(out, dims_.size()));
  if (region.size() != dims_.size()) {
    return std::unexpected(index_ndim_mismatch_error(dims_.size(), region.size()));
  }
  const size_t n = input_.meta().shape.size();
  Region input_region = Region::with_len(n);
  // Every dimension starts as 0..1 and the kept ones are then overwritten, which leaves index 0
  // selected for the removed ones.
  for (size_t i = 0; i < n; ++i) input_region[i] = Range{0, 1};
  for (size_t k = 0; k < dim_map_.size(); ++k) input_region[dim_map_[k]] = region[k];

  if (out != nullptr) {
    const std::span<std::byte> bytes = out->data_mut();
    StridedBuf::StrideList strides = StridedBuf::StrideList::with_len(n);
    // Removed dimensions are not assigned a stride from `out`: the region has a single index
    // there, so their stride contributes no offset.
    for (size_t k = 0; k < dim_map_.size(); ++k) strides[dim_map_[k]] = out->strides()[k];
    StridedBuf target = StridedBuf::writable_borrow(bytes, strides);
    // What the input hands back is only a borrow of `target`.
    VOQ_TRY_STATUS(input_.read(input_region, ctx, &target));
    // The caller gets its own bytes back with its own strides, not the input-dimension strides of
    // `target`.
    return StridedBuf::writable_borrow(bytes, out->strides());
  }

  VOQ_TRY(StridedBuf answer, input_.read(input_region, ctx, nullptr));
  VOQ_ASSERT(answer.ndim() == n, "assertion failed: read answered with the input's ndim");
  StridedBuf::StrideList strides = StridedBuf::StrideList::with_len(dim_map_.size());
  // Dropping the other strides loses nothing, as each belongs to a dimension read at one index. An
  // answer with strides (16, 8, 8, 4) and dim_map {1, 3} becomes (8, 4).
  for (size_t k = 0; k < dim_map_.size(); ++k) strides[k] = answer.strides()[dim_map_[k]];
  answer.set_strides(strides);
  return answer;
}

template ArrayRef new_array(RemoveDim);

// Builds the same region as `read`, but takes the input's dimension count from `input_shape`. The
// region must hold one range per output dimension; that is not checked here.
std::optional<Region> RemoveDim::input_region(size_t, std::span<const uint64_t> input_shape,
                                              std::span<const Range> region) const {
  Region in = Region::with_len(input_shape.size());
  for (size_t i = 0; i < input_shape.size(); ++i) in[i] = Range{0, 1};
  for (size_t k = 0; k < dim_map_.size(); ++k) in[dim_map_[k]] = region[k];
  return in;
}

}  // namespace voq
