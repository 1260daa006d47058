/*
 * Checks squares and square roots in three ways. The kernels of each runnable instruction set are
 * compared with the scalar operation types over sampled operands, the scalar types are pinned to
 * written-out results, and the square root kernels are run on fixed bit patterns. The first
 * comparison shows only that kernel and scalar rule agree, since both come from the same type; the
 * fixed values are what show the rule to be right.
 */
#include "ops/unary/unary_kernels.h"

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <limits>
#include <random>
#include <vector>

#include "ops/elementwise/kernel_testing.h"
#include "ops/unary/unary_ops.h"

namespace voq {
namespace {

using testing::expect_unary_kernels_match;
using testing::kernel_isa_label;
using testing::runnable_kernel_isas;

template <class T>
std::vector<T> sample_values(uint32_t seed) {
  std::mt19937_64 rng(seed);
  std::vector<T> values;
  if constexpr (std::is_integral_v<T>) {
    // For unsigned types T(-1) is the maximum and min() is 0, so entries repeat there. 16 is the
    // smallest positive value whose square, 256, wraps to 0 in eight bits.
    values = {0, 1, T(-1), std::numeric_limits<T>::min(), std::numeric_limits<T>::max(), 16};
    for (int i = 0; i < 60; ++i) values.push_back(static_cast<T>(rng()));
  } else if constexpr (std::is_same_v<T, f16>) {
    // The step visits 9363 of the 65536 patterns, with both signs, subnormals and NaNs among them;
    // because it is odd, the lowest bits vary too.
    for (int i = 0; i < 65536; i += 7) values.push_back(f16{static_cast<uint16_t>(i)});
  } else if constexpr (arith::is_complex_v<T>) {
    using C = decltype(T{}.re);
    const auto parts = sample_values<C>(seed + 1);
    // Each part is paired with its successor, so n parts give n - 1 complex values and special
    // values meet, as in 4 - i, -1 + inf i and inf - inf i.
    for (size_t i = 0; i + 1 < parts.size(); ++i) values.push_back(T{parts[i], parts[i + 1]});
  } else {
    const T inf = std::numeric_limits<T>::infinity();
    values = {T(0), T(-0.0), T(4), T(-1), inf, -inf, std::numeric_limits<T>::quiet_NaN(),
              std::numeric_limits<T>::denorm_min(), std::numeric_limits<T>::max()};
    std::normal_distribution<T> normal(0, 1000);
    for (int i = 0; i < 60; ++i) values.push_back(normal(rng));
  }
  return values;
}

template <class T, class Op>
void expect_set(UnaryOp op, ScalarKind kind, const std::string& label) {
  for (const KernelIsa isa : runnable_kernel_isas()) {
    const KernelSet* set = unary_kernel_set(op, kind, isa);
    // ASSERT returns from this function before set is dereferenced; the caller then goes on to the
    // next kind.
    ASSERT_NE(set, nullptr) << label << kernel_isa_label(isa);
    expect_unary_kernels_match<T, T>(*set, sample_values<T>(3),
                                     [](T x) { return Op{}.apply(x); },
                                     label + kernel_isa_label(isa));
  }
}

TEST(UnaryKernels, EveryVariantMatchesTheScalarReference) {
  for (size_t k = 0; k < SCALAR_KIND_COUNT; ++k) {
    const auto kind = static_cast<ScalarKind>(k);
    const std::string name(scalar_kind_info(kind).display_name);
    visit_scalar_kind(kind, [&](auto tag) {
      using T = typename decltype(tag)::type;
      if constexpr (std::is_same_v<T, bool>) {
        // Bool is the one kind with no square, so the lookup is expected to answer nullptr.
        EXPECT_EQ(unary_kernel_set(UnaryOp::Square, kind), nullptr);
      } else {
        expect_set<T, unary::SquareOp>(UnaryOp::Square, kind, "square " + name);
      }
      if constexpr (std::is_floating_point_v<T> || std::is_same_v<T, f16>) {
        expect_set<T, unary::SqrtOp>(UnaryOp::Sqrt, kind, "sqrt " + name);
      } else {
        EXPECT_EQ(unary_kernel_set(UnaryOp::Sqrt, kind), nullptr) << name;
      }
    });
  }
  // Unsigned squares share the signed kernels.
  EXPECT_EQ(unary_kernel_set(UnaryOp::Square, ScalarKind::U16),
            unary_kernel_set(UnaryOp::Square, ScalarKind::I16));
}

TEST(UnaryKernels, SquareValues) {
  const unary::SquareOp square;
  // Integer squares keep only the low bits: 12 * 12 = 144 becomes 144 - 256 = -112 in int8, 255 *
  // 255 = 65025 leaves 1 in uint8, and 182 * 182 = 33124 becomes 33124 - 65536 = -32412 in int16.
  EXPECT_EQ(square.apply(int8_t{16}), 0);
  EXPECT_EQ(square.apply(int8_t{12}), -112);
  EXPECT_EQ(square.apply(int8_t{-128}), 0);
  EXPECT_EQ(square.apply(uint8_t{255}), 1);
  EXPECT_EQ(square.apply(int16_t{182}), -32412);
  EXPECT_EQ(square.apply(uint32_t{65536}), 0u);
  EXPECT_EQ(square.apply(int64_t{1} << 32), 0);
  EXPECT_EQ(std::bit_cast<uint32_t>(square.apply(-0.0f)), 0u);
  EXPECT_EQ(square.apply(1e20f), std::numeric_limits<float>::infinity());
  // The exact 1e-60 lies far below half of the smallest subnormal float, so it rounds to zero.
  EXPECT_EQ(square.apply(1e-30f), 0.0f);
  // 0x5BFF is 255.875, whose square still rounds to a finite value, while 0x5C00 is 256 and 65536
  // overflows to infinity. At the small end, 0x0A00 squares to 0.5625 of the smallest subnormal
  // and rounds up to it; 0x0800 squares to a quarter of it and rounds to zero.
  const std::pair<uint16_t, uint16_t> halves[] = {
      {0x5BFF, 0x7BFE}, {0x5C00, 0x7C00}, {0x7BFF, 0x7C00}, {0x0C00, 0x0001}, {0x0A00, 0x0001},
      {0x0800, 0x0000}, {0xBC00, 0x3C00}, {0x8000, 0x0000}, {0xFC00, 0x7C00}, {0x7C01, 0x7E01},
      {0xFC01, 0xFE01}};
  for (auto [in, want] : halves) EXPECT_EQ(square.apply(f16{in}).bits, want) << std::hex << in;
  const c128 c = square.apply(c128{3, 4});
  EXPECT_EQ(c.re, -7);
  EXPECT_EQ(c.im, 24);
  // A fused multiply-add would leave 2^-60 in the real part.
  const double near_one = 1 + std::ldexp(1.0, -30);
  // Each product rounds 1 + 2^-29 + 2^-60 to 1 + 2^-29, so their difference is exactly +0.
  const c128 equal_parts = square.apply(c128{near_one, near_one});
  EXPECT_EQ(std::bit_cast<uint64_t>(equal_parts.re), 0u);
  EXPECT_EQ(equal_parts.im, 2 * (1 + std::ldexp(1.0, -29)));
  // The real part is inf - 0; the imaginary part contains inf * 0 and is NaN.
  const c128 infinite = square.apply(c128{std::numeric_limits<double>::infinity(), 0});
  EXPECT_TRUE(std::isinf(infinite.re) && std::isnan(infinite.im));
}

TEST(UnaryKernels, SqrtValues) {
  const unary::SqrtOp root;
  EXPECT_EQ(root.apply(9.0), 3.0);
  EXPECT_EQ(std::bit_cast<uint64_t>(root.apply(-0.0)), 0x8000000000000000u);
  EXPECT_EQ(root.apply(std::numeric_limits<double>::infinity()),
            std::numeric_limits<double>::infinity());
  // Negative operands give the positive default NaN, not the processor's.
  EXPECT_EQ(std::bit_cast<uint64_t>(root.apply(-1.0)), 0x7FF8000000000000u);
  EXPECT_EQ(std::bit_cast<uint32_t>(root.apply(-std::numeric_limits<float>::infinity())),
            0x7FC00000u);
  EXPECT_EQ(std::bit_cast<uint32_t>(root.apply(std::bit_cast<float>(0xFFC00123u))), 0xFFC00123u);
  // The root of 0x7BFF, 65504, lies just below 255.9375, the midpoint between 0x5BFF and 0x5C00,
  // so it must round down.
  const std::pair<uint16_t, uint16_t> halves[] = {{0x0001, 0x0C00}, {0x4000, 0x3DA8},
                                                  {0x7BFF, 0x5BFF}, {0xBC00, 0x7E00},
                                                  {0xFC00, 0x7E00}, {0x8000, 0x8000},
                                                  {0x7C01, 0x7E01}};
  for (auto [in, want] : halves) EXPECT_EQ(root.apply(f16{in}).bits, want) << std::hex << in;
  // Every f16 square root is the correctly rounded one.
  for (uint32_t bits = 0; bits < 0x7C00; ++bits) {
    // A double holds the root with far more digits than f16 needs, so it serves as the exact
    // value.
    const double exact = std::sqrt(static_cast<double>(f16{static_cast<uint16_t>(bits)}.to_float()));
    const uint16_t got = root.apply(f16{static_cast<uint16_t>(bits)}).bits;
    // Adjacent patterns are adjacent values here, so the result is nearest when neither neighbour
    // is closer. The guard keeps a result of 0 from wrapping to 0xFFFF, a NaN, which would fail
    // the comparison.
    const double below = f16{static_cast<uint16_t>(got - (got > 0 ? 1 : 0))}.to_float();
    const double above = f16{static_cast<uint16_t>(got + 1)}.to_float();
    const double value = f16{got}.to_float();
    EXPECT_LE(std::fabs(value - exact), std::fabs(below - exact)) << bits;
    EXPECT_LE(std::fabs(value - exact), std::fabs(above - exact)) << bits;
  }
}

// The square root kernels give these bits in every variant of both
// compiles, checked against fixed bits because the reference above runs the
// same `SqrtOp` that a compiler may get wrong alike: the positive default
// NaN for a negative operand (x86's own is negative), a NaN operand quieted
// with its sign and payload.
template <class T, class Bits>
void expect_sqrt_kernels_give(ScalarKind kind, const std::vector<std::pair<Bits, Bits>>& cases) {
  std::vector<T> operands;
  for (const auto& [operand, root] : cases) operands.push_back(std::bit_cast<T>(operand));
  // Operands are matched by bits, since a NaN equals nothing and -0 compares equal to 0.
  const auto want = [&cases](T x) {
    for (const auto& [operand, root] : cases) {
      if (std::bit_cast<Bits>(x) == operand) return std::bit_cast<T>(root);
    }
    ADD_FAILURE() << "no case for operand " << std::hex << std::bit_cast<Bits>(x);
    return x;
  };
  for (const KernelIsa isa : runnable_kernel_isas()) {
    const KernelSet* set = unary_kernel_set(UnaryOp::Sqrt, kind, isa);
    ASSERT_NE(set, nullptr);
    const std::string label = "sqrt bits " + std::string(scalar_kind_info(kind).display_name);
    expect_unary_kernels_match<T, T>(*set, operands, want, label + kernel_isa_label(isa));
  }
}

TEST(UnaryKernels, SqrtKernelsGiveFixedBitsForNegativeAndNaNOperands) {
  expect_sqrt_kernels_give<float, uint32_t>(ScalarKind::F32,
                                            {{0xBF800000, 0x7FC00000},    // -1
                                             {0xFF800000, 0x7FC00000},    // -inf
                                             {0x80000001, 0x7FC00000},    // -denorm_min
                                             {0xFF7FFFFF, 0x7FC00000},    // -max
                                             {0x80000000, 0x80000000},    // -0
                                             {0xFFC00123, 0xFFC00123},    // quiet NaN
                                             {0x7F800001, 0x7FC00001},    // signalling NaN
                                             {0x7F800000, 0x7F800000},    // inf
                                             {0x40800000, 0x40000000}});  // 4
  // The same operands in f64.
  expect_sqrt_kernels_give<double, uint64_t>(
      ScalarKind::F64, {{0xBFF0000000000000, 0x7FF8000000000000},
                        {0xFFF0000000000000, 0x7FF8000000000000},
                        {0x8000000000000001, 0x7FF8000000000000},
                        {0xFFEFFFFFFFFFFFFF, 0x7FF8000000000000},
                        {0x8000000000000000, 0x8000000000000000},
                        {0xFFF8000000000123, 0xFFF8000000000123},
                        {0x7FF0000000000001, 0x7FF8000000000001},
                        {0x7FF0000000000000, 0x7FF0000000000000},
                        {0x4010000000000000, 0x4000000000000000}});
}

}  // namespace
}  // namespace voq
