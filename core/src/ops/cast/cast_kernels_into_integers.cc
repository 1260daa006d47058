// The kernel sets of the casts into integer kinds and bool.
#include "ops/cast/cast_kernel_table.h"

namespace voq::cast_detail {

constinit const CastTable kCastTableIntoIntegers = make_cast_table<IntegerOrBoolTarget>();

}  // namespace voq::cast_detail
