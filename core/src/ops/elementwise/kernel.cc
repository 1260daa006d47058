#include "ops/elementwise/kernel.h"

namespace voq {

KernelIsa preferred_kernel_isa() {
  static const KernelIsa isa =
      __builtin_cpu_supports("avx2") ? KernelIsa::Avx2 : KernelIsa::Baseline;
  return isa;
}

}  // namespace voq
