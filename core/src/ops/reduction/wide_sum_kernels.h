// The sum kernels of the 64-bit integer mean: a 64-bit total wraps for sums
// beyond 2^63 (the mean of i64 [2^62, 2^62] would read -2^62), so the mean of
// i64 and u64 accumulates in 128 bits, which no count of 64-bit elements
// that fits in memory can overflow.
#pragma once

#include "ops/reduction/reduce_kernel.h"

namespace voq {

// The 128-bit sum kernels of I64 or U64 (an `__int128` or `unsigned __int128`
// accumulator); nullptr for any other kind.
const ReduceKernelSet* wide_sum_kernel_set(ScalarKind input);

}  // namespace voq
