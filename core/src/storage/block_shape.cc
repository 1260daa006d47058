#include "storage/block_shape.h"

#include <algorithm>
#include <bit>
#include <limits>

namespace voq {

namespace {

constexpr uint64_t DERIVED_EXTENT_MAX = uint64_t{1} << 30;
constexpr uint64_t STEP_FACTOR_MAX = uint64_t{1} << 20;


// How far blocks of extent `len` run past the end of an extent `extent`.
uint64_t overrun(uint64_t extent, uint64_t len) {
  uint64_t rest = extent % len;
  return rest == 0 ? 0 : len - rest;
}

// The extent of one free dimension of extent `extent` >= 2, with `start` its
// start extent and `room` the items left per block.
uint64_t derive_extent(uint64_t start, uint64_t extent, uint64_t room) {
  uint64_t t = std::min({room, extent, DERIVED_EXTENT_MAX});
  t -= t % start;
  if (t == extent) return extent;
  t = std::max<uint64_t>(t, 1);
  const uint64_t m = std::min(t, start);
  uint64_t step = m;
  if (16 * m <= t) {
    uint64_t k = t / (16 * m);
    step = m * std::min(std::bit_ceil(k + 1), STEP_FACTOR_MAX);
  }
  if (step > t) return step;
  // The longest multiple of the step whose last block overruns by at most an
  // eighth of the extent.
  for (uint64_t c = t / step; c >= 2; --c) {
    uint64_t len = c * step;
    if (overrun(extent, len) <= extent >> 3) return len;
  }
  return step;
}

}  // namespace

BlockShape derive_block_shape(std::span<const uint32_t> start, std::span<const bool> free,
                              uint64_t budget, std::span<const uint64_t> shape) {
  const size_t ndim = shape.size();
  VOQ_ASSERT(ndim <= NDIM_MAX, "assertion failed: ndim <= NDIM_MAX");
  VOQ_ASSERT(start.size() >= ndim && free.size() >= ndim,
             "assertion failed: start.size() >= ndim && free.size() >= ndim");
  uint64_t product = 1;
  for (size_t i = 0; i < ndim; ++i) {
    VOQ_ASSERT(!free[i] || start[i] >= 1, "assertion failed: !free[i] || start[i] >= 1");
    product = saturating_mul(product, start[i]);
  }
  BlockShape out = BlockShape::with_len(ndim);
  for (size_t i = ndim; i-- > 0;) {
    if (!free[i]) {
      out[i] = start[i];
      continue;
    }
    uint64_t extent = 1;
    if (shape[i] >= 2) {
      // A product of 0 comes only from a pinned extent of 0, which the
      // caller rejects; there is no room to share out then.
      uint64_t room = product == 0 ? 0 : budget / product;
      extent = derive_extent(start[i], shape[i], room);
    }
    VOQ_ASSERT(extent <= std::numeric_limits<uint32_t>::max(),
               "assertion failed: extent <= UINT32_MAX");
    out[i] = static_cast<uint32_t>(extent);
    product = saturating_mul(product / start[i], extent);
  }
  return out;
}

void scale_block_shape(std::span<uint64_t> block, std::span<const uint64_t> region_extents,
                       std::span<const uint64_t> array_extents, uint64_t min, uint64_t max,
                       std::span<const uint16_t> weights, std::span<const uint8_t> weight_order) {
  const size_t ndim = block.size();
  VOQ_ASSERT(
      region_extents.size() == ndim && array_extents.size() == ndim && weights.size() == ndim,
      "assertion failed: extent, region, array and weight counts are equal");
  VOQ_ASSERT(weight_order.size() <= NDIM_MAX, "assertion failed: dims.size() <= NDIM_MAX");
  for (uint8_t d : weight_order) VOQ_ASSERT(d < ndim, "assertion failed: d < ndim");
  if (weight_order.empty()) return;

  for (uint8_t d : weight_order) {
    block[d] = block[d] == 0 ? 1 : std::min(block[d], std::max<uint64_t>(region_extents[d], 1));
  }
  uint64_t product = 1;
  for (uint64_t extent : block) product = saturating_mul(product, extent);

  // Shrink the lightest dimensions first.
  for (uint8_t d : weight_order) {
    if (product <= max) break;
    uint64_t rest = product / block[d];
    uint64_t rest_or_one = std::max<uint64_t>(rest, 1);
    block[d] = rest_or_one <= max ? std::min(max / rest_or_one, block[d]) : 1;
    product = saturating_mul(block[d], rest);
  }

  // Grow the heaviest dimensions first, by whole multiples of their extent.
  const uint64_t heavy_limit = saturating_mul(max, 2);
  for (size_t j = weight_order.size(); j-- > 0;) {
    const uint8_t d = weight_order[j];
    const uint64_t limit = weights[d] == 0 ? min : heavy_limit;
    const uint64_t region = std::max<uint64_t>(region_extents[d], 1);
    const uint64_t old = block[d];
    uint64_t factor = std::min(region / old + (region % old != 0 ? 1 : 0),
                               limit / std::max<uint64_t>(product, 1));
    factor = std::max<uint64_t>(factor, 1);
    block[d] = std::min(region, saturating_mul(factor, old));
    product = saturating_mul(block[d], product / old);
  }

  // Pieces are aligned to multiples of the read shape from index 0, so an
  // extent equal to the whole array keeps the region in one piece along d
  // wherever it starts.
  for (uint8_t d : weight_order) {
    if (block[d] == region_extents[d]) block[d] = std::max<uint64_t>(array_extents[d], 1);
  }
}

Dims block_shape_from_dims(const SharedParams& shared, const LayoutHint& hint,
                           std::span<const uint64_t> region_extents,
                           std::span<const uint64_t> array_extents, uint16_t itemsize) {
  const size_t ndim = region_extents.size();
  if (ndim > NDIM_MAX) [[unlikely]]
    panic(too_many_dimensions_error(ndim).message());
  VOQ_ASSERT(itemsize > 0, "assertion failed: itemsize > 0");
  VOQ_ASSERT(hint.block_shape.size() >= ndim, "assertion failed: block_shape.size() >= ndim");
  Dims read_shape = Dims::with_len(ndim);
  for (size_t d = 0; d < ndim; ++d) read_shape[d] = hint.block_shape[d];
  const uint64_t min = std::max<uint64_t>(shared.read_size.min / itemsize, 1);
  const uint64_t max = std::max<uint64_t>(shared.read_size.max / itemsize, 1);
  scale_block_shape(read_shape.span(), region_extents, array_extents, min, max, hint.dim_weights,
                    hint.weight_order);
  return read_shape;
}

}  // namespace voq
