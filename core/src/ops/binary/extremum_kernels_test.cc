/*
 * Checks the kernel sets of both compiles and the scalar rules they are held to. The first test
 * visits every kind on both paths, giving `samples` to the shared matcher with `rule` as the
 * expected result. Zeros of opposite sign stay out of the f32 and f64 samples because the result
 * there depends on the element's position; `result_signs` and `by_position` cover them by calling
 * one variant at chosen lengths. The f16, integer and NaN tests call the rule structs directly, so
 * a failure there points at extremum_ops.h and not at a kernel.
 */
#include "ops/binary/extremum_kernels.h"

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstring>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "ops/binary/bitwise_kernels.h"
#include "ops/binary/extremum_ops.h"
#include "ops/elementwise/kernel_testing.h"

namespace voq {
namespace {

using extremum::Which;
using testing::expect_binary_kernels_match;

// Fixed edge values come first, then 90 random ones from the seed. Two seeds therefore give lists
// of one length that start with the same edge values.
template <class T>
std::vector<T> samples(uint32_t seed) {
  std::mt19937_64 rng(seed);
  std::vector<T> values;
  if constexpr (std::is_integral_v<T>) {
    values = {0, 1, T(-1), std::numeric_limits<T>::min(), std::numeric_limits<T>::max(), 2};
    for (int i = 0; i < 90; ++i) values.push_back(static_cast<T>(rng()));
  } else if constexpr (std::is_same_v<T, f16>) {
    // Every pattern class, both zeros included: f16 ties keep the left
    // operand wherever the element falls.
    for (uint16_t bits : {0x0000, 0x8000, 0x3C00, 0xBC00, 0xC000, 0x0001, 0x8001, 0x7BFF, 0x7C00,
                          0xFC00, 0x7C01, 0x7D00, 0xFE00, 0xFFFF})
      values.push_back(f16{bits});
    for (int i = 0; i < 90; ++i) values.push_back(f16{static_cast<uint16_t>(rng())});
  } else {
    // No -0.0: the two float rules differ only on zeros of opposite sign,
    // which the positional test covers.
    using U = typename extremum::FloatBits<T>::U;
    const T inf = std::numeric_limits<T>::infinity();
    // For f32 the patterned NaN is 0x7F800000 | 0x1234 = 0x7F801234, a payload that must not
    // survive into the result.
    values = {T(0), T(1), T(-2.5), inf, -inf, std::numeric_limits<T>::quiet_NaN(),
              std::numeric_limits<T>::signaling_NaN(), -std::numeric_limits<T>::quiet_NaN(),
              std::bit_cast<T>(static_cast<U>(std::bit_cast<U>(inf) | 0x1234)),
              std::numeric_limits<T>::denorm_min(), -std::numeric_limits<T>::denorm_min(),
              std::numeric_limits<T>::max(), T(1)};
    std::normal_distribution<T> normal(0, 100);
    for (int i = 0; i < 90; ++i) values.push_back(normal(rng));
  }
  return values;
}

// The select rule can stand for f32 and f64 at every position only while the samples hold no -0.0;
// adding one there would make whole groups disagree with it.
template <class T, Which W>
T rule(T a, T b) {
  if constexpr (std::is_integral_v<T>) {
    return extremum::IntegerOp<W>{}.apply(a, b);
  } else if constexpr (std::is_same_v<T, f16>) {
    return extremum::F16Op<W>{}.apply(a, b);
  } else {
    return extremum::FloatSelectOp<W>{}.apply(a, b);
  }
}

// Both compiles of the kernels: each is held against the scalar rule.
constexpr KernelPath PATHS[] = {KernelPath::Best, KernelPath::Baseline};

TEST(ExtremumKernels, EveryVariantMatchesTheRule) {
  // The quotient of k picks the path and the remainder the kind, so the first half of the range
  // runs Best and the second half Baseline.
  for (size_t k = 0; k < SCALAR_KIND_COUNT * 2; ++k) {
    const KernelPath path = PATHS[k / SCALAR_KIND_COUNT];
    const auto kind = static_cast<ScalarKind>(k % SCALAR_KIND_COUNT);
    visit_scalar_kind(kind, [&](auto tag) {
      using T = typename decltype(tag)::type;
      const std::string name = std::string(scalar_kind_info(kind).display_name) +
                               (path == KernelPath::Best ? "" : " baseline");
      const KernelSet* max_set = extremum_kernel_set(ExtremumOp::Maximum, kind, path);
      const KernelSet* min_set = extremum_kernel_set(ExtremumOp::Minimum, kind, path);
      if constexpr (std::is_same_v<T, bool>) {
        // Bool must return the very set of the bitwise kernels, so the pointers are compared and
        // no elements are run.
        EXPECT_EQ(max_set, bitwise_kernel_set(BitwiseOp::Or, kind, path));
        EXPECT_EQ(min_set, bitwise_kernel_set(BitwiseOp::And, kind, path));
      } else if constexpr (std::is_same_v<T, c64> || std::is_same_v<T, c128>) {
        EXPECT_EQ(max_set, nullptr);
        EXPECT_EQ(min_set, nullptr);
      } else {
        // A failed ASSERT returns from this lambda only: it prevents the null dereference below,
        // and the loop goes on with the next kind.
        ASSERT_NE(max_set, nullptr) << name;
        ASSERT_NE(min_set, nullptr) << name;
        auto a = samples<T>(1);
        auto b = samples<T>(2);
        // Without the shift each edge value would sit at the same index as its own copy. Moved by
        // five, b starts with its sixth value: for integers a[0] = 0 lies against 2, for f16
        // 0x0000 lies against 0x0001.
        std::rotate(b.begin(), b.begin() + 5, b.end());
        expect_binary_kernels_match<T, T, T>(*max_set, a, b, rule<T, Which::Maximum>,
                                             "maximum " + name);
        expect_binary_kernels_match<T, T, T>(*min_set, a, b, rule<T, Which::Minimum>,
                                             "minimum " + name);
      }
    });
  }
}

uint16_t f16_max(uint16_t a, uint16_t b) {
  return extremum::F16Op<Which::Maximum>{}.apply(f16{a}, f16{b}).bits;
}
uint16_t f16_min(uint16_t a, uint16_t b) {
  return extremum::F16Op<Which::Minimum>{}.apply(f16{a}, f16{b}).bits;
}

TEST(ExtremumKernels, F16PatternsAndTies) {
  struct Case {
    uint16_t a, b, max, min;
  };
  // Rows are chosen by order key. 0x8000 and 0x0000 both have key 0, so neither strict comparison
  // holds and the left pattern stays for maximum and minimum alike. 0xBC00 and 0xC000 have keys
  // -15360 and -16384, so the larger raw pattern is the smaller number.
  const Case cases[] = {
      {0x8000, 0x0000, 0x8000, 0x8000}, {0x0000, 0x8000, 0x0000, 0x0000},
      {0xFC00, 0x8000, 0x8000, 0xFC00}, {0x0001, 0x0000, 0x0001, 0x0000},
      {0xBC00, 0xC000, 0xBC00, 0xC000}, {0x7C00, 0x3C00, 0x7C00, 0x3C00},
      {0x8001, 0x0001, 0x0001, 0x8001},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(f16_max(c.a, c.b), c.max) << std::hex << c.a << " " << c.b;
    EXPECT_EQ(f16_min(c.a, c.b), c.min) << std::hex << c.a << " " << c.b;
  }
  // A pattern is NaN when its low 15 bits exceed 0x7C00, so the sign does not matter, and the
  // infinities 0x7C00 and 0xFC00 count as ordinary values. The last two partners make both
  // operands NaN.
  for (uint16_t nan : {0x7C01, 0x7D00, 0xFE00, 0xFFFF}) {
    for (uint16_t other : {0x0000, 0x8000, 0x7C00, 0xFC00, 0x3C00, 0x7C01, 0xFFFF}) {
      EXPECT_EQ(f16_max(nan, other), 0x7E00);
      EXPECT_EQ(f16_max(other, nan), 0x7E00);
      EXPECT_EQ(f16_min(nan, other), 0x7E00);
      EXPECT_EQ(f16_min(other, nan), 0x7E00);
    }
  }
}

TEST(ExtremumKernels, IntegersCompareAtTheirSignedness) {
  EXPECT_EQ((rule<int8_t, Which::Maximum>(-128, 127)), 127);
  EXPECT_EQ((rule<int8_t, Which::Minimum>(-128, 127)), -128);
  // A signed comparison would read 0x80 as -128 and return 0x7F; the 1ull << 63 case below is the
  // same trap at 64 bits.
  EXPECT_EQ((rule<uint8_t, Which::Maximum>(0x80, 0x7F)), 0x80);
  EXPECT_EQ((rule<uint16_t, Which::Minimum>(0, 65535)), 0);
  EXPECT_EQ((rule<int64_t, Which::Maximum>(std::numeric_limits<int64_t>::min(), 1)), 1);
  EXPECT_EQ((rule<uint64_t, Which::Maximum>(1ull << 63, 1)), 1ull << 63);
}

// Runs one variant over n contiguous pairs (strided variants get the item
// size as stride) and returns the sign bits of the results.
template <class T>
std::vector<bool> result_signs(const KernelSet& set, const char* variant, T a, T b, uint64_t n) {
  const bool in_c = variant[0] == 'c';
  const bool out_c = variant[1] == 'c';
  // The output starts at 7 so that an element the kernel leaves unwritten fails the zero check
  // below.
  std::vector<T> xs(n, a), ys(n, b), out(n, T(7));
  KernelContext ctx;
  ctx.inputs[0] = {reinterpret_cast<const std::byte*>(xs.data()), int64_t{sizeof(T)}};
  ctx.inputs[1] = {reinterpret_cast<const std::byte*>(ys.data()), int64_t{sizeof(T)}};
  set.select(in_c, out_c)(&ctx, reinterpret_cast<std::byte*>(out.data()), 0, sizeof(T), n);
  std::vector<bool> signs;
  for (T v : out) {
    // +0 and -0 compare equal, so this accepts either zero; the sign is recorded separately.
    EXPECT_EQ(v, T(0));
    signs.push_back(std::signbit(v));
  }
  return signs;
}

// Signs expected for n elements: `group_sign` for the elements of whole
// groups of `group`, `tail_sign` after them.
std::vector<bool> by_position(uint64_t n, uint64_t group, bool group_sign, bool tail_sign) {
  std::vector<bool> signs(n, tail_sign);
  // n - n % group is the length of the whole groups: 40 elements in groups of 32 give 32 of
  // `group_sign` and 8 of `tail_sign`, while 31 give tail signs only.
  for (uint64_t i = 0; i < n - n % group; ++i) signs[i] = group_sign;
  return signs;
}

TEST(ExtremumKernels, FloatZerosOfOppositeSignFollowThePosition) {
  struct Case {
    const char* variant;
    uint64_t n;
  };
  // The lengths cover a group with a tail, a tail alone and, at 8192, groups with no tail. A
  // contiguous length can differ by type: 20 is all tail for f32, whose block is 32 elements, but
  // 16 plus 4 for f64.
  const Case cases[] = {{"ss", 5}, {"sc", 5}, {"cs", 5}, {"ss", 3},  {"cs", 3},
                        {"cc", 40}, {"cc", 31}, {"cc", 20}, {"cc", 3}, {"sc", 8192}};
  auto check = [&]<class T>(T, KernelPath path) {
    const T pz = T(0), nz = -T(0);
    const auto* max_set = extremum_kernel_set(ExtremumOp::Maximum, scalar_kind_of<T>, path);
    const auto* min_set = extremum_kernel_set(ExtremumOp::Minimum, scalar_kind_of<T>, path);
    for (const Case& c : cases) {
      // The std::string makes this a comparison of text; two const char* would compare addresses.
      const uint64_t group = c.variant == std::string("cc") ? 128 / sizeof(T) : 4;
      const std::string label = std::string(c.variant) + " n=" + std::to_string(c.n) +
                                " size " + std::to_string(sizeof(T));
      // maximum(+0, -0): +0 in whole groups, the right operand -0 after them.
      EXPECT_EQ(result_signs(*max_set, c.variant, pz, nz, c.n), by_position(c.n, group, false, true))
          << label;
      // minimum(-0, +0): -0 in whole groups, +0 after them.
      EXPECT_EQ(result_signs(*min_set, c.variant, nz, pz, c.n), by_position(c.n, group, true, false))
          << label;
      // maximum(-0, +0) and minimum(+0, -0) agree under both rules.
      EXPECT_EQ(result_signs(*max_set, c.variant, nz, pz, c.n), std::vector<bool>(c.n, false))
          << label;
      // Here the right operand is also the IEEE answer, so no boundary between group and tail
      // shows.
      EXPECT_EQ(result_signs(*min_set, c.variant, pz, nz, c.n), std::vector<bool>(c.n, true))
          << label;
    }
  };
  for (const KernelPath path : PATHS) {
    check(0.0f, path);
    check(0.0, path);
  }
}

TEST(ExtremumKernels, FloatNansAreTheCanonicalQuietNan) {
  auto check = [&]<class T>(T) {
    using U = typename extremum::FloatBits<T>::U;
    const T inf = std::numeric_limits<T>::infinity();
    const T nans[] = {std::numeric_limits<T>::quiet_NaN(), -std::numeric_limits<T>::quiet_NaN(),
                      std::numeric_limits<T>::signaling_NaN(),
                      std::bit_cast<T>(static_cast<U>(~U{0}))};
    for (T nan : nans) {
      for (T other : {T(1), inf, -inf, T(0), -T(0), nan}) {
        for (const auto& op : {extremum::FloatIeeeOp<Which::Maximum>{}.apply(nan, other),
                               extremum::FloatIeeeOp<Which::Maximum>{}.apply(other, nan),
                               extremum::FloatSelectOp<Which::Minimum>{}.apply(nan, other),
                               extremum::FloatSelectOp<Which::Minimum>{}.apply(other, nan),
                               extremum::FloatIeeeOp<Which::Minimum>{}.apply(other, nan),
                               extremum::FloatSelectOp<Which::Maximum>{}.apply(other, nan)}) {
          // Bits are compared because a NaN is unequal even to itself, and because sign and
          // payload must match too.
          EXPECT_EQ(std::bit_cast<U>(op), extremum::FloatBits<T>::NAN_BITS);
        }
      }
    }
    EXPECT_EQ(extremum::FloatIeeeOp<Which::Maximum>{}.apply(inf, T(1)), inf);
    EXPECT_EQ(extremum::FloatIeeeOp<Which::Minimum>{}.apply(-inf, T(1)), -inf);
    const T tiny = std::numeric_limits<T>::denorm_min();
    // The smallest subnormal must still count as greater than zero. If the two compared equal, the
    // IEEE maximum would AND their patterns and return +0.
    EXPECT_EQ(extremum::FloatIeeeOp<Which::Maximum>{}.apply(tiny, T(0)), tiny);
    EXPECT_EQ(extremum::FloatSelectOp<Which::Maximum>{}.apply(T(0), tiny), tiny);
  };
  check(0.0f);
  check(0.0);
}

}  // namespace
}  // namespace voq
