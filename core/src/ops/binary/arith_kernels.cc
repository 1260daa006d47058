/*
 * Picks the row kernels for a binary arithmetic operation at run time and defines the checked loop
 * for integer division. arith_kernel_set switches on the operation, then visit_scalar_kind turns
 * the kind into a C++ type whose instantiated set can be returned by pointer. Add, subtract,
 * multiply and the base of a power pass through signed_twin first; division does not. Callers have
 * to test for nullptr, which marks a combination without kernels.
 */
#include "ops/binary/arith_kernels.h"

#include <limits>
#include <type_traits>

#include "ops/binary/arith_ops.h"
#include "panic.h"

namespace voq {
namespace {

using arith::AddOp;
using arith::DivideOp;
using arith::MultiplyOp;
using arith::PowerOp;
using arith::SubtractOp;

// Stops the read for the two quotients that do not exist: a zero divisor
// (tested first), and MIN / -1 of a signed type.
template <class T>
inline void check_division(T a, T b) {
  if (b == 0) panic("attempt to divide by zero");
  // For an unsigned T, min() is 0 and T(-1) is the maximum, so without this guard the u8 division
  // 0 / 255 would stop as an overflow.
  if constexpr (std::is_signed_v<T>) {
    if (a == std::numeric_limits<T>::min() && b == T(-1)) {
      panic("attempt to divide with overflow");
    }
  }
}

// Integer division. Elements go in groups (four, or a 128-byte block when
// everything is contiguous) that are all tested before any of their
// quotients is written, so a stop leaves its whole group unwritten and every
// earlier group written; the tail goes one element at a time.
template <class T, bool InContiguous, bool OutContiguous>
void checked_divide_row(const KernelContext* ctx, std::byte* out, uint64_t /*out_span*/,
                        int64_t out_stride, uint64_t count) {
  using kernel_detail::load;
  using kernel_detail::store;
  // Gives 128 elements for int8_t and 16 for int64_t. The size is visible to callers, since it
  // decides how many results exist after a stop.
  constexpr uint64_t group = InContiguous && OutContiguous ? 128 / sizeof(T) : 4;
  const std::byte* a = ctx->inputs[0].ptr;
  const std::byte* b = ctx->inputs[1].ptr;
  const int64_t a_step = InContiguous ? int64_t{sizeof(T)} : ctx->inputs[0].stride;
  const int64_t b_step = InContiguous ? int64_t{sizeof(T)} : ctx->inputs[1].stride;
  const int64_t out_step = OutContiguous ? int64_t{sizeof(T)} : out_stride;
  auto quotient = [&](uint64_t i) {
    const auto offset = static_cast<int64_t>(i);
    const T x = load<T>(a + offset * a_step);
    const T y = load<T>(b + offset * b_step);
    check_division(x, y);
    return arith::int_quotient(x, y);
  };
  uint64_t i = 0;
  T block[group];
  for (; i + group <= count; i += group) {
    // Quotients wait in block until the whole group has passed check_division; storing them
    // directly would leave part of a group written when a later element panics.
    for (uint64_t j = 0; j < group; ++j) block[j] = quotient(i + j);
    for (uint64_t j = 0; j < group; ++j) {
      store<T>(out + static_cast<int64_t>(i + j) * out_step, block[j]);
    }
  }
  // With count 10 and groups of 4, the tail is elements 8 and 9.
  for (; i < count; ++i) store<T>(out + static_cast<int64_t>(i) * out_step, quotient(i));
}

template <class T, class Op>
const KernelSet* same_type_set_for(KernelIsa isa) {
  return binary_kernels_for<T, T, T, Op>(isa);
}

// The initializers are positional: strided, output contiguous, both contiguous, input contiguous.
// The fully contiguous kernel comes third, not last.
template <class T>
inline constexpr KernelSet checked_divide_set = {
    &checked_divide_row<T, false, false>, &checked_divide_row<T, false, true>,
    &checked_divide_row<T, true, true>, &checked_divide_row<T, true, false>};

template <class Base, class Exponent>
inline constexpr KernelSet power_set = binary_kernel_set<Base, Exponent, Base, PowerOp>();

template <class Op>
const KernelSet* wrapping_or_float_set(ScalarKind kind, KernelIsa isa) {
  return visit_scalar_kind(signed_twin(kind), [isa](auto tag) -> const KernelSet* {
    using T = typename decltype(tag)::type;
    // Has to be a compile-time branch, because the wrapping operations use std::make_unsigned,
    // which does not accept bool.
    if constexpr (std::is_same_v<T, bool>) {
      return nullptr;
    } else {
      return same_type_set_for<T, Op>(isa);
    }
  });
}

// Works on the kind itself, since quotients depend on signedness: the byte 200 divided by 2 is 100
// as u8 but -28 as i8.
const KernelSet* divide_set(ScalarKind kind, KernelIsa isa) {
  return visit_scalar_kind(kind, [isa](auto tag) -> const KernelSet* {
    using T = typename decltype(tag)::type;
    // bool also satisfies std::is_integral_v, so it must be ruled out before the integer branch.
    if constexpr (std::is_same_v<T, bool>) {
      return nullptr;
    } else if constexpr (std::is_integral_v<T>) {
      return &checked_divide_set<T>;
    } else {
      return same_type_set_for<T, DivideOp>(isa);
    }
  });
}

}  // namespace

ScalarKind signed_twin(ScalarKind kind) {
  switch (kind) {
    case ScalarKind::U8:
      return ScalarKind::I8;
    case ScalarKind::U16:
      return ScalarKind::I16;
    case ScalarKind::U32:
      return ScalarKind::I32;
    case ScalarKind::U64:
      return ScalarKind::I64;
    default:
      return kind;
  }
}

const KernelSet* arith_kernel_set(ArithOp op, ScalarKind kind, KernelIsa isa) {
  switch (op) {
    case ArithOp::Add:
      return wrapping_or_float_set<AddOp>(kind, isa);
    case ArithOp::Subtract:
      return wrapping_or_float_set<SubtractOp>(kind, isa);
    case ArithOp::Multiply:
      return wrapping_or_float_set<MultiplyOp>(kind, isa);
    case ArithOp::Divide:
      return divide_set(kind, isa);
  }
  return nullptr;
}

const KernelSet* power_kernel_set(ScalarKind base, ScalarKind exponent) {
  using K = ScalarKind;
  // Only the base is folded to its signed twin. The exponent must match exactly, so (U8, U8) finds
  // the I8 row while (I8, I8) gets nullptr.
  switch (signed_twin(base)) {
    case K::I8:
      return exponent == K::U8 ? &power_set<int8_t, uint8_t> : nullptr;
    case K::I16:
      return exponent == K::U16 ? &power_set<int16_t, uint16_t> : nullptr;
    case K::I32:
      return exponent == K::U32 ? &power_set<int32_t, uint32_t> : nullptr;
    case K::I64:
      return exponent == K::U32 ? &power_set<int64_t, uint32_t> : nullptr;
    case K::F32:
      if (exponent == K::F32) return &power_set<float, float>;
      return exponent == K::I32 ? &power_set<float, int32_t> : nullptr;
    case K::F64:
      if (exponent == K::F64) return &power_set<double, double>;
      return exponent == K::I32 ? &power_set<double, int32_t> : nullptr;
    default:
      return nullptr;
  }
}

}  // namespace voq
