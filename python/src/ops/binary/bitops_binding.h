// The bit operations and maximum/minimum at the surface: the bodies behind
// `bitwise_and`, `bitwise_or`, `bitwise_xor`, `logical_and`, `logical_or`,
// `logical_xor`, the shifts and rotations, `maximum` and `minimum`, and the
// number slots `&`, `|`, `^`, `<<` and `>>`. Each takes two converted,
// broadcast operands and lets the dispatch driver pick the dtypes and build
// the node.
#pragma once

#include "util/py.h"

#include "array.h"
#include "ops/common/operand.h"

namespace voq::py {

PyResult<ArrayRef> op_bitwise_and(Operand a, Operand b);
PyResult<ArrayRef> op_bitwise_or(Operand a, Operand b);
PyResult<ArrayRef> op_bitwise_xor(Operand a, Operand b);
// Both operands converted to bool, whatever their dtype.
PyResult<ArrayRef> op_logical_and(Operand a, Operand b);
PyResult<ArrayRef> op_logical_or(Operand a, Operand b);
PyResult<ArrayRef> op_logical_xor(Operand a, Operand b);
PyResult<ArrayRef> op_bitwise_left_shift(Operand value, Operand amount);
PyResult<ArrayRef> op_bitwise_right_shift(Operand value, Operand amount);
// The amount is taken as u32 whatever the value's dtype.
PyResult<ArrayRef> op_bitwise_rotate_left(Operand value, Operand amount);
PyResult<ArrayRef> op_bitwise_rotate_right(Operand value, Operand amount);
PyResult<ArrayRef> op_maximum(Operand a, Operand b);
PyResult<ArrayRef> op_minimum(Operand a, Operand b);

}  // namespace voq::py
