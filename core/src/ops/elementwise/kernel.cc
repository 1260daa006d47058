#include "ops/elementwise/kernel.h"

namespace voq {

KernelIsa preferred_kernel_isa() {
  static const KernelIsa isa =
      __builtin_cpu_supports("avx2") ? KernelIsa::Avx2 : KernelIsa::Baseline;
  return isa;
}

bool kernel_avx512_supported() {
  static const bool has =
      __builtin_cpu_supports("avx512f") && __builtin_cpu_supports("avx512bw") &&
      __builtin_cpu_supports("avx512dq") && __builtin_cpu_supports("avx512vl");
  return has;
}

}  // namespace voq
