/*
 * Checks the row kernels of the comparisons and of isclose against scalar references, and checks
 * the scalar rules themselves against hand-written tables and wider arithmetic. The sweeps build
 * two aligned value lists, fetch a kernel set for an instruction set this machine runs, and
 * compare its output bytes with the reference for the same pairs. The tables and the f16 pattern
 * sweep call the rules directly, so a failure there points at a rule, not at a kernel. The
 * generators use fixed seeds, so a failing pair comes back on the next run.
 */
#include "ops/comparison/compare_kernels.h"

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "ops/comparison/compare_ops.h"
#include "ops/elementwise/kernel_testing.h"

namespace voq {
namespace {

using compare::ApproxEqTolerances;
using compare::BoolByte;
using compare::IsCloseOp;
using testing::expect_binary_kernels_match;

// Values rich in ties, signed zeros, infinities and NaNs; a second list is
// the first rotated and partly repeated, so equal pairs occur.
template <class T>
std::vector<T> sample_values(uint32_t seed) {
  // The seed alone determines the list, so a second call with the same seed gives the same
  // elements. partner_values relies on this.
  std::mt19937_64 rng(seed);
  std::vector<T> values;
  if constexpr (std::is_same_v<T, BoolByte>) {
    // Several different nonzero bytes are included because a kernel that compares raw bytes would
    // pass on 0 and 1 alone.
    for (uint8_t b : {0, 1, 1, 0, 2, 0x80, 0xFF}) values.push_back(BoolByte{b});
  } else if constexpr (std::is_integral_v<T>) {
    values = {0, 1, T(-1), std::numeric_limits<T>::min(), std::numeric_limits<T>::max(), 2};
    // About one draw in five becomes 1, because two random 64-bit values would almost never tie.
    for (int i = 0; i < 60; ++i) values.push_back(static_cast<T>(rng() % 5 == 0 ? 1 : rng()));
  } else if constexpr (std::is_same_v<T, f16>) {
    // These 15 patterns must stay first and keep their number:
    // HalfPrecisionKernelsMatchTheRuleOnManyPairs takes edges[0] to edges[14] as its edge cases.
    for (uint16_t bits : {0x0000, 0x8000, 0x3C00, 0x3C01, 0x7BFF, 0x0001, 0x8001, 0x7C00, 0xFC00,
                          0x7C01, 0x7E00, 0xFE00, 0xFFFF, 0xBC00, 0xBC01})
      values.push_back(f16{bits});
    for (int i = 0; i < 60; ++i) values.push_back(f16{static_cast<uint16_t>(rng())});
  } else if constexpr (compare::is_complex_v<T>) {
    using C = decltype(T{}.re);
    const auto reals = sample_values<C>(seed + 1);
    // Pairing element i with element i + 2 puts special values in one part at a time as well as in
    // both. Element 4 is (inf, NaN), while element 2 is (1, inf). The loop bound i + 2 < size
    // avoids reading past the end, so the list is two shorter than the real one.
    for (size_t i = 0; i + 2 < reals.size(); ++i) values.push_back(T{reals[i], reals[i + 2]});
  } else {
    const T inf = std::numeric_limits<T>::infinity();
    values = {T(0),
              T(-0.0),
              T(1),
              T(-2.5),
              inf,
              -inf,
              std::numeric_limits<T>::quiet_NaN(),
              -std::numeric_limits<T>::quiet_NaN(),
              std::numeric_limits<T>::denorm_min(),
              std::numeric_limits<T>::max(),
              T(1.0000001)};
    std::normal_distribution<T> normal(0, 4);
    // Rounding to quarters leaves few distinct values near zero, so ties occur, and the
    // differences are exact multiples of 0.25 that can land right on a tolerance of 0.25 or 0.5.
    for (int i = 0; i < 60; ++i) values.push_back(std::round(normal(rng) * 4) / 4);
  }
  return values;
}

// Rotates the list by three, then restores the original element at indices 0, 4, 8 and so on.
// Those positions therefore pair a value with itself, while the others pair element i with element
// i + 3, wrapping at the end. The seed must be the one used for the left operand, or the restored
// positions no longer match. The list needs at least three elements for the rotation.
template <class T>
std::vector<T> partner_values(uint32_t seed) {
  auto values = sample_values<T>(seed);
  std::rotate(values.begin(), values.begin() + 3, values.end());
  for (size_t i = 0; i < values.size(); i += 4) values[i] = sample_values<T>(seed)[i];
  return values;
}

// Runs one kernel set over the sample pairs, with the rule `op` as reference. `params` reaches the
// kernels as their parameter pointer and must describe the same tolerances that `op` holds. The
// default for `op` suits the stateless comparison rules; IsCloseOp has no default constructor, so
// its callers pass one. A null set ends this helper only, and the calling test goes on to its next
// set.
template <class T, class Op>
void expect_set_matches(const KernelSet* set, const std::string& label,
                        const void* params = nullptr, Op op = Op{}) {
  ASSERT_NE(set, nullptr) << label;
  expect_binary_kernels_match<T, T, bool>(
      *set, sample_values<T>(5), partner_values<T>(5), [op](T a, T b) { return op.apply(a, b); },
      label, params);
}

// The instruction sets this machine runs, each tested on its own: every set
// must give the bytes of the element rule.
std::vector<KernelIsa> supported_isas() {
  std::vector<KernelIsa> isas;
  for (KernelIsa isa : {KernelIsa::Baseline, KernelIsa::Avx2}) {
    // A set the processor cannot run is left out, since calling it could stop the whole test
    // program on an illegal instruction.
    if (kernel_isa_supported(isa)) isas.push_back(isa);
  }
  return isas;
}

// Sweeps the kinds by number, so a newly added kind is covered without an edit here.
// kernel_element_t turns bool into BoolByte, which lets the samples hold bytes other than 0 and 1.
// For complex kinds the ordering rules do not compile, so the `if constexpr` must keep them out
// and only the null result is checked.
TEST(CompareKernels, EveryVariantMatchesTheElementRule) {
  for (const KernelIsa isa : supported_isas()) {
    for (size_t k = 0; k < SCALAR_KIND_COUNT; ++k) {
      const auto kind = static_cast<ScalarKind>(k);
      const std::string name = std::string(scalar_kind_info(kind).display_name) +
                               (isa == KernelIsa::Avx2 ? " avx2" : "");
      visit_scalar_kind(kind, [&](auto tag) {
        using T = compare::kernel_element_t<typename decltype(tag)::type>;
        if constexpr (compare::is_complex_v<T>) {
          EXPECT_EQ(compare_kernel_set_on(isa, CompareOp::Less, kind), nullptr);
          EXPECT_EQ(compare_kernel_set_on(isa, CompareOp::LessEqual, kind), nullptr);
        } else {
          expect_set_matches<T, compare::LessOp>(compare_kernel_set_on(isa, CompareOp::Less, kind),
                                                 "less " + name);
          expect_set_matches<T, compare::LessEqualOp>(
              compare_kernel_set_on(isa, CompareOp::LessEqual, kind), "less_equal " + name);
        }
        expect_set_matches<T, compare::EqualOp>(compare_kernel_set_on(isa, CompareOp::Equal, kind),
                                                "equal " + name);
        expect_set_matches<T, compare::NotEqualOp>(
            compare_kernel_set_on(isa, CompareOp::NotEqual, kind), "not_equal " + name);
      });
    }
  }
  // Equality is on bit patterns: an unsigned kind shares its signed twin's kernels.
  EXPECT_EQ(compare_kernel_set(CompareOp::Equal, ScalarKind::U32),
            compare_kernel_set(CompareOp::Equal, ScalarKind::I32));
  // Ordering cannot share kernels between signed and unsigned: the pattern 0xFFFFFFFF is the
  // largest U32 but -1 as an I32.
  EXPECT_NE(compare_kernel_set(CompareOp::Less, ScalarKind::U32),
            compare_kernel_set(CompareOp::Less, ScalarKind::I32));
}

// i64 against u64 in either order gives the answer of the values widened to
// 128 bits: the pairs hold equal bit patterns (a negative i64 equals no u64),
// neighbours and others. No other pair of two kinds has kernels.
TEST(CompareKernels, SignedAgainstUnsignedIsExact) {
  const std::vector<int64_t> signed_values = sample_values<int64_t>(7);
  const size_t n = signed_values.size();
  std::vector<uint64_t> unsigned_values;
  for (size_t i = 0; i < n; ++i) {
    // Every third position reuses the bit pattern of its own signed value; the others take the
    // value five places on, wrapping at the end. Index 3 pairs the smallest i64 with 2^63, which
    // has the same bits but is a different number, so a comparison of patterns would wrongly call
    // them equal.
    const int64_t partner = signed_values[i % 3 == 0 ? i : (i + 5) % n];
    // The addition is unsigned and wraps, so the pattern of -1 plus 1 becomes 0 without undefined
    // behaviour.
    unsigned_values.push_back(std::bit_cast<uint64_t>(partner) + (i % 3 == 2 ? 1 : 0));
  }
  // The unnamed Op argument serves only to deduce the rule's type; `wide` then creates its own
  // instance.
  const auto check = [&]<class Op>(CompareOp op, Op, const std::string& name) {
    // __int128 holds both the i64 and the u64 range, so neither operand changes value. For -1
    // against 2^64 - 1 it compares the true numbers and finds less, where a conversion to u64
    // would find them equal.
    const auto wide = [](auto a, auto b) {
      return Op{}.apply(static_cast<__int128>(a), static_cast<__int128>(b));
    };
    for (const KernelIsa isa : supported_isas()) {
      const std::string label = name + (isa == KernelIsa::Avx2 ? " avx2" : "");
      const KernelSet* forward = compare_kernel_set_on(isa, op, ScalarKind::I64, ScalarKind::U64);
      // The reversed pair needs its own check because a negative operand on the right gives the
      // opposite answer for the ordering comparisons: -1 < 5 is true, 5 < -1 is false.
      const KernelSet* backward = compare_kernel_set_on(isa, op, ScalarKind::U64, ScalarKind::I64);
      ASSERT_NE(forward, nullptr) << label;
      ASSERT_NE(backward, nullptr) << label;
      expect_binary_kernels_match<int64_t, uint64_t, bool>(*forward, signed_values,
                                                           unsigned_values, wide, label + " i64 u64");
      expect_binary_kernels_match<uint64_t, int64_t, bool>(*backward, unsigned_values,
                                                           signed_values, wide, label + " u64 i64");
    }
  };
  check(CompareOp::Less, compare::LessOp{}, "less");
  check(CompareOp::LessEqual, compare::LessEqualOp{}, "less_equal");
  check(CompareOp::Equal, compare::EqualOp{}, "equal");
  check(CompareOp::NotEqual, compare::NotEqualOp{}, "not_equal");
  EXPECT_EQ(compare_kernel_set(CompareOp::Less, ScalarKind::I32, ScalarKind::U32), nullptr);
  EXPECT_EQ(compare_kernel_set(CompareOp::Equal, ScalarKind::F64, ScalarKind::I64), nullptr);
}

// Every f16 pattern against a spread of patterns, checked against the IEEE
// comparison of the exactly widened values.
TEST(CompareKernels, F16PatternsOrderLikeTheirValues) {
  // The list covers both sides of the places where the encoding changes: the two zeros, the
  // largest subnormal 0x03FF beside the smallest normal 0x0400, the largest finite value beside
  // infinity, and NaNs of both signs. Negative neighbours matter too: 0xBC01 has the larger bits
  // but the smaller value than 0xBC00.
  const std::vector<uint16_t> others = {0x0000, 0x8000, 0x0001, 0x0002, 0x8001, 0x3C00, 0x3C01,
                                        0xBC00, 0xBC01, 0x7BFF, 0xFBFF, 0x7C00, 0xFC00, 0x7C01,
                                        0x7E00, 0xFE00, 0xFFFF, 0x03FF, 0x0400, 0xC000};
  // The counter is wider than 16 bits because a uint16_t could never exceed 0xFFFF and the loop
  // would not end.
  for (uint32_t a = 0; a <= 0xFFFF; ++a) {
    const float fa = f16_to_float(static_cast<uint16_t>(a));
    for (const uint16_t b : others) {
      const float fb = f16_to_float(b);
      const f16 ha{static_cast<uint16_t>(a)};
      const f16 hb{b};
      ASSERT_EQ(compare::LessOp{}.apply(ha, hb), fa < fb) << std::hex << a << " " << b;
      ASSERT_EQ(compare::LessEqualOp{}.apply(ha, hb), fa <= fb) << std::hex << a << " " << b;
      ASSERT_EQ(compare::EqualOp{}.apply(ha, hb), fa == fb) << std::hex << a << " " << b;
      // The operands are exchanged here; the expected value stays the same because inequality is
      // symmetric, NaNs included.
      ASSERT_EQ(compare::NotEqualOp{}.apply(hb, ha), fa != fb) << std::hex << a << " " << b;
    }
  }
}

// One pair with its expected answers. Inequality has no field, since it must be the complement of
// `equal` even for NaN. `less_equal` is stored separately because with a NaN it is false along
// with `less` and `equal`.
template <class T>
struct OrderCase {
  T a;
  T b;
  bool less;
  bool less_equal;
  bool equal;
};

template <class T>
void expect_order_cases(const std::vector<OrderCase<T>>& cases, const char* label) {
  for (const auto& c : cases) {
    EXPECT_EQ(compare::LessOp{}.apply(c.a, c.b), c.less) << label << " " << c.a << " " << c.b;
    EXPECT_EQ(compare::LessEqualOp{}.apply(c.a, c.b), c.less_equal) << label << " " << c.a;
    EXPECT_EQ(compare::EqualOp{}.apply(c.a, c.b), c.equal) << label << " " << c.a;
    EXPECT_EQ(compare::NotEqualOp{}.apply(c.a, c.b), !c.equal) << label << " " << c.a;
  }
}

TEST(CompareKernels, SpecialValuesAndIntegerWidths) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const double inf = std::numeric_limits<double>::infinity();
  const double tiny = std::numeric_limits<double>::denorm_min();
  // The rows with `tiny` fail if subnormals are flushed to zero, because tiny and 0.0 would then
  // compare equal.
  expect_order_cases<double>({{nan, 1.0, false, false, false},
                              {1.0, nan, false, false, false},
                              {nan, nan, false, false, false},
                              {nan, inf, false, false, false},
                              {0.0, -0.0, false, true, true},
                              {-0.0, 0.0, false, true, true},
                              {-inf, inf, true, true, false},
                              {inf, inf, false, true, true},
                              {tiny, 0.0, false, false, false},
                              {0.0, tiny, true, true, false},
                              {tiny, 2 * tiny, true, true, false}},
                             "f64");
  expect_order_cases<int8_t>({{-128, 127, true, true, false}, {-1, -1, false, true, true}}, "i8");
  // The pair 128 and 127 tells unsigned from signed comparison: read as i8, the byte 128 is -128
  // and would count as less. The u64 row below does the same with the top bit of 64.
  expect_order_cases<uint8_t>({{128, 127, false, false, false}, {255, 255, false, true, true}},
                              "u8");
  expect_order_cases<int64_t>(
      {{std::numeric_limits<int64_t>::min(), 0x7FFFFFFFFFFFFFFF, true, true, false}}, "i64");
  expect_order_cases<uint64_t>(
      {{0x8000000000000000u, 0x7FFFFFFFFFFFFFFFu, false, false, false}, {1, 2, true, true, false}},
      "u64");
  expect_order_cases<uint16_t>({{0, 65535, true, true, false}}, "u16");
  // Complex equality is per part: a NaN part is unequal, opposite zeros equal.
  const auto eq = [](c128 a, c128 b) { return compare::EqualOp{}.apply(a, b); };
  EXPECT_TRUE(eq({1, 2}, {1, 2}));
  EXPECT_FALSE(eq({1, 2}, {1, 3}));
  EXPECT_FALSE(eq({1, 2}, {0, 2}));
  EXPECT_TRUE(eq({0.0, -0.0}, {-0.0, 0.0}));
  EXPECT_FALSE(eq({nan, 0}, {nan, 0}));
  EXPECT_FALSE(eq({1, nan}, {1, nan}));
  EXPECT_TRUE(compare::NotEqualOp{}.apply(c64{1, NAN}, c64{1, NAN}));
}

// Any nonzero bool byte is true: compared by value, never by byte.
TEST(CompareKernels, BoolBytesCompareAsTruthValues) {
  struct Case {
    uint8_t a, b;
    bool less, less_equal, equal;
  };
  // The rows (2, 1) and (2, 0xFF) expect equality, which a byte comparison would deny. In (0,
  // 0x80) the right byte would be negative if read as signed, yet it must count as true and so as
  // the greater.
  const Case cases[] = {{0, 1, true, true, false},      {0, 0, false, true, true},
                        {1, 0, false, false, false},    {1, 1, false, true, true},
                        {2, 1, false, true, true},      {0, 0x80, true, true, false},
                        {0xFF, 0, false, false, false}, {2, 0xFF, false, true, true}};
  for (const Case& c : cases) {
    const BoolByte a{c.a};
    const BoolByte b{c.b};
    EXPECT_EQ(compare::LessOp{}.apply(a, b), c.less) << int(c.a) << " " << int(c.b);
    EXPECT_EQ(compare::LessEqualOp{}.apply(a, b), c.less_equal) << int(c.a) << " " << int(c.b);
    EXPECT_EQ(compare::EqualOp{}.apply(a, b), c.equal) << int(c.a) << " " << int(c.b);
  }
}

// ---- isclose ----

template <class T>
bool close(T a, T b, ApproxEqTolerances<T> tol) {
  // Evaluates the rule in both operand orders, so each table row also checks symmetry. The rule
  // scales rtol by the larger magnitude, which does not depend on the order.
  const bool forward = IsCloseOp<T>(tol).apply(a, b);
  EXPECT_EQ(forward, IsCloseOp<T>(tol).apply(b, a)) << "isclose must be symmetric";
  return forward;
}

// Hands the same tolerance record to the kernel, by address, and to the reference rule, so both
// sides work from identical rounded values. The records are locals that outlive each call, as the
// pointer requires.
TEST(IsCloseKernels, EveryVariantMatchesTheElementRule) {
  for (const KernelIsa isa : supported_isas()) {
    const ApproxEqTolerances<f16> f16_tols[] = {
        {f16{0x13FE}, f16{0}}, {f16{0x2E66}, f16{0x3800}}, {f16{0x7E00}, f16{0xBC00}}};
    for (const auto& tol : f16_tols) {
      expect_set_matches<f16>(isclose_kernel_set_on(isa, ScalarKind::F16), "isclose f16", &tol,
                              IsCloseOp<f16>(tol));
    }
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const double inf = std::numeric_limits<double>::infinity();
    const double tolerance_pairs[][2] = {{0.1, 0.25}, {0, 0}, {nan, 0.5}, {0.5, nan}, {-1, inf}};
    for (const auto& [rtol, atol] : tolerance_pairs) {
      const ApproxEqTolerances<float> t32{float(rtol), float(atol)};
      const ApproxEqTolerances<double> t64{rtol, atol};
      // The complex record stores atol before rtol, the reverse of the real one. Its two parts are
      // made unequal, so a kernel that mixes them up is caught: the pair {0.1, 0.25} gives c64 an
      // atol of (0.25, 0.5) and c128 one of (0.5, 0.25).
      const ApproxEqTolerances<c64> tc64{{float(atol), float(atol) * 2}, float(rtol)};
      const ApproxEqTolerances<c128> tc128{{atol * 2, atol}, rtol};
      expect_set_matches<float>(isclose_kernel_set_on(isa, ScalarKind::F32), "isclose f32", &t32,
                                IsCloseOp<float>(t32));
      expect_set_matches<double>(isclose_kernel_set_on(isa, ScalarKind::F64), "isclose f64", &t64,
                                 IsCloseOp<double>(t64));
      expect_set_matches<c64>(isclose_kernel_set_on(isa, ScalarKind::ComplexF32), "isclose c64",
                              &tc64, IsCloseOp<c64>(tc64));
      expect_set_matches<c128>(isclose_kernel_set_on(isa, ScalarKind::ComplexF64), "isclose c128",
                               &tc128, IsCloseOp<c128>(tc128));
    }
  }
  for (ScalarKind kind : {ScalarKind::I32, ScalarKind::U8, ScalarKind::Bool}) {
    EXPECT_EQ(isclose_kernel_set(kind), nullptr);
  }
}

// Every compile of the f16 closeness kernels (AVX2 with the processor's
// half-precision conversions) against the scalar rule, which the variant
// sweep above runs on fewer pairs: every pair of edge
// patterns, random pairs and near pairs a few units apart, under tolerances
// that are zero, subnormal, negative, infinite or NaN.
TEST(IsCloseKernels, HalfPrecisionKernelsMatchTheRuleOnManyPairs) {
  const std::vector<f16> edges = sample_values<f16>(5);
  std::vector<f16> a, b;
  // Crosses the 15 fixed patterns with themselves, giving 225 pairs. The loop below adds 6000
  // more, for 6225 in total.
  for (size_t i = 0; i < 15; ++i) {
    for (size_t j = 0; j < 15; ++j) {
      a.push_back(edges[i]);
      b.push_back(edges[j]);
    }
  }
  std::mt19937_64 rng(11);
  for (int i = 0; i < 3000; ++i) {
    const auto x = static_cast<uint16_t>(rng());
    a.push_back(f16{x});
    b.push_back(f16{static_cast<uint16_t>(rng())});
    a.push_back(f16{x});
    // The offset runs from -4 to 4. The sum is unsigned and the cast keeps its low 16 bits, so x =
    // 0 with offset -4 wraps to 0xFFFC, a NaN pattern, and is still a valid test pair.
    b.push_back(f16{static_cast<uint16_t>(x + rng() % 9 - 4)});
  }
  const ApproxEqTolerances<f16> tols[] = {{f16{0x13FE}, f16{0x0000}}, {f16{0x2E66}, f16{0x3800}},
                                          {f16{0x7E00}, f16{0xBC00}}, {f16{0x0001}, f16{0x0001}},
                                          {f16{0x7C00}, f16{0x0000}}, {f16{0xBC00}, f16{0x7C00}},
                                          {f16{0x1400}, f16{0x0400}}};
  // One buffer serves all runs. After a shorter run its last bytes still hold earlier results, so
  // the check below stops at the length of that run.
  std::vector<uint8_t> got(a.size());
  for (const KernelIsa isa : supported_isas()) {
    for (const auto& tol : tols) {
      // The contiguous kernel over all pairs and shorter runs (every tail).
      for (size_t cut = 0; cut < 9; ++cut) {
        // The cut shortens the run from 6225 pairs down to 6217. These nine consecutive lengths
        // leave each possible remainder after groups of eight.
        KernelContext ctx;
        ctx.params = &tol;
        ctx.inputs[0] = {reinterpret_cast<const std::byte*>(a.data()), 2};
        ctx.inputs[1] = {reinterpret_cast<const std::byte*>(b.data()), 2};
        isclose_kernel_set_on(isa, ScalarKind::F16)
            ->cc(&ctx, reinterpret_cast<std::byte*>(got.data()), 0, 1, a.size() - cut);
        for (size_t i = 0; i < a.size() - cut; ++i) {
          // The first mismatch ends the test, which keeps one broken kernel from printing a
          // message for thousands of pairs.
          ASSERT_EQ(got[i], IsCloseOp<f16>(tol).apply(a[i], b[i]))
              << "isa " << static_cast<int>(isa) << " pair " << std::hex << a[i].bits << " "
              << b[i].bits << " rtol " << tol.rtol.bits << " atol " << tol.atol.bits;
        }
      }
    }
  }
}

TEST(IsCloseKernels, RealRuleTable) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const double inf = std::numeric_limits<double>::infinity();
  const double max = std::numeric_limits<double>::max();
  const double tiny = std::numeric_limits<double>::denorm_min();
  // The largest double below 0.5. Used as a tolerance it shows that the bound is inclusive: |1.0 -
  // 1.5| is exactly 0.5, which passes with atol 0.5 and fails with this value.
  const double below_half = std::nextafter(0.5, 0.0);
  struct Case {
    double a, b, rtol, atol;
    bool want;
  };
  // Some rows hold for reasons that are easy to miss. For inf with inf the difference is NaN, so
  // only the equality test makes them close. For max with -max the difference overflows to inf,
  // which an infinite atol accepts and an atol of max rejects. For 1.0 with 2.0 and rtol 0.5 the
  // bound is 0.5 * 2.0 = 1.0, which just admits the difference of 1.0. A NaN tolerance disables
  // only its own test, so the other can still succeed.
  const Case cases[] = {
      {nan, nan, 1e300, inf, false},    {nan, 1.0, 1, 1, false},
      {1.0, 1.0, 0, 0, true},           {1.0, 1.0, -1, -1, true},
      {1.0, 1.0, nan, nan, true},       {inf, inf, 0, 0, true},
      {-inf, inf, inf, inf, false},     {inf, 1e308, 0, inf, false},
      {0.0, -0.0, -1, nan, true},       {max, -max, 0, inf, true},
      {max, -max, 0, max, false},       {1.0, 1.5, 0, 0.5, true},
      {1.0, 1.5, 0, below_half, false}, {1.0, 2.0, 0.5, 0, true},
      {1.0, 2.0, below_half, 0, false}, {-1.0, 1.0, 1, 0, false},
      {-1.0, 1.0, 2, 0, true},          {1.0, 1.25, nan, 0.5, true},
      {1.0, 1.25, 0.5, nan, true},      {1.0, 1.25, nan, nan, false},
      {tiny, 0.0, 0, 0, false},         {tiny, 0.0, 0, tiny, true},
      {1.0, 1.05, 0.1, nan, true},      {1.0, std::nextafter(1.0, 2.0), nan, 0, false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(close<double>(c.a, c.b, {c.rtol, c.atol}), c.want)
        << c.a << " " << c.b << " rtol " << c.rtol << " atol " << c.atol;
  }
  const float fa[] = {1.0f, 2.0f, 3.0f};
  const float fb[] = {1.0f, 2.01f, 4.0f};
  const bool fwant[] = {true, true, false};
  for (int i = 0; i < 3; ++i) EXPECT_EQ(close<float>(fa[i], fb[i], {0.0f, 0.02f}), fwant[i]);
}

// Pins results that depend on rounding to f16 after the subtraction and after the product. 0x7BFF
// minus 0xFBFF is 131008 in f32 but becomes infinity in f16, so an atol of 0x7BFF rejects the pair
// and 0x7C00 accepts it. With rtol 0x4000, which is 2, the product overflows to infinity as well,
// and the pair is close.
TEST(IsCloseKernels, HalfPrecisionRoundsEveryStep) {
  struct Case {
    uint16_t a, b, rtol, atol;
    bool want;
  };
  const Case cases[] = {
      // The product 0x13FE * 1.0009765625 rounds up to the difference.
      {0x3C00, 0x3C01, 0x13FE, 0x0000, true},  {0x3C00, 0x3C02, 0x13FE, 0x0000, false},
      {0x3C00, 0x3C01, 0x0000, 0x1400, true},  {0x3C00, 0x3C01, 0x0000, 0x0000, false},
      {0x7BFF, 0xFBFF, 0x0000, 0x7C00, true},  {0x7BFF, 0xFBFF, 0x0000, 0x7BFF, false},
      {0x7BFF, 0xFBFF, 0x4000, 0x0000, true},  {0x0000, 0x8000, 0xBC00, 0xBC00, true},
      {0x7C00, 0x7C00, 0x0000, 0x0000, true},  {0xFC00, 0x7C00, 0x7C00, 0x7C00, false},
      {0x7E00, 0x7E00, 0x7C00, 0x7C00, false}, {0x7C01, 0x3C00, 0x7C00, 0x7C00, false},
      {0x0001, 0x0000, 0x0000, 0x0001, true},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(close<f16>(f16{c.a}, f16{c.b}, {f16{c.rtol}, f16{c.atol}}), c.want)
        << std::hex << c.a << " " << c.b << " rtol " << c.rtol << " atol " << c.atol;
  }
}

TEST(IsCloseKernels, ComplexPartsAreTestedSeparately) {
  const double inf = std::numeric_limits<double>::infinity();
  struct Case {
    c128 a, b;
    c128 atol;
    double rtol;
    bool want;
  };
  // The parts never share a bound. In the last row the real parts differ by 0.5 against 0.01 *
  // 100.5 = 1.005 and pass, but the imaginary parts differ by 0.4 against 0.01 * 0.4 = 0.004 and
  // fail, although 0.4 is small beside the modulus. Likewise, equal infinite real parts do not
  // stop the imaginary parts from being tested.
  const Case cases[] = {
      {{1, 2}, {1.01, 2.1}, {0.02, 0.2}, 0, true},   {{1, 2}, {1.01, 2.1}, {0.2, 0.02}, 0, false},
      {{inf, 1}, {inf, 1}, {0, 0}, 0, true},         {{inf, 1}, {inf, 2}, {0, 1.5}, 0, true},
      {{inf, 1}, {inf, 2}, {0, 0}, 0, false},        {{inf, 1}, {-inf, 1}, {inf, inf}, inf, false},
      {{1, NAN}, {1, NAN}, {inf, inf}, inf, false},  {{100, 0}, {100.5, 0}, {0, 0}, 0.01, true},
      {{100, 0}, {100.5, 0.4}, {0, 0}, 0.01, false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(close<c128>(c.a, c.b, {c.atol, c.rtol}), c.want) << c.a.re << "+" << c.a.im << "i";
    // The same expectations serve c64 because the finite rows are far enough from their bounds
    // that narrowing to float does not change an answer.
    const c64 a{float(c.a.re), float(c.a.im)};
    const c64 b{float(c.b.re), float(c.b.im)};
    EXPECT_EQ(close<c64>(a, b, {{float(c.atol.re), float(c.atol.im)}, float(c.rtol)}), c.want)
        << "c64 " << c.a.re << "+" << c.a.im << "i";
  }
}

}  // namespace
}  // namespace voq
