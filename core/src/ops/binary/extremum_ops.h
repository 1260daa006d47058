// The per-element rules of maximum and minimum. Integers compare at their
// own signedness. f16 works on the raw patterns: any NaN gives 0x7E00, the
// two zeros are equal and a tie keeps the left operand. f32 and f64 give the
// one canonical quiet NaN for any NaN operand and have two rules that differ
// only on zeros of opposite sign: the IEEE rule (-0 below +0) used in whole
// groups and blocks, and the select rule (a tie gives the right operand) used
// for the elements after the last whole group of a kernel call.
#pragma once

#include <bit>
#include <cstdint>
#include <type_traits>

#include "scalar_type.h"

namespace voq::extremum {

enum class Which : uint8_t { Maximum, Minimum };

template <class T>
struct FloatBits;
template <>
struct FloatBits<float> {
  using U = uint32_t;
  static constexpr U NAN_BITS = 0x7FC00000u;
};
template <>
struct FloatBits<double> {
  using U = uint64_t;
  static constexpr U NAN_BITS = 0x7FF8000000000000ull;
};

inline constexpr uint16_t F16_NAN_BITS = 0x7E00;

// An f16 pattern as a number in the IEEE order with both zeros at 0: the
// magnitude, negated when the sign bit is set. 16 bits hold it, which keeps
// the vector lanes narrow.
constexpr int16_t f16_order_key(uint16_t bits) {
  const auto magnitude = static_cast<int16_t>(bits & 0x7FFF);
  return (bits & 0x8000) != 0 ? static_cast<int16_t>(-magnitude) : magnitude;
}

template <Which W>
struct IntegerOp {
  template <class T>
  constexpr T apply(T a, T b) const {
    if constexpr (W == Which::Maximum) {
      return b > a ? b : a;
    } else {
      return b < a ? b : a;
    }
  }
};

template <Which W>
struct F16Op {
  constexpr f16 apply(f16 a, f16 b) const {
    // Branch-free, so that the contiguous loop vectorises.
    const bool unordered = ((a.bits & 0x7FFF) > 0x7C00) | ((b.bits & 0x7FFF) > 0x7C00);
    const int16_t ka = f16_order_key(a.bits);
    const int16_t kb = f16_order_key(b.bits);
    uint16_t r;
    if constexpr (W == Which::Maximum) {
      r = kb > ka ? b.bits : a.bits;
    } else {
      r = kb < ka ? b.bits : a.bits;
    }
    return f16{unordered ? F16_NAN_BITS : r};
  }
};

template <class T>
inline T canonical_nan() {
  return std::bit_cast<T>(FloatBits<T>::NAN_BITS);
}

// The select rule: float-domain selects only, which vectorise.
template <Which W>
struct FloatSelectOp {
  template <class T>
  T apply(T a, T b) const {
    const bool unordered = (a != a) | (b != b);
    T r;
    if constexpr (W == Which::Maximum) {
      r = a > b ? a : b;
    } else {
      r = a < b ? a : b;
    }
    return unordered ? canonical_nan<T>() : r;
  }
};

// The IEEE rule on bit masks: no branch and no float arithmetic (which the
// vectoriser will not if-convert). f32 vectorises on the baseline, f64 in
// the AVX2 compile (the baseline has no 64-bit select it accepts).
template <Which W>
struct FloatIeeeOp {
  template <class T>
  T apply(T a, T b) const {
    using U = typename FloatBits<T>::U;
    const U ua = std::bit_cast<U>(a);
    const U ub = std::bit_cast<U>(b);
    const U pick_a = U(0) - U(W == Which::Maximum ? a > b : a < b);
    const U equal = U(0) - U(a == b);
    const U unordered = U(0) - U((a != a) | (b != b));
    U r = (ua & pick_a) | (ub & ~pick_a);
    // Equal values have equal bits except the two zeros, where the AND of
    // the patterns is +0 unless both are -0 (the OR: -0 unless both are +0).
    if constexpr (W == Which::Maximum) {
      r &= ua | ~equal;
    } else {
      r |= ua & equal;
    }
    return std::bit_cast<T>((r & ~unordered) | (FloatBits<T>::NAN_BITS & unordered));
  }
};

}  // namespace voq::extremum
