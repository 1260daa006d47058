/*
 * Builds a maximum or minimum node by looking up the kernels of the kind and passing them, with
 * the name and result dtype, to the general two-input builder.
 */
#include "ops/binary/extremum_storage.h"

#include <utility>

#include "ops/binary/op2.h"
#include "panic.h"

namespace voq {

std::string_view extremum_node_name(ExtremumOp op) {
  return op == ExtremumOp::Maximum ? "Maximum" : "Minimum";
}

Result<ArrayRef> new_extremum_array(ExtremumOp op, ArrayRef a, ArrayRef b, ScalarKind kind) {
  const KernelSet* kernels = extremum_kernel_set(op, kind);
  // Complex kinds have no set and stop here, before a node could hold a null pointer.
  VOQ_ASSERT(kernels != nullptr, "assertion failed: an extremum node exists for the dtype");
  return new_binary_op_array(std::move(a), std::move(b), kind, kind,
                             {extremum_node_name(op), &canonical_dtype(kind), kernels});
}

}  // namespace voq
