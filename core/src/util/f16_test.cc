#include "util/f16.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdint>
#include <vector>

namespace voq {
namespace {

static_assert(f16_to_f32(0x3C00) == 0x3F800000u);
static_assert(f32_to_f16(0x3F800000u) == 0x3C00);
static_assert(f16_add(0x3C00, 0x3C00) == 0x4000);

bool is_nan(uint16_t h) {
  return (h & 0x7FFF) > 0x7C00;
}

// The value of a non-NaN half from its fields: (-1)^s * F * 2^-24 for
// subnormals, (-1)^s * (1024 + F) * 2^(E - 25) for normals.
double half_value(uint16_t h) {
  const int e = (h >> 10) & 0x1F;
  const int f = h & 0x3FF;
  const double magnitude = e == 0x1F ? INFINITY
                           : e == 0  ? std::ldexp(f, -24)
                                     : std::ldexp(1024 + f, e - 25);
  return (h & 0x8000) ? -magnitude : magnitude;
}

// Values of the patterns 0x0000 to 0x7C00, where 0x7C00 stands for 2^16: the
// next value that the exponent range would allow, which is where rounding to
// nearest even sends magnitudes from 65520 upward.
const std::vector<double>& positive_grid() {
  static const std::vector<double> grid = [] {
    std::vector<double> values;
    for (uint32_t p = 0; p < 0x7C00; ++p) values.push_back(half_value(static_cast<uint16_t>(p)));
    values.push_back(65536.0);
    return values;
  }();
  return grid;
}

// The half nearest to a non-NaN double, ties to the even pattern, found by
// search among all half values. (The bisection is written out over the
// values: through std::upper_bound's iterators, the unoptimised builds
// spent most of the test in the search.)
uint16_t nearest_half(double v) {
  const uint16_t sign = std::signbit(v) ? 0x8000 : 0;
  const double a = std::fabs(v);
  const std::vector<double>& values = positive_grid();
  const double* grid = values.data();
  size_t lo = 0, hi = values.size() - 1;
  if (a >= grid[hi]) return sign | 0x7C00;
  while (hi - lo > 1) {  // grid[lo] <= a < grid[hi]
    const size_t at = lo + (hi - lo) / 2;
    (grid[at] <= a ? lo : hi) = at;
  }
  const double mid = (grid[lo] + grid[lo + 1]) / 2;  // exact: 12 significant bits
  size_t p = lo;
  if (a > mid || (a == mid && lo % 2 == 1)) p = lo + 1;
  return static_cast<uint16_t>(sign | p);
}

uint16_t reference_f32_to_f16(uint32_t x) {
  const float value = std::bit_cast<float>(x);
  if (std::isnan(value)) {
    return static_cast<uint16_t>(((x >> 16) & 0x8000) | 0x7E00 | ((x >> 13) & 0x3FF));
  }
  return nearest_half(value);
}

// Deterministic 64-bit mixer (splitmix64).
uint64_t mix(uint64_t i) {
  uint64_t z = i * 0x9E3779B97F4A7C15ull + 0x9E3779B97F4A7C15ull;
  z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
  z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
  return z ^ (z >> 31);
}

TEST(F16ToF32, EveryHalfWidensToItsExactValue) {
  for (uint32_t i = 0; i <= 0xFFFF; ++i) {
    const auto h = static_cast<uint16_t>(i);
    const uint32_t sign = uint32_t{h & 0x8000u} << 16;
    const uint32_t expected = is_nan(h)
                                  ? sign | 0x7FC00000u | uint32_t{h & 0x3FFu} << 13
                                  : std::bit_cast<uint32_t>(static_cast<float>(half_value(h)));
    ASSERT_EQ(f16_to_f32(h), expected) << std::hex << "h=0x" << i;
  }
}

TEST(F32ToF16, KnownPatterns) {
  const std::pair<uint16_t, uint32_t> widen[] = {
      {0x0000, 0x00000000}, {0x8000, 0x80000000}, {0x0001, 0x33800000}, {0x03FF, 0x387FC000},
      {0x0400, 0x38800000}, {0x3C00, 0x3F800000}, {0x7BFF, 0x477FE000}, {0x7C00, 0x7F800000},
      {0xFC00, 0xFF800000}, {0x7C01, 0x7FC02000}, {0x7E00, 0x7FC00000}, {0xFE00, 0xFFC00000},
      {0x7FFF, 0x7FFFE000}, {0x8001, 0xB3800000},
  };
  for (auto [h, x] : widen) EXPECT_EQ(f16_to_f32(h), x) << std::hex << h;
  const std::pair<uint32_t, uint16_t> narrow[] = {
      {0x33000000, 0x0000},  // 2^-25: tie between 0 and the smallest subnormal
      {0x33000001, 0x0001}, {0x33400000, 0x0001},  // 1.5 * 2^-25
      {0x33C00000, 0x0002},                        // 1.5 * 2^-24: tie, to even
      {0x34200000, 0x0002},                        // 2.5 * 2^-24: tie, to even
      {0x387FE000, 0x0400},                        // rounds up into the normal range
      {0x3F801000, 0x3C00}, {0x3F803000, 0x3C02}, {0x3F801001, 0x3C01}, {0x477FE000, 0x7BFF},
      {0x477FEFFF, 0x7BFF}, {0x477FF000, 0x7C00},  // 65520
      {0x47800000, 0x7C00}, {0x7F7FFFFF, 0x7C00}, {0xFF7FFFFF, 0xFC00}, {0x80000000, 0x8000},
      {0x00000001, 0x0000}, {0x807FFFFF, 0x8000}, {0x7F800000, 0x7C00}, {0xFF800000, 0xFC00},
      {0x7F800001, 0x7E00}, {0x7FC02000, 0x7E01}, {0xFFC00000, 0xFE00}, {0xFFFFFFFF, 0xFFFF},
  };
  for (auto [x, h] : narrow) EXPECT_EQ(f32_to_f16(x), h) << std::hex << x;
  EXPECT_EQ(float_to_f16(1.0f), 0x3C00);
  EXPECT_EQ(f16_to_float(0xC000), -2.0f);
  EXPECT_EQ(f16::from_float(65504.0f).bits, 0x7BFF);
  EXPECT_EQ(f16::from_bits(0x3800).to_float(), 0.5f);
}

TEST(F32ToF16, EveryHalfSurvivesTheRoundTrip) {
  for (uint32_t i = 0; i <= 0xFFFF; ++i) {
    const auto h = static_cast<uint16_t>(i);
    const uint16_t expected = is_nan(h) ? static_cast<uint16_t>(h | 0x0200) : h;
    ASSERT_EQ(f32_to_f16(f16_to_f32(h)), expected) << std::hex << "h=0x" << i;
  }
}

TEST(F32ToF16, MidpointsTieToEvenAndTheirNeighboursRoundToTheNearerSide) {
  const std::vector<double>& grid = positive_grid();
  for (size_t p = 0; p + 1 < grid.size(); ++p) {
    const double mid = (grid[p] + grid[p + 1]) / 2;
    const auto mid_f = static_cast<float>(mid);
    ASSERT_EQ(static_cast<double>(mid_f), mid);
    for (float x : {mid_f, std::nextafter(mid_f, 0.0f), std::nextafter(mid_f, INFINITY)}) {
      for (float signed_x : {x, -x}) {
        const uint32_t bits = std::bit_cast<uint32_t>(signed_x);
        ASSERT_EQ(f32_to_f16(bits), reference_f32_to_f16(bits)) << std::hex << "x=0x" << bits;
      }
    }
    // At the midpoint itself the even pattern wins.
    ASSERT_EQ(f32_to_f16(std::bit_cast<uint32_t>(mid_f)), p % 2 == 0 ? p : p + 1);
  }
}

TEST(F32ToF16, SampleOfF32PatternsMatchesTheNearestHalf) {
  for (uint64_t i = 0; i < (uint64_t{1} << 21); ++i) {
    auto x = static_cast<uint32_t>(mix(i));
    // Half of the sample is steered into the exponents where halves live.
    if (i % 2 == 1) x = (x & 0x807FFFFFu) | ((98u + (x >> 23) % 48u) << 23);
    ASSERT_EQ(f32_to_f16(x), reference_f32_to_f16(x)) << std::hex << "x=0x" << x;
  }
}

TEST(F16Arithmetic, EdgeCases) {
  struct Case {
    bool multiply;
    uint16_t a, b, expected;
  };
  const Case cases[] = {
      {false, 0x3C00, 0x3C00, 0x4000},  // 1 + 1 = 2
      {false, 0x7BFF, 0x4800, 0x7BFF},  // 65504 + 8
      {false, 0x7BFF, 0x4C00, 0x7C00},  // 65504 + 16: a tie whose even side is infinity
      {true, 0x7BFF, 0x4000, 0x7C00},   // 65504 * 2
      {true, 0x0001, 0x3800, 0x0000},   // 2^-24 * 0.5: a tie, to even
      {true, 0x0001, 0x3A00, 0x0001},   // 2^-24 * 0.75
      {true, 0x0003, 0x3800, 0x0002},   // 3 * 2^-24 * 0.5: a tie, to even
      {true, 0x8001, 0x3800, 0x8000},   // underflow keeps the sign
      {false, 0x8000, 0x8000, 0x8000},  // -0 + -0
      {false, 0x8000, 0x0000, 0x0000},  // -0 + 0
      {false, 0x3C00, 0xBC00, 0x0000},  // x + (-x)
      {true, 0xBC00, 0x0000, 0x8000},   // -1 * 0
      {false, 0x7C00, 0xFC00, 0x7E00},  // inf + -inf: the positive quiet NaN
      {true, 0xFC00, 0x0000, 0x7E00},   // -inf * 0
      {true, 0x8000, 0x7C00, 0x7E00},   // -0 * inf
      {false, 0x7C00, 0x7C00, 0x7C00},
      {true, 0xFC00, 0xBC00, 0x7C00},
      {false, 0x7C01, 0x3C00, 0x7E01},  // a NaN operand is made quiet, payload kept
      {true, 0x3C00, 0xFD55, 0xFF55},
      {false, 0x7D00, 0xFE00, 0x7F00},  // two NaNs: the first one wins
      {true, 0xFE00, 0x7C01, 0xFE00},
      {false, 0x7C00, 0xFC01, 0xFE01},
  };
  for (const Case& c : cases) {
    const uint16_t got = c.multiply ? f16_mul(c.a, c.b) : f16_add(c.a, c.b);
    EXPECT_EQ(got, c.expected) << std::hex << c.a << (c.multiply ? " * " : " + ") << c.b;
  }
}

// Sums and products of halves are exact in double, so rounding the double
// once gives the correctly rounded half result.
TEST(F16Arithmetic, SumsAndProductsAreCorrectlyRounded) {
  std::vector<uint16_t> others = {0x0000, 0x8000, 0x0001, 0x83FF, 0x0400, 0x3C00, 0xBC01,
                                  0x7BFF, 0xFBFF, 0x7C00, 0xFC00, 0x7E00, 0x7C01, 0x1400};
  for (uint64_t i = 0; others.size() < 40; ++i) others.push_back(static_cast<uint16_t>(mix(i)));
  for (uint32_t i = 0; i <= 0xFFFF; ++i) {
    const auto a = static_cast<uint16_t>(i);
    for (uint16_t b : others) {
      for (bool multiply : {false, true}) {
        uint16_t expected;
        if (is_nan(a)) {
          expected = a | 0x0200;
        } else if (is_nan(b)) {
          expected = b | 0x0200;
        } else {
          const double exact =
              multiply ? half_value(a) * half_value(b) : half_value(a) + half_value(b);
          expected = std::isnan(exact) ? 0x7E00 : nearest_half(exact);
        }
        const uint16_t got = multiply ? f16_mul(a, b) : f16_add(a, b);
        ASSERT_EQ(got, expected) << std::hex << a << (multiply ? " * " : " + ") << b;
      }
    }
  }
}

}  // namespace
}  // namespace voq
