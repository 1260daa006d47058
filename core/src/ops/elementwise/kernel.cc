#include "ops/elementwise/kernel.h"

#include <cstdlib>
#include <string_view>

#if defined(__x86_64__)
#include <cpuid.h>
#endif

namespace voq {

namespace {

// The widest level the environment lets the kernels take:
// VOQ_KERNEL_ISA_MAX=avx2 keeps them off AVX-512 and =baseline off AVX2
// too, so that a benchmark on a wide machine can show what a narrower one
// runs. Unset (or any other value), the processor alone decides. Read once.
KernelIsa isa_ceiling() {
  static const KernelIsa ceiling = [] {
    const char* value = std::getenv("VOQ_KERNEL_ISA_MAX");
    const std::string_view text = value != nullptr ? value : "";
    if (text == "baseline") return KernelIsa::Baseline;
    if (text == "avx2") return KernelIsa::Avx2;
    return KernelIsa::Avx512;
  }();
  return ceiling;
}

}  // namespace

KernelIsa preferred_kernel_isa() {
  static const KernelIsa isa = __builtin_cpu_supports("avx2") && isa_ceiling() >= KernelIsa::Avx2
                                   ? KernelIsa::Avx2
                                   : KernelIsa::Baseline;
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
      __builtin_cpu_supports("avx512dq") && __builtin_cpu_supports("avx512vl") &&
      isa_ceiling() == KernelIsa::Avx512;
  return has;
}

}  // namespace voq
