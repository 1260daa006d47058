/*
 * Leaves params that already carry pin flags untouched; otherwise pins no dimension and fills a
 * missing block shape with ones.
 */
#include "storage/leaf_support.h"

#include <algorithm>

namespace voq {

void apply_leaf_params_defaults(ArrayParams& params, size_t ndim) {
  if (params.block_shape_fixed_dims.has_value()) return;
  params.block_shape_fixed_dims = Bitmap::filled(static_cast<uint8_t>(ndim), false);
  if (!params.block_shape.has_value()) {
    BlockShape ones = BlockShape::with_len(ndim);
    std::fill(ones.begin(), ones.end(), 1u);
    params.block_shape = ones;
  }
}

}  // namespace voq
