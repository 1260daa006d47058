// The value rule of every cast: how one element of a source kind becomes one
// element of a target kind. The row kernels apply these per element; the
// rules are branch-free so that loops over them vectorise.
//
// Rules in short:
// - integer to integer works on the two's-complement bits (a narrower target
//   keeps the low bits, a wider one sign- or zero-extends by the source);
// - floating to integer truncates toward zero and saturates, NaN gives 0;
// - integer to floating rounds once, to nearest even, straight from the
//   integer (never through another floating type);
// - f64 to f16 rounds twice, through f32; f16 NaNs come out quiet;
// - into bool: 1 when the element is not zero (NaN included), else 0;
// - a bool source byte reads as true when it is nonzero, and a bool target is
//   always written as 0 or 1;
// - into complex: the real value and +0.0, or the two parts each converted.
#pragma once

#include <bit>
#include <cstdint>
#include <limits>
#include <type_traits>

#include "scalar_type.h"
#include "util/f16.h"

namespace voq {

// The f16 widening and narrowing under the names casts use for them; the
// routines themselves are the ones of util/f16.h.
constexpr uint32_t widen_f16_to_f32(uint16_t h) {
  return f16_to_f32(h);
}
constexpr uint16_t narrow_f32_to_f16(uint32_t x) {
  return f32_to_f16(x);
}

namespace cast_detail {

// The element type a cast kernel loads and stores for a kind. A bool element
// is handled as its byte: loading a byte other than 0 or 1 into a C++ bool
// would be undefined.
template <ScalarKind K>
using element_t = std::conditional_t<K == ScalarKind::Bool, uint8_t, scalar_type_t<K>>;

constexpr NumberClass class_of(ScalarKind kind) {
  return scalar_kind_info(kind).number_class;
}
constexpr bool is_integer(ScalarKind kind) {
  return class_of(kind) == NumberClass::Signed || class_of(kind) == NumberClass::Unsigned;
}

// 2^n in F, exact for the exponents used here.
template <class F>
constexpr F power_of_two(int n) {
  F value = 1;
  for (int i = 0; i < n; ++i) value *= 2;
  return value;
}

// The largest F below the power of two `p`.
template <class F>
constexpr F below_power_of_two(F p) {
  return p - p * (std::numeric_limits<F>::epsilon() / 2);
}

// `x` limited to [lo, hi]; a NaN gives `lo`. Written as selects on ordered
// compares so that it stays branch-free.
template <class F>
inline F clamp_ordered(F x, F lo, F hi) {
  const F above_lo = lo < x ? x : lo;
  return above_lo < hi ? above_lo : hi;
}

// `x` (f32 or f64) truncated toward zero and saturated to the range of the
// integer type To; NaN gives 0. Every C++ conversion below sees an in-range
// value, so none is undefined. The floating operations all come before the
// selects that use them: the compiler does not if-convert a floating
// operation that a select would make conditional (it could trap), and the
// loop would not vectorise.
template <class To, class F>
inline To saturate_float_to_int(F x) {
  using Limits = std::numeric_limits<To>;
  constexpr int bits = Limits::digits + (Limits::is_signed ? 1 : 0);
  // Narrow targets convert through i32, which the processor does lane-wise.
  using Via = std::conditional_t<(bits < 32), int32_t, std::make_signed_t<To>>;
  if constexpr (std::numeric_limits<F>::digits >= Limits::digits &&
                uint64_t{Limits::max()} <= uint64_t{std::numeric_limits<int32_t>::max()}) {
    // Both ends of the range are exact in F and fit i32: clamp, convert, and
    // (for a signed target, where the clamp sends NaN to the minimum) zero
    // the NaNs.
    const F clamped = clamp_ordered(x, F(Limits::min()), F(Limits::max()));
    const To converted = static_cast<To>(static_cast<Via>(clamped));
    if constexpr (Limits::is_signed) return x == x ? converted : To(0);
    return converted;
  } else if constexpr (Limits::is_signed) {
    constexpr F limit = power_of_two<F>(bits - 1);
    const F clamped = clamp_ordered(x, -limit, below_power_of_two(limit));
    const To converted = static_cast<To>(static_cast<Via>(clamped));
    const To saturated = x >= limit ? Limits::max() : converted;
    return x == x ? saturated : To(0);
  } else {
    // Through the signed conversion of the same width: the upper half of the
    // range is shifted down by 2^(bits-1) (exact there) and its top bit put
    // back.
    constexpr F half = power_of_two<F>(bits - 1);
    constexpr F below_half = below_power_of_two(half);
    const F shifted = clamp_ordered(x - half, -half, below_half);
    const F lower = clamp_ordered(x, F(0), below_half);
    const To upper_value = static_cast<To>(static_cast<To>(static_cast<Via>(shifted)) +
                                           (To(1) << (bits - 1)));
    const To lower_value = static_cast<To>(static_cast<Via>(lower));
    const To converted = x >= half ? upper_value : lower_value;
    return x >= 2 * half ? Limits::max() : converted;
  }
}

// The value of a real (non-complex) element of kind K in the floating type P
// (float or double): one rounding from integers, exact widening from f16 and
// f32, the processor's rounding for f64 to f32 (which also quiets NaNs).
template <class P, ScalarKind K>
inline P real_to_floating(element_t<K> x) {
  if constexpr (K == ScalarKind::Bool) {
    return static_cast<P>(x != 0);
  } else if constexpr (K == ScalarKind::F16) {
    return static_cast<P>(std::bit_cast<float>(widen_f16_to_f32(x.bits)));
  } else {
    return static_cast<P>(x);
  }
}

// An integer of 32 or 64 bits as an f32 that narrows to the same f16 as
// the integer's own f32 rounding does. f16 holds no magnitude from 65520 up,
// and every integer beyond 2^17 rounds to an f32 of 2^17 or more: limited to
// [-2^17, 2^17], the value converts through i32 exactly, in lanes that the
// processor converts (it has no vector conversion of 64-bit or unsigned
// integers without AVX-512).
template <class In>
inline float integer_for_f16(In x) {
  constexpr In limit = In{1} << 17;
  In limited = x > limit ? limit : x;
  if constexpr (std::is_signed_v<In>) limited = limited < -limit ? -limit : limited;
  return static_cast<float>(static_cast<int32_t>(limited));
}

}  // namespace cast_detail

// The rule of the pair (From, To) as a kernel operation: `apply` takes a
// source element and returns the target element (element types as the
// kernels load and store them).
template <ScalarKind From, ScalarKind To>
struct CastOp {
  using In = cast_detail::element_t<From>;
  using Out = cast_detail::element_t<To>;

  static Out apply(In x) {
    using namespace cast_detail;
    constexpr NumberClass from_class = class_of(From);
    constexpr NumberClass to_class = class_of(To);
    if constexpr (to_class == NumberClass::Bool) {
      if constexpr (from_class == NumberClass::Complex) {
        return static_cast<Out>((x.re != 0) | (x.im != 0));
      } else if constexpr (From == ScalarKind::F16) {
        return static_cast<Out>((x.bits & 0x7FFFu) != 0);
      } else {
        return static_cast<Out>(x != 0);
      }
    } else if constexpr (from_class == NumberClass::Bool && to_class != NumberClass::Complex) {
      const uint8_t truth = x != 0;
      if constexpr (To == ScalarKind::F16) {
        return f16::from_bits(static_cast<uint16_t>(truth ? 0x3C00u : 0u));
      } else {
        return static_cast<Out>(truth);
      }
    } else if constexpr (to_class == NumberClass::Complex) {
      using Part = decltype(Out::re);
      if constexpr (from_class == NumberClass::Complex) {
        return Out{static_cast<Part>(x.re), static_cast<Part>(x.im)};
      } else {
        return Out{real_to_floating<Part, From>(x), Part(0)};
      }
    } else if constexpr (To == ScalarKind::F16 && is_integer(From) && sizeof(In) >= 4) {
      const float value = integer_for_f16(x);
      return f16::from_bits(narrow_f32_to_f16(std::bit_cast<uint32_t>(value)));
    } else if constexpr (To == ScalarKind::F16) {
      // Every source reaches f32 first (f64 by one rounding, integers by one
      // rounding of their value), then narrows: f64 is rounded twice.
      const float value = real_to_floating<float, From>(x);
      return f16::from_bits(narrow_f32_to_f16(std::bit_cast<uint32_t>(value)));
    } else if constexpr (to_class == NumberClass::Float) {
      return real_to_floating<Out, From>(x);
    } else if constexpr (from_class == NumberClass::Float) {
      if constexpr (From == ScalarKind::F16) {
        return saturate_float_to_int<Out>(std::bit_cast<float>(widen_f16_to_f32(x.bits)));
      } else {
        return saturate_float_to_int<Out>(x);
      }
    } else {
      static_assert(is_integer(From) && is_integer(To));
      // Two's-complement conversion: low bits, sign or zero extension.
      return static_cast<Out>(x);
    }
  }
};

}  // namespace voq
