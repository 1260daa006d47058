// The kernel sets of the casts into f16, f32, f64 and the complex kinds.
#include "ops/cast/cast_kernel_table.h"

namespace voq::cast_detail {

constinit const CastTable kCastTableIntoFloats = make_cast_table<FloatingTarget>();

}  // namespace voq::cast_detail
