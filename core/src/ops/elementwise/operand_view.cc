/*
 * Chooses how a new elementwise output lies in memory and provides the buffer for it. A caller's
 * buffer is reborrowed with its own strides. Otherwise the inputs' stride lists go through
 * output_layout_for_region, which ranks dimensions with sort_dims_by_stride and keeps an order the
 * inputs share, and the resulting strides and stored dimensions shape and size a pooled block.
 */
#include "ops/elementwise/operand_view.h"

#include <limits>
#include <numeric>

#include "panic.h"

namespace voq {

void sort_dims_by_stride(std::span<uint8_t> order, std::span<const int64_t> strides,
                         std::span<const uint64_t> extents) {
  auto key = [&](uint8_t d) {
    if (extents[d] <= 1 || strides[d] == 0) return std::numeric_limits<uint64_t>::max();
    return static_cast<uint64_t>(strides[d]);
  };
  for (size_t i = 1; i < order.size(); ++i) {
    const uint8_t d = order[i];
    const uint64_t k = key(d);
    size_t j = i;
    // Insertion sort: the strict comparison stops at an equal key, so ties keep their given order.
    for (; j > 0 && key(order[j - 1]) < k; --j) order[j] = order[j - 1];
    order[j] = d;
  }
}

OutputLayout output_layout_for_region(std::span<const std::span<const int64_t>> inputs,
                                      std::span<const uint64_t> extents, uint16_t itemsize) {
  const size_t ndim = extents.size();
  VOQ_ASSERT(ndim <= NDIM_MAX, "assertion failed: ndim <= NDIM_MAX");

  // Only the order of a large output pays off; the product saturates.
  uint64_t bytes = itemsize;
  for (uint64_t extent : extents) {
    // A wrapped product could look small and lose the input order, hence the cap. A later extent
    // of 0 still brings the result to 0.
    bytes = __builtin_mul_overflow(bytes, extent, &bytes) ? std::numeric_limits<uint64_t>::max()
                                                          : bytes;
  }
  const bool big = ndim >= 2 && bytes > OUTPUT_ORDER_MIN_BYTES;

  OutputLayout layout;
  layout.stored = Bitmap::filled(static_cast<uint8_t>(ndim), false);
  for (size_t d = 0; d < ndim; ++d) {
    if (extents[d] <= 1) layout.stored.set(d);
  }

  std::array<uint8_t, NDIM_MAX> reference{};
  std::array<uint8_t, NDIM_MAX> order{};
  bool seen = false;
  bool agreed = true;
  for (std::span<const int64_t> strides : inputs) {
    VOQ_ASSERT(strides.size() >= ndim, "assertion failed: input strides cover the region");
    size_t moving = 0;
    for (size_t d = 0; d < ndim; ++d) {
      if (strides[d] != 0) layout.stored.set(d);
      moving += strides[d] != 0 && extents[d] > 1;
    }
    // An input that moves along one dimension at most (a scalar, a broadcast
    // column) fits any order: it leaves the order to the others.
    if (!big || !agreed || moving < 2) continue;
    std::iota(order.begin(), order.begin() + ndim, uint8_t{0});
    sort_dims_by_stride(std::span(order).first(ndim), strides, extents);
    if (!seen) {
      reference = order;
      seen = true;
    } else if (!std::equal(order.begin(), order.begin() + ndim, reference.begin())) {
      // No break here: later inputs must still mark their dimensions in layout.stored.
      agreed = false;
    }
  }
  if (!(big && seen && agreed)) std::iota(reference.begin(), reference.begin() + ndim, uint8_t{0});

  layout.strides = InlineVec<int64_t, NDIM_MAX>::with_len(ndim);
  int64_t stride = itemsize;
  // Runs from the innermost dimension outwards. With extents {64, 32}, 4-byte items and shared
  // input strides {4, 256}, reference is {1, 0}: dimension 0 gets stride 4, then dimension 1 gets
  // 4 * 64 = 256.
  for (size_t k = ndim; k-- > 0;) {
    const uint8_t d = reference[k];
    if (!layout.stored.get(d)) {
      layout.strides[d] = 0;
      continue;
    }
    layout.strides[d] = stride;
    // The buffer size is checked separately; the strides of an oversized
    // region are never used.
    stride = static_cast<int64_t>(static_cast<uint64_t>(stride) * extents[d]);
  }
  return layout;
}

StridedBuf output_buf_for_region(std::span<const uint64_t> extents,
                                 std::span<const OperandView> inputs, const Dtype& dtype,
                                 BufPool& pool, StridedBuf* out) {
  VOQ_ASSERT(extents.size() <= NDIM_MAX, "assertion failed: ndim <= NDIM_MAX");
  if (out != nullptr) return StridedBuf::writable_borrow(out->data_mut(), out->strides().span());

  std::array<std::span<const int64_t>, 2> input_strides;
  VOQ_ASSERT(inputs.size() <= input_strides.size(), "assertion failed: at most two inputs");
  for (size_t k = 0; k < inputs.size(); ++k) input_strides[k] = inputs[k].strides();
  const OutputLayout layout = output_layout_for_region(
      std::span(input_strides).first(inputs.size()), extents, dtype.itemsize());

  uint64_t bytes = dtype.itemsize();
  // A zero extent is looked for first, so that huge extents beside it cannot make the checked
  // product panic on a region that needs no bytes.
  for (size_t d = 0; d < extents.size(); ++d) {
    if (extents[d] == 0) {
      bytes = 0;
      break;
    }
  }
  for (size_t d = 0; d < extents.size() && bytes != 0; ++d) {
    // Dimensions without storage add nothing: extents {3, 4} with one 4-byte input of strides {0,
    // 4} take 4 * 4 = 16 bytes.
    if (layout.stored.get(d)) bytes = checked_mul_or_panic(bytes, extents[d]);
  }
  PooledBuf block = buf_pool_get(pool, bytes, dtype.alignment());
  return StridedBuf::owned_pooled(std::move(block), 0, layout.strides.span());
}

}  // namespace voq
