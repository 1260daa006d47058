/*
 * Builds and reads a view that shows its input backwards along chosen dimensions. Creation turns
 * the dimension list into one flag per input dimension. A read mirrors the requested region
 * through those flags, asks the input for it once, and copies the answer with negated strides, so
 * the reversal happens in the stride walk. input_region repeats the same mirroring without
 * reading, so the two have to stay in step.
 */
#include "ops/shape_ops/flip.h"

#include <utility>

#include "panic.h"
#include "read_context.h"
#include "storage/scalar.h"
#include "util/iter/strides.h"
#include "util/nd_copy.h"

namespace voq {

Result<Flip> Flip::create(ArrayRef input, std::span<const uint64_t> dims) {
  const size_t ndim = input.meta().shape.size();
  Flip::Flags flags = Flip::Flags::with_len(ndim);
  for (uint64_t d : dims) {
    // The range check comes first because d indexes the flags right after it.
    if (d >= ndim) {
      return fail(ErrorKind::InvalidShapeOperation,
                  "flip dim {} is out of bounds for array with ndim {}", d, ndim);
    }
    if (flags[d]) return fail(ErrorKind::InvalidShapeOperation, "duplicate dim {} in flip", d);
    flags[d] = true;
  }
  return Flip(std::move(input), flags);
}

Result<StridedBuf> Flip::read(std::span<const Range> region, ReadContext& ctx,
                              StridedBuf* out) const {
  const ArrayMeta& meta = input_.meta();
  const size_t ndim = meta.shape.size();
  VOQ_TRY(const Dims extents, checked_read_extents(region, out));
  const uint16_t itemsize = meta.dtype.itemsize();
  VOQ_ASSERT(flags_.size() == ndim, "assertion failed: flags.len() == ndim");

  Region mirrored = Region::from(region);
  for (size_t d = 0; d < ndim; ++d) {
    // Half-open ranges swap their ends: with extent 10, region 2..5 becomes 5..8, and input
    // elements 7, 6, 5 are the view's 2, 3, 4.
    if (flags_[d]) mirrored[d] = {meta.shape[d] - region[d].end, meta.shape[d] - region[d].begin};
  }
  VOQ_TRY(StridedBuf source, input_.read(mirrored.span(), ctx, nullptr));

  StridedBuf view = output_view(out, ctx, extents.span());
  // Empty regions have to leave here, because extents[d] - 1 below would wrap around for an extent
  // of 0.
  if (dims_any_zero(extents.span())) return view;

  // One copy of the whole region: the source is walked from its last element
  // backwards along every flipped dimension, so the destination keeps its
  // own (forward) strides and the copy plan its memory order.
  VOQ_ASSERT(source.ndim() == ndim, "assertion failed: source.ndim() == ndim");
  Strides src_strides = Strides::from(source.strides().span());
  int64_t start = 0;
  for (size_t d = 0; d < ndim; ++d) {
    if (!flags_[d]) continue;
    // With extents {2, 3} and strides {24, 8}, both flipped, start is 24 * 1 + 8 * 2 = 40 and the
    // strides become {-24, -8}.
    start = wrapping_add(start, wrapping_mul(src_strides[d], extents[d] - 1));
    src_strides[d] = wrapping_sub(0, src_strides[d]);
  }
  const std::span<const std::byte> src = source.data();
  VOQ_ASSERT(start >= 0 && static_cast<uint64_t>(start) <= src.size() &&
                 src.size() - static_cast<uint64_t>(start) >= itemsize,
             "assertion failed: flipped copy window inside the source");
  nd_copy({src.subspan(static_cast<size_t>(start)), view.data_mut(), extents.span(),
           src_strides.span(), view.strides().span(), item_layout(meta.dtype)});
  return view;
}

template ArrayRef new_array(Flip);

std::optional<Region> Flip::input_region(size_t, std::span<const uint64_t> input_shape,
                                         std::span<const Range> region) const {
  Region in = Region::from(region);
  for (size_t d = 0; d < region.size(); ++d) {
    if (flags_[d]) in[d] = {input_shape[d] - region[d].end, input_shape[d] - region[d].begin};
  }
  return in;
}

}  // namespace voq
