/*
 * Compares the row kernels with the per-element operations of arith_ops.h, then pins down chosen
 * results with worked values. The expect_ helpers look up a set, build inputs and pass both to
 * expect_binary_kernels_match with a lambda as the reference. run_one instead pushes a single pair
 * through one kernel, which suits exact values and NaN checks. divide_until_stop covers integer
 * division that stops partway, by catching the panic and reporting which outputs were written.
 */
#include "ops/binary/arith_kernels.h"

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <limits>
#include <random>
#include <vector>

#include "ops/binary/arith_ops.h"
#include "ops/elementwise/kernel_testing.h"
#include "panic.h"

namespace voq {
namespace {

using testing::expect_binary_kernels_match;
using testing::kernel_isa_label;
using testing::runnable_kernel_isas;
using testing::sample_values;

// Both compilations of the loops give the scalar reference's bits (AVX2 only
// where this processor runs it).
template <class T, class Op>
void expect_same_type_set(ArithOp op, ScalarKind kind, const std::string& label) {
  auto values = sample_values<T>(7);
  auto others = sample_values<T>(11);
  // Moves the second list by three places so that equal positions of the two sample lists are not
  // paired; it needs at least three elements.
  std::rotate(others.begin(), others.begin() + 3, others.end());
  for (const KernelIsa isa : runnable_kernel_isas()) {
    const KernelSet* set = arith_kernel_set(op, kind, isa);
    ASSERT_NE(set, nullptr) << label;
    // The reference runs on T itself while unsigned kinds get the signed kernels, so this also
    // checks that sharing them keeps the bits.
    expect_binary_kernels_match<T, T, T>(
        *set, values, others, [](T a, T b) { return Op{}.apply(a, b); },
        label + kernel_isa_label(isa));
  }
}

TEST(ArithKernels, EveryVariantMatchesTheScalarReference) {
for (size_t k = 0; k < SCALAR_KIND_COUNT; ++k) {
    const auto kind = static_cast<ScalarKind>(k);
    const std::string name(scalar_kind_info(kind).display_name);
    visit_scalar_kind(kind, [&](auto tag) {
      using T = typename decltype(tag)::type;
      // The operation templates do not compile for bool, so a run-time test would not be enough
      // here.
      if constexpr (!std::is_same_v<T, bool>) {
        expect_same_type_set<T, arith::AddOp>(ArithOp::Add, kind, "add " + name);
        expect_same_type_set<T, arith::SubtractOp>(ArithOp::Subtract, kind, "subtract " + name);
        expect_same_type_set<T, arith::MultiplyOp>(ArithOp::Multiply, kind, "multiply " + name);
      }
    });
  }
  // Integer kinds are absent because DivideOp rejects them with a static_assert;
  // expect_integer_division covers them.
  expect_same_type_set<f16, arith::DivideOp>(ArithOp::Divide, ScalarKind::F16, "divide f16");
  expect_same_type_set<float, arith::DivideOp>(ArithOp::Divide, ScalarKind::F32, "divide f32");
  expect_same_type_set<double, arith::DivideOp>(ArithOp::Divide, ScalarKind::F64, "divide f64");
  expect_same_type_set<c64, arith::DivideOp>(ArithOp::Divide, ScalarKind::ComplexF32, "divide c64");
  expect_same_type_set<c128, arith::DivideOp>(ArithOp::Divide, ScalarKind::ComplexF64,
                                              "divide c128");
  EXPECT_EQ(arith_kernel_set(ArithOp::Add, ScalarKind::Bool), nullptr);
  EXPECT_EQ(arith_kernel_set(ArithOp::Divide, ScalarKind::Bool), nullptr);
}

// Builds inputs for which every quotient exists, because a single bad pair would make the kernel
// panic instead of producing results to compare.
template <class T>
void expect_integer_division(ScalarKind kind, const char* label) {
  auto dividends = sample_values<T>(3);
  std::vector<T> divisors;
  for (T d : sample_values<T>(5)) {
    // For an unsigned T, T(-1) is the maximum, such as 255; it is dropped here and comes back
    // through the push below.
    if (d != 0 && d != T(-1)) divisors.push_back(d);
  }
  divisors.push_back(T(-1));  // paired below with dividends other than MIN
  if constexpr (std::is_signed_v<T>) {
    for (T& a : dividends) {
      // Any value but the minimum would do. With no minimum among the dividends, the divisor -1 is
      // harmless wherever the two lists meet.
      if (a == std::numeric_limits<T>::min()) a = 5;
    }
  }
  expect_binary_kernels_match<T, T, T>(
      *arith_kernel_set(ArithOp::Divide, kind), dividends, divisors,
      [](T a, T b) { return arith::int_quotient(a, b); }, label);
}

TEST(ArithKernels, IntegerDivisionTruncatesInEveryVariant) {
  expect_integer_division<int8_t>(ScalarKind::I8, "i8");
  expect_integer_division<uint8_t>(ScalarKind::U8, "u8");
  expect_integer_division<int16_t>(ScalarKind::I16, "i16");
  expect_integer_division<uint16_t>(ScalarKind::U16, "u16");
  expect_integer_division<int32_t>(ScalarKind::I32, "i32");
  expect_integer_division<uint32_t>(ScalarKind::U32, "u32");
  expect_integer_division<int64_t>(ScalarKind::I64, "i64");
  expect_integer_division<uint64_t>(ScalarKind::U64, "u64");
}

template <class Base, class Exponent>
void expect_power_pair(ScalarKind base, ScalarKind exponent, std::vector<Exponent> exponents,
                       const char* label) {
  const KernelSet* set = power_kernel_set(base, exponent);
  ASSERT_NE(set, nullptr) << label;
  expect_binary_kernels_match<Base, Exponent, Base>(
      *set, sample_values<Base>(13), exponents,
      [](Base b, Exponent e) { return arith::PowerOp{}.apply(b, e); }, label);
}

TEST(ArithKernels, PowerPairsMatchTheScalarReference) {
  using K = ScalarKind;
  // The exponents take different paths through the loop: 0 returns early, 8 squares three times
  // before its only product, and 255 has eight set bits and multiplies eight times.
  expect_power_pair<int8_t, uint8_t>(K::I8, K::U8, {0, 1, 2, 7, 8, 255}, "i8^u8");
  expect_power_pair<uint8_t, uint8_t>(K::U8, K::U8, {0, 3, 200}, "u8^u8");
  expect_power_pair<int16_t, uint16_t>(K::I16, K::U16, {0, 5, 65535}, "i16^u16");
  expect_power_pair<uint32_t, uint32_t>(K::U32, K::U32, {0, 9, 4294967295u}, "u32^u32");
  expect_power_pair<int64_t, uint32_t>(K::I64, K::U32, {0, 2, 63, 64, 4294967295u}, "i64^u32");
  expect_power_pair<uint64_t, uint32_t>(K::U64, K::U32, {1, 20}, "u64^u32");
  expect_power_pair<float, float>(K::F32, K::F32, {0.5f, -1.0f, 3.0f, NAN}, "f32^f32");
  expect_power_pair<double, double>(K::F64, K::F64, {0.5, -1.0, 3.0, INFINITY}, "f64^f64");
  // 16777217 is 2^24 + 1, which f32 cannot hold but f64 can, so this row and the next differ in
  // whether the exponent is rounded.
  expect_power_pair<float, int32_t>(K::F32, K::I32, {0, -3, 16777217}, "f32^i32");
  expect_power_pair<double, int32_t>(K::F64, K::I32, {0, -3, 16777217}, "f64^i32");
  EXPECT_EQ(power_kernel_set(K::I8, K::I8), nullptr);
  EXPECT_EQ(power_kernel_set(K::I64, K::U64), nullptr);
  EXPECT_EQ(power_kernel_set(K::F16, K::F16), nullptr);
}

// Runs the strided kernel on one element, so the input strides can be 0. The pointers lose their
// type on the way, so T has to agree with the kind the set was looked up for.
template <class T>
T run_one(const KernelSet& set, T a, T b) {
  KernelContext ctx;
  ctx.inputs[0] = {reinterpret_cast<const std::byte*>(&a), 0};
  ctx.inputs[1] = {reinterpret_cast<const std::byte*>(&b), 0};
  T out{};
  set.ss(&ctx, reinterpret_cast<std::byte*>(&out), sizeof(T), sizeof(T), 1);
  return out;
}

TEST(ArithKernels, WrappingAndIeeeValues) {
  using K = ScalarKind;
  const auto& mul_u8 = *arith_kernel_set(ArithOp::Multiply, K::U8);
  // Products are reduced modulo 2^width: 600 - 512 = 88, 90000 - 65536 = 24464, and -300 + 256 =
  // -44.
  EXPECT_EQ(run_one<uint8_t>(mul_u8, 200, 3), 88);
  EXPECT_EQ(run_one<uint16_t>(*arith_kernel_set(ArithOp::Multiply, K::U16), 300, 300), 24464);
  EXPECT_EQ(run_one<int8_t>(*arith_kernel_set(ArithOp::Multiply, K::I8), -100, 3), -44);
  constexpr int64_t min64 = std::numeric_limits<int64_t>::min();
  // The true product 2^63 is one more than int64_t can hold and wraps back to the minimum.
  EXPECT_EQ(run_one<int64_t>(*arith_kernel_set(ArithOp::Multiply, K::I64), min64, -1), min64);
  EXPECT_EQ(run_one<int32_t>(*arith_kernel_set(ArithOp::Subtract, K::I32),
                             std::numeric_limits<int32_t>::min(), 1),
            std::numeric_limits<int32_t>::max());
  EXPECT_EQ(run_one<uint8_t>(*arith_kernel_set(ArithOp::Subtract, K::U8), 0, 1), 255);

  const auto& div_f64 = *arith_kernel_set(ArithOp::Divide, K::F64);
  EXPECT_EQ(run_one(div_f64, 1.0, -0.0), -INFINITY);
  EXPECT_TRUE(std::isnan(run_one(div_f64, 0.0, 0.0)));
  const double neg_zero_sum = run_one(*arith_kernel_set(ArithOp::Add, K::F64), -0.0, -0.0);
  // -0.0 == 0.0 holds, so the comparison alone would accept either zero; signbit tells them apart.
  EXPECT_TRUE(neg_zero_sum == 0.0 && std::signbit(neg_zero_sum));
  EXPECT_EQ(run_one(*arith_kernel_set(ArithOp::Add, K::F64), 0.1, 0.2), 0.30000000000000004);
}

// Operands and results are raw bits, because float comparison never matches a NaN and cannot tell
// the two zeros apart.
TEST(ArithKernels, HalfPrecisionPatterns) {
  struct Case {
    ArithOp op;
    uint16_t a, b, want;
  };
  const Case cases[] = {
      {ArithOp::Add, 0x3C00, 0x3C00, 0x4000},      {ArithOp::Divide, 0x3C00, 0x4200, 0x3555},
      {ArithOp::Add, 0x7BFF, 0x4C00, 0x7C00},      {ArithOp::Add, 0x7BFF, 0x4BFF, 0x7BFF},
      {ArithOp::Divide, 0x7BFF, 0x0001, 0x7C00},   {ArithOp::Add, 0x3C01, 0x1000, 0x3C02},
      {ArithOp::Multiply, 0x0003, 0x3800, 0x0002}, {ArithOp::Multiply, 0x8001, 0x3800, 0x8000},
      {ArithOp::Subtract, 0x8000, 0x0000, 0x8000}, {ArithOp::Add, 0x0000, 0x8000, 0x0000},
      {ArithOp::Divide, 0x3C00, 0x8000, 0xFC00},   {ArithOp::Subtract, 0x7C00, 0x7C00, 0x7E00},
      {ArithOp::Multiply, 0x7C00, 0x8000, 0x7E00}, {ArithOp::Add, 0x7C01, 0x3C00, 0x7E01},
      {ArithOp::Multiply, 0xFD00, 0x7E00, 0xFF00}, {ArithOp::Subtract, 0x3C00, 0xFC01, 0xFE01},
  };
  for (const Case& c : cases) {
    const f16 got = run_one(*arith_kernel_set(c.op, ScalarKind::F16), f16{c.a}, f16{c.b});
    EXPECT_EQ(got.bits, c.want) << std::hex << c.a << " op " << int(c.op) << " " << c.b;
  }
}

TEST(ArithKernels, ComplexFormulasAreUnscaledAndUnfused) {
  const auto& div = *arith_kernel_set(ArithOp::Divide, ScalarKind::ComplexF64);
  const auto& mul = *arith_kernel_set(ArithOp::Multiply, ScalarKind::ComplexF64);
  // Both numerators are sums of products with the divisor's parts, so a zero divisor gives 0 / 0
  // and NaN, not infinity.
  const c128 by_zero = run_one(div, c128{1, 2}, c128{0, 0});
  EXPECT_TRUE(std::isnan(by_zero.re) && std::isnan(by_zero.im));
  // The numerator is a finite 1e200 over an infinite denominator, so the true quotient 1e-200
  // comes out as 0.
  const c128 tiny = run_one(div, c128{1, 0}, c128{1e200, 0});
  EXPECT_EQ(tiny.re, 0.0);  // c*c overflows: no rescaling
  // 1e-200 squared underflows to 0, and the nonzero numerator over 0 gives infinity although the
  // true value is 1e200.
  const c128 big = run_one(div, c128{1, 1}, c128{1e-200, 0});
  EXPECT_EQ(big.re, INFINITY);
  // Numerator and denominator both overflow, and infinity over infinity is NaN although the true
  // quotient is 1.
  EXPECT_TRUE(std::isnan(run_one(div, c128{1e200, 0}, c128{1e200, 0}).re));
  // The square of 3e19 is 9e38, above the f32 maximum of about 3.4e38 but well within f64.
  const c64 f32_tiny = run_one(*arith_kernel_set(ArithOp::Divide, ScalarKind::ComplexF32),
                               c64{1, 0}, c64{3e19f, 0});
  EXPECT_EQ(f32_tiny.re, 0.0f);  // computed in f32, not widened
  // The imaginary part includes INFINITY * 0, which is NaN, while the real part is infinity minus
  // 0.
  const c128 inf_times = run_one(mul, c128{INFINITY, 0}, c128{1, 0});
  EXPECT_EQ(inf_times.re, INFINITY);
  EXPECT_TRUE(std::isnan(inf_times.im));
  // A fused multiply-add would keep the low bits of x*c that rounding drops.
  const double e = std::ldexp(1.0, -30);
  // The exact square of 1 + 2^-30 is 1 + 2^-29 + 2^-60, and f64 drops the last term. The imaginary
  // part adds two products rounded alike with opposite signs, so it is exactly 0; a fused step
  // would leave a residue of 2^-60 in size.
  const c128 square = run_one(mul, c128{1 + e, 1 + e}, c128{1 + e, -(1 + e)});
  const double p = (1 + e) * (1 + e);
  EXPECT_EQ(square.re, p + p);
  EXPECT_EQ(square.im, 0.0);
}

TEST(ArithKernels, IntegerPowerValues) {
  using K = ScalarKind;
  // run_one takes one type for both operands, but here base and exponent differ in type, so the
  // context is filled in by hand.
  auto pow_i8 = [](int8_t b, uint8_t e) {
    KernelContext ctx;
    ctx.inputs[0] = {reinterpret_cast<const std::byte*>(&b), 0};
    ctx.inputs[1] = {reinterpret_cast<const std::byte*>(&e), 0};
    int8_t out = 0;
    power_kernel_set(K::I8, K::U8)->ss(&ctx, reinterpret_cast<std::byte*>(&out), 1, 1, 1);
    return out;
  };
  // As i8, 2^7 = 128 wraps to -128, 2^8 = 256 to 0, and 3^5 = 243 to 243 - 256 = -13.
  EXPECT_EQ(pow_i8(2, 7), -128);
  EXPECT_EQ(pow_i8(2, 8), 0);
  EXPECT_EQ(pow_i8(3, 5), -13);
  EXPECT_EQ(pow_i8(-1, 255), -1);
  EXPECT_EQ(pow_i8(0, 0), 1);
  const arith::PowerOp power;
  // An odd number raised to 2^32 is 1 modulo 2^32, so one more factor of 3 on top of the largest
  // exponent must give 1.
  EXPECT_EQ(static_cast<uint32_t>(3) * power.apply(uint32_t{3}, uint32_t{4294967295u}), 1u);
  EXPECT_EQ(power.apply(int64_t{2}, uint32_t{63}), std::numeric_limits<int64_t>::min());
  EXPECT_EQ(power.apply(uint64_t{10}, uint32_t{20}), 7766279631452241920ull);
  EXPECT_EQ(power.apply(-1.0f, int32_t{16777217}), 1.0f);  // the exponent rounds to 2^24
  // f64 holds 2^24 + 1 exactly, so the exponent stays odd and the sign survives.
  EXPECT_EQ(power.apply(-1.0, int32_t{16777217}), -1.0);
}

// Runs one division kernel over `count` elements with a zero divisor at
// `zero_at`; returns the stop message and which outputs were written.
template <class T>
std::pair<std::string, std::vector<bool>> divide_until_stop(bool contiguous, uint64_t count,
                                                            uint64_t zero_at, ScalarKind kind) {
  // 7 / 2 truncates to 3 and the outputs start at 99, so a 3 marks an element the kernel has
  // written.
  std::vector<T> a(count, T(7));
  std::vector<T> b(count, T(2));
  b[zero_at] = 0;
  std::vector<T> out(count, T(99));
  KernelContext ctx;
  ctx.inputs[0] = {reinterpret_cast<const std::byte*>(a.data()), int64_t{sizeof(T)}};
  ctx.inputs[1] = {reinterpret_cast<const std::byte*>(b.data()), int64_t{sizeof(T)}};
  const KernelSet& set = *arith_kernel_set(ArithOp::Divide, kind);
  std::string message;
  try {
    // The buffers are adjacent either way; the flag only selects the kernel variant and with it
    // the group size. The span can be 0 because integer division ignores it.
    set.select(contiguous, contiguous)(&ctx, reinterpret_cast<std::byte*>(out.data()), 0,
                                       sizeof(T), count);
  } catch (const InternalError& e) {
    message = e.what();
  }
  std::vector<bool> written;
  for (T v : out) written.push_back(v == T(3));
  return {message, written};
}

// n must not exceed count, since it indexes the vector directly.
std::vector<bool> first_n(uint64_t count, uint64_t n) {
  std::vector<bool> v(count, false);
  for (uint64_t i = 0; i < n; ++i) v[i] = true;
  return v;
}

TEST(ArithKernels, IntegerDivisionStopsLeaveWholeGroupsUnwritten) {
  struct Case {
    bool contiguous;
    uint64_t count, zero_at, written;
    ScalarKind kind;
  };
  // Groups hold 4 strided elements, 128 contiguous i8 or 16 contiguous i64. A zero at 5 spoils
  // elements 4 to 7, so 4 are written; likewise 200 leaves 128 and 20 leaves 16. Indexes 9 and 270
  // fall in the tails starting at 8 and 256, where everything before the zero is written.
  const Case cases[] = {
      {false, 10, 5, 4, ScalarKind::I32}, {false, 10, 9, 9, ScalarKind::I32},
      {true, 300, 200, 128, ScalarKind::I8}, {true, 300, 270, 270, ScalarKind::I8},
      {true, 40, 20, 16, ScalarKind::I64},
  };
  for (const Case& c : cases) {
    // The kind is a run-time value but the buffers need a C++ type. A kind added to the table
    // needs its own branch, or it would run on int64_t buffers.
    auto [message, written] =
        c.kind == ScalarKind::I8    ? divide_until_stop<int8_t>(c.contiguous, c.count, c.zero_at, c.kind)
        : c.kind == ScalarKind::I32 ? divide_until_stop<int32_t>(c.contiguous, c.count, c.zero_at, c.kind)
                                    : divide_until_stop<int64_t>(c.contiguous, c.count, c.zero_at, c.kind);
    EXPECT_EQ(message, "attempt to divide by zero");
    EXPECT_EQ(written, first_n(c.count, c.written)) << c.count << " zero at " << c.zero_at;
  }
}

TEST(ArithKernels, IntegerDivisionStopMessages) {
  // Returns the panic text, or an empty string when the division completes.
  auto stop = [](auto a, auto b, ScalarKind kind) {
    using T = decltype(a);
    std::string message;
    try {
      run_one<T>(*arith_kernel_set(ArithOp::Divide, kind), a, b);
    } catch (const InternalError& e) {
      message = e.what();
    }
    return message;
  };
  EXPECT_EQ(stop(int8_t{-128}, int8_t{-1}, ScalarKind::I8), "attempt to divide with overflow");
  EXPECT_EQ(stop(int8_t{-128}, int8_t{0}, ScalarKind::I8), "attempt to divide by zero");
  EXPECT_EQ(stop(std::numeric_limits<int64_t>::min(), int64_t{-1}, ScalarKind::I64),
            "attempt to divide with overflow");
  EXPECT_EQ(stop(uint8_t{9}, uint8_t{0}, ScalarKind::U8), "attempt to divide by zero");
  // The same bits as -128 / -1 in i8, but as u8 the quotient 128 / 255 exists and is 0.
  EXPECT_EQ(stop(uint8_t{128}, uint8_t{255}, ScalarKind::U8), "");  // no overflow test
  // Truncation goes toward zero: -3.5 becomes -3, where flooring would give -4.
  EXPECT_EQ(run_one<int8_t>(*arith_kernel_set(ArithOp::Divide, ScalarKind::I8), -7, 2), -3);
}

}  // namespace
}  // namespace voq
