// The lazy `Maximum` and `Minimum` nodes over the integers, f16, f32, f64
// and bool (where they are logical or and and).
#pragma once

#include <string_view>

#include "array.h"
#include "error.h"
#include "ops/binary/extremum_kernels.h"
#include "scalar_type.h"

namespace voq {

// "Maximum" or "Minimum".
std::string_view extremum_node_name(ExtremumOp op);

// The node of `op` over `a` and `b`, both of `kind` and one shape; the dtype
// mismatch or Op2 shape error otherwise, both handles released. Complex is
// internal.
Result<ArrayRef> new_extremum_array(ExtremumOp op, ArrayRef a, ArrayRef b, ScalarKind kind);

}  // namespace voq
