// The per-element rules of the one-input math operations, one small
// operation type each, generic over the element type. The row kernels are
// instantiated from these; tests use them as the scalar reference.
#pragma once

#include <bit>
#include <cmath>
#include <cstdint>
#include <limits>
#include <type_traits>

#include "ops/binary/arith_ops.h"
#include "scalar_type.h"
#include "util/f16.h"

namespace voq::unary {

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
      const T root = std::sqrt(x);
      return x < T(0) ? std::numeric_limits<T>::quiet_NaN() : root;
    }
  }
};

}  // namespace voq::unary
