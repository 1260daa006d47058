#include "ops/unary/unary_storage.h"

#include "ops/elementwise/op_storage.h"
#include "panic.h"

namespace voq {

std::string_view unary_node_name(UnaryOp op) {
  switch (op) {
    case UnaryOp::Square:
      return "Square";
    case UnaryOp::Sqrt:
      return "Sqrt";
  }
  panic("invalid UnaryOp");
}

Result<ArrayRef> new_unary_math_array(UnaryOp op, ArrayRef input, ScalarKind kind) {
  const KernelSet* kernels = unary_kernel_set(op, kind);
  VOQ_ASSERT(kernels != nullptr, "assertion failed: a unary node exists for the dtype");
  return new_unary_op_array(std::move(input), kind,
                            {unary_node_name(op), &canonical_dtype(kind), kernels});
}

}  // namespace voq
