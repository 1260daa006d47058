/*
 * Rotates an array along one dimension without moving its stored elements: a requested range is
 * translated into input indices and handed on. Creation reduces the signed shift into the extent
 * once. The read and both planning methods then compare the requested range with that reduced
 * shift, the wrap point in output indices, to tell a range past it, before it or across it. Only a
 * read across it needs an output buffer made here, which the input fills through two windows.
 */
#include "ops/shape_ops/roll.h"

#include <utility>

#include "panic.h"
#include "read_context.h"
#include "storage/scalar.h"

namespace voq {

Result<Roll> Roll::create(ArrayRef input, int64_t shift, uint64_t dim) {
  const Dims& shape = input.meta().shape;
  if (dim >= shape.size()) {
    return fail(ErrorKind::InvalidShapeOperation,
                "roll dim {} is out of bounds for array with ndim {}", dim, shape.size());
  }
  const uint64_t extent = shape[dim];
  uint64_t reduced = 0;
  if (extent != 0) {
    // The Euclidean remainder, computed on the magnitude so that no signed
    // value overflows (INT64_MIN included).
    const uint64_t magnitude =
        shift < 0 ? uint64_t{0} - static_cast<uint64_t>(shift) : static_cast<uint64_t>(shift);
    const uint64_t r = magnitude % extent;
    // Shift -1 on extent 5 leaves r = 1 and becomes 4. Shift -10 leaves r = 0 and has to stay 0,
    // since 5 - 0 would fall outside the range below the extent.
    reduced = shift < 0 && r != 0 ? extent - r : r;
  }
  return Roll(std::move(input), reduced, static_cast<uint8_t>(dim));
}

StridedBuf output_window(StridedBuf& view, size_t dim, uint64_t offset) {
  VOQ_ASSERT(dim < view.ndim(), "assertion failed: dim < ndim");
  const std::span<std::byte> bytes = view.data_mut();
  const int64_t stride = view.strides()[dim];
  uint64_t start = 0;
  // Strides count bytes, so offset 1 at stride 16 starts at byte 16. A negative stride is refused
  // before the cast could turn it into a huge unsigned one, and a start equal to the byte count
  // passes as an empty window.
  VOQ_ASSERT(stride >= 0 &&
                 !__builtin_mul_overflow(offset, static_cast<uint64_t>(stride), &start) &&
                 start <= bytes.size(),
             "assertion failed: output window offset inside the output");
  return StridedBuf::writable_borrow(bytes.subspan(static_cast<size_t>(start)), view.strides());
}

Status read_into_output_window(StridedBuf& view, size_t dim, uint64_t offset, const ArrayRef& input,
                               std::span<const Range> part, ReadContext& ctx) {
  StridedBuf window = output_window(view, dim, offset);
  // The returned buffer is dropped because the elements are already in the window; only a failure
  // is passed on.
  VOQ_TRY_STATUS(input.read(part, ctx, &window));
  return {};
}

Result<StridedBuf> Roll::read(std::span<const Range> region, ReadContext& ctx,
                              StridedBuf* out) const {
  const ArrayMeta& meta = input_.meta();
  const size_t ndim = meta.shape.size();
  VOQ_TRY(const Dims extents, checked_read_extents(region, out));
  VOQ_ASSERT(dim_ < ndim, "assertion failed: dim < ndim");

  const uint64_t extent = meta.shape[dim_];
  const uint64_t s = shift_;
  const Range range = region[dim_];
  Region moved = Region::from(region);
  // Past the wrap point, index i comes from i - s, which cannot go below zero here. With extent 5
  // and shift 2, range 3..5 reads 1..3. A reduced shift of 0 ends here for every range.
  if (s <= range.begin) {
    moved[dim_] = {range.begin - s, range.end - s};
    return input_.read(moved.span(), ctx, out);
  }
  // Before the wrap point the source is i + (extent - s): with extent 5 and shift 2, range 0..2
  // reads 3..5.
  if (range.end <= s) {
    moved[dim_] = {range.begin + (extent - s), range.end + (extent - s)};
    return input_.read(moved.span(), ctx, out);
  }

  // begin < s < end: output indices begin..s come from the input's tail,
  // s..end from its head.
  StridedBuf view = output_view(out, ctx, extents.span());
  // The rolled range cannot be empty at this point, but another dimension's can, and then neither
  // part is read.
  if (dims_any_zero(extents.span())) return view;
  moved[dim_] = {range.begin + (extent - s), extent};
  // The tail supplies the first s - begin indices along the dimension and the head the rest. With
  // extent 5, shift 2 and range 1..4, input 4..5 lands at offset 0 and input 0..2 at offset 1.
  VOQ_TRY_STATUS(read_into_output_window(view, dim_, 0, input_, moved.span(), ctx));
  moved[dim_] = {0, range.end - s};
  VOQ_TRY_STATUS(read_into_output_window(view, dim_, s - range.begin, input_, moved.span(), ctx));
  return view;
}

template ArrayRef new_array(Roll);

std::optional<Region> Roll::input_region(size_t, std::span<const uint64_t> input_shape,
                                         std::span<const Range> region) const {
  Region in = Region::from(region);
  const uint64_t extent = input_shape[dim_];
  const Range range = region[dim_];
  if (shift_ <= range.begin) {
    in[dim_] = {range.begin - shift_, range.end - shift_};
  } else if (range.end <= shift_) {
    in[dim_] = {range.begin + (extent - shift_), range.end + (extent - shift_)};
  } else {
    // The region takes the input's tail and its head: their box is all of it.
    in[dim_] = {0, extent};
  }
  return in;
}

InputBoxes Roll::input_boxes(size_t input, std::span<const uint64_t> input_shape,
                             std::span<const Range> region) const {
  const Range range = region[dim_];
  // On one side of the wrap point there is nothing to name apart, so the base class answers.
  // Otherwise the tail comes first, in the order the read takes the two parts.
  if (shift_ <= range.begin || range.end <= shift_) {
    return Storage::input_boxes(input, input_shape, region);
  }
  Region tail = Region::from(region);
  Region head = Region::from(region);
  tail[dim_] = {range.begin + (input_shape[dim_] - shift_), input_shape[dim_]};
  head[dim_] = {0, range.end - shift_};
  return {tail, head};
}

}  // namespace voq
