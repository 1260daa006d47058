/*
 * Finds the kernel set that serves a cast, names it, and holds the process-wide switch for the
 * AVX2 loops. A lookup picks one of two tables by target kind; both are indexed alike. The name
 * comes from the shared pair, so casts that share a set share a name.
 */
#include "ops/cast/cast_kernels.h"

#include <atomic>

#include "ops/cast/cast_kernel_table.h"

namespace voq {

namespace {

// The short names kernels carry ("c64" for Complex<f32>).
constexpr std::array<std::string_view, SCALAR_KIND_COUNT> kShortNames = {
#define VOQ_SCALAR_SHORT_NAME(KIND, NAME, TYPE, CLS, WIDTH) #NAME,
    VOQ_SCALAR_TYPES(VOQ_SCALAR_SHORT_NAME)
#undef VOQ_SCALAR_SHORT_NAME
};

bool cpu_has_avx2() {
  return preferred_kernel_isa() == KernelIsa::Avx2;
}

// Built on first use, so a call made during static initialization already finds it set.
std::atomic<bool>& avx2_switch() {
  static std::atomic<bool> enabled{cpu_has_avx2()};
  return enabled;
}

}  // namespace

bool cast_kernels_avx2_enabled() {
  return avx2_switch().load(std::memory_order_relaxed);
}

void set_cast_kernels_avx2_enabled(bool enabled) {
  avx2_switch().store(enabled && cpu_has_avx2(), std::memory_order_relaxed);
}

const KernelSet* cast_kernel_set(ScalarKind from, ScalarKind to) {
  VOQ_ASSERT(static_cast<size_t>(from) < SCALAR_KIND_COUNT &&
                 static_cast<size_t>(to) < SCALAR_KIND_COUNT,
             "invalid ScalarKind");
  const size_t index = cast_detail::cast_table_index(from, to);
  return cast_detail::IntegerOrBoolTarget{}(to) ? cast_detail::kCastTableIntoIntegers[index]
                                                : cast_detail::kCastTableIntoFloats[index];
}

std::string cast_kernel_set_name(ScalarKind from, ScalarKind to) {
  // Has to come first: cast_kernel_pair yields a pair for refused kinds too, such as c64 -> i8.
  if (cast_kernel_set(from, to) == nullptr) return {};
  const CastPair pair = cast_kernel_pair(from, to);
  std::string name = "cast_";
  name += kShortNames[static_cast<size_t>(pair.from)];
  name += '_';
  name += kShortNames[static_cast<size_t>(pair.to)];
  return name;
}

}  // namespace voq
