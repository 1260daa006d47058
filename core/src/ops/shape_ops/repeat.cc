#include "ops/shape_ops/repeat.h"

#include <algorithm>
#include <limits>
#include <utility>

#include "panic.h"
#include "read_context.h"
#include "storage/scalar.h"
#include "util/nd_copy.h"

namespace voq {

namespace {

uint64_t sat32(uint64_t x) {
  return std::min<uint64_t>(x, std::numeric_limits<uint32_t>::max());
}

}  // namespace

Error repeat_overflow_error(uint64_t dim, uint64_t extent, uint64_t repeats) {
  return Error::format(ErrorKind::InvalidShapeOperation,
                       "repeat overflow: shape[{}] ({}) * repeats ({}) exceeds u64", dim, extent,
                       repeats);
}

Result<Repeat> Repeat::create(ArrayRef input, uint64_t repeats, uint64_t dim) {
  const ArrayMeta& meta = input.meta();
  VOQ_TRY(Dims shape, multiplied_extent_shape(meta, repeats, dim, "repeat", repeat_overflow_error));

  // The block extent along `dim` grows with the repeats, up to the new extent.
  const LayoutHint& in = meta.params.hint;
  VOQ_ASSERT(dim < in.block_shape.size(), "assertion failed: dim < block_shape.len()");
  BlockShape block = in.block_shape;
  block[dim] = static_cast<uint32_t>(std::max<uint64_t>(
      1, std::min(sat32(uint64_t{block[dim]} * sat32(repeats)), sat32(shape[dim]))));
  LayoutHint hint = make_layout_hint(block.span(), in.fixed_dims, in.dim_weights.span(),
                                     in.dim_order.span(), in.total_weight);
  return Repeat(std::move(input), repeats, shape, std::move(hint), static_cast<uint8_t>(dim));
}

Result<StridedBuf> Repeat::read(std::span<const Range> region, ReadContext& ctx,
                                StridedBuf* out) const {
  const Dtype& dtype = input_.meta().dtype;
  const size_t ndim = dims_.size();
  VOQ_TRY(const Dims extents, checked_read_extents(region, out));
  if (dims_any_zero(extents.span())) return output_view(out, ctx, extents.span());

  // The input elements ib..ie cover the range; the first and the last of
  // them may be cut off by it.
  const size_t dim = dim_;
  const uint64_t r = repeats_;
  const uint64_t b = region[dim].begin;
  const uint64_t e = region[dim].end;
  const uint64_t ib = b / r;
  const uint64_t ie = e / r + (e % r != 0 ? 1 : 0);
  Region covering = Region::from(region);
  covering[dim] = {ib, ie};
  VOQ_TRY(const StridedBuf source, input_.read(covering.span(), ctx, nullptr));
  StridedBuf view = output_view(out, ctx, extents.span());
  VOQ_ASSERT(source.ndim() == ndim && view.ndim() == ndim,
             "assertion failed: strides.len() == ndim");

  // Copies c0..c1 of the covering elements i0..i1 in one strided copy: the
  // repeated dimension is split into (element, copy), the copies reading one
  // source element through a stride of 0.
  const ItemLayout item = item_layout(dtype);
  auto copy_runs = [&](uint64_t i0, uint64_t i1, uint64_t c0, uint64_t c1) {
    if (i1 == i0 || c1 == c0) return;
    // (ib + i0) * r <= (ie - 1) * r < e: the output index cannot overflow.
    copy_split_box(source, i0, view, (ib + i0) * r + c0 - b, dim, extents.span(), i1 - i0, c1 - c0,
                   r, /*copies_inner=*/true, item);
  };

  const uint64_t m = ie - ib;
  const uint64_t first = b - ib * r;       // copies of element ib before the range
  const uint64_t last = e - (ie - 1) * r;  // copies of element ie - 1 inside it, 1..r
  if (m == 1) {
    copy_runs(0, 1, first, last);
  } else {
    const uint64_t full_end = last == r ? m : m - 1;
    if (first == 0) {
      copy_runs(0, full_end, 0, r);
    } else {
      copy_runs(0, 1, first, r);
      if (full_end > 1) copy_runs(1, full_end, 0, r);
    }
    if (last < r) copy_runs(m - 1, m, 0, last);
  }
  return view;
}

template ArrayRef new_array(Repeat);

std::optional<Region> Repeat::input_region(size_t, std::span<const uint64_t>,
                                           std::span<const Range> region) const {
  Region in = Region::from(region);
  const uint64_t b = region[dim_].begin;
  const uint64_t e = region[dim_].end;
  in[dim_] = Range{b / repeats_, e / repeats_ + (e % repeats_ != 0 ? 1 : 0)};
  return in;
}

}  // namespace voq
