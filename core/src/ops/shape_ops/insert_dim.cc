/*
 * Adds dimensions of extent 1 to an input by renumbering alone. Creation widens the shape, block
 * shape, pinned bits, weights and dimension list together, and records in dim_map_ which output
 * dimension carries each input dimension. A read uses that map to drop the new dimensions from the
 * region and strides, lets the input produce the bytes, and puts the new dimensions back into the
 * strides it returns.
 */
#include "ops/shape_ops/insert_dim.h"

#include <algorithm>
#include <utility>

#include "ops/shape_ops/dim_lists.h"
#include "read_context.h"

namespace voq {

using shape_ops::insert_at;
using shape_ops::leading;

Result<InsertDim> InsertDim::create(ArrayRef input, std::span<const uint64_t> positions) {
  const ArrayMeta& meta = input.meta();
  const size_t n = meta.shape.size();
  const size_t count = positions.size();
  if (count + n > NDIM_MAX) return std::unexpected(too_many_dimensions_error(count + n));
  for (uint64_t p : positions) {
    if (p > n) {
      return fail(ErrorKind::InvalidShapeOperation,
                  "dim {} out of bounds for array of ndim {} (gap indices must be in 0..={})", p, n,
                  n);
    }
  }
  Dims sorted = Dims::from(positions);
  // The sum in the loop below relies on ascending order, since each earlier insertion moves later
  // gaps up by one. Positions {2, 0} on shape {2, 3} sort to 0, 2 and land at 0 + 0 = 0 and 2 + 1
  // = 3, giving {1, 2, 3, 1}.
  std::sort(sorted.begin(), sorted.end());

  const LayoutHint& in_hint = meta.params.hint;
  Dims dims = meta.shape;
  BlockShape block_shape = BlockShape::from(leading(in_hint.block_shape.span(), n));
  VOQ_ASSERT(in_hint.fixed_dims.len() >= n, "assertion failed: layout hint covers every dimension");
  // The hint may cover more than n dimensions, so the bits from n upwards are cut off before new
  // ones are inserted.
  Bitmap fixed(static_cast<uint8_t>(in_hint.fixed_dims.bits() & ((1u << n) - 1)),
               static_cast<uint8_t>(n));
  InlineVec<bool, NDIM_MAX> inserted = InlineVec<bool, NDIM_MAX>::with_len(n);
  for (size_t i = 0; i < count; ++i) {
    const size_t j = static_cast<size_t>(sorted[i]) + i;
    insert_at(dims, j, uint64_t{1});
    insert_at(block_shape, j, uint32_t{1});
    fixed.insert(j);
    insert_at(inserted, j, true);
  }

  DimList dim_map;
  DimWeights weights = DimWeights::from(leading(in_hint.dim_weights.span(), n));
  // Going upwards keeps j valid as an insertion index, because the entries before it are already
  // in their final places. It also fills dim_map in input order.
  for (size_t j = 0; j < inserted.size(); ++j) {
    if (inserted[j]) {
      insert_at(weights, j, uint16_t{0});
    } else {
      dim_map.push_back(static_cast<uint8_t>(j));
    }
  }

  DimList dim_list;
  // The old entries are renumbered first because the new dimensions are inserted by their output
  // numbers.
  for (uint8_t e : in_hint.dim_order) {
    VOQ_ASSERT(e < n, "assertion failed: layout hint covers every dimension");
    dim_list.push_back(dim_map[e]);
  }
  for (size_t j = 0; j < inserted.size(); ++j) {
    if (inserted[j]) insert_sorted_dim(dim_list, static_cast<uint8_t>(j));
  }

  LayoutHint hint = make_layout_hint(block_shape.span(), fixed, weights.span(), dim_list.span(),
                                     in_hint.total_weight);
  return InsertDim(std::move(input), dims, std::move(hint), dim_map);
}

Result<InsertDim> InsertDim::create(ArrayRef input, uint64_t position) {
  return InsertDim::create(std::move(input), std::span<const uint64_t>(&position, 1));
}

Result<StridedBuf> InsertDim::read(std::span<const Range> region, ReadContext& ctx,
                                   StridedBuf* out) const {
  // Both checks must pass before the region and out's strides are indexed through dim_map_.
  VOQ_TRY_STATUS(check_out_buffer(out, dims_.size()));
  VOQ_TRY_STATUS(check_region(region, dims_.span()));
  const Dims extents = region_extents(region);
  // This has to be decided on the view's own extents: an empty range on an added dimension, such
  // as 1..1, vanishes in the mapping below and the input would be read for nothing.
  if (dims_any_zero(extents)) {
    const Dtype& dt = dtype();
    return output_view_for_region(out, ctx.pool(), extents, dt.itemsize(), dt.alignment(),
                                  hint_.dim_order);
  }

  const size_t n = dim_map_.size();
  Region input_region = Region::with_len(n);
  for (size_t k = 0; k < n; ++k) input_region[k] = region[dim_map_[k]];

  if (out != nullptr) {
    const std::span<std::byte> bytes = out->data_mut();
    StridedBuf::StrideList strides = StridedBuf::StrideList::with_len(n);
    // Strides of added dimensions can be left out, since the only index a non-empty region has
    // there is 0.
    for (size_t k = 0; k < n; ++k) strides[k] = out->strides()[dim_map_[k]];
    StridedBuf target = StridedBuf::writable_borrow(bytes, strides);
    // What the input hands back is only a borrow of `target`.
    VOQ_TRY_STATUS(input_.read(input_region, ctx, &target));
    return StridedBuf::writable_borrow(bytes, out->strides());
  }

  VOQ_TRY(StridedBuf answer, input_.read(input_region, ctx, nullptr));
  VOQ_ASSERT(answer.ndim() == n, "assertion failed: read answered with the input's ndim");
  StridedBuf::StrideList strides = StridedBuf::StrideList::with_len(dims_.size());
  for (size_t k = 0; k < n; ++k) strides[dim_map_[k]] = answer.strides()[k];
  answer.set_strides(strides);
  return answer;
}

template ArrayRef new_array(InsertDim);

std::optional<Region> InsertDim::input_region(size_t, std::span<const uint64_t>,
                                              std::span<const Range> region) const {
  Region in = Region::with_len(dim_map_.size());
  // With dim_map_ {1, 2}, region {0..1, 1..2, 0..3, 0..1} becomes {1..2, 0..3}.
  for (size_t k = 0; k < dim_map_.size(); ++k) in[k] = region[dim_map_[k]];
  return in;
}

}  // namespace voq
