/*
 * Builds the lazy bit-operation nodes: each constructor looks up the kernels for the operation and
 * kind, then passes them with the node's name and output dtype to new_binary_op_array, moving both
 * operand handles along.
 */
#include "ops/binary/bitwise_storage.h"

#include <utility>

#include "ops/binary/op2.h"
#include "panic.h"

namespace voq {

std::string_view bitwise_node_name(BitwiseOp op) {
  switch (op) {
    case BitwiseOp::And:
      return "And";
    case BitwiseOp::Or:
      return "Or";
    case BitwiseOp::Xor:
      return "Xor";
  }
  panic("invalid BitwiseOp");
}

std::string_view shift_node_name(ShiftOp op) {
  switch (op) {
    case ShiftOp::ShiftLeft:
      return "BitwiseShiftLeft";
    case ShiftOp::ShiftRight:
      return "BitwiseShiftRight";
    case ShiftOp::RotateLeft:
      return "BitwiseRotateLeft";
    case ShiftOp::RotateRight:
      return "BitwiseRotateRight";
  }
  // Each enumerator returns above, so only a value outside the enum gets here.
  panic("invalid ShiftOp");
}

Result<ArrayRef> new_bitwise_array(BitwiseOp op, ArrayRef a, ArrayRef b, ScalarKind kind) {
  const KernelSet* kernels = bitwise_kernel_set(op, kind);
  VOQ_ASSERT(kernels != nullptr, "assertion failed: a bitwise node exists for the dtype");
  return new_binary_op_array(std::move(a), std::move(b), kind, kind,
                             {bitwise_node_name(op), &canonical_dtype(kind), kernels});
}

Result<ArrayRef> new_shift_array(ShiftOp op, ArrayRef value, ArrayRef amount, ScalarKind kind) {
  const KernelSet* kernels = shift_kernel_set(op, kind);
  VOQ_ASSERT(kernels != nullptr, "assertion failed: a shift node exists for the dtype");
  // The amount's kind is given apart from the value's because rotations read theirs as u32: an i64
  // value is rotated by a u32 amount but shifted by an i64 one, and the output is i64 in both
  // cases.
  return new_binary_op_array(std::move(value), std::move(amount), kind,
                             shift_amount_kind(op, kind),
                             {shift_node_name(op), &canonical_dtype(kind), kernels});
}

}  // namespace voq
