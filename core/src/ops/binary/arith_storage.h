// The lazy arithmetic nodes `Add`, `Sub`, `Mul`, `Div` and `Pow`: two-input
// elementwise nodes whose output has the left operand's dtype. `Div` over an
// integer dtype is truncating division that stops the read on a zero
// divisor or on MIN / -1.
#pragma once

#include <string_view>

#include "array.h"
#include "error.h"
#include "ops/binary/arith_kernels.h"
#include "scalar_type.h"

namespace voq {

// The describe name of the node of `op` ("Add", "Sub", "Mul", "Div").
std::string_view arith_node_name(ArithOp op);

// The node of `op` over `a` and `b`, both of `kind` and one shape (the dtype
// mismatch or Op2 shape error otherwise, both handles released). `bool` has
// no arithmetic node: asking for one is internal.
Result<ArrayRef> new_arith_array(ArithOp op, ArrayRef a, ArrayRef b, ScalarKind kind);

// `Pow` of `base` (kind `base_kind`, also the output's) by `exponent` (kind
// `exponent_kind`): the pairs of `power_kernel_set`, any other is internal.
Result<ArrayRef> new_pow_array(ArrayRef base, ArrayRef exponent, ScalarKind base_kind,
                               ScalarKind exponent_kind);

}  // namespace voq
