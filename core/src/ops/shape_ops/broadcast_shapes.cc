/*
 * Finds a common shape by folding operand shapes from the last dimension, then brings one array to
 * a target with no more views than needed: none, an insertion, a stretch, or a stretch over an
 * insertion.
 */
#include "ops/shape_ops/broadcast_shapes.h"

#include <algorithm>
#include <utility>

#include "ops/shape_ops/broadcast.h"
#include "ops/shape_ops/insert_dim.h"

namespace voq {

Status broadcast_shape_into(Dims& running, std::span<const uint64_t> shape) {
  VOQ_ASSERT(shape.size() <= NDIM_MAX, "assertion failed: shape.len() <= NDIM_MAX");
  const size_t a = running.size();
  const size_t b = shape.size();
  const size_t n = std::max(a, b);
  // Built apart from running, so a mismatch found midway leaves running intact. Folding {4, 1}
  // into {5, 1, 3} gives 3, then 4, then 5 from the right: {5, 4, 3}.
  Dims result = Dims::with_len(n);
  for (size_t k = 0; k < n; ++k) {  // k counts from the right
    const bool has_a = k < a;
    const bool has_b = k < b;
    uint64_t extent;
    if (has_a && has_b) {
      const uint64_t x = running[a - 1 - k];
      const uint64_t y = shape[b - 1 - k];
      if (x == y || y == 1) {
        extent = x;
      } else if (x == 1) {
        extent = y;
      } else {
        return fail(ErrorKind::InvalidShapeOperation, "operands could not be broadcast together");
      }
    } else {
      extent = has_a ? running[a - 1 - k] : shape[b - 1 - k];
    }
    result[n - 1 - k] = extent;
  }
  running = result;
  return {};
}

Result<Dims> broadcast_shapes(std::span<const std::span<const uint64_t>> shapes) {
  Dims common;
  if (shapes.empty()) return common;
  common = Dims::from(shapes[0]);
  for (size_t i = 1; i < shapes.size(); ++i)
    VOQ_TRY_STATUS(broadcast_shape_into(common, shapes[i]));
  return common;
}

Result<ArrayRef> broadcast_array_to_shape(ArrayRef array, std::span<const uint64_t> target) {
  VOQ_ASSERT(target.size() <= NDIM_MAX, "assertion failed: shape.len() <= NDIM_MAX");
  const std::span<const uint64_t> shape = array.meta().shape.span();
  if (std::ranges::equal(shape, target)) return array;
  // A target with fewer dimensions goes this way too, so that Broadcast::create reports the
  // mismatch.
  if (target.size() <= shape.size()) {
    VOQ_TRY(Broadcast view, Broadcast::create(std::move(array), target));
    return new_array(std::move(view));
  }
  // shape points into the array's metadata, so the count is taken before the array is moved. For
  // {4} to {2, 3, 4}, two gaps at index 0 give {1, 1, 4}.
  const Dims leading = Dims::with_len(target.size() - shape.size());  // k gap indices 0
  Result<InsertDim> inserted = InsertDim::create(std::move(array), leading.span());
  // The target was asserted to fit NDIM_MAX, so a failed insert counts as a broken invariant, not
  // a caller's error.
  if (!inserted) panic(inserted.error().message());
  if (std::ranges::equal(inserted->shape(), target)) {
    return new_array(std::move(inserted).value());
  }
  VOQ_TRY(Broadcast view, Broadcast::create(std::move(inserted).value(), target));
  return new_array(std::move(view));
}

}  // namespace voq
