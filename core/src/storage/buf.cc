/*
 * Gives each kind of strided buffer its byte access and builds and checks the buffers that reads
 * fill. Every access branches on the variant's kind: views and borrows return their stored span,
 * while a pooled buffer derives its span from block and offset on each call.
 * output_view_for_region either borrows the caller's buffer or takes a block from the pool and
 * computes strides for it. The two check functions report a bad caller buffer as a Status, whereas
 * broken internal rules panic.
 */
#include "storage/buf.h"

#include <limits>
#include <utility>

#include "panic.h"
#include "util/nd_copy.h"

namespace voq {

namespace {

// Byte is deduced as const or mutable from the block's span, so data() and try_data_mut() share
// one bounds check. An offset equal to the block size is allowed and gives an empty span.
template <class Byte>
std::span<Byte> pooled_bytes(std::span<Byte> block, uint64_t offset) {
  VOQ_ASSERT(offset <= block.size(), "assertion failed: offset <= capacity");
  return block.subspan(static_cast<size_t>(offset));
}

}  // namespace

std::span<const std::byte> StridedBuf::data() const {
  switch (kind()) {
    case StridedBufKind::ReadOnlyView:
      return std::get<View>(data_).bytes;
    case StridedBufKind::WritableBorrow:
      return std::get<Borrow>(data_).bytes;
    case StridedBufKind::OwnedPooled:
      break;
  }
  const Pooled& pooled = std::get<Pooled>(data_);
  return pooled_bytes(pooled.block.bytes(), pooled.offset);
}

std::optional<std::span<std::byte>> StridedBuf::try_data_mut() {
  switch (kind()) {
    case StridedBufKind::ReadOnlyView:
      return std::nullopt;
    case StridedBufKind::WritableBorrow:
      return std::get<Borrow>(data_).bytes;
    case StridedBufKind::OwnedPooled:
      break;
  }
  Pooled& pooled = std::get<Pooled>(data_);
  return pooled_bytes(pooled.block.bytes(), pooled.offset);
}

std::span<std::byte> StridedBuf::data_mut() {
  // Goes through try_data_mut, so the choice of which kinds are writable is made in one place.
  std::optional<std::span<std::byte>> bytes = try_data_mut();
  if (!bytes.has_value()) [[unlikely]]
    panic("data_mut on a read-only StridedBuf view");
  return *bytes;
}

void StridedBuf::offset_by(uint64_t n) {
  // Generic because a view holds a span of const bytes and a borrow a span of mutable ones. The
  // assertion comes before the assignment, so a refused advance leaves the span as it was.
  auto advance = [n](auto& bytes) {
    VOQ_ASSERT(n <= bytes.size(), "assertion failed: n <= len");
    bytes = bytes.subspan(static_cast<size_t>(n));
  };
  switch (kind()) {
    case StridedBufKind::ReadOnlyView:
      advance(std::get<View>(data_).bytes);
      return;
    case StridedBufKind::WritableBorrow:
      advance(std::get<Borrow>(data_).bytes);
      return;
    case StridedBufKind::OwnedPooled: {
      Pooled& pooled = std::get<Pooled>(data_);
      // A wrapped offset could land back inside the block; refuse it now.
      if (__builtin_add_overflow(pooled.offset, n, &pooled.offset)) [[unlikely]] {
        panic("assertion failed: offset <= capacity");
      }
      return;
    }
  }
}

const PooledBuf* StridedBuf::pooled_block() const {
  const Pooled* pooled = std::get_if<Pooled>(&data_);
  return pooled == nullptr ? nullptr : &pooled->block;
}

uint64_t StridedBuf::pooled_offset() const {
  const Pooled* pooled = std::get_if<Pooled>(&data_);
  return pooled == nullptr ? 0 : pooled->offset;
}

namespace {


// Clamps to the largest int64_t, since a plain cast of a larger size would turn into a negative
// stride.
int64_t to_stride(uint64_t size) {
  constexpr uint64_t max = static_cast<uint64_t>(std::numeric_limits<int64_t>::max());
  return static_cast<int64_t>(size > max ? max : size);
}

}  // namespace

StridedBuf output_view_for_region(StridedBuf* out, BufPool& pool, std::span<const uint64_t> extents,
                                  uint16_t itemsize, uint16_t alignment,
                                  std::span<const uint8_t> dim_order) {
  // The pool, extents and dim order play no part on this path.
  if (out != nullptr) return StridedBuf::writable_borrow(out->data_mut(), out->strides());

  const size_t ndim = extents.size();
  VOQ_ASSERT(ndim <= NDIM_MAX, "assertion failed: ndim <= NDIM_MAX");
  // An extent of 0 makes the region empty even when the other extents'
  // product would not fit in 64 bits.
  bool empty = false;
  for (uint64_t extent : extents) empty |= extent == 0;
  uint64_t byte_size = 0;
  if (!empty) {
    // Starting from the item size gives a region with no dimensions room for exactly one item.
    byte_size = itemsize;
    for (uint64_t extent : extents) byte_size = checked_mul_or_panic(byte_size, extent);
  }
  PooledBuf block = buf_pool_get(pool, byte_size, alignment);

  // Each dimension once: a repeated entry would give strides that address
  // past the block.
  VOQ_ASSERT(dim_order.size() == ndim,
             "assertion failed: dim order is a permutation of the dimensions");
  StridedBuf::StrideList strides = StridedBuf::StrideList::with_len(ndim);
  uint32_t seen = 0;
  uint64_t running = itemsize;
  // Walks from the innermost dimension outwards. With extents {2, 3, 4}, item size 8 and order {2,
  // 0, 1}, dimension 1 gets stride 8, dimension 0 gets 24 and dimension 2 gets 48, so the strides
  // are {24, 8, 48}.
  for (size_t i = dim_order.size(); i-- > 0;) {
    const uint8_t d = dim_order[i];
    // The range test comes first because it bounds the shift and the later indexing by d. Equal
    // length, entries in range and no repeats together make a permutation.
    VOQ_ASSERT(d < ndim && (seen & (1u << d)) == 0,
               "assertion failed: dim order is a permutation of the dimensions");
    seen |= 1u << d;
    strides[d] = to_stride(running);
    // Strides of an empty region address no element, so their running size
    // may exceed what the (zero-byte) block could hold.
    running = saturating_mul(running, extents[d]);
  }
  return StridedBuf::owned_pooled(std::move(block), 0, strides);
}

Status check_out_buffer(const StridedBuf* out, size_t ndim) {
  if (out == nullptr) return {};
  if (out->ndim() != ndim) {
    return fail(ErrorKind::InvalidArgument, "out buffer has {} strides but array has {} dimensions",
                out->ndim(), ndim);
  }
  if (out->is_read_only()) {
    return fail(ErrorKind::InvalidArgument,
                "out buffer must be a writable destination, not a read-only view");
  }
  return {};
}

Status check_out_covers_region(const StridedBuf& out, std::span<const uint64_t> extents,
                               uint64_t itemsize) {
  // Must run before the loop below, where an extent of 0 would make extents[d] - 1 wrap around.
  for (uint64_t extent : extents) {
    if (extent == 0) return {};
  }
  const std::span<const int64_t> strides = out.strides().span();
  const uint64_t len = out.data().size();
  auto refuse = [&] {
    return fail(ErrorKind::InvalidArgument,
                "out buffer of {} bytes does not hold a region of shape {} with strides {}", len,
                extents, strides);
  };
  // The loop indexes strides by the extents' dimensions, so the counts have to agree first.
  if (strides.size() != extents.size()) return refuse();
  // The lowest and highest element offsets; any overflow lies far outside.
  int64_t low = 0;
  int64_t high = 0;
  for (size_t d = 0; d < extents.size(); ++d) {
    // Exact product of the signed stride and the unsigned extent.
    int64_t reach = 0;
    // The last index along a dimension is extent - 1. For extents {2, 3} and strides {16, 4} the
    // reaches are 16 and 8, so high is 24 and 4-byte items need at least 28 bytes.
    if (__builtin_mul_overflow(strides[d], extents[d] - 1, &reach)) return refuse();
    int64_t& bound = reach < 0 ? low : high;
    if (__builtin_add_overflow(bound, reach, &bound)) return refuse();
  }
  // Offsets count from the start of the data, so a negative low lies before the buffer. Testing
  // itemsize > len first keeps len - itemsize from wrapping.
  if (low < 0 || itemsize > len || static_cast<uint64_t>(high) > len - itemsize) return refuse();
  return {};
}

void strided_buf_copy_from(StridedBuf& dst, std::span<const std::byte> src,
                           std::span<const int64_t> src_strides, std::span<const uint64_t> extents,
                           const Dtype& dtype) {
  // Fetched ahead of the empty-region return, so that a read-only destination panics whatever the
  // extents are.
  const std::span<std::byte> dst_bytes = dst.data_mut();
  const NdCopyRoutine routine = nd_copy_routine_for(dtype);
  if (dims_any_zero(extents)) return;
  routine({src, dst_bytes, extents, src_strides, dst.strides().span(), item_layout(dtype)});
}

}  // namespace voq
