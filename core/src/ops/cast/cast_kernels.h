// The cast kernels: for every pair of different scalar kinds that a cast
// accepts, one kernel set of the four contiguity variants (the calling
// convention of ops/elementwise/kernel.h; the rules in cast_rules.h).
//
// The conversion matrix: every real kind (integers, floats, bool) converts
// into every other kind; the two complex kinds convert only into each other
// and into bool. That makes 160 pairs of different kinds; the 22 pairs from
// a complex kind into an integer or floating kind are refused.
//
// Pairs whose conversion is the same bit operation share one kernel set, as
// the table of `cast_kernel_pair` says (i32 -> u32 and u32 -> i32 are one
// 32-bit copy, i16/u16 -> i8/u8 one low-byte set, ...).
#pragma once

#include <string>

#include "ops/elementwise/kernel.h"
#include "scalar_type.h"

namespace voq {

// Whether a cast from `from` to `to` is accepted. Equal kinds are accepted
// (such a cast builds nothing and needs no kernel).
constexpr bool cast_supported(ScalarKind from, ScalarKind to) {
  if (from == to) return true;
  if (scalar_kind_info(from).number_class != NumberClass::Complex) return true;
  return scalar_kind_info(to).number_class == NumberClass::Complex || to == ScalarKind::Bool;
}

// The pair whose kernel set serves (from, to): the pair itself, or, where
// the conversion does not depend on the signedness of an integer side, the
// pair with that side replaced by the signed kind of its width. A floating
// source keeps its own target (its saturation bounds depend on the sign).
struct CastPair {
  ScalarKind from;
  ScalarKind to;
  friend constexpr bool operator==(CastPair, CastPair) = default;
};
constexpr CastPair cast_kernel_pair(ScalarKind from, ScalarKind to) {
  const auto is_integer = [](ScalarKind k) {
    const NumberClass c = scalar_kind_info(k).number_class;
    return c == NumberClass::Signed || c == NumberClass::Unsigned;
  };
  const auto signed_of = [](ScalarKind k) {
    const uint8_t code = static_cast<uint8_t>(k);
    return code >= static_cast<uint8_t>(ScalarKind::U8) ? static_cast<ScalarKind>(code - 4) : k;
  };
  const bool from_int_or_bool = is_integer(from) || from == ScalarKind::Bool;
  CastPair pair{from, to};
  // Into an integer, the bits written do not depend on the target's sign.
  if (from_int_or_bool && is_integer(to)) pair.to = signed_of(to);
  // Keeping low bits, copying, or testing for zero ignores the source's sign.
  if (is_integer(from) &&
      (to == ScalarKind::Bool ||
       (is_integer(to) && scalar_kind_info(to).itemsize <= scalar_kind_info(from).itemsize))) {
    pair.from = signed_of(from);
  }
  return pair;
}

// The kernel set of an accepted pair of different kinds; nullptr for a
// refused pair and for equal kinds.
const KernelSet* cast_kernel_set(ScalarKind from, ScalarKind to);

// Whether the contiguous kernels run their AVX2 build: on by default where
// the processor has AVX2. Both builds give the same bits; tests switch it off
// to compare them. Switching it on without AVX2 has no effect.
bool cast_kernels_avx2_enabled();
void set_cast_kernels_avx2_enabled(bool enabled);

// The name of the kernel set serving (from, to), such as "cast_i32_i32" for
// u32 -> i32 or "cast_u8_c128"; empty for a pair without kernels.
std::string cast_kernel_set_name(ScalarKind from, ScalarKind to);

}  // namespace voq
