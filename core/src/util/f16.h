// IEEE 754 binary16 ("f16") held as its 16-bit pattern: the exact widening
// to f32, the narrowing back (round to nearest, ties to even), and sum and
// product computed in f32.
//
// The conversions work on bit patterns with integer operations (plus, for
// subnormal halves, one exact f32 multiplication of normal numbers), so their
// results never depend on the floating-point environment: rounding mode,
// flush-to-zero and denormals-are-zero are neither read nor changed. The f32
// step of the arithmetic relies on the default rounding to nearest, which the
// library never changes. Everything is inline and branch-free so that kernels
// call it per element and loops over it vectorise.
#pragma once

#include <bit>
#include <cstdint>
#include <type_traits>

namespace voq {

namespace f16_detail {

// `a` when `cond` holds, else `b`, without a branch: loops over the routines
// below stay free of control flow, so the compiler can vectorise them.
[[gnu::always_inline]] constexpr uint32_t select(bool cond, uint32_t a, uint32_t b) {
  const uint32_t mask = 0u - static_cast<uint32_t>(cond);
  return (a & mask) | (b & ~mask);
}

}  // namespace f16_detail

// The f32 pattern of the same value as the f16 pattern `h`; exact for every
// input. Zeros keep their sign, subnormals are normalised, infinities stay
// infinities, and a NaN keeps its sign and ten fraction bits (as the top
// fraction bits) and gets the quiet bit. Always inlined (as is the narrowing),
// so that the elementwise loops around it vectorise.
[[gnu::always_inline]] constexpr uint32_t f16_to_f32(uint16_t h) {
  using f16_detail::select;
  const uint32_t sign = uint32_t{h & 0x8000u} << 16;
  const uint32_t mag = h & 0x7FFFu;
  const uint32_t exp = h & 0x7C00u;
  const uint32_t frac = h & 0x03FFu;
  // Rebias the exponent from 15 to 127; the fraction moves up 13 bits.
  const uint32_t normal = (mag << 13) + 0x38000000u;
  // frac * 2^-24 is exact: frac converts exactly and the product is a normal
  // f32 (or +0 when frac is 0, which gives the signed zero), so neither the
  // rounding mode nor flush-to-zero can touch it.
  const uint32_t subnormal =
      std::bit_cast<uint32_t>(static_cast<float>(static_cast<int32_t>(frac)) * 0x1p-24f);
  const uint32_t special = 0x7F800000u | (frac << 13) | select(frac != 0, 0x00400000u, 0u);
  return sign | select(exp == 0, subnormal, select(exp == 0x7C00u, special, normal));
}

// The f16 pattern nearest to the f32 pattern `x`, ties to even, with gradual
// underflow; magnitudes from 65520 upward become infinity. A NaN keeps its
// sign and its top ten fraction bits and gets the quiet bit (0x0200).
[[gnu::always_inline]] constexpr uint16_t f32_to_f16(uint32_t x) {
  using f16_detail::select;
  const uint32_t sign = (x >> 16) & 0x8000u;
  const uint32_t frac = x & 0x007FFFFFu;
  const uint32_t e = (x >> 23) & 0xFFu;

  // Normal range (113 <= e <= 142). The round bit is bit 12; round up when
  // it is set and so is a lower bit or the lowest kept bit (bit 13). A carry
  // out of the fraction raises the exponent, from 0x7BFF up to infinity.
  const uint32_t normal_round = (x >> 12) & static_cast<uint32_t>((x & 0x2FFFu) != 0);
  const uint32_t normal = ((e - 112u) << 10) + (frac >> 13) + normal_round;

  // Subnormal range (102 <= e <= 112): the result is the significand (hidden
  // bit included) shifted right by 126 - e, rounded to nearest even. Bits 0
  // to 12 are always dropped below the round bit, so they only count as
  // sticky; the top 11 bits are moved left by e - 102 (0 to 10) with fixed
  // shifts, after which the result, round bit and lower bits sit at fixed
  // positions (11 and up, 10, 9 to 0). Exponents outside the range give an
  // unused value and no undefined shift.
  const uint32_t shift = (e - 102u) & 0xFu;
  uint32_t w = (frac | 0x00800000u) >> 13;
  w = select((shift & 1u) != 0, w << 1, w);
  w = select((shift & 2u) != 0, w << 2, w);
  w = select((shift & 4u) != 0, w << 4, w);
  w = select((shift & 8u) != 0, w << 8, w);
  const uint32_t sticky =
      static_cast<uint32_t>((frac & 0x1FFFu) != 0) | static_cast<uint32_t>((w & 0x3FFu) != 0);
  const uint32_t sub_round = (w >> 10) & (sticky | (w >> 11)) & 1u;
  const uint32_t subnormal = (w >> 11) + sub_round;

  const uint32_t special = select(frac != 0, 0x7E00u | (frac >> 13), 0x7C00u);
  uint32_t magnitude = select(e >= 102u, subnormal, 0u);
  magnitude = select(e >= 113u, normal, magnitude);
  magnitude = select(e >= 143u, 0x7C00u, magnitude);
  magnitude = select(e == 0xFFu, special, magnitude);
  return static_cast<uint16_t>(sign | magnitude);
}

[[gnu::always_inline]] constexpr float f16_to_float(uint16_t h) {
  return std::bit_cast<float>(f16_to_f32(h));
}
[[gnu::always_inline]] constexpr uint16_t float_to_f16(float value) {
  return f32_to_f16(std::bit_cast<uint32_t>(value));
}

[[gnu::always_inline]] constexpr bool f16_is_nan(uint16_t h) {
  return (h & 0x7FFFu) > 0x7C00u;
}

// Narrows `result`, the f32 outcome of one operation on the widened f16
// operands `a` and `b` (first and second). A NaN result is fixed by the
// operands rather than by the processor: the first NaN operand made quiet,
// else the positive quiet NaN 0x7E00 for an invalid operation (such as
// infinity minus infinity or zero times infinity). Every other result is
// rounded once, to nearest with ties to even.
[[gnu::always_inline]] constexpr uint16_t f16_narrow_result(float result, uint16_t a, uint16_t b) {
  using f16_detail::select;
  const uint32_t nan =
      select(f16_is_nan(a), a | 0x0200u, select(f16_is_nan(b), b | 0x0200u, 0x7E00u));
  // `result != result` is the NaN test; selecting keeps the loop branch-free.
  return static_cast<uint16_t>(select(result != result, nan, float_to_f16(result)));
}

// Correctly rounded binary16 sum, difference, product and quotient, computed
// in f32: f32 holds more than twice the f16 precision plus two bits, so
// rounding twice is harmless.
[[gnu::always_inline]] constexpr uint16_t f16_add(uint16_t a, uint16_t b) {
  return f16_narrow_result(f16_to_float(a) + f16_to_float(b), a, b);
}
[[gnu::always_inline]] constexpr uint16_t f16_sub(uint16_t a, uint16_t b) {
  return f16_narrow_result(f16_to_float(a) - f16_to_float(b), a, b);
}
[[gnu::always_inline]] constexpr uint16_t f16_mul(uint16_t a, uint16_t b) {
  return f16_narrow_result(f16_to_float(a) * f16_to_float(b), a, b);
}
[[gnu::always_inline]] constexpr uint16_t f16_div(uint16_t a, uint16_t b) {
  return f16_narrow_result(f16_to_float(a) / f16_to_float(b), a, b);
}

// An f16 element for typed code: the raw pattern in a distinct type, so that
// templates over element types tell it apart from u16. No arithmetic of its
// own; compute through the functions above.
struct f16 {
  uint16_t bits = 0;

  static constexpr f16 from_bits(uint16_t pattern) { return f16{pattern}; }
  static constexpr f16 from_float(float value) { return f16{float_to_f16(value)}; }
  constexpr float to_float() const { return f16_to_float(bits); }
  friend constexpr bool operator==(f16 a, f16 b) = default;
};
static_assert(sizeof(f16) == 2 && alignof(f16) == 2 && std::is_trivially_copyable_v<f16>);

}  // namespace voq
