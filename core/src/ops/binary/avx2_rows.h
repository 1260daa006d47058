// Contiguous row kernels compiled a second time for AVX2 and chosen at run
// time when the processor has it: twice the lanes for the per-lane shifts
// and the 64-bit compares and selects that the SSE2 baseline lacks. Both
// compiles are of one source of integer operations and IEEE compares and
// selects, so they give the same bits; the tests run both paths.
#pragma once

#include <cstdint>

#include "ops/elementwise/kernel.h"

namespace voq {

// Which compile of the kernels a lookup gives: the best the processor runs,
// or the baseline (for the tests that hold the two against each other).
enum class KernelPath : uint8_t { Best, Baseline };

#if defined(__x86_64__) && defined(__GNUC__)
#define VOQ_AVX2_ROWS 1

template <ElementwiseKernel Row>
__attribute__((target("avx2"))) void avx2_row(const KernelContext* ctx, std::byte* out,
                                              uint64_t out_span, int64_t out_stride,
                                              uint64_t count) {
  Row(ctx, out, out_span, out_stride, count);
}

inline bool cpu_runs_avx2_rows() {
  return preferred_kernel_isa() == KernelIsa::Avx2;
}
#endif

// `Base` on `path`: on the best path, with its contiguous variant replaced by
// the AVX2 compile where the processor has AVX2.
template <const KernelSet& Base>
const KernelSet* kernel_set_on(KernelPath path) {
#ifdef VOQ_AVX2_ROWS
  static const KernelSet best =
      cpu_runs_avx2_rows() ? KernelSet{Base.ss, Base.sc, &avx2_row<Base.cc>, Base.cs} : Base;
  return path == KernelPath::Best ? &best : &Base;
#else
  (void)path;
  return &Base;
#endif
}

}  // namespace voq
