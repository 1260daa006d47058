// The sum kernels of the means whose element type is too narrow to hold
// their sum. A 64-bit total wraps for sums beyond 2^63 (the mean of i64
// [2^62, 2^62] would read -2^62), so the mean of i64 and u64 accumulates in
// 128 bits, which no count of 64-bit elements that fits in memory can
// overflow. An f16 total overflows at 65520 and loses the small addends of a
// long run (2048 + 1 is 2048), so the f16 mean accumulates in f32, in the f16
// sum's lane and pairwise order, and rounds to f16 once when it divides.
#pragma once

#include "ops/reduction/reduce_kernel.h"

namespace voq {

// The wide sum kernels of I64, U64 (an `__int128` or `unsigned __int128`
// accumulator) or F16 (a `float` accumulator); nullptr for any other kind.
const ReduceKernelSet* wide_sum_kernel_set(ScalarKind input);

}  // namespace voq
