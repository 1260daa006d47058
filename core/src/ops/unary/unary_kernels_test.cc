/*
 * Compares the unary kernels with references and pins single results to written-out bits. The
 * broad test walks ALL_OPS over each kind, samples operands for the element type, builds a
 * reference from the standard library or plain loops and hands both to the shared helper; a final
 * count shows that no pair was dropped. The table tests push one element at a time through the cc
 * variant and look at signed zeros, NaN payloads, ties and wrapping. Clamp and the logarithm with
 * a base have their own tests because they read bounds or a factor through the context.
 */
#include "ops/unary/unary_kernels.h"

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstring>
#include <functional>
#include <limits>
#include <random>
#include <string>
#include <type_traits>
#include <vector>

#include "ops/elementwise/kernel_testing.h"
#include "util/f16.h"

namespace voq {
namespace {

using testing::expect_unary_kernels_match;
using testing::runnable_kernel_isas;
using unary::ClampKind;
using unary::RoundMode;

template <class T>
inline constexpr bool is_complex_v = std::is_same_v<T, c64> || std::is_same_v<T, c128>;

// The element type kernels load for a kind (a bool as its byte).
template <class T>
using loaded_t = std::conditional_t<std::is_same_v<T, bool>, uint8_t, T>;

// Operands for one element type: fixed edge cases first, then random ones from the given seed. The
// order of the fixed ones matters, since the clamp test takes its bounds from positions 2 and 3.
template <class T>
std::vector<T> sample_values(uint32_t seed) {
  std::mt19937_64 rng(seed);
  std::vector<T> values;
  if constexpr (std::is_same_v<T, uint8_t>) {
    // Bool bytes other than 0 and 1 come from NumPy buffers wrapped as they are.
    values = {0, 1, 2, 0x80, 0xFF};
    for (int i = 0; i < 40; ++i) values.push_back(static_cast<uint8_t>(rng()));
  } else if constexpr (std::is_integral_v<T>) {
    values = {0, 1, T(-1), std::numeric_limits<T>::min(), std::numeric_limits<T>::max(), 2, 3};
    for (int i = 0; i < 90; ++i) values.push_back(static_cast<T>(rng()));
  } else if constexpr (std::is_same_v<T, f16>) {
    // Among these, 0x3800 and 0xB800 are the ties 0.5 and -0.5, 0x4100 is 2.5 and 0x63FF is
    // 1023.5, the largest f16 with a fraction. 0x7C01 and 0xFD55 are signalling NaNs.
    for (uint16_t bits : {0x0000, 0x8000, 0x3C00, 0xB800, 0x3800, 0x4100, 0x7BFF, 0x0001, 0x7C00,
                          0xFC00, 0x7C01, 0xFE00, 0xFD55, 0x63FF, 0xE3FF}) {
      values.push_back(f16{bits});
    }
    for (int i = 0; i < 90; ++i) values.push_back(f16{static_cast<uint16_t>(rng())});
  } else if constexpr (is_complex_v<T>) {
    using C = decltype(T{}.re);
    const auto reals = sample_values<C>(seed + 1);
    for (size_t i = 0; i + 1 < reals.size(); ++i) values.push_back(T{reals[i], reals[i + 1]});
  } else {
    using U = std::conditional_t<sizeof(T) == 4, uint32_t, uint64_t>;
    const T inf = std::numeric_limits<T>::infinity();
    // 1 / epsilon is 2^23 for float and 2^52 for double, so one half below it is the largest value
    // that still has a fraction. 0.49999997f is the float just under 0.5: in float, adding 0.5 to
    // it rounds to 1, which catches rounding done as floor(x + 0.5).
    values = {T(0),
              T(-0.0),
              T(1),
              T(-2.5),
              T(2.5),
              T(0.5),
              T(-0.5),
              T(0.49999997f),
              inf,
              -inf,
              std::numeric_limits<T>::quiet_NaN(),
              -std::numeric_limits<T>::quiet_NaN(),
              std::numeric_limits<T>::signaling_NaN(),
              std::numeric_limits<T>::denorm_min(),
              std::numeric_limits<T>::max(),
              T(1) / std::numeric_limits<T>::epsilon() - T(0.5),
              T(-0.25),
              T(1.1),
              T(-1.7)};
    std::normal_distribution<T> normal(0, 1000);
    for (int i = 0; i < 60; ++i) values.push_back(normal(rng));
    // The range -4 to 4 puts about a quarter of these inside [-1, 1], where asin and acos are
    // defined.
    std::uniform_real_distribution<T> small(-4, 4);
    for (int i = 0; i < 60; ++i) values.push_back(small(rng));
    for (int i = 0; i < 30; ++i) values.push_back(std::bit_cast<T>(static_cast<U>(rng())));
  }
  return values;
}

template <class F>
bool is_nan(F x) {
  return x != x;
}
// A NaN made quiet, sign and payload kept; other values unchanged.
template <class F>
F quieted(F x) {
  // The mask is the top mantissa bit, which marks a quiet NaN: 0x7F800001 becomes 0x7FC00001. The
  // rounding references use this so that a signalling operand has one expected result.
  if constexpr (sizeof(F) == 4) {
    return is_nan(x) ? std::bit_cast<F>(std::bit_cast<uint32_t>(x) | 0x00400000u) : x;
  } else {
    return is_nan(x) ? std::bit_cast<F>(std::bit_cast<uint64_t>(x) | 0x0008000000000000u) : x;
  }
}

// Independent references: the standard library and plain loops, never the
// operation types the kernels are made of.
template <class T, class Rule>
T float_rule(T x, const Rule& rule) {
  // An f16 is widened to f32, the rule runs there, and the result is rounded back, so an expected
  // f16 value has gone through two roundings.
  if constexpr (std::is_same_v<T, f16>) {
    return f16::from_float(rule(x.to_float()));
  } else {
    return rule(x);
  }
}

template <class U>
U naive_reverse_bits(U x) {
  U r = 0;
  for (unsigned k = 0; k < 8 * sizeof(U); ++k) {
    // Bit k moves to the mirrored position: in eight bits, bit 0 goes to bit 7 and 1 becomes 0x80.
    // U{1} keeps the shift wide enough for 64-bit elements, where a plain int 1 would not do.
    if ((x >> k) & 1u) r = static_cast<U>(r | (U{1} << (8 * sizeof(U) - 1 - k)));
  }
  return r;
}
template <class U>
U naive_swap_bytes(U x) {
  unsigned char b[sizeof(U)];
  std::memcpy(b, &x, sizeof(U));
  for (size_t k = 0; k < sizeof(U) / 2; ++k) std::swap(b[k], b[sizeof(U) - 1 - k]);
  std::memcpy(&x, b, sizeof(U));
  return x;
}
template <class U>
uint32_t naive_ones(U x) {
  uint32_t n = 0;
  for (unsigned k = 0; k < 8 * sizeof(U); ++k) n += (x >> k) & 1u;
  return n;
}
template <class U>
uint32_t naive_leading(U x) {
  uint32_t n = 0;
  // k is signed so that the loop ends on a zero operand: it passes bit 0, reaches -1 and leaves n
  // at the width. An unsigned k would satisfy k >= 0 for ever.
  for (int k = 8 * sizeof(U) - 1; k >= 0 && ((x >> k) & 1u) == 0; --k) ++n;
  return n;
}
template <class U>
uint32_t naive_trailing(U x) {
  uint32_t n = 0;
  // The width is tested before the shift, because shifting a 64-bit element by 64 is undefined; a
  // zero operand therefore counts the whole width.
  for (unsigned k = 0; k < 8 * sizeof(U) && ((x >> k) & 1u) == 0; ++k) ++n;
  return n;
}

template <class T>
auto float_reference(UnaryOp op) -> std::function<T(T)> {
  // The result type follows the operand, so a float uses the float overloads of std::log and the
  // others and is not carried through double.
  auto rule = [op](auto x) -> decltype(x) {
    switch (op) {
      case UnaryOp::Ln:
        return std::log(x);
      case UnaryOp::Exp:
        return std::exp(x);
      case UnaryOp::Sin:
        return std::sin(x);
      case UnaryOp::Cos:
        return std::cos(x);
      case UnaryOp::Tan:
        return std::tan(x);
      case UnaryOp::Asin:
        return std::asin(x);
      case UnaryOp::Acos:
        return std::acos(x);
      case UnaryOp::Atan:
        return std::atan(x);
      case UnaryOp::Floor:
        return quieted(std::floor(x));
      case UnaryOp::Ceil:
        return quieted(std::ceil(x));
      case UnaryOp::Round:
        return quieted(std::round(x));
      default:
        ADD_FAILURE();
        return x;
    }
  };
  return [rule](T x) { return float_rule(x, rule); };
}

// The reference of `op` on an element of T (as loaded), with output type Out.
template <class T, class Out>
std::function<Out(T)> reference_of(UnaryOp op) {
  // The compile-time test keeps float_reference from being instantiated for integer and complex
  // elements, which its rules do not cover. Other operations, such as Neg, break out of the switch
  // and use the lambda below.
  if constexpr (std::is_same_v<Out, T> && (std::is_floating_point_v<T> || std::is_same_v<T, f16>)) {
    switch (op) {
      case UnaryOp::Ln:
      case UnaryOp::Exp:
      case UnaryOp::Sin:
      case UnaryOp::Cos:
      case UnaryOp::Tan:
      case UnaryOp::Asin:
      case UnaryOp::Acos:
      case UnaryOp::Atan:
      case UnaryOp::Floor:
      case UnaryOp::Ceil:
      case UnaryOp::Round:
        return float_reference<T>(op);
      default:
        break;
    }
  }
  return [=](T x) -> Out {
    if constexpr (std::is_same_v<Out, uint8_t> && !std::is_integral_v<T>) {
      const auto wide = [&] {
        if constexpr (std::is_same_v<T, f16>)
          return x.to_float();
        else
          return x;
      }();
      if (op == UnaryOp::IsNan) return std::isnan(wide);
      if (op == UnaryOp::IsFinite) return std::isfinite(wide);
      return std::isinf(wide);
    } else if constexpr (is_complex_v<T>) {
      if constexpr (std::is_same_v<Out, T>) {
        if constexpr (std::is_same_v<Out, T>) return Out{-x.re, -x.im};  // Neg
      } else {
        if (op == UnaryOp::Real) return x.re;
        if (op == UnaryOp::Imag) return x.im;
        // The remaining case is Abs. hypot gives the magnitude without overflow in the squares.
        return std::hypot(x.re, x.im);
      }
    } else if constexpr (std::is_same_v<T, f16>) {
      // Negation flips the sign bit of any pattern, so a signalling NaN stays signalling; the
      // absolute value goes through float, which makes it quiet.
      if (op == UnaryOp::Neg) return f16{static_cast<uint16_t>(x.bits ^ 0x8000)};
      if (op == UnaryOp::Abs) return f16::from_float(std::fabs(x.to_float()));
      // Sign
      return f16_is_nan(x.bits) ? f16{0x7E00}
                                : f16{static_cast<uint16_t>((x.bits & 0x8000) | 0x3C00)};
    } else if constexpr (std::is_floating_point_v<T>) {
      if (op == UnaryOp::Neg) return -x;
      if (op == UnaryOp::Abs) return std::fabs(x);
      // copysign gives -1 for -0 and 1 for +0, so a float sign is never 0; each NaN becomes the
      // one default quiet NaN.
      return is_nan(x) ? std::numeric_limits<T>::quiet_NaN() : std::copysign(T(1), x);
    } else if constexpr (std::is_integral_v<T>) {
      using U = std::make_unsigned_t<T>;
      // Working on the unsigned bits makes negation wrap instead of overflow: for int8 -128, u is
      // 128, 0 - 128 leaves 128 in eight bits, and the cast gives -128 back.
      const U u = static_cast<U>(x);
      switch (op) {
        case UnaryOp::Neg:
          return static_cast<Out>(static_cast<U>(0u - u));
        case UnaryOp::Abs:
          return static_cast<Out>(x < 0 ? static_cast<U>(0u - u) : u);
        case UnaryOp::Sign:
          if constexpr (std::is_signed_v<T>)
            return static_cast<Out>((x > 0) - (x < 0));
          else
            return static_cast<Out>(x != 0);
        case UnaryOp::Not:
          return static_cast<Out>(static_cast<U>(~u));
        case UnaryOp::SwapBytes:
          return static_cast<Out>(naive_swap_bytes(u));
        case UnaryOp::ReverseBits:
          return static_cast<Out>(naive_reverse_bits(u));
        case UnaryOp::CountOnes:
          return static_cast<Out>(naive_ones(u));
        case UnaryOp::CountZeros:
          return static_cast<Out>(8 * sizeof(T) - naive_ones(u));
        case UnaryOp::LeadingZeros:
          return static_cast<Out>(naive_leading(u));
        case UnaryOp::TrailingZeros:
          return static_cast<Out>(naive_trailing(u));
        default:
          ADD_FAILURE();
          return Out{};
      }
    } else {
      ADD_FAILURE();
      return Out{};
    }
  };
}

// Square and Sqrt are not in this list. An operation added here changes the total that the next
// test expects.
constexpr UnaryOp ALL_OPS[] = {
    UnaryOp::Ln,        UnaryOp::Exp,        UnaryOp::Sin,          UnaryOp::Cos,
    UnaryOp::Tan,       UnaryOp::Asin,       UnaryOp::Acos,         UnaryOp::Atan,
    UnaryOp::Floor,     UnaryOp::Ceil,       UnaryOp::Round,        UnaryOp::IsNan,
    UnaryOp::IsFinite,  UnaryOp::IsInfinite, UnaryOp::Neg,          UnaryOp::Abs,
    UnaryOp::Sign,      UnaryOp::Real,       UnaryOp::Imag,         UnaryOp::Not,
    UnaryOp::CountOnes, UnaryOp::CountZeros, UnaryOp::LeadingZeros, UnaryOp::TrailingZeros,
    UnaryOp::SwapBytes, UnaryOp::ReverseBits};

template <class T>
using kernel_element_t = std::conditional_t<std::is_same_v<T, bool>, uint8_t, T>;

TEST(UnaryKernels, EveryVariantMatchesAnIndependentReference) {
  int sets = 0;
  for (const UnaryOp op : ALL_OPS) {
    for (const ScalarKindInfo& info : SCALAR_KIND_INFO) {
      const KernelSet* set = unary_kernel_set(op, info.kind);
      // Pairs without kernels are skipped here, so a lookup that wrongly gives nullptr shows up
      // only in the count at the end.
      if (set == nullptr) continue;
      ++sets;
      const std::string label =
          std::to_string(static_cast<int>(op)) + " " + std::string(info.display_name);
      const ScalarKind out_kind = unary_out_kind(op, info.kind);
      visit_scalar_kind(info.kind, [&]<class T>(std::type_identity<T>) {
        using In = kernel_element_t<T>;
        const auto values = sample_values<In>(5);
        if constexpr (std::is_same_v<T, bool>) {
          // logical NOT: any nonzero byte is true, the result is 0 or 1.
          expect_unary_kernels_match<In, In>(
              *set, values, [](In x) -> In { return x == 0; }, label);
        } else if constexpr (std::is_integral_v<T>) {
          // Bit operations see signed elements as their bits.
          using U = std::make_unsigned_t<T>;
          // Abs and Sign depend on how the element reads as a number: int8 -1 must give sign -1,
          // while its bits taken as 255 would give 1. These operations use the reference of the
          // element type itself, the bit operations that of the unsigned type.
          const bool arithmetic = op == UnaryOp::Neg || op == UnaryOp::Abs || op == UnaryOp::Sign;
          // U32 is left out because its counts have the input's own type and are handled by the
          // last branch.
          if (out_kind == ScalarKind::U32 && info.kind != ScalarKind::U32) {
            auto ref = reference_of<U, uint32_t>(op);
            expect_unary_kernels_match<In, uint32_t>(
                *set, values, [ref](In x) { return ref(static_cast<U>(x)); }, label);
          } else if (arithmetic || out_kind != info.kind) {
            expect_unary_kernels_match<In, In>(*set, values, reference_of<In, In>(op), label);
          } else {
            auto ref = reference_of<U, U>(op);
            expect_unary_kernels_match<In, In>(
                *set, values, [ref](In x) { return static_cast<In>(ref(static_cast<U>(x))); },
                label);
          }
        } else if constexpr (is_complex_v<T>) {
          using Part = decltype(T{}.re);
          if (out_kind == info.kind) {
            expect_unary_kernels_match<T, T>(*set, values, reference_of<T, T>(op), label);
          } else {
            expect_unary_kernels_match<T, Part>(*set, values, reference_of<T, Part>(op), label);
          }
        } else {
          if (out_kind == ScalarKind::Bool) {
            expect_unary_kernels_match<T, uint8_t>(*set, values, reference_of<T, uint8_t>(op),
                                                   label);
          } else {
            expect_unary_kernels_match<T, T>(*set, values, reference_of<T, T>(op), label);
          }
        }
      });
    }
  }
  // 14 float ops x 3, neg 9, abs 9, sign 11, real/imag 2 each, not 9, six bit ops x 8.
  EXPECT_EQ(sets, 42 + 9 + 9 + 11 + 4 + 9 + 48);
}

// One element through the cc variant of `op` on T.
template <class T, class Out = T>
Out run_one(const KernelSet& set, T x, const void* params = nullptr) {
  // x and out live in this frame and the context only points at x, so the kernel must be done with
  // both when it returns. It writes a whole output element, so Out has to match the output kind of
  // set.
  KernelContext ctx;
  ctx.inputs[0] = {reinterpret_cast<const std::byte*>(&x), sizeof(T)};
  ctx.params = params;
  Out out{};
  set.cc(&ctx, reinterpret_cast<std::byte*>(&out), sizeof(Out), sizeof(Out), 1);
  return out;
}
// op must have a kernel from f16 to f16, since the result of the lookup is dereferenced at once.
uint16_t f16_op(UnaryOp op, uint16_t bits) {
  return run_one(*unary_kernel_set(op, ScalarKind::F16), f16{bits}).bits;
}

TEST(UnaryKernels, RoundingTables) {
  struct Case {
    UnaryOp op;
    float in;
    float want;
  };
  // Ties go away from zero, so 2.5 gives 3 and -0.5 gives -1, and a negative operand that rounds
  // to zero gives -0. 8388607.5 is 2^23 - 0.5, the last float tie, and 16777215 is already
  // integral and has to come through unchanged.
  const Case cases[] = {
      {UnaryOp::Ceil, 1.1f, 2.0f},
      {UnaryOp::Ceil, -1.7f, -1.0f},
      {UnaryOp::Ceil, -0.1f, -0.0f},
      {UnaryOp::Ceil, -0.5f, -0.0f},
      {UnaryOp::Floor, 2.9f, 2.0f},
      {UnaryOp::Floor, -1.1f, -2.0f},
      {UnaryOp::Floor, 0.5f, 0.0f},
      {UnaryOp::Floor, -0.0f, -0.0f},
      {UnaryOp::Round, 1.4f, 1.0f},
      {UnaryOp::Round, 1.6f, 2.0f},
      {UnaryOp::Round, 2.5f, 3.0f},
      {UnaryOp::Round, -0.5f, -1.0f},
      {UnaryOp::Round, 0.5f, 1.0f},
      {UnaryOp::Round, -2.5f, -3.0f},
      {UnaryOp::Round, -0.25f, -0.0f},
      {UnaryOp::Round, 0.49999997f, 0.0f},
      {UnaryOp::Round, 8388607.5f, 8388608.0f},
      {UnaryOp::Round, 16777215.0f, 16777215.0f},
  };
  for (const Case& c : cases) {
    const float got32 = run_one(*unary_kernel_set(c.op, ScalarKind::F32), c.in);
    // Bits are compared because -0.0f == 0.0f would hide a lost sign.
    EXPECT_EQ(std::bit_cast<uint32_t>(got32), std::bit_cast<uint32_t>(c.want)) << c.in;
    const double got64 = run_one(*unary_kernel_set(c.op, ScalarKind::F64), double{c.in});
    EXPECT_EQ(std::bit_cast<uint64_t>(got64), std::bit_cast<uint64_t>(double{c.want})) << c.in;
  }
  // Just below 2^52 the f64 tie goes away from zero as well.
  EXPECT_EQ(run_one(*unary_kernel_set(UnaryOp::Round, ScalarKind::F64), 0x1p52 - 0.5), 0x1p52);
  // f16 patterns.
  EXPECT_EQ(f16_op(UnaryOp::Ceil, 0xB800), 0x8000);
  // In f16, 0x3800 is 0.5 and rounds to 1, 0xB400 is -0.25 and rounds to -0, 0x63FF is 1023.5 and
  // rounds to 1024, and the floor of -1023.5 is -1024.
  EXPECT_EQ(f16_op(UnaryOp::Floor, 0x3800), 0x0000);
  EXPECT_EQ(f16_op(UnaryOp::Round, 0x3800), 0x3C00);
  EXPECT_EQ(f16_op(UnaryOp::Round, 0xB800), 0xBC00);
  EXPECT_EQ(f16_op(UnaryOp::Round, 0x4100), 0x4200);
  EXPECT_EQ(f16_op(UnaryOp::Round, 0xB400), 0x8000);
  EXPECT_EQ(f16_op(UnaryOp::Round, 0x63FF), 0x6400);
  EXPECT_EQ(f16_op(UnaryOp::Floor, 0xE3FF), 0xE400);
  EXPECT_EQ(f16_op(UnaryOp::Ceil, 0x7C01), 0x7E01);
}

// Patterns that probe rounding: the sampled edges, random bit patterns (every
// exponent, NaN payloads, signalling NaNs), halves and their neighbours, and
// magnitudes around the point from which every value is integral.
template <class T>
std::vector<T> rounding_patterns(uint32_t seed) {
  using U = std::conditional_t<sizeof(T) == 4, uint32_t, uint64_t>;
  std::mt19937_64 rng(seed);
  std::vector<T> values = sample_values<T>(seed);
  // From this magnitude on the spacing of T is at least 1, so nothing has a fraction.
  const T integral = sizeof(T) == 4 ? T(0x1p23) : T(0x1p52);
  for (int i = 0; i < 2000; ++i) values.push_back(std::bit_cast<T>(static_cast<U>(rng())));
  for (int i = 0; i < 1000; ++i) {
    // rng() % 20001 - 10000 gives -10000 to 10000, and adding 0.5 makes each a tie. The cast to a
    // signed type comes first, since the unsigned difference would wrap.
    const T half = static_cast<T>(static_cast<int64_t>(rng() % 20001) - 10000) + T(0.5);
    const T big = (rng() % 2 ? T(1) : T(-1)) * (integral + static_cast<T>(rng() % 64) - T(32));
    values.insert(values.end(), {half, std::nextafter(half, T(0)), std::nextafter(half, integral),
                                 big, big + T(0.5)});
  }
  return values;
}

// The contiguous kernel of `op` on `isa` over `values` (and over shorter
// runs, so that every vector tail occurs) against the scalar rule, bit for bit.
template <class T, RoundMode Mode>
void expect_rounding_kernel_matches(UnaryOp op, ScalarKind kind, KernelIsa isa) {
  const std::vector<T> values = rounding_patterns<T>(7);
  std::vector<T> got(values.size());
  // Nine consecutive lengths leave each possible remainder for vectors of up to eight elements,
  // such as eight floats in a 256-bit register.
  for (size_t cut = 0; cut < 9; ++cut) {
    const size_t count = values.size() - cut;
    KernelContext ctx;
    ctx.inputs[0] = {reinterpret_cast<const std::byte*>(values.data()), sizeof(T)};
    unary_kernel_set(op, kind, isa)->cc(&ctx, reinterpret_cast<std::byte*>(got.data()), 0,
                                        sizeof(T), count);
    for (size_t i = 0; i < count; ++i) {
      // The expected value comes from RoundOp itself, so this shows that the compiled loops agree
      // with the scalar rule; the comparison with std::floor, std::ceil and std::round is made in
      // the test over ALL_OPS.
      const T want = unary::RoundOp<Mode>{}.apply(values[i]);
      // memcmp tells -0 from +0 and lets equal NaN patterns match, which == would not.
      ASSERT_EQ(std::memcmp(&got[i], &want, sizeof(T)), 0)
          << static_cast<int>(op) << " isa " << static_cast<int>(isa) << " " << values[i];
    }
  }
}

template <RoundMode Mode>
void expect_rounding_paths_match(UnaryOp op) {
  for (const KernelIsa isa : runnable_kernel_isas()) {
    expect_rounding_kernel_matches<float, Mode>(op, ScalarKind::F32, isa);
    expect_rounding_kernel_matches<double, Mode>(op, ScalarKind::F64, isa);
  }
}

// Both compiles of the rounding kernels (the AVX2 one uses the processor's
// rounding instruction) give the bits of the scalar rule.
TEST(UnaryKernels, RoundingPathsMatchTheScalarRule) {
  // The template argument and the run-time operation have to name the same rule, as nothing else
  // ties them together.
  expect_rounding_paths_match<RoundMode::Floor>(UnaryOp::Floor);
  expect_rounding_paths_match<RoundMode::Ceil>(UnaryOp::Ceil);
  expect_rounding_paths_match<RoundMode::HalfAway>(UnaryOp::Round);
}

TEST(UnaryKernels, TranscendentalF16Tables) {
  // Exp of 0x4980 is e^11, about 59874, and rounds to 59872; 0x498C is 11.09375, whose result
  // passes the f16 range and becomes infinity. At the other end e^-17 is about 0.69 of the
  // smallest subnormal and rounds up to it, while e^-18 is about 0.26 of it and rounds to zero.
  const std::pair<UnaryOp, std::pair<uint16_t, uint16_t>> cases[] = {
      {UnaryOp::Ln, {0x0000, 0xFC00}},   {UnaryOp::Ln, {0x8000, 0xFC00}},
      {UnaryOp::Exp, {0x4980, 0x7B4F}},  {UnaryOp::Exp, {0x498C, 0x7C00}},
      {UnaryOp::Exp, {0xCC40, 0x0001}},  {UnaryOp::Exp, {0xCC80, 0x0000}},
      {UnaryOp::Acos, {0xBC00, 0x4248}}, {UnaryOp::Atan, {0x7BFF, 0x3E48}},
      {UnaryOp::Sin, {0x8000, 0x8000}},
  };
  for (const auto& [op, io] : cases) EXPECT_EQ(f16_op(op, io.first), io.second) << io.first;
  EXPECT_TRUE(f16_is_nan(f16_op(UnaryOp::Ln, 0xBC00)));
  EXPECT_TRUE(f16_is_nan(f16_op(UnaryOp::Acos, 0x3E00)));
  // Two roundings: expf's correctly rounded result is a tie in f16.
  EXPECT_EQ(f16_op(UnaryOp::Exp, 0x1F79), 0x3C08);
  // f32 elements are never carried through f64.
  const float x = 0.3f;
  EXPECT_EQ(std::bit_cast<uint32_t>(run_one(*unary_kernel_set(UnaryOp::Exp, ScalarKind::F32), x)),
            std::bit_cast<uint32_t>(::expf(x)));
}

// The f16 absolute value works on the patterns; every one of them must give
// what the rule through f32 gives, in every variant of the baseline and the
// AVX2 build.
TEST(UnaryKernels, HalfAbsOfEveryPatternIsTheRuleThroughF32) {
  std::vector<f16> every(65536);
  for (uint32_t h = 0; h < 65536; ++h) every[h] = f16{static_cast<uint16_t>(h)};
  const auto through_f32 = [](f16 x) {
    // Clears the sign in f32, where a NaN operand becomes quiet on the way: 0xFC01 must give
    // 0x7E01, not 0x7C01.
    return f16{float_to_f16(std::bit_cast<float>(f16_to_f32(x.bits) & 0x7FFFFFFFu))};
  };
  for (const KernelIsa isa : runnable_kernel_isas()) {
    const KernelSet& set = *unary_kernel_set(UnaryOp::Abs, ScalarKind::F16, isa);
    std::vector<f16> out(every.size());
    KernelContext ctx;
    ctx.inputs[0] = {reinterpret_cast<const std::byte*>(every.data()), sizeof(f16)};
    set.cc(&ctx, reinterpret_cast<std::byte*>(out.data()), out.size() * 2, 2, out.size());
    for (uint32_t h = 0; h < 65536; ++h) {
      ASSERT_EQ(out[h].bits, through_f32(every[h]).bits) << h << " isa " << int(isa);
    }
    expect_unary_kernels_match<f16, f16>(set, sample_values<f16>(9), through_f32, "f16 abs");
  }
}

TEST(UnaryKernels, SignAbsNegTables) {
  const KernelSet& sign32 = *unary_kernel_set(UnaryOp::Sign, ScalarKind::F32);
  for (uint32_t nan : {0x7FC00000u, 0xFFC00001u, 0x7F800001u}) {
    EXPECT_EQ(std::bit_cast<uint32_t>(run_one(sign32, std::bit_cast<float>(nan))), 0x7FC00000u);
  }
  // Float zeros have sign -1 or 1 by their sign bit, unlike an integer 0, whose sign is 0.
  EXPECT_EQ(run_one(sign32, -0.0f), -1.0f);
  EXPECT_EQ(run_one(sign32, 0.0f), 1.0f);
  EXPECT_EQ(run_one(sign32, std::numeric_limits<float>::denorm_min()), 1.0f);
  EXPECT_EQ(f16_op(UnaryOp::Sign, 0x8000), 0xBC00);
  EXPECT_EQ(f16_op(UnaryOp::Sign, 0xFC01), 0x7E00);
  EXPECT_EQ(run_one(*unary_kernel_set(UnaryOp::Sign, ScalarKind::I8), int8_t{-128}), -1);
  EXPECT_EQ(run_one(*unary_kernel_set(UnaryOp::Sign, ScalarKind::U8), uint8_t{200}), 1);

  // 128 does not fit in int8, so the absolute value of the minimum wraps to the minimum itself;
  // int64 behaves the same.
  EXPECT_EQ(run_one(*unary_kernel_set(UnaryOp::Abs, ScalarKind::I8), int8_t{-128}), -128);
  EXPECT_EQ(run_one(*unary_kernel_set(UnaryOp::Abs, ScalarKind::I64),
                    std::numeric_limits<int64_t>::min()),
            std::numeric_limits<int64_t>::min());
  EXPECT_EQ(std::bit_cast<uint32_t>(run_one(*unary_kernel_set(UnaryOp::Abs, ScalarKind::F32),
                                            std::bit_cast<float>(0xFF800001u))),
            0x7F800001u);                           // a signalling NaN stays signalling
  EXPECT_EQ(f16_op(UnaryOp::Abs, 0xFC01), 0x7E01);  // through f32: made quiet
  EXPECT_EQ(f16_op(UnaryOp::Abs, 0x8001), 0x0001);
  EXPECT_EQ(f16_op(UnaryOp::Abs, 0xFBFF), 0x7BFF);
  // The outer parentheses keep the macro from splitting its arguments at the comma between c64 and
  // float.
  EXPECT_EQ((run_one<c64, float>(*unary_kernel_set(UnaryOp::Abs, ScalarKind::ComplexF32),
                                 c64{3.0f, -4.0f})),
            5.0f);

  EXPECT_EQ(std::bit_cast<uint32_t>(run_one(*unary_kernel_set(UnaryOp::Neg, ScalarKind::F32),
                                            std::bit_cast<float>(0x7F800001u))),
            0xFF800001u);
  EXPECT_EQ(f16_op(UnaryOp::Neg, 0x7C01), 0xFC01);
  EXPECT_EQ(run_one(*unary_kernel_set(UnaryOp::Neg, ScalarKind::I8), int8_t{-128}), -128);
  // The negated -0.0 must be +0, checked by bits because == takes both zeros as equal.
  const c128 neg = run_one(*unary_kernel_set(UnaryOp::Neg, ScalarKind::ComplexF64), c128{1, -0.0});
  EXPECT_EQ(std::bit_cast<uint64_t>(neg.re), std::bit_cast<uint64_t>(-1.0));
  EXPECT_EQ(std::bit_cast<uint64_t>(neg.im), 0u);
}

TEST(UnaryKernels, ComplexSquareRoundsEveryProductAlone) {
  // A fused multiply-add would leave 2^-60 in the real part.
  const double x = 1.0 + 0x1p-30;
  // Here the compiled kernel is run, not SquareOp alone. x * x is 1 + 2^-29 + 2^-60 and rounds to
  // 1 + 2^-29 in both products, so the real part cancels to +0.
  const c128 sq = run_one(*unary_kernel_set(UnaryOp::Square, ScalarKind::ComplexF64), c128{x, x});
  EXPECT_EQ(std::bit_cast<uint64_t>(sq.re), 0u);
  EXPECT_EQ(sq.im, 2.0 * (1.0 + 0x1p-29));
  const c128 big =
      run_one(*unary_kernel_set(UnaryOp::Square, ScalarKind::ComplexF64), c128{1e200, 1e200});
  // 1e200 squared overflows, so the real part is inf - inf, a NaN, and the imaginary part is
  // infinite.
  EXPECT_TRUE(std::isnan(big.re));
  EXPECT_EQ(big.im, std::numeric_limits<double>::infinity());
  const c128 three_four =
      run_one(*unary_kernel_set(UnaryOp::Square, ScalarKind::ComplexF64), c128{3, 4});
  EXPECT_EQ(three_four.re, -7.0);
  EXPECT_EQ(three_four.im, 24.0);
}

TEST(UnaryKernels, BitTables) {
  auto u16 = [](UnaryOp op, uint16_t x) {
    return run_one(*unary_kernel_set(op, ScalarKind::U16), x);
  };
  auto u32 = [](UnaryOp op, uint32_t x) {
    return run_one(*unary_kernel_set(op, ScalarKind::U32), x);
  };
  auto u64 = [](UnaryOp op, uint64_t x) {
    return run_one(*unary_kernel_set(op, ScalarKind::U64), x);
  };
  EXPECT_EQ(u16(UnaryOp::Not, 0x1234), 0xEDCB);
  EXPECT_EQ(u16(UnaryOp::ReverseBits, 0x1234), 0x2C48);
  EXPECT_EQ(u32(UnaryOp::ReverseBits, 0x12345678u), 0x1E6A2C48u);
  EXPECT_EQ(u64(UnaryOp::ReverseBits, 0x0123456789ABCDEFull), 0xF7B3D591E6A2C480ull);
  EXPECT_EQ(u16(UnaryOp::SwapBytes, 0x1234), 0x3412);
  EXPECT_EQ(u64(UnaryOp::SwapBytes, 0x0123456789ABCDEFull), 0xEFCDAB8967452301ull);
  EXPECT_EQ(run_one(*unary_kernel_set(UnaryOp::ReverseBits, ScalarKind::I8), int8_t{1}), -128);
  // -2 is 0xFFFE; swapped it is 0xFEFF, which reads as -257.
  EXPECT_EQ(run_one(*unary_kernel_set(UnaryOp::SwapBytes, ScalarKind::I16), int16_t{-2}), -257);
  EXPECT_EQ(run_one(*unary_kernel_set(UnaryOp::SwapBytes, ScalarKind::U8), uint8_t{0xAB}), 0xAB);
  // The output type is named because count kernels write four bytes even for a one-byte input;
  // with the default Out they would run past the result.
  auto count = [](UnaryOp op, ScalarKind kind, auto x) {
    return run_one<decltype(x), uint32_t>(*unary_kernel_set(op, kind), x);
  };
  // Counts of zero are the width.
  EXPECT_EQ(count(UnaryOp::LeadingZeros, ScalarKind::U8, uint8_t{0}), 8u);
  EXPECT_EQ(count(UnaryOp::TrailingZeros, ScalarKind::U16, uint16_t{0}), 16u);
  EXPECT_EQ(count(UnaryOp::CountZeros, ScalarKind::U64, uint64_t{0}), 64u);
  // Signed operands count as bits: -1 is all ones and has no leading zeros, and int8 -128 is 0x80,
  // whose only set bit follows seven zeros.
  EXPECT_EQ(count(UnaryOp::LeadingZeros, ScalarKind::I8, int8_t{-1}), 0u);
  EXPECT_EQ(count(UnaryOp::TrailingZeros, ScalarKind::I8, int8_t{-128}), 7u);
  EXPECT_EQ(count(UnaryOp::CountOnes, ScalarKind::I16, int16_t{-32768}), 1u);
  EXPECT_EQ(count(UnaryOp::LeadingZeros, ScalarKind::U32, uint32_t{0x00010000}), 15u);
  // Bool NOT treats any nonzero byte as true and writes 0 or 1.
  EXPECT_EQ(run_one(*unary_kernel_set(UnaryOp::Not, ScalarKind::Bool), uint8_t{2}), 0);
  EXPECT_EQ(run_one(*unary_kernel_set(UnaryOp::Not, ScalarKind::Bool), uint8_t{0}), 1);
}

TEST(UnaryKernels, ClassificationTables) {
  auto cls = [](UnaryOp op, ScalarKind kind, auto x) {
    return run_one<decltype(x), uint8_t>(*unary_kernel_set(op, kind), x);
  };
  // With all exponent bits set, a nonzero mantissa means NaN and a zero one infinity, so one bit
  // separates these two operands.
  EXPECT_EQ(cls(UnaryOp::IsNan, ScalarKind::F32, std::bit_cast<float>(0x7F800001u)), 1);
  EXPECT_EQ(cls(UnaryOp::IsNan, ScalarKind::F32, std::bit_cast<float>(0x7F800000u)), 0);
  EXPECT_EQ(cls(UnaryOp::IsFinite, ScalarKind::F64, std::bit_cast<double>(0x7FEFFFFFFFFFFFFFull)),
            1);
  for (uint16_t h : {0x7C00, 0xFC00}) {
    EXPECT_EQ(cls(UnaryOp::IsInfinite, ScalarKind::F16, f16{h}), 1);
    EXPECT_EQ(cls(UnaryOp::IsFinite, ScalarKind::F16, f16{h}), 0);
  }
  EXPECT_EQ(cls(UnaryOp::IsNan, ScalarKind::F16, f16{0x7C01}), 1);
  EXPECT_EQ(cls(UnaryOp::IsFinite, ScalarKind::F16, f16{0x8000}), 1);
}

// Clamp: a naive reference over value order.
template <class T>
T clamp_reference(T x, ClampKind kind, T lo, T hi) {
  // f16 goes through float because its raw patterns do not sort by value: -1 is 0xBC00 and would
  // come after 1, 0x3C00.
  auto less = [](T a, T b) {
    if constexpr (std::is_same_v<T, f16>)
      return a.to_float() < b.to_float();
    else
      return a < b;
  };
  // Comparisons with a NaN are false, so a NaN operand falls through and is returned unchanged,
  // and a NaN bound has no effect. Zeros of either sign are equal, so a zero at a zero bound keeps
  // its own sign.
  if (kind != ClampKind::Max && less(x, lo)) return lo;
  if (kind != ClampKind::Min && less(hi, x)) return hi;
  return x;
}

TEST(UnaryKernels, ClampMatchesReferenceInEveryVariant) {
  for (const ScalarKindInfo& info : SCALAR_KIND_INFO) {
    if (info.kind == ScalarKind::Bool || info.number_class == NumberClass::Complex) continue;
    visit_scalar_kind(info.kind, [&]<class T>(std::type_identity<T>) {
      // The lambda is compiled for each kind, even those skipped at run time above, so the body
      // needs this compile-time guard as well.
      if constexpr (!std::is_same_v<T, bool> && !is_complex_v<T>) {
        const auto values = sample_values<T>(9);
        for (const ClampKind kind : {ClampKind::Max, ClampKind::Min, ClampKind::MinMax}) {
          // Bounds taken from the samples, ordered (and never NaN for two).
          T bounds[2] = {values[2], values[3]};
          // True exactly when bounds[1] is below bounds[0]: for float the samples are 1 and -2.5,
          // and the swap makes the range -2.5 to 1.
          if (clamp_reference(bounds[1], ClampKind::Max, bounds[0], bounds[0]) == bounds[1] &&
              !(bounds[0] == bounds[1])) {
            std::swap(bounds[0], bounds[1]);
          }
          const T lo = bounds[0];
          // A single bound is read from the first slot, so for Max hi is bounds[0] and for Min lo
          // is; clamp_reference ignores the other one.
          const T hi = kind == ClampKind::Max ? bounds[0] : bounds[1];
          expect_unary_kernels_match<T, T>(
              *clamp_kernel_set(kind, info.kind), values,
              [&](T x) { return clamp_reference(x, kind, lo, hi); }, std::string(info.display_name),
              bounds);
        }
      }
    });
  }
}

TEST(UnaryKernels, ClampTables) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const double inf = std::numeric_limits<double>::infinity();
  const KernelSet& max64 = *clamp_kernel_set(ClampKind::Max, ScalarKind::F64);
  const double hi = 1.0;
  const double payload = std::bit_cast<double>(0x7FF8000000000123ull);
  EXPECT_EQ(std::bit_cast<uint64_t>(run_one(max64, payload, &hi)), 0x7FF8000000000123ull);
  EXPECT_EQ(run_one(max64, -inf, &hi), -inf);
  EXPECT_EQ(run_one(max64, 2.0, &hi), 1.0);
  EXPECT_TRUE(std::signbit(run_one(max64, -0.0, &hi)));
  // A NaN bound clamps nothing.
  EXPECT_EQ(run_one(max64, 5.0, &nan), 5.0);
  // lo = +0, hi = -0.
  const float zeros[2] = {0.0f, -0.0f};
  const KernelSet& both32 = *clamp_kernel_set(ClampKind::MinMax, ScalarKind::F32);
  // 1 lies above -0 and becomes the upper bound, -1 lies below +0 and becomes the lower one. The
  // two zeros equal both bounds, so each returns with its own sign.
  EXPECT_EQ(std::bit_cast<uint32_t>(run_one(both32, 1.0f, zeros)), 0x80000000u);
  EXPECT_EQ(std::bit_cast<uint32_t>(run_one(both32, -1.0f, zeros)), 0x00000000u);
  EXPECT_EQ(std::bit_cast<uint32_t>(run_one(both32, -0.0f, zeros)), 0x80000000u);
  EXPECT_EQ(std::bit_cast<uint32_t>(run_one(both32, 0.0f, zeros)), 0x00000000u);
  // f16 on patterns: NaNs kept, not quieted.
  const f16 unit[2] = {f16{0xBC00}, f16{0x3C00}};
  const KernelSet& both16 = *clamp_kernel_set(ClampKind::MinMax, ScalarKind::F16);
  for (const auto& [in, want] : std::vector<std::pair<uint16_t, uint16_t>>{{0xC100, 0xBC00},
                                                                           {0x0001, 0x0001},
                                                                           {0xFC00, 0xBC00},
                                                                           {0x7C00, 0x3C00},
                                                                           {0x7C01, 0x7C01},
                                                                           {0xFD55, 0xFD55}}) {
    EXPECT_EQ(run_one(both16, f16{in}, unit).bits, want) << in;
  }
  const f16 minus_zero{0x8000};
  const KernelSet& max16 = *clamp_kernel_set(ClampKind::Max, ScalarKind::F16);
  // 1 exceeds -0 and is replaced by it, but +0 is equal to -0 by value and is kept, although the
  // patterns differ.
  EXPECT_EQ(run_one(max16, f16{0x3C00}, &minus_zero).bits, 0x8000);
  EXPECT_EQ(run_one(max16, f16{0x0000}, &minus_zero).bits, 0x0000);
  // Integers in their own order.
  const uint8_t u8_hi = 200;
  EXPECT_EQ(run_one(*clamp_kernel_set(ClampKind::Max, ScalarKind::U8), uint8_t{250}, &u8_hi), 200);
  const int64_t i64_lo = -5;
  EXPECT_EQ(run_one(*clamp_kernel_set(ClampKind::Min, ScalarKind::I64),
                    std::numeric_limits<int64_t>::min(), &i64_lo),
            -5);
  // Bool: any nonzero byte is true; results are 0 or 1.
  const uint8_t bool_bounds[2] = {0, 1};
  const KernelSet& bool_both = *clamp_kernel_set(ClampKind::MinMax, ScalarKind::Bool);
  // 7 already counts as true, yet the result is written as 1 and not copied.
  EXPECT_EQ(run_one(bool_both, uint8_t{7}, bool_bounds), 1);
  EXPECT_EQ(run_one(bool_both, uint8_t{0}, bool_bounds), 0);
  const uint8_t true_bound = 1;
  EXPECT_EQ(run_one(*clamp_kernel_set(ClampKind::Min, ScalarKind::Bool), uint8_t{0}, &true_bound),
            1);
}

TEST(UnaryKernels, LogWithABase) {
  // ln(x) / ln(2) is the logarithm to base 2, so the kernel only multiplies by the precomputed 1 /
  // ln(2), about 1.4427.
  const double factor64 = 1.0 / std::log(2.0);
  auto ref64 = [&](double x) { return factor64 * std::log(x); };
  expect_unary_kernels_match<double, double>(*log_base_kernel_set(ScalarKind::F64),
                                             sample_values<double>(4), ref64, "f64", &factor64);
  const float factor32 = static_cast<float>(factor64);
  auto ref32 = [&](float x) { return factor32 * ::logf(x); };
  expect_unary_kernels_match<float, float>(*log_base_kernel_set(ScalarKind::F32),
                                           sample_values<float>(4), ref32, "f32", &factor32);
  const f16 factor16 = f16::from_float(factor32);
  // 1.4427 * 1024 is about 1477.3, so the nearest f16 is 1477 / 1024 = 1.4423828125.
  EXPECT_EQ(factor16.bits, f16::from_float(1.4423828125f).bits);
  auto ref16 = [&](f16 x) {
    // The logarithm is rounded to f16 before it is multiplied; keeping it in float until the end
    // could give other bits.
    const f16 ln = f16::from_float(::logf(x.to_float()));
    return f16{f16_mul(factor16.bits, ln.bits)};
  };
  expect_unary_kernels_match<f16, f16>(*log_base_kernel_set(ScalarKind::F16), sample_values<f16>(4),
                                       ref16, "f16", &factor16);
  // Base 0: factor -0; base 1: +inf.
  const double minus_zero = -0.0;
  const double inf = std::numeric_limits<double>::infinity();
  const KernelSet& set = *log_base_kernel_set(ScalarKind::F64);
  // ln(2) is positive and ln(0.5) negative, so -0 keeps its sign in the first product and loses it
  // in the second.
  EXPECT_TRUE(std::signbit(run_one(set, 2.0, &minus_zero)));
  EXPECT_FALSE(std::signbit(run_one(set, 0.5, &minus_zero)));
  // ln(0) is -inf and ln(1) is 0; each meets a factor that makes the product zero times infinity,
  // a NaN.
  EXPECT_TRUE(std::isnan(run_one(set, 0.0, &minus_zero)));
  EXPECT_TRUE(std::isnan(run_one(set, 1.0, &inf)));
  EXPECT_EQ(run_one(set, 2.0, &inf), inf);
}

}  // namespace
}  // namespace voq
