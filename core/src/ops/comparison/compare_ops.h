// The per-element rules of the comparisons (less, less_equal, equal,
// not_equal) and of the closeness test `isclose`, one small operation type
// each, generic over the element type, and the exact comparison of a signed
// with an unsigned integer built on them. The row kernels are instantiated from
// these; tests use them as the scalar reference.
//
// Every rule is written without branches (bitwise combination of the tests),
// so that the contiguous loops vectorise. Results are 1 or 0.
#pragma once

#include <cmath>
#include <cstdint>
#include <limits>
#include <type_traits>

#include "ops/elementwise/kernel.h"
#include "scalar_type.h"
#include "util/f16.h"

namespace voq::compare {

// A bool element as the byte it is stored in. Kernels never load a C++
// `bool` from memory (a byte other than 0 or 1 would be undefined
// behaviour); any nonzero byte is true.
struct BoolByte {
  uint8_t byte = 0;
};

template <class T>
inline constexpr bool is_complex_v = false;
template <class T>
inline constexpr bool is_complex_v<Complex<T>> = true;

// The element type a kernel loads for a kind: bool becomes its byte.
template <class T>
using kernel_element_t = std::conditional_t<std::is_same_v<T, bool>, BoolByte, T>;

// f16 patterns compared as IEEE half-precision values without conversion.
// The key of a non-NaN pattern is its magnitude with the pattern's sign, so
// the two zeros share the key 0 and the keys order like the values.
constexpr int32_t f16_order_key(uint16_t bits) {
  const int32_t magnitude = bits & 0x7FFF;
  const int32_t negative = -static_cast<int32_t>(bits >> 15);  // 0 or -1
  return (magnitude ^ negative) - negative;
}
// Branch-free "and" and "or" of two tests: both sides are always evaluated,
// which lets the loops that call them vectorise.
constexpr bool both(bool a, bool b) {
  return static_cast<bool>(static_cast<unsigned>(a) & static_cast<unsigned>(b));
}
constexpr bool either(bool a, bool b) {
  return static_cast<bool>(static_cast<unsigned>(a) | static_cast<unsigned>(b));
}

constexpr bool f16_either_nan(uint16_t a, uint16_t b) {
  return static_cast<bool>(((a & 0x7FFFu) > 0x7C00u) | ((b & 0x7FFFu) > 0x7C00u));
}
constexpr bool f16_less(uint16_t a, uint16_t b) {
  return both(!f16_either_nan(a, b), f16_order_key(a) < f16_order_key(b));
}
constexpr bool f16_less_equal(uint16_t a, uint16_t b) {
  return both(!f16_either_nan(a, b), f16_order_key(a) <= f16_order_key(b));
}
constexpr bool f16_equal(uint16_t a, uint16_t b) {
  return both(!f16_either_nan(a, b), f16_order_key(a) == f16_order_key(b));
}

constexpr bool truth(BoolByte v) {
  return v.byte != 0;
}

struct LessOp {
  template <class T>
  constexpr bool apply(T a, T b) const {
    if constexpr (std::is_same_v<T, f16>) {
      return f16_less(a.bits, b.bits);
    } else if constexpr (std::is_same_v<T, BoolByte>) {
      return both(!truth(a), truth(b));
    } else {
      static_assert(!is_complex_v<T>, "complex numbers have no order");
      return a < b;
    }
  }
};

struct LessEqualOp {
  template <class T>
  constexpr bool apply(T a, T b) const {
    if constexpr (std::is_same_v<T, f16>) {
      return f16_less_equal(a.bits, b.bits);
    } else if constexpr (std::is_same_v<T, BoolByte>) {
      return either(!truth(a), truth(b));
    } else {
      static_assert(!is_complex_v<T>, "complex numbers have no order");
      return a <= b;
    }
  }
};

struct EqualOp {
  template <class T>
  constexpr bool apply(T a, T b) const {
    if constexpr (std::is_same_v<T, f16>) {
      return f16_equal(a.bits, b.bits);
    } else if constexpr (std::is_same_v<T, BoolByte>) {
      return truth(a) == truth(b);
    } else if constexpr (is_complex_v<T>) {
      return (a.re == b.re) & (a.im == b.im);
    } else {
      return a == b;
    }
  }
};

struct NotEqualOp {
  template <class T>
  constexpr bool apply(T a, T b) const {
    return !EqualOp{}.apply(a, b);
  }
};

template <class T>
constexpr bool is_negative(T v) {
  if constexpr (std::is_signed_v<T>) {
    return v < 0;
  } else {
    (void)v;
    return false;
  }
}

// `Op` of a signed and an unsigned integer of one width, in either order,
// with the exact answer (a common type of the width would wrap one of them):
// a negative value lies below every unsigned one, so it gives what `Op`
// gives for any pair in that order; otherwise both compare as unsigned.
template <class Op>
struct SignedUnsignedOp {
  template <class A, class B>
  constexpr bool apply(A a, B b) const {
    static_assert(std::is_signed_v<A> != std::is_signed_v<B> && sizeof(A) == sizeof(B));
    using U = std::make_unsigned_t<A>;
    constexpr bool when_negative = std::is_signed_v<A> ? Op{}.apply(0, 1) : Op{}.apply(1, 0);
    const bool negative = either(is_negative(a), is_negative(b));
    return either(both(negative, when_negative),
                  both(!negative, Op{}.apply(static_cast<U>(a), static_cast<U>(b))));
  }
};

// The tolerances of one `isclose` node, in the order the kernels read them:
// (rtol, atol) for real elements; for complex elements the absolute
// tolerance of the real and of the imaginary parts as one complex value,
// then rtol. Every value is used as stored (negative, infinite or NaN ones
// included).
template <class T>
struct ApproxEqTolerances {
  T rtol;
  T atol;
};
template <class R>
struct ApproxEqTolerances<Complex<R>> {
  Complex<R> atol;
  R rtol;
};

// The symmetric closeness rule on one real value pair: equal values are
// close; otherwise an infinity is close to nothing; otherwise close when
// |a - b| <= atol or |a - b| <= rtol * max(|a|, |b|), each step rounded
// once in R. A NaN anywhere in a comparison makes it false.
template <class R>
constexpr bool real_close(R a, R b, R rtol, R atol) {
  const R abs_a = std::fabs(a);
  const R abs_b = std::fabs(b);
  const R inf = std::numeric_limits<R>::infinity();
  const bool infinite = (abs_a == inf) | (abs_b == inf);
  const R d = std::fabs(a - b);
  const R m = abs_b > abs_a ? abs_b : abs_a;
  const R r = rtol * m;
  return (a == b) | ((!infinite) & ((d <= atol) | (d <= r)));
}

// The same rule in half precision: each arithmetic step in f32, rounded
// back to f16 (f32 holds enough bits for both roundings to be harmless), the
// tests on the patterns.
constexpr bool f16_close(uint16_t a, uint16_t b, uint16_t rtol, uint16_t atol) {
  const uint16_t mag_a = a & 0x7FFF;
  const uint16_t mag_b = b & 0x7FFF;
  const bool infinite = (mag_a == 0x7C00) | (mag_b == 0x7C00);
  const uint16_t d =
      static_cast<uint16_t>(float_to_f16(f16_to_float(a) - f16_to_float(b)) & 0x7FFF);
  const uint16_t m = mag_b > mag_a ? mag_b : mag_a;
  const uint16_t r = float_to_f16(f16_to_float(m) * f16_to_float(rtol));
  return either(f16_equal(a, b),
                both(!infinite, either(f16_less_equal(d, atol), f16_less_equal(d, r))));
}

template <class T>
class IsCloseOp {
 public:
  using Tolerances = ApproxEqTolerances<T>;

  explicit constexpr IsCloseOp(const Tolerances& tolerances) : tol_(tolerances) {}
  // The kernels find the node's tolerance record as the first parameter.
  explicit IsCloseOp(const KernelContext* ctx)
      : tol_(*static_cast<const Tolerances*>(ctx->params)) {}

  constexpr bool apply(T a, T b) const {
    if constexpr (std::is_same_v<T, f16>) {
      return f16_close(a.bits, b.bits, tol_.rtol.bits, tol_.atol.bits);
    } else if constexpr (is_complex_v<T>) {
      return both(real_close(a.re, b.re, tol_.rtol, tol_.atol.re),
                  real_close(a.im, b.im, tol_.rtol, tol_.atol.im));
    } else {
      return real_close(a, b, tol_.rtol, tol_.atol);
    }
  }

 private:
  Tolerances tol_;
};

}  // namespace voq::compare
