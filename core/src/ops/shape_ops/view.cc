/*
 * Validates a view's read request and picks the buffer that its answer is written to.
 */
#include "ops/shape_ops/view.h"

#include "read_context.h"

namespace voq {

Result<Dims> checked_read_extents(std::span<const Range> region, std::span<const uint64_t> shape,
                                  const StridedBuf* out, uint64_t itemsize) {
  VOQ_TRY_STATUS(check_region(region, shape));
  // The order matters: the extents are taken from a region already checked, and `out` must have
  // the right dimension count before it is measured against them.
  VOQ_TRY_STATUS(check_out_buffer(out, shape.size()));
  Dims extents = region_extents(region);
  if (out != nullptr) VOQ_TRY_STATUS(check_out_covers_region(*out, extents.span(), itemsize));
  return extents;
}

StridedBuf view_output(StridedBuf* out, ReadContext& ctx, std::span<const uint64_t> extents,
                       const Dtype& dtype, const LayoutHint& hint) {
  return output_view_for_region(out, ctx.pool(), extents, dtype.itemsize(), dtype.alignment(),
                                hint.dim_order.span());
}

}  // namespace voq
