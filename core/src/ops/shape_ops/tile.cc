/*
 * Builds a view that repeats its input along one dimension, and reads it with as few input reads
 * as the range allows. A range start is reduced modulo the input's extent, and the length then
 * decides between one forwarded read, two reads into output windows, or one read of the whole
 * extent that is replicated. When the range holds a whole copy, that copy is read in place and
 * `fill_from_copy` spreads it over the rest of the output. `input_region` and `input_boxes`
 * describe the same choices without reading.
 */
#include "ops/shape_ops/tile.h"

#include <algorithm>
#include <limits>
#include <utility>

#include "ops/shape_ops/roll.h"
#include "panic.h"
#include "read_context.h"
#include "storage/scalar.h"

namespace voq {

Error tile_overflow_error(uint64_t dim, uint64_t extent, uint64_t repeats) {
  return Error::format(ErrorKind::InvalidShapeOperation,
                       "tile overflow: shape[{}] ({}) * repeats ({}) exceeds u64", dim, extent,
                       repeats);
}

Result<Tile> Tile::create(ArrayRef input, uint64_t repeats, uint64_t dim) {
  const ArrayMeta& meta = input.meta();
  VOQ_TRY(Dims shape, multiplied_extent_shape(meta, repeats, dim, "tile", tile_overflow_error));

  // The tiled dimension keeps its block extent (capped by the new extent),
  // is no longer pinned and becomes the heaviest: every input element is
  // evaluated again in each copy along it.
  const LayoutHint& in = meta.params.hint;
  VOQ_ASSERT(
      dim < in.block_shape.size() && dim < in.fixed_dims.len() && dim < in.dim_weights.size(),
      "assertion failed: layout hint has an entry for every dimension");
  BlockShape block = in.block_shape;
  // Capped before the cast to 32 bits and never below 1: a block extent of 64 over an input extent
  // of 3 tiled twice becomes 6.
  block[dim] = static_cast<uint32_t>(std::max<uint64_t>(
      1, std::min<uint64_t>(block[dim],
                            std::min<uint64_t>(shape[dim], std::numeric_limits<uint32_t>::max()))));
  // Clears the tiled dimension's bit and leaves the others: 0b111 with `dim` 1 becomes 0b101.
  const Bitmap fixed(static_cast<uint8_t>(in.fixed_dims.bits() & ~(1u << dim)),
                     in.fixed_dims.len());
  DimWeights weights = in.dim_weights;
  // The largest value a 16-bit weight can hold.
  weights[dim] = 65535;
  LayoutHint hint =
      make_layout_hint(block.span(), fixed, weights.span(), in.dim_order.span(), in.total_weight);
  return Tile(std::move(input), repeats, shape, std::move(hint), static_cast<uint8_t>(dim));
}

Result<StridedBuf> Tile::read(std::span<const Range> region, ReadContext& ctx,
                              StridedBuf* out) const {
  const ArrayMeta& meta = input_.meta();
  const Dtype& dtype = meta.dtype;
  const size_t ndim = dims_.size();
  VOQ_TRY(const Dims extents, checked_read_extents(region, out));
  // Leaving here for an empty region also keeps the modulo below from dividing by an input extent
  // of 0.
  if (dims_any_zero(extents.span())) return output_view(out, ctx, extents.span());

  const size_t dim = dim_;
  const uint64_t n = meta.shape[dim];  // at least 1: the region is not empty
  const uint64_t b = region[dim].begin;
  const uint64_t len = region[dim].len();
  const uint64_t s = b % n;
  Region piece = Region::from(region);
  // The range stays inside one copy, so the input fills the caller's buffer or returns its own
  // view. With n = 3, the range 4..6 has s = 1 and reads input 1..3.
  if (len <= n - s) {
    piece[dim] = {s, s + len};
    return input_.read(piece.span(), ctx, out);
  }

  StridedBuf view = output_view(out, ctx, extents.span());
  const uint64_t h = n - s;  // the head: the rest of the copy the range starts in
  // One boundary is crossed. With n = 3, the range 5..8 has s = 2 and h = 1: input 2..3 goes to
  // position 0, then input 0..2 to position 1.
  if (len <= n) {
    piece[dim] = {s, n};
    VOQ_TRY_STATUS(read_into_output_window(view, dim, 0, input_, piece.span(), ctx));
    piece[dim] = {0, len - h};
    VOQ_TRY_STATUS(read_into_output_window(view, dim, h, input_, piece.span(), ctx));
    return view;
  }

  piece[dim] = {0, n};
  // The whole copy goes directly into its place in the output, so no second buffer is needed.
  if (const std::optional<uint64_t> copy = whole_copy_in(region)) {
    VOQ_TRY_STATUS(read_into_output_window(view, dim, *copy, input_, piece.span(), ctx));
    fill_from_copy(region, *copy, view);
    return view;
  }
  // The range is longer than a copy but holds none whole, so the input's full extent is read
  // outside the output and its pieces are copied over. With n = 3, the range 4..8 takes elements
  // 1..3 to position 0 and 0..2 to position 2.
  VOQ_TRY(const StridedBuf source, input_.read(piece.span(), ctx, nullptr));
  VOQ_ASSERT(source.ndim() == ndim && view.ndim() == ndim,
             "assertion failed: strides.len() == ndim");
  const ItemLayout item = item_layout(dtype);
  const uint64_t full = (len - h) / n;
  const uint64_t rem = (len - h) - full * n;

  // Source elements s0..s0 + count to output positions from o0 on.
  auto copy_part = [&](uint64_t s0, uint64_t count, uint64_t o0) {
    if (count == 0) return;
    Dims box = extents;
    box[dim] = count;
    copy_box(source, s0, view, o0, dim, box.span(), source.strides().span(), view.strides().span(),
             item);
  };

  copy_part(s, h, 0);
  if (full >= 1) {
    // All full copies at once: a copies dimension before `dim` that reads
    // the source again through a stride of 0.
    copy_split_box(source, 0, view, h, dim, extents.span(), full, n, n, /*copies_inner=*/false,
                   item);
  }
  copy_part(0, rem, h + full * n);
  return view;
}

std::optional<uint64_t> Tile::whole_copy_in(std::span<const Range> region) const {
  VOQ_ASSERT(dim_ < region.size(), "assertion failed: dim < ndim");
  const uint64_t n = input_.meta().shape[dim_];
  const Range range = region[dim_];
  if (n == 0 || range.len() <= n) return std::nullopt;
  for (const Range& r : region) {
    if (r.len() == 0) return std::nullopt;
  }
  // The distance to the next copy boundary; the outer modulo turns n into 0 when the range starts
  // on one. With n = 3, the range 4..10 gives 2, and the 4 elements left hold a copy.
  const uint64_t copy = (n - range.begin % n) % n;
  // Cannot underflow, since `copy` is below n and the range is longer than n.
  if (range.len() - copy < n) return std::nullopt;
  return copy;
}

// Reads and writes the same buffer, relying on positions n apart along `dim` holding equal
// elements.
void Tile::fill_from_copy(std::span<const Range> region, uint64_t copy, StridedBuf& view) const {
  const size_t dim = dim_;
  const uint64_t n = input_.meta().shape[dim];
  const uint64_t len = region[dim].len();
  VOQ_ASSERT(copy < n && copy + n <= len && view.ndim() == region.size(),
             "assertion failed: a whole copy inside the region");
  const ItemLayout item = item_layout(input_.meta().dtype);
  Dims box = region_extents(region);
  // Before the copy: the end of the copy the range starts in.
  if (copy > 0) {
    // Positions n..n + copy lie inside the whole copy, because `copy` is below n. With n = 3 and
    // `copy` 2, positions 3 and 4 fill 0 and 1.
    box[dim] = copy;
    copy_box(view, n, view, 0, dim, box.span(), view.strides().span(), view.strides().span(),
             item);
  }
  // After it: whole copies, then the start of one more.
  const uint64_t after = len - copy - n;
  // For n = 3, `copy` 2 and a length of 12, 7 elements follow the copy: two whole copies at 5 and
  // 8, then one element at 11.
  const uint64_t full = after / n;
  // Computed afresh, because `box` may have had its tiled extent changed above.
  const Dims extents = region_extents(region);
  if (full >= 1) {
    copy_split_box(view, copy, view, copy + n, dim, extents.span(), full, n, n,
                   /*copies_inner=*/false, item);
  }
  if (after % n != 0) {
    box[dim] = after % n;
    copy_box(view, copy, view, copy + n + full * n, dim, box.span(), view.strides().span(),
             view.strides().span(), item);
  }
}

template ArrayRef new_array(Tile);

std::optional<Region> Tile::input_region(size_t, std::span<const uint64_t> input_shape,
                                         std::span<const Range> region) const {
  Region in = Region::from(region);
  const uint64_t n = input_shape[dim_];
  const uint64_t s = region[dim_].begin % n;
  const uint64_t len = region[dim_].len();
  // One range cannot describe both sides of a boundary, so a crossing range asks for the whole
  // extent: with n = 3, 5..7 gives 0..3.
  in[dim_] = len <= n - s ? Range{s, s + len} : Range{0, n};
  return in;
}

InputBoxes Tile::input_boxes(size_t input, std::span<const uint64_t> input_shape,
                             std::span<const Range> region) const {
  const uint64_t n = input_shape[dim_];
  const uint64_t s = region[dim_].begin % n;
  const uint64_t len = region[dim_].len();
  // Only a range that crosses one boundary and is no longer than a copy has two separate parts;
  // others use the general answer.
  if (len <= n - s || len > n) return Storage::input_boxes(input, input_shape, region);
  Region end = Region::from(region);
  Region start = Region::from(region);
  // The same two parts that `read` requests, in the same order: with n = 3, 5..7 gives 2..3 and
  // 0..1, leaving out element 1.
  end[dim_] = {s, n};
  start[dim_] = {0, len - (n - s)};
  return {end, start};
}

}  // namespace voq
