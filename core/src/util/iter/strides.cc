/*
 * Computes strides and offsets with wrapping 64-bit arithmetic.
 */
#include "util/iter/strides.h"

#include "panic.h"

namespace voq {

int64_t strides_offset(std::span<const int64_t> strides, std::span<const uint64_t> index) {
  // Surplus trailing index entries are ignored.
  VOQ_ASSERT(index.size() >= strides.size(), "assertion failed: index.len() >= strides.len()");
  int64_t offset = 0;
  for (size_t d = 0; d < strides.size(); ++d) {
    offset = wrapping_add(offset, wrapping_mul(strides[d], index[d]));
  }
  return offset;
}

Strides row_major_strides(std::span<const uint64_t> shape, int64_t unit) {
  Strides strides = Strides::with_len(shape.size());
  int64_t running = unit;
  // Runs from the last dimension backwards: shape {2, 3, 4} with unit 8 gives {96, 32, 8}.
  for (size_t d = shape.size(); d-- > 0;) {
    strides[d] = running;
    running = wrapping_mul(running, shape[d]);
  }
  return strides;
}

}  // namespace voq
