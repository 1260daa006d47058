/*
 * Holds the bit-operation kernels against the scalar rules of bitwise_ops.h, and those rules
 * against values worked out by hand. expect_integer_kernels goes through the scalar kinds on both
 * kernel paths, feeds samples to each integer kernel set and expects nullptr for floats and
 * complex. Bool is left to tests of its own. The random samples come from fixed seeds, so a
 * failure can be repeated.
 */
#include "ops/binary/bitwise_kernels.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "ops/binary/bitwise_ops.h"
#include "ops/elementwise/kernel_testing.h"

namespace voq {
namespace {

using testing::expect_binary_kernels_match;

template <class T>
std::vector<T> integer_samples(uint32_t seed) {
  std::mt19937_64 rng(seed);
  // The edge values come first, so they are present whatever the seed. For unsigned T, T(-1) is
  // the maximum again.
  std::vector<T> values = {0, 1, T(-1), std::numeric_limits<T>::min(),
                           std::numeric_limits<T>::max(), 2, 7, 8, 9};
  // The cast keeps the low bits of each 64-bit draw, which spreads the samples over the whole
  // range of T.
  for (int i = 0; i < 90; ++i) values.push_back(static_cast<T>(rng()));
  return values;
}

// Amounts around every width and beyond, negative ones included.
template <class T>
std::vector<T> amount_samples(uint32_t seed) {
  // 127 is the largest amount that fits every integer type; a greater constant would not compile
  // for int8_t, as braces reject narrowing.
  std::vector<T> values = {0, 1, 3, 7, 8, 9, 15, 16, 17, 31, 32, 33, 63, 64, 65, 127};
  if constexpr (std::is_signed_v<T>) {
    // Negative amounts count by their two's-complement bits: -9 as i8 is 247, and 247 & 7 = 7.
    for (T v : {-1, -7, -8, -9, -64, -65}) values.push_back(v);
  } else {
    values.push_back(std::numeric_limits<T>::max());
  }
  const auto random = integer_samples<T>(seed);
  values.insert(values.end(), random.begin(), random.end());
  return values;
}

// Both compiles of the kernels: each is held against the scalar rule.
constexpr KernelPath PATHS[] = {KernelPath::Best, KernelPath::Baseline};

// Every integer kind's kernels of `op` against `rule`, on both paths;
// Rotate: the amount is u32 rather than the value's kind.
template <bool Rotate, class Op>
void expect_integer_kernels(const KernelSet* (*lookup)(Op, ScalarKind, KernelPath), Op op,
                            auto rule, const std::string& label) {
  // One index covers both paths: the quotient by SCALAR_KIND_COUNT picks the path and the
  // remainder the kind, so the first half runs Best and the second Baseline.
  for (size_t k = 0; k < SCALAR_KIND_COUNT * 2; ++k) {
    const KernelPath path = PATHS[k / SCALAR_KIND_COUNT];
    const auto kind = static_cast<ScalarKind>(k % SCALAR_KIND_COUNT);
    // Turns the run-time kind into the type T, which the sample vectors and the rule need at
    // compile time.
    visit_scalar_kind(kind, [&](auto tag) {
      using T = typename decltype(tag)::type;
      const std::string name = label + " " + std::string(scalar_kind_info(kind).display_name) +
                               (path == KernelPath::Best ? "" : " baseline");
      const KernelSet* set = lookup(op, kind, path);
      if constexpr (std::is_integral_v<T> && !std::is_same_v<T, bool>) {
        // Must be fatal, as the set is dereferenced below. It leaves just this lambda, so the loop
        // goes on with the next kind.
        ASSERT_NE(set, nullptr) << name;
        const auto values = integer_samples<T>(3);
        if constexpr (Rotate) {
          const auto amounts = amount_samples<uint32_t>(5);
          expect_binary_kernels_match<T, uint32_t, T>(
              *set, values, amounts, [&](T a, uint32_t b) { return rule.apply(a, b); }, name);
        } else {
          const auto amounts = amount_samples<T>(5);
          expect_binary_kernels_match<T, T, T>(
              *set, values, amounts, [&](T a, T b) { return rule.template apply<T>(a, b); }, name);
        }
      } else if constexpr (!std::is_same_v<T, bool>) {
        // Bool reaches neither branch, because the answer depends on the lookup: the bitwise
        // operations have bool kernels and the shifts do not.
        EXPECT_EQ(set, nullptr) << name;
      }
    });
  }
}

TEST(BitwiseKernels, EveryIntegerVariantMatchesTheRule) {
  expect_integer_kernels<false>(bitwise_kernel_set, BitwiseOp::And, bitwise::AndOp{}, "and");
  expect_integer_kernels<false>(bitwise_kernel_set, BitwiseOp::Or, bitwise::OrOp{}, "or");
  expect_integer_kernels<false>(bitwise_kernel_set, BitwiseOp::Xor, bitwise::XorOp{}, "xor");
}

TEST(ShiftKernels, EveryVariantMatchesTheRule) {
  expect_integer_kernels<false>(shift_kernel_set, ShiftOp::ShiftLeft, bitwise::ShiftLeftOp{},
                         "shift left");
  expect_integer_kernels<false>(shift_kernel_set, ShiftOp::ShiftRight, bitwise::ShiftRightOp{},
                         "shift right");
  expect_integer_kernels<true>(shift_kernel_set, ShiftOp::RotateLeft, bitwise::RotateLeftOp{},
                         "rotate left");
  expect_integer_kernels<true>(shift_kernel_set, ShiftOp::RotateRight, bitwise::RotateRightOp{},
                         "rotate right");
  EXPECT_EQ(shift_kernel_set(ShiftOp::ShiftLeft, ScalarKind::Bool), nullptr);
  // A rotation's amount is u32 whatever the value's kind, while a shift's amount has the value's
  // own kind.
  EXPECT_EQ(shift_amount_kind(ShiftOp::RotateLeft, ScalarKind::I64), ScalarKind::U32);
  EXPECT_EQ(shift_amount_kind(ShiftOp::ShiftRight, ScalarKind::I8), ScalarKind::I8);
}

// The bool kernels read any nonzero byte as true and write only 0 or 1, in
// every variant.
TEST(BitwiseKernels, BoolIsLogicalOnAnyByte) {
  // Pairs such as 2 with 1 and 3 with 4 are both true yet share no bit, so a bitwise and would
  // give 0 where the logical one gives 1, and a bitwise xor would give nonzero where the logical
  // one gives 0.
  const std::vector<uint8_t> a = {0, 1, 0, 1, 2, 0x80, 0xFF, 0, 2, 3, 0x40, 1};
  const std::vector<uint8_t> b = {0, 0, 1, 1, 0, 0x80, 1, 0xFE, 1, 4, 0x40, 2};
  struct Case {
    BitwiseOp op;
    bool (*rule)(bool, bool);
    const char* label;
  };
  const Case cases[] = {
      {BitwiseOp::And, [](bool x, bool y) { return x && y; }, "logical and"},
      {BitwiseOp::Or, [](bool x, bool y) { return x || y; }, "logical or"},
      {BitwiseOp::Xor, [](bool x, bool y) { return x != y; }, "logical xor"},
  };
  for (const KernelPath path : PATHS) {
    for (const Case& c : cases) {
      const KernelSet* set = bitwise_kernel_set(c.op, ScalarKind::Bool, path);
      ASSERT_NE(set, nullptr) << c.label;
      // The operands are reduced to bool before the rule sees them, and its result is cast back to
      // a byte of exactly 0 or 1.
      expect_binary_kernels_match<uint8_t, uint8_t, uint8_t>(
          *set, a, b,
          [&](uint8_t x, uint8_t y) { return static_cast<uint8_t>(c.rule(x != 0, y != 0)); },
          c.label);
    }
  }
}

TEST(BitwiseKernels, FixedValues) {
  using namespace bitwise;
  // 0x0F | 0xF0 = 0xFF, which is -1 as i8.
  EXPECT_EQ(OrOp{}.apply<int8_t>(0x0F, int8_t(0xF0)), -1);
  // Xor with -1 flips every bit, so the lone sign bit of the minimum becomes all the other bits,
  // the maximum.
  EXPECT_EQ(XorOp{}.apply<int64_t>(std::numeric_limits<int64_t>::min(), -1),
            std::numeric_limits<int64_t>::max());
  EXPECT_EQ(AndOp{}.apply<uint64_t>(~0ull, 1ull << 63), 1ull << 63);
  // 0xFFFF ^ 0x00FF = 0xFF00, which is -256 as i16.
  EXPECT_EQ(XorOp{}.apply<int16_t>(-1, 255), -256);
}

// Amounts count modulo the width on their bits: W leaves the value, -1
// counts W - 1, the largest u32 rotation counts W - 1.
TEST(ShiftKernels, AmountsWrapAroundTheWidth) {
  using namespace bitwise;
  constexpr ShiftLeftOp shl;
  constexpr ShiftRightOp shr;
  constexpr RotateLeftOp rotl;
  constexpr RotateRightOp rotr;
  EXPECT_EQ(shl.apply<uint8_t>(1, 8), 1);
  EXPECT_EQ(shl.apply<uint8_t>(1, 7), 128);
  // 200 << 1 = 400, and the cut to eight bits leaves 400 - 256 = 144.
  EXPECT_EQ(shl.apply<uint8_t>(200, 1), 144);
  EXPECT_EQ(shl.apply<int8_t>(1, 9), 2);
  // -1 is 0xFF, and 0xFF & 7 = 7, so bit 0 moves to the sign bit: 0x80 is -128.
  EXPECT_EQ(shl.apply<int8_t>(1, -1), -128);
  EXPECT_EQ(shl.apply<int8_t>(64, 1), -128);
  EXPECT_EQ(shl.apply<int16_t>(-1, 15), -32768);
  EXPECT_EQ(shl.apply<int32_t>(1, 32), 1);
  EXPECT_EQ(shl.apply<int32_t>(1, -1), std::numeric_limits<int32_t>::min());
  EXPECT_EQ(shl.apply<int64_t>(1, 63), std::numeric_limits<int64_t>::min());
  EXPECT_EQ(shl.apply<int64_t>(1, 64), 1);
  EXPECT_EQ(shr.apply<int8_t>(-128, 7), -1);
  EXPECT_EQ(shr.apply<int8_t>(-128, 8), -128);
  EXPECT_EQ(shr.apply<int8_t>(-128, -1), -1);
  // -8 is 0xF8, whose low three bits are zero, so the value does not move.
  EXPECT_EQ(shr.apply<int8_t>(16, -8), 16);
  EXPECT_EQ(shr.apply<uint8_t>(128, 7), 1);
  EXPECT_EQ(shr.apply<uint8_t>(128, 8), 128);
  // 15 & 7 = 7, which brings the top bit down to bit 0 with zeros behind it.
  EXPECT_EQ(shr.apply<uint8_t>(128, 15), 1);
  EXPECT_EQ(shr.apply<uint8_t>(255, 8), 255);
  EXPECT_EQ(shr.apply<int16_t>(-2, 1), -1);
  EXPECT_EQ(shr.apply<int16_t>(-32768, -1), -1);
  EXPECT_EQ(shr.apply<uint16_t>(0xFFFE, 1), 0x7FFF);
  EXPECT_EQ(shr.apply<int64_t>(-1, 64), -1);
  // 65 & 63 = 1, and -8 shifted right by one with the sign kept is -4.
  EXPECT_EQ(shr.apply<int64_t>(-8, 65), -4);
  EXPECT_EQ(shr.apply<uint64_t>(1ull << 63, 64), 1ull << 63);
  EXPECT_EQ(shr.apply<uint64_t>(1ull << 63, 63), 1u);
  EXPECT_EQ(rotl.apply<uint8_t>(0b10000001, 1), 0b00000011);
  EXPECT_EQ(rotl.apply<uint8_t>(0b00000001, 3), 0b00001000);
  EXPECT_EQ(rotl.apply<uint8_t>(0b11110000, 4), 0b00001111);
  EXPECT_EQ(rotr.apply<uint8_t>(0b10000001, 1), 0b11000000);
  EXPECT_EQ(rotr.apply<uint8_t>(0b00001000, 3), 0b00000001);
  EXPECT_EQ(rotr.apply<uint8_t>(0b00001111, 4), 0b11110000);
  // 9 & 7 = 1, and the top bit of 1000 0001 comes round to bit 0, giving 0000 0011.
  EXPECT_EQ(rotl.apply<uint8_t>(0x81, 9), 0x03);
  EXPECT_EQ(rotl.apply<uint8_t>(0x81, 8), 0x81);
  // The low three bits are all set, so the count is 7. Seven to the left is one to the right,
  // which turns 0x81 into 0xC0.
  EXPECT_EQ(rotl.apply<uint8_t>(0x81, 0xFFFFFFFFu), 0xC0);
  EXPECT_EQ(rotl.apply<int8_t>(-128, 1), 1);
  // 65537 & 15 = 1, so 0x8001 turns by one place into 0x0003.
  EXPECT_EQ(rotl.apply<int16_t>(int16_t(0x8001), 65537), 0x0003);
  // Four bits are one hex digit, so the last digit comes round to the front.
  EXPECT_EQ(rotr.apply<uint16_t>(0x1234, 4), 0x4123);
  EXPECT_EQ(rotl.apply<uint16_t>(0x1234, 4), 0x2341);
  EXPECT_EQ(rotl.apply<int32_t>(-1, 13), -1);
  EXPECT_EQ(rotr.apply<uint64_t>(1, 1), 1ull << 63);
  EXPECT_EQ(rotl.apply<uint64_t>(1, 64), 1u);
  EXPECT_EQ(rotl.apply<int64_t>(-12345, 64), -12345);
}

}  // namespace
}  // namespace voq
