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

Status check_out_holds_region(const StridedBuf& out, std::span<const uint64_t> extents,
                              uint64_t itemsize) {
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
  if (strides.size() != extents.size()) return refuse();
  // The lowest and highest element offsets; any overflow lies far outside.
  int64_t low = 0;
  int64_t high = 0;
  for (size_t d = 0; d < extents.size(); ++d) {
    // Exact product of the signed stride and the unsigned extent.
    int64_t reach = 0;
    if (__builtin_mul_overflow(strides[d], extents[d] - 1, &reach)) return refuse();
    int64_t& bound = reach < 0 ? low : high;
    if (__builtin_add_overflow(bound, reach, &bound)) return refuse();
  }
  if (low < 0 || itemsize > len || static_cast<uint64_t>(high) > len - itemsize) return refuse();
  return {};
}

}  // namespace voq
