// The per-element rules of the one-operand operations, one small operation
// type each, generic over the element type. The row kernels are instantiated
// from these; tests use them as the scalar reference where the rule is not a
// library call.
//
// Floats: rounding is computed with plain IEEE additions (exact in the range
// where it matters) so the loops vectorise without SSE4.1 (processors with
// AVX2 run the rounding instruction, to the same bits); sign, negation,
// absolute value and the classifications are bit operations; the
// transcendentals are one call of the platform's libm per element, in the
// element's own precision. f16 computes through f32 with util/f16.h, except
// where the rule only moves or tests bits. Integers wrap and are treated as
// bit patterns of their width; `bool` elements are read as bytes, any nonzero
// byte being true, and written as 0 or 1.
#pragma once

#include <bit>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <type_traits>

#include "ops/binary/arith_ops.h"
#include "ops/elementwise/kernel.h"
#include "scalar_type.h"
#include "util/f16.h"

namespace voq::unary {

// The unsigned integer of a float's width and its masks.
template <class F>
struct FloatLayout;
template <>
struct FloatLayout<float> {
  using Bits = uint32_t;
  static constexpr Bits SIGN = 0x80000000u;
  static constexpr Bits EXP = 0x7F800000u;
  static constexpr Bits QUIET = 0x00400000u;
  static constexpr Bits ONE = 0x3F800000u;
  static constexpr Bits DEFAULT_NAN = 0x7FC00000u;
  static constexpr float INTEGRAL = 0x1p23f;  // every |x| from here up is integral
};
template <>
struct FloatLayout<double> {
  using Bits = uint64_t;
  static constexpr Bits SIGN = 0x8000000000000000u;
  static constexpr Bits EXP = 0x7FF0000000000000u;
  static constexpr Bits QUIET = 0x0008000000000000u;
  static constexpr Bits ONE = 0x3FF0000000000000u;
  static constexpr Bits DEFAULT_NAN = 0x7FF8000000000000u;
  static constexpr double INTEGRAL = 0x1p52;
};
template <class F>
using float_bits_t = typename FloatLayout<F>::Bits;

template <class F>
constexpr float_bits_t<F> to_bits(F x) {
  return std::bit_cast<float_bits_t<F>>(x);
}
template <class F>
constexpr F from_bits(float_bits_t<F> b) {
  return std::bit_cast<F>(b);
}
// `a` where `cond`, else `b`, as a mask: keeps the loops branch-free.
template <class U>
constexpr U pick(bool cond, U a, U b) {
  const U mask = U{0} - static_cast<U>(cond);
  return (a & mask) | (b & ~mask);
}

// An f32 rule applied to an f16 element: widen, compute, narrow.
template <class Rule>
inline f16 through_f32(f16 x, const Rule& rule) {
  return f16{float_to_f16(rule(x.to_float()))};
}

// Rounding to an integral value. Below INTEGRAL, adding and subtracting
// INTEGRAL rounds |x| to the nearest integer (default rounding mode), one step
// back gives its truncation, and the dropped fraction is exact; the result
// takes x's sign, so -0.3 rounds to -0. Integral magnitudes, infinities and
// NaN (made quiet) pass through.
enum class RoundMode : uint8_t { Ceil, Floor, HalfAway };

template <RoundMode Mode>
struct RoundOp {
  template <class T>
  T apply(T x) const {
    if constexpr (std::is_same_v<T, f16>) {
      return through_f32(x, [this](float v) { return apply(v); });
    } else {
      using L = FloatLayout<T>;
      using U = float_bits_t<T>;
      const U bits = to_bits(x);
      const U sign = bits & L::SIGN;
      const T a = from_bits<T>(bits & ~L::SIGN);
      // Every floating operation runs unconditionally and the results are
      // chosen by integer masks: with trapping math the compiler if-converts
      // neither a guarded floating operation nor a floating select, and the
      // loop would not vectorise.
      const T nearest = (a + L::INTEGRAL) - L::INTEGRAL;
      const T nearest_below = nearest - T(1);
      const T trunc = from_bits<T>(pick<U>(nearest > a, to_bits(nearest_below), to_bits(nearest)));
      const T frac = a - trunc;
      const T trunc_above = trunc + T(1);
      // Tests are floating compares: SSE2 has no 64-bit integer compare. A
      // fraction above 0 means x is not 0, so x's sign is that of x > 0.
      bool up;
      if constexpr (Mode == RoundMode::Ceil) {
        up = (x > T(0)) & (frac > T(0));
      } else if constexpr (Mode == RoundMode::Floor) {
        up = (x < T(0)) & (frac > T(0));
      } else {
        up = frac >= T(0.5);
      }
      const U rounded = pick<U>(up, to_bits(trunc_above), to_bits(trunc)) | sign;
      const U passed = pick<U>(x != x, bits | L::QUIET, bits);
      return from_bits<T>(pick<U>(a < L::INTEGRAL, rounded, passed));
    }
  }
};
// The rounding rule on a 16-byte vector of f32 or f64 lanes, written with
// the compiler's generic vector types: lane-wise the same operations as
// `RoundOp::apply`, so the same bits. Scalar selects on doubles do not
// vectorise on SSE2 (no 64-bit lane compare to turn a condition into a mask),
// vector compares give the masks directly.
template <class T>
struct RoundLanes;
template <>
struct RoundLanes<float> {
  typedef float V __attribute__((vector_size(16)));
  typedef int32_t M __attribute__((vector_size(16)));
};
template <>
struct RoundLanes<double> {
  typedef double V __attribute__((vector_size(16)));
  typedef int64_t M __attribute__((vector_size(16)));
};

template <RoundMode Mode, class T>
inline typename RoundLanes<T>::V round_lanes(typename RoundLanes<T>::V x) {
  using V = typename RoundLanes<T>::V;
  using M = typename RoundLanes<T>::M;
  using L = FloatLayout<T>;
  using S = std::make_signed_t<float_bits_t<T>>;
  auto sel = [](M mask, M a, M b) { return (a & mask) | (b & ~mask); };
  const M sign_mask = M{} + static_cast<S>(L::SIGN);
  const M bits = std::bit_cast<M>(x);
  const M sign = bits & sign_mask;
  const M magnitude_bits = bits & ~sign_mask;
  const V a = std::bit_cast<V>(magnitude_bits);
  const V nearest = (a + L::INTEGRAL) - L::INTEGRAL;
  const V nearest_below = nearest - T(1);
  const M trunc_bits = sel(nearest > a, std::bit_cast<M>(nearest_below), std::bit_cast<M>(nearest));
  const V trunc = std::bit_cast<V>(trunc_bits);
  const V frac = a - trunc;
  const V trunc_above = trunc + T(1);
  M up;
  if constexpr (Mode == RoundMode::Ceil) {
    up = (x > T(0)) & (frac > T(0));
  } else if constexpr (Mode == RoundMode::Floor) {
    up = (x < T(0)) & (frac > T(0));
  } else {
    up = frac >= T(0.5);
  }
  const M rounded = sel(up, std::bit_cast<M>(trunc_above), trunc_bits) | sign;
  const M passed = sel(x != x, bits | static_cast<S>(L::QUIET), bits);
  const M result = sel(a < L::INTEGRAL, rounded, passed);
  return std::bit_cast<V>(result);
}

using CeilOp = RoundOp<RoundMode::Ceil>;
using FloorOp = RoundOp<RoundMode::Floor>;
using RoundHalfAwayOp = RoundOp<RoundMode::HalfAway>;

// One libm call per element: the f32 function for f32 and for widened f16,
// the f64 function for f64.
#define VOQ_LIBM_UNARY_OP(TYPE, FN)                              \
  struct TYPE {                                                  \
    float apply(float x) const {                                 \
      return ::FN##f(x);                                         \
    }                                                            \
    double apply(double x) const {                               \
      return ::FN(x);                                            \
    }                                                            \
    f16 apply(f16 x) const {                                     \
      return through_f32(x, [](float v) { return ::FN##f(v); }); \
    }                                                            \
  };
VOQ_LIBM_UNARY_OP(AcosOp, acos)
VOQ_LIBM_UNARY_OP(AsinOp, asin)
VOQ_LIBM_UNARY_OP(AtanOp, atan)
VOQ_LIBM_UNARY_OP(TanOp, tan)
VOQ_LIBM_UNARY_OP(CosOp, cos)
VOQ_LIBM_UNARY_OP(SinOp, sin)
VOQ_LIBM_UNARY_OP(ExpOp, exp)
VOQ_LIBM_UNARY_OP(LnOp, log)
#undef VOQ_LIBM_UNARY_OP

// factor * ln(x), the factor (one element of T) found through the context's
// first parameter pointer. f16: the logarithm rounded to f16, then the f16
// product.
template <class T>
struct LogBaseOp {
  T factor;
  explicit LogBaseOp(const KernelContext* ctx) { std::memcpy(&factor, ctx->params, sizeof(T)); }
  T apply(T x) const {
    const T ln = LnOp{}.apply(x);
    if constexpr (std::is_same_v<T, f16>) {
      return f16{f16_mul(factor.bits, ln.bits)};
    } else {
      return factor * ln;
    }
  }
};

// Sign: integers -1, 0, 1 (unsigned 0 or 1); floats +-1 with x's sign bit,
// zeros included, and the positive default NaN for every NaN.
struct SignOp {
  template <class T>
  T apply(T x) const {
    if constexpr (std::is_same_v<T, f16>) {
      return through_f32(x, [this](float v) { return apply(v); });
    } else if constexpr (std::is_floating_point_v<T>) {
      using L = FloatLayout<T>;
      const float_bits_t<T> bits = to_bits(x);
      const bool is_nan = (bits & ~L::SIGN) > L::EXP;
      return from_bits<T>(pick(is_nan, L::DEFAULT_NAN, (bits & L::SIGN) | L::ONE));
    } else if constexpr (std::is_signed_v<T>) {
      return static_cast<T>((x > 0) - (x < 0));
    } else {
      return static_cast<T>(x != 0);
    }
  }
};

// Absolute value: signed integers wrap (MIN is its own result); f32 and f64
// clear the sign bit; f16 goes through f32 (a NaN comes out quiet); complex
// numbers are libm's hypotenuse of (re, im).
struct AbsOp {
  template <class T>
  auto apply(T x) const {
    if constexpr (std::is_same_v<T, f16>) {
      // Through f32 on the patterns: widening and narrowing leave every
      // number as it was and give a NaN the quiet bit, so the result is the
      // magnitude, quiet if a NaN (16-bit lanes, no widening).
      const auto magnitude = static_cast<uint16_t>(x.bits & 0x7FFFu);
      return f16{pick<uint16_t>(magnitude > 0x7C00u, magnitude | 0x0200u, magnitude)};
    } else if constexpr (std::is_floating_point_v<T>) {
      return clear_sign(x);
    } else if constexpr (std::is_same_v<T, c64>) {
      return ::hypotf(x.re, x.im);
    } else if constexpr (std::is_same_v<T, c128>) {
      return ::hypot(x.re, x.im);
    } else {
      using U = std::make_unsigned_t<T>;
      const U u = static_cast<U>(x);
      return static_cast<T>(x < 0 ? static_cast<U>(U{0} - u) : u);
    }
  }

 private:
  // For the f16 branch: calling apply(float) there needs another
  // specialization's deduced return type inside this one's body, which clang
  // refuses ("cannot be used before it is defined").
  template <class T>
  static T clear_sign(T x) {
    return from_bits<T>(to_bits(x) & ~FloatLayout<T>::SIGN);
  }
};

// Negation: integers wrap; floats and both complex parts flip the sign bit
// and nothing else (NaN payloads and signalling state stay).
struct NegOp {
  template <class T>
  T apply(T x) const {
    if constexpr (std::is_same_v<T, f16>) {
      return f16{static_cast<uint16_t>(x.bits ^ 0x8000u)};
    } else if constexpr (std::is_floating_point_v<T>) {
      return from_bits<T>(to_bits(x) ^ FloatLayout<T>::SIGN);
    } else if constexpr (requires { x.re; }) {
      return {apply(x.re), apply(x.im)};
    } else {
      using U = std::make_unsigned_t<T>;
      return static_cast<T>(static_cast<U>(U{0} - static_cast<U>(x)));
    }
  }
};

// The parts of a complex element, bit for bit.
struct RealOp {
  template <class T>
  auto apply(T x) const {
    return x.re;
  }
};
struct ImagOp {
  template <class T>
  auto apply(T x) const {
    return x.im;
  }
};

// The classifications, on the bit pattern (f16 never widened). The result is
// a byte 0 or 1.
enum class FloatClass : uint8_t { Nan, Finite, Infinite };

template <FloatClass C>
struct ClassifyOp {
  template <class T>
  uint8_t apply(T x) const {
    if constexpr (std::is_same_v<T, f16>) {
      return test<uint16_t>(x.bits, 0x7FFFu, 0x7C00u);
    } else {
      using L = FloatLayout<T>;
      return test<float_bits_t<T>>(to_bits(x), ~L::SIGN, L::EXP);
    }
  }

 private:
  template <class U>
  static uint8_t test(U bits, U magnitude_mask, U exp_mask) {
    if constexpr (C == FloatClass::Nan)
      return static_cast<uint8_t>((bits & magnitude_mask) > exp_mask);
    if constexpr (C == FloatClass::Finite)
      return static_cast<uint8_t>((bits & exp_mask) != exp_mask);
    if constexpr (C == FloatClass::Infinite)
      return static_cast<uint8_t>((bits & magnitude_mask) == exp_mask);
  }
};
using IsNanOp = ClassifyOp<FloatClass::Nan>;
using IsFiniteOp = ClassifyOp<FloatClass::Finite>;
using IsInfiniteOp = ClassifyOp<FloatClass::Infinite>;

// Logical NOT of a bool byte: any nonzero byte is true.
struct LogicalNotOp {
  uint8_t apply(uint8_t x) const { return static_cast<uint8_t>(x == 0); }
};

// The bit operations work on the unsigned integer of the element's width; the
// signed dtypes share them.
struct BitwiseNotOp {
  template <class U>
  U apply(U x) const {
    return static_cast<U>(~x);
  }
};

struct SwapBytesOp {
  template <class U>
  U apply(U x) const {
    return std::byteswap(x);
  }
};

struct ReverseBitsOp {
  template <class U>
  U apply(U x) const {
    // Bytes reversed, then the bits inside each byte: nibbles, pairs, bits.
    constexpr U ones = static_cast<U>(~U{0});
    constexpr U m4 = static_cast<U>(ones / 17);                  // 0x0F0F...
    constexpr U m2 = static_cast<U>(ones / 5);                   // 0x3333...
    constexpr U m1 = static_cast<U>(ones / 3);                   // 0x5555...
    using W = std::conditional_t<(sizeof(U) < 4), uint32_t, U>;  // no promotion to int
    W v = std::byteswap(x);
    v = ((v >> 4) & m4) | ((v & m4) << 4);
    v = ((v >> 2) & m2) | ((v & m2) << 2);
    v = ((v >> 1) & m1) | ((v & m1) << 1);
    return static_cast<U>(v);
  }
};

enum class BitCount : uint8_t { Ones, Zeros, Leading, Trailing };

template <BitCount C>
struct BitCountOp {
  template <class U>
  uint32_t apply(U x) const {
    if constexpr (C == BitCount::Ones) return static_cast<uint32_t>(std::popcount(x));
    if constexpr (C == BitCount::Zeros)
      return static_cast<uint32_t>(std::popcount(static_cast<U>(~x)));
    if constexpr (C == BitCount::Leading) return static_cast<uint32_t>(std::countl_zero(x));
    if constexpr (C == BitCount::Trailing) return static_cast<uint32_t>(std::countr_zero(x));
  }
};

// Clamp: the bounds sit at the context's first parameter pointer, lower
// first when there are two. The result is a copy of x or of a bound, never
// converted. Floats compare with IEEE ordered comparisons (a NaN element or
// bound never selects; -0 equals +0); f16 compares on its bit patterns with
// the same outcome and keeps NaN payloads; bool elements are normalised to
// 0 or 1 first.
enum class ClampKind : uint8_t { Max, Min, MinMax };

// A bool element as the byte it is stored as (any byte may come from NumPy).
struct BoolByte {
  uint8_t bits;
};

// x < y on two f16 patterns, false when either is NaN.
constexpr bool f16_less(uint16_t x, uint16_t y) {
  if (f16_is_nan(x) || f16_is_nan(y)) return false;
  const bool xs = (x & 0x8000u) != 0;
  const bool ys = (y & 0x8000u) != 0;
  if (!xs && !ys) return x < y;
  if (xs && ys) return x > y;
  return xs && ((x | y) & 0x7FFFu) != 0;
}

template <class T>
constexpr bool clamp_less(T x, T y) {
  if constexpr (std::is_same_v<T, f16>) {
    return f16_less(x.bits, y.bits);
  } else {
    return x < y;
  }
}

template <class T, ClampKind Kind>
struct ClampOp {
  T lo{};
  T hi{};
  explicit ClampOp(const KernelContext* ctx) {
    const auto* bounds = static_cast<const std::byte*>(ctx->params);
    if constexpr (Kind == ClampKind::Max) {
      std::memcpy(&hi, bounds, sizeof(T));
    } else {
      std::memcpy(&lo, bounds, sizeof(T));
      if constexpr (Kind == ClampKind::MinMax) std::memcpy(&hi, bounds + sizeof(T), sizeof(T));
    }
  }
  T apply(T x) const {
    if constexpr (std::is_same_v<T, BoolByte>) {
      const uint8_t b = x.bits != 0;
      if constexpr (Kind == ClampKind::Max) return BoolByte{static_cast<uint8_t>(b & hi.bits)};
      if constexpr (Kind == ClampKind::Min) return BoolByte{static_cast<uint8_t>(b | lo.bits)};
      if constexpr (Kind == ClampKind::MinMax) {
        return BoolByte{static_cast<uint8_t>((b | lo.bits) & hi.bits)};
      }
    } else {
      // The lower test is applied last: it is the one that wins.
      T r = x;
      if constexpr (Kind != ClampKind::Min) r = clamp_less(hi, x) ? hi : r;
      if constexpr (Kind != ClampKind::Max) r = clamp_less(x, lo) ? lo : r;
      return r;
    }
  }
};

// x * x: wrapping for integers, one rounding in the element's precision for
// floats (f16 through f32, exact before the narrowing), and for complex
// numbers (re*re - im*im, re*im + re*im) with every product rounded alone.
struct SquareOp {
  template <class T>
  constexpr T apply(T x) const {
    if constexpr (arith::is_complex_v<T>) {
      const auto rr = x.re * x.re;
      const auto ii = x.im * x.im;
      const auto ri = x.re * x.im;
      return {rr - ii, ri + ri};
    } else {
      return arith::MultiplyOp{}.apply(x, x);
    }
  }
};

// The correctly rounded square root of a float. A negative operand (not -0,
// not NaN) gives the positive default NaN, whatever sign the processor's
// invalid result carries; a NaN operand passes quieted with its payload.
struct SqrtOp {
  template <class T>
  T apply(T x) const {
    if constexpr (std::is_same_v<T, f16>) {
      const float root = std::sqrt(x.to_float());
      return f16{f16_narrow_result(root, x.bits, x.bits)};
    } else {
      static_assert(std::is_floating_point_v<T>);
      // The NaN replaces the operand, not the result: clang's code generator
      // takes any two NaNs for the same and folds `x < 0 ? NaN : sqrt(x)`
      // into the bare root, whose NaN is negative on x86. The root of a
      // quiet NaN is that NaN.
      return std::sqrt(x < T(0) ? std::numeric_limits<T>::quiet_NaN() : x);
    }
  }
};

}  // namespace voq::unary
