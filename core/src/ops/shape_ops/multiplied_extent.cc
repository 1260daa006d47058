/*
 * Computes the checked shape of a view that enlarges one dimension, and replicates source elements
 * into an output buffer with one strided copy. The enlarged dimension is first split into two box
 * dimensions, then both buffers are advanced to their checked starts and `nd_copy` does the
 * transfer. The split makes the box one dimension larger than the buffers, which is why the shape
 * check refuses an input that already has NDIM_MAX dimensions.
 */
#include "ops/shape_ops/multiplied_extent.h"

#include "panic.h"
#include "util/iter/strides.h"
#include "util/nd_copy.h"

namespace voq {

namespace {

// The byte offset of element `index` of `buf` along `dim`, checked to lie
// inside its bytes.
uint64_t start_offset(const StridedBuf& buf, size_t dim, uint64_t index, uint64_t size) {
  // Index 0 needs no stride, so it is accepted before `dim` and the stride are looked at.
  if (index == 0) return 0;
  VOQ_ASSERT(dim < buf.ndim(), "assertion failed: dim < ndim");
  const int64_t stride = buf.strides()[dim];
  uint64_t offset = 0;
  // An offset equal to `size` passes, as a subspan may start at the very end. This covers the
  // start alone, not the extent of the box.
  VOQ_ASSERT(stride >= 0 &&
                 !__builtin_mul_overflow(index, static_cast<uint64_t>(stride), &offset) &&
                 offset <= size,
             "assertion failed: copy start inside the buffer");
  return offset;
}

}  // namespace

Result<Dims> multiplied_extent_shape(const ArrayMeta& input, uint64_t repeats, uint64_t dim,
                                     std::string_view op,
                                     Error (*overflow)(uint64_t, uint64_t, uint64_t)) {
  const size_t ndim = input.shape.size();
  if (ndim >= NDIM_MAX) {
    return fail(ErrorKind::InvalidShapeOperation,
                "{} requires ndim < NDIM_MAX ({}); got {} (one extra dim is used internally "
                "during reads)",
                op, NDIM_MAX, ndim);
  }
  if (dim >= ndim) {
    return fail(ErrorKind::InvalidShapeOperation,
                "{} dim {} is out of bounds for array with ndim {}", op, dim, ndim);
  }
  Dims shape = input.shape;
  if (__builtin_mul_overflow(input.shape[dim], repeats, &shape[dim])) {
    return std::unexpected(overflow(dim, input.shape[dim], repeats));
  }
  // An element count that fits 64 bits can still be too large in bytes: 2^62 elements of 4 bytes
  // need 2^64.
  VOQ_TRY_STATUS(shape_byte_size(shape.span(), input.dtype.itemsize()));
  return shape;
}

void copy_box(const StridedBuf& src, uint64_t src_index, StridedBuf& dst, uint64_t dst_index,
              size_t dim, std::span<const uint64_t> extents, std::span<const int64_t> src_strides,
              std::span<const int64_t> dst_strides, ItemLayout item) {
  const std::span<const std::byte> src_bytes = src.data();
  const std::span<std::byte> dst_bytes = dst.data_mut();
  const uint64_t src_offset = start_offset(src, dim, src_index, src_bytes.size());
  const uint64_t dst_offset = start_offset(dst, dim, dst_index, dst_bytes.size());
  nd_copy({src_bytes.subspan(static_cast<size_t>(src_offset)),
           dst_bytes.subspan(static_cast<size_t>(dst_offset)), extents, src_strides, dst_strides,
           item});
}

void copy_split_box(const StridedBuf& src, uint64_t src_index, StridedBuf& dst, uint64_t dst_index,
                    size_t dim, std::span<const uint64_t> extents, uint64_t outer, uint64_t inner,
                    uint64_t outer_step, bool copies_inner, ItemLayout item) {
  const int64_t src_stride = src.strides()[dim];
  const int64_t dst_stride = dst.strides()[dim];
  Dims box;
  Strides src_strides;
  Strides dst_strides;
  // The two halves of `dim` take adjacent places, and extents[dim] is ignored in favour of `outer`
  // and `inner`. With both strides 4, outer 2, inner 3 and outer_step 3, the output strides are
  // (12, 4). Source strides (4, 0) then write a a a b b b, while (0, 4) write a b c a b c.
  for (size_t d = 0; d < extents.size(); ++d) {
    if (d == dim) {
      box.push_back(outer);
      src_strides.push_back(copies_inner ? src_stride : 0);
      dst_strides.push_back(wrapping_mul(dst_stride, outer_step));
      box.push_back(inner);
      src_strides.push_back(copies_inner ? 0 : src_stride);
      dst_strides.push_back(dst_stride);
    } else {
      box.push_back(extents[d]);
      src_strides.push_back(src.strides()[d]);
      dst_strides.push_back(dst.strides()[d]);
    }
  }
  copy_box(src, src_index, dst, dst_index, dim, box.span(), src_strides.span(), dst_strides.span(),
           item);
}

}  // namespace voq
