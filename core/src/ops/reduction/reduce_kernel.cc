/*
 * Finds the kernels for an operation, dtype and instruction set: the operation's value indexes a
 * list of table accessors, and the table returned resolves the other two.
 */
#include "ops/reduction/reduce_kernel.h"

#include <iterator>

#include "ops/elementwise/kernel.h"
#include "ops/reduction/reduce_kernel_impl.h"

namespace voq {

namespace {

// The table of each kernel operation, in `ReduceOp` order.
using TableAccessor = const reduce_detail::KernelTable& (*)();
constexpr TableAccessor kTables[] = {
    &reduce_detail::sum_kernel_table,     &reduce_detail::product_kernel_table,
    &reduce_detail::welford_kernel_table, &reduce_detail::argmax_kernel_table,
    &reduce_detail::argmin_kernel_table,  &reduce_detail::max_kernel_table,
    &reduce_detail::min_kernel_table,     &reduce_detail::all_kernel_table,
    &reduce_detail::any_kernel_table,
};
// Checks the length only: two swapped entries would still compile and hand out another operation's
// kernels.
static_assert(std::size(kTables) == static_cast<size_t>(ReduceOp::Any) + 1);

}  // namespace

const ReduceKernelSet* reduce_kernel_set(ReduceOp op, ScalarKind input) {
  // Operations without a 512-bit build still resolve under Avx512, because their tables repeat the
  // AVX2 sets there.
  static const KernelIsa isa =
      kernel_avx512_supported() ? KernelIsa::Avx512 : preferred_kernel_isa();
  return reduce_kernel_set_for(op, input, isa);
}

const ReduceKernelSet* reduce_kernel_set_for(ReduceOp op, ScalarKind input, KernelIsa isa) {
  const auto k = static_cast<size_t>(op);
  if (k >= std::size(kTables)) return nullptr;
  return kTables[k]().find(input, isa);
}

uint32_t reduce_leaf_width(ReduceOp op, ScalarKind input, bool contiguous) {
  // The instruction set picked cannot change the answer: every build of an operation carries the
  // same leaf width.
  const ReduceKernelSet* set = reduce_kernel_set(op, input);
  if (set == nullptr) return 0;
  return contiguous ? set->width_contig : set->width_strided;
}

}  // namespace voq
