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

using testing::sample_values;

// Both compilations of the loops (AVX2 where this processor runs it).
template <class T, class Op>
void expect_set(UnaryOp op, ScalarKind kind, const std::string& label) {
  for (const KernelIsa isa : {KernelIsa::Baseline, KernelIsa::Avx2}) {
    if (isa == KernelIsa::Avx2 && preferred_kernel_isa() != KernelIsa::Avx2) continue;
    const KernelSet* set = unary_kernel_set(op, kind, isa);
    ASSERT_NE(set, nullptr) << label;
    expect_unary_kernels_match<T, T>(*set, sample_values<T>(3),
                                     [](T x) { return Op{}.apply(x); },
                                     label + (isa == KernelIsa::Avx2 ? " avx2" : " baseline"));
  }
}

TEST(UnaryKernels, EveryVariantMatchesTheScalarReference) {
  for (size_t k = 0; k < SCALAR_KIND_COUNT; ++k) {
    const auto kind = static_cast<ScalarKind>(k);
    const std::string name(scalar_kind_info(kind).display_name);
    visit_scalar_kind(kind, [&](auto tag) {
      using T = typename decltype(tag)::type;
      if constexpr (std::is_same_v<T, bool>) {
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
  EXPECT_EQ(square.apply(int8_t{16}), 0);
  EXPECT_EQ(square.apply(int8_t{12}), -112);
  EXPECT_EQ(square.apply(int8_t{-128}), 0);
  EXPECT_EQ(square.apply(uint8_t{255}), 1);
  EXPECT_EQ(square.apply(int16_t{182}), -32412);
  EXPECT_EQ(square.apply(uint32_t{65536}), 0u);
  EXPECT_EQ(square.apply(int64_t{1} << 32), 0);
  EXPECT_EQ(std::bit_cast<uint32_t>(square.apply(-0.0f)), 0u);
  EXPECT_EQ(square.apply(1e20f), std::numeric_limits<float>::infinity());
  EXPECT_EQ(square.apply(1e-30f), 0.0f);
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
  const c128 equal_parts = square.apply(c128{near_one, near_one});
  EXPECT_EQ(std::bit_cast<uint64_t>(equal_parts.re), 0u);
  EXPECT_EQ(equal_parts.im, 2 * (1 + std::ldexp(1.0, -29)));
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
  const std::pair<uint16_t, uint16_t> halves[] = {{0x0001, 0x0C00}, {0x4000, 0x3DA8},
                                                  {0x7BFF, 0x5BFF}, {0xBC00, 0x7E00},
                                                  {0xFC00, 0x7E00}, {0x8000, 0x8000},
                                                  {0x7C01, 0x7E01}};
  for (auto [in, want] : halves) EXPECT_EQ(root.apply(f16{in}).bits, want) << std::hex << in;
  // Every f16 square root is the correctly rounded one.
  for (uint32_t bits = 0; bits < 0x7C00; ++bits) {
    const f16 x{static_cast<uint16_t>(bits)};
    const double exact = std::sqrt(static_cast<double>(x.to_float()));
    const uint16_t got = root.apply(x).bits;
    const double below = f16{static_cast<uint16_t>(got - (got > 0 ? 1 : 0))}.to_float();
    const double above = f16{static_cast<uint16_t>(got + 1)}.to_float();
    const double value = f16{got}.to_float();
    EXPECT_LE(std::fabs(value - exact), std::fabs(below - exact)) << bits;
    EXPECT_LE(std::fabs(value - exact), std::fabs(above - exact)) << bits;
  }
}

}  // namespace
}  // namespace voq
