// The lazy bit-operation nodes: `And`, `Or` and `Xor` over the integers and
// bool (logical on bool), and the shifts and rotations `BitwiseShiftLeft`,
// `BitwiseShiftRight`, `BitwiseRotateLeft`, `BitwiseRotateRight` over the
// integers. The output has the left operand's dtype.
#pragma once

#include <string_view>

#include "array.h"
#include "error.h"
#include "ops/binary/bitwise_kernels.h"
#include "scalar_type.h"

namespace voq {

// The describe names ("And", "Or", "Xor"; "BitwiseShiftLeft", ...).
std::string_view bitwise_node_name(BitwiseOp op);
std::string_view shift_node_name(ShiftOp op);

// The node of `op` over `a` and `b`, both of `kind` (an integer or bool) and
// one shape; the dtype mismatch or Op2 shape error otherwise, both handles
// released. Any other kind is internal.
Result<ArrayRef> new_bitwise_array(BitwiseOp op, ArrayRef a, ArrayRef b, ScalarKind kind);

// The node of `op` over the value `value` of the integer `kind` and its
// `amount`, of `kind` for the shifts and u32 for the rotations; errors as
// above.
Result<ArrayRef> new_shift_array(ShiftOp op, ArrayRef value, ArrayRef amount, ScalarKind kind);

}  // namespace voq
