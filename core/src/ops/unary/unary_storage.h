// The lazy one-input math nodes (`Square`, `Sqrt`): elementwise nodes over
// one input whose output has the input's dtype.
#pragma once

#include <string_view>

#include "array.h"
#include "error.h"
#include "ops/unary/unary_kernels.h"
#include "scalar_type.h"

namespace voq {

// The describe name of the node of `op` ("Square", "Sqrt").
std::string_view unary_node_name(UnaryOp op);

// The node of `op` over `input` of `kind` (the dtype mismatch error
// otherwise, the input released). A kind the operation has no kernels for
// is internal.
Result<ArrayRef> new_unary_math_array(UnaryOp op, ArrayRef input, ScalarKind kind);

}  // namespace voq
