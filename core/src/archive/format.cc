/*
 * Measures a block grid against a shape: the padded item count is checked for overflow, and the
 * block count, never larger, relies on that check.
 */
#include "archive/format.h"

namespace voq {

std::optional<uint64_t> padded_item_count(std::span<const uint64_t> shape,
                                          std::span<const uint32_t> block_shape) {
  // Looked for before multiplying, so a 0 beside a huge extent gives 0, not an overflow.
  for (uint64_t extent : shape) {
    if (extent == 0) return 0;
  }
  uint64_t count = 1;
  for (size_t d = 0; d < shape.size(); ++d) {
    uint64_t padded;
    if (__builtin_mul_overflow(ceil_div(shape[d], block_shape[d]), block_shape[d], &padded) ||
        __builtin_mul_overflow(count, padded, &count)) {
      return std::nullopt;
    }
  }
  return count;
}

uint64_t expected_block_count(std::span<const uint64_t> shape,
                              std::span<const uint32_t> block_shape) {
  uint64_t count = 1;
  for (size_t d = 0; d < shape.size(); ++d) count *= ceil_div(shape[d], block_shape[d]);
  return count;
}

}  // namespace voq
