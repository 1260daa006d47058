#include "ops/reduction/reduce_kernel.h"

#include "ops/reduction/reduce_kernel_impl.h"

namespace voq {

const ReduceKernelSet* reduce_kernel_set(ReduceOp op, ScalarKind input) {
  using namespace reduce_detail;
  switch (op) {
    case ReduceOp::Sum:
      return sum_kernel_table().find(input);
    case ReduceOp::Product:
      return product_kernel_table().find(input);
    case ReduceOp::Welford:
      return welford_kernel_table().find(input);
    case ReduceOp::ArgMax:
      return argmax_kernel_table().find(input);
    case ReduceOp::ArgMin:
      return argmin_kernel_table().find(input);
    case ReduceOp::Max:
      return max_kernel_table().find(input);
    case ReduceOp::Min:
      return min_kernel_table().find(input);
    case ReduceOp::All:
      return all_kernel_table().find(input);
    case ReduceOp::Any:
      return any_kernel_table().find(input);
  }
  return nullptr;
}

uint32_t reduce_leaf_width(ReduceOp op, ScalarKind input, bool contiguous) {
  const ReduceKernelSet* set = reduce_kernel_set(op, input);
  if (set == nullptr) return 0;
  return contiguous ? set->width_contig : set->width_strided;
}

}  // namespace voq
