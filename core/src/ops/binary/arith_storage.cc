/*
 * Builds the lazy arithmetic nodes: each constructor looks up the row kernels for its operand
 * kinds, then hands them with the node's name and output dtype to new_binary_op_array, whose
 * error, such as a shape mismatch, goes straight back to the caller.
 */
#include "ops/binary/arith_storage.h"

#include "ops/binary/op2.h"
#include "panic.h"

namespace voq {

std::string_view arith_node_name(ArithOp op) {
  switch (op) {
    case ArithOp::Add:
      return "Add";
    case ArithOp::Subtract:
      return "Sub";
    case ArithOp::Multiply:
      return "Mul";
    case ArithOp::Divide:
      return "Div";
  }
  // Each enumerator returns above, so only a value outside the enum gets here.
  panic("invalid ArithOp");
}

Result<ArrayRef> new_arith_array(ArithOp op, ArrayRef a, ArrayRef b, ScalarKind kind) {
  const KernelSet* kernels = arith_kernel_set(op, kind);
  VOQ_ASSERT(kernels != nullptr, "assertion failed: an arithmetic node exists for the dtype");
  return new_binary_op_array(std::move(a), std::move(b), kind, kind,
                             {arith_node_name(op), &canonical_dtype(kind), kernels});
}

Result<ArrayRef> new_pow_array(ArrayRef base, ArrayRef exponent, ScalarKind base_kind,
                               ScalarKind exponent_kind) {
  // The operands may differ in kind here, and the output follows the base: F32 to an I32 power
  // gives F32.
  const KernelSet* kernels = power_kernel_set(base_kind, exponent_kind);
  VOQ_ASSERT(kernels != nullptr, "assertion failed: a power node exists for the dtypes");
  return new_binary_op_array(std::move(base), std::move(exponent), base_kind, exponent_kind,
                             {"Pow", &canonical_dtype(base_kind), kernels});
}

}  // namespace voq
