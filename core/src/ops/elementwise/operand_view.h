// The operands of one elementwise evaluation as the pipeline sees them, and
// the choice of the output buffer.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

#include "dimension.h"
#include "dtype.h"
#include "storage/buf.h"
#include "util/bitmap.h"
#include "util/buf_pool.h"
#include "util/inline_vec.h"

namespace voq {

// One input of an evaluation: the buffer its operand read returned (owned:
// a pooled buffer goes back to its pool when the view is released or
// destroyed) and the operand's dtype, which must outlive the view. The run
// cursors the kernels read live in the `KernelContext`, not here.
class OperandView {
 public:
  OperandView(StridedBuf buf, const Dtype& dtype) : buf_(std::move(buf)), dtype_(&dtype) {}
  // An empty view (no bytes, no dtype) for a read to fill with `assign`.
  OperandView() : buf_(StridedBuf::read_only_view({}, {})), dtype_(nullptr) {}

  void assign(StridedBuf buf, const Dtype& dtype) {
    buf_ = std::move(buf);
    dtype_ = &dtype;
  }

  const StridedBuf& buf() const { return buf_; }
  const Dtype& dtype() const { return *dtype_; }
  std::span<const int64_t> strides() const { return buf_.strides().span(); }
  // Where byte offsets of the view count from: the region's first element.
  const std::byte* base() const { return buf_.data().data(); }

  // Gives a pooled buffer back to its pool now; the view holds nothing after.
  void release() { buf_ = StridedBuf::read_only_view({}, {}); }

 private:
  StridedBuf buf_;
  const Dtype* dtype_;
};

// The layout of a new output buffer: byte strides (0 along dimensions that
// are not stored) and which dimensions hold storage.
struct OutputLayout {
  InlineVec<int64_t, NDIM_MAX> strides;
  Bitmap stored;
};

// Outputs of at most this many bytes are always row-major.
inline constexpr uint64_t OUTPUT_ORDER_MIN_BYTES = 4096;

// One input's dimension order: `order` (a permutation of the dimensions) is
// stably sorted by descending key, where the key of d is the stride read as
// unsigned, or the largest value for a dimension of extent 0 or 1 or stride 0
// (those go outermost, in their given order; negative strides next).
void sort_dims_by_stride(std::span<uint8_t> order, std::span<const int64_t> strides,
                         std::span<const uint64_t> extents);

// The layout of a new output over `extents` for inputs with the given stride
// lists (each at least extents.size() long). A dimension is stored unless
// every input has stride 0 in it and its extent exceeds 1: broadcasts stay
// broadcast. Outputs above OUTPUT_ORDER_MIN_BYTES with at least two
// dimensions follow the dimension order that all inputs moving along two or
// more dimensions share; otherwise the output is row-major.
OutputLayout output_layout_for_region(std::span<const std::span<const int64_t>> inputs,
                                      std::span<const uint64_t> extents, uint16_t itemsize);

// The buffer an operation writes into: a writable borrow of `out` with its
// own strides (a read-only `out` is the data_mut internal failure; callers
// run check_out_buffer first), or a pooled buffer of `dtype` laid out by
// `output_layout_for_region`.
StridedBuf output_buf_for_region(std::span<const uint64_t> extents,
                                 std::span<const OperandView> inputs, const Dtype& dtype,
                                 BufPool& pool, StridedBuf* out);

}  // namespace voq
