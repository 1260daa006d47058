#include "ops/elementwise/kernel.h"

#if defined(__x86_64__)
#include <cpuid.h>
#endif

namespace voq {

KernelIsa preferred_kernel_isa() {
  static const KernelIsa isa =
      __builtin_cpu_supports("avx2") ? KernelIsa::Avx2 : KernelIsa::Baseline;
  return isa;
}

bool cpu_has_f16c() {
#if defined(__x86_64__)
  // Asked through CPUID leaf 1 (ECX bit 29) rather than the compiler's
  // feature builtin, whose accepted names differ between g++ and clang.
  static const bool has = [] {
    unsigned eax = 0, ebx = 0, ecx = 0, edx = 0;
    return __get_cpuid(1, &eax, &ebx, &ecx, &edx) != 0 && (ecx & bit_F16C) != 0;
  }();
  return has;
#else
  return false;
#endif
}

bool kernel_avx512_supported() {
  static const bool has =
      __builtin_cpu_supports("avx512f") && __builtin_cpu_supports("avx512bw") &&
      __builtin_cpu_supports("avx512dq") && __builtin_cpu_supports("avx512vl");
  return has;
}

}  // namespace voq
