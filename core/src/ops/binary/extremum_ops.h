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
// magnitude, negated when the sign bit is set.
constexpr int32_t f16_order_key(uint16_t bits) {
  const int32_t magnitude = bits & 0x7FFF;
  return (bits & 0x8000) != 0 ? -magnitude : magnitude;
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
    if ((a.bits & 0x7FFF) > 0x7C00 || (b.bits & 0x7FFF) > 0x7C00) return f16{F16_NAN_BITS};
    const int32_t ka = f16_order_key(a.bits);
    const int32_t kb = f16_order_key(b.bits);
    if constexpr (W == Which::Maximum) {
      return kb > ka ? b : a;
    } else {
      return kb < ka ? b : a;
    }
  }
};

// Both float rules are written on the bit patterns with selects only, so the
// loops that use them vectorise.
template <Which W>
struct FloatSelectOp {
  template <class T>
  T apply(T a, T b) const {
    using U = typename FloatBits<T>::U;
    const U ua = std::bit_cast<U>(a);
    const U ub = std::bit_cast<U>(b);
    const bool unordered = (a != a) | (b != b);
    U r;
    if constexpr (W == Which::Maximum) {
      r = a > b ? ua : ub;
    } else {
      r = a < b ? ua : ub;
    }
    return std::bit_cast<T>(unordered ? FloatBits<T>::NAN_BITS : r);
  }
};

template <Which W>
struct FloatIeeeOp {
  template <class T>
  T apply(T a, T b) const {
    using U = typename FloatBits<T>::U;
    const U ua = std::bit_cast<U>(a);
    const U ub = std::bit_cast<U>(b);
    const bool unordered = (a != a) | (b != b);
    // Equal values have equal bits except the two zeros, where the AND of
    // the patterns is +0 unless both are -0 (the OR: -0 unless both are +0).
    U r;
    if constexpr (W == Which::Maximum) {
      r = a > b ? ua : ub;
      r = a == b ? (ua & ub) : r;
    } else {
      r = a < b ? ua : ub;
      r = a == b ? (ua | ub) : r;
    }
    return std::bit_cast<T>(unordered ? FloatBits<T>::NAN_BITS : r);
  }
};

}  // namespace voq::extremum
