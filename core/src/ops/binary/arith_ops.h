// The per-element arithmetic of the binary operations add, subtract,
// multiply, divide and power, one small operation type each, generic over the
// element type. The row kernels are instantiated from these; tests use them as
// the scalar reference.
//
// Integers wrap modulo 2^width (computed in unsigned types); floats are one
// IEEE operation per element in their own precision; f16 goes through f32
// with the NaN rules of util/f16.h; complex numbers use the plain textbook
// formulas with every product rounded on its own and no rescaling.
#pragma once

#include <cmath>
#include <cstdint>
#include <type_traits>

#include "scalar_type.h"
#include "util/f16.h"

namespace voq::arith {

template <class T>
inline constexpr bool is_complex_v = false;
template <class T>
inline constexpr bool is_complex_v<Complex<T>> = true;

// The unsigned type in which wrapping arithmetic on T is done: at least
// 32 bits wide, so that integer promotion can never make it signed (u16 *
// u16 would otherwise overflow int).
template <class T>
using WrapType =
    std::conditional_t<(sizeof(T) < sizeof(uint32_t)), uint32_t, std::make_unsigned_t<T>>;

template <class T>
constexpr T wrap_add(T a, T b) {
  return static_cast<T>(static_cast<WrapType<T>>(a) + static_cast<WrapType<T>>(b));
}
template <class T>
constexpr T wrap_sub(T a, T b) {
  return static_cast<T>(static_cast<WrapType<T>>(a) - static_cast<WrapType<T>>(b));
}
template <class T>
constexpr T wrap_mul(T a, T b) {
  // Narrow types keep only the low bits, which do not depend on signedness.
  using W = WrapType<T>;
  return static_cast<T>(static_cast<W>(static_cast<std::make_unsigned_t<T>>(a)) *
                        static_cast<W>(static_cast<std::make_unsigned_t<T>>(b)));
}

struct AddOp {
  template <class T>
  constexpr T apply(T a, T b) const {
    if constexpr (std::is_integral_v<T>) {
      return wrap_add(a, b);
    } else if constexpr (std::is_same_v<T, f16>) {
      return f16{f16_add(a.bits, b.bits)};
    } else if constexpr (is_complex_v<T>) {
      return {a.re + b.re, a.im + b.im};
    } else {
      return a + b;
    }
  }
};

struct SubtractOp {
  template <class T>
  constexpr T apply(T a, T b) const {
    if constexpr (std::is_integral_v<T>) {
      return wrap_sub(a, b);
    } else if constexpr (std::is_same_v<T, f16>) {
      return f16{f16_sub(a.bits, b.bits)};
    } else if constexpr (is_complex_v<T>) {
      return {a.re - b.re, a.im - b.im};
    } else {
      return a - b;
    }
  }
};

struct MultiplyOp {
  template <class T>
  constexpr T apply(T a, T b) const {
    if constexpr (std::is_integral_v<T>) {
      return wrap_mul(a, b);
    } else if constexpr (std::is_same_v<T, f16>) {
      return f16{f16_mul(a.bits, b.bits)};
    } else if constexpr (is_complex_v<T>) {
      // Four products, each rounded before it is summed.
      const auto p1 = a.re * b.re;
      const auto p2 = a.im * b.im;
      const auto p3 = a.im * b.re;
      const auto p4 = a.re * b.im;
      return {p1 - p2, p3 + p4};
    } else {
      return a * b;
    }
  }
};

// True division of floats and complex numbers. Integer division has its own
// checked row kernel (a zero divisor or MIN / -1 stops the read).
struct DivideOp {
  template <class T>
  constexpr T apply(T a, T b) const {
    if constexpr (std::is_same_v<T, f16>) {
      return f16{f16_div(a.bits, b.bits)};
    } else if constexpr (is_complex_v<T>) {
      // Multiplication by the conjugate over the squared modulus, unscaled:
      // den overflows or underflows as IEEE arithmetic says.
      const auto cc = b.re * b.re;
      const auto dd = b.im * b.im;
      const auto den = cc + dd;
      const auto xc = a.re * b.re;
      const auto yd = a.im * b.im;
      const auto yc = a.im * b.re;
      const auto xd = a.re * b.im;
      const auto re_num = xc + yd;
      const auto im_num = yc - xd;
      return {re_num / den, im_num / den};
    } else {
      static_assert(std::is_floating_point_v<T>, "integer division is checked_divide");
      return a / b;
    }
  }
};

// The truncating quotient of two integers whose divisor is known to be
// nonzero and that are not MIN / -1. 8- and 16-bit operands divide at 32 bits.
template <class T>
constexpr T int_quotient(T a, T b) {
  using Wide = std::conditional_t<(sizeof(T) < 4), std::conditional_t<std::is_signed_v<T>, int32_t, uint32_t>, T>;
  return static_cast<T>(static_cast<Wide>(a) / static_cast<Wide>(b));
}

// Integer power by square-and-multiply modulo 2^width; E is unsigned.
struct PowerOp {
  template <class T, class E>
  constexpr T apply(T base, E exponent) const {
    if constexpr (std::is_integral_v<T>) {
      static_assert(std::is_unsigned_v<E>);
      using W = WrapType<T>;
      using U = std::make_unsigned_t<T>;
      if (exponent == 0) return T{1};
      W b = static_cast<U>(base);
      W acc = 1;
      while (true) {
        while ((exponent & 1u) == 0) {
          b = static_cast<U>(b * b);
          exponent = static_cast<E>(exponent >> 1);
        }
        acc = static_cast<U>(b * acc);
        if (exponent == 1) break;
        b = static_cast<U>(b * b);
        exponent = static_cast<E>(exponent >> 1);
      }
      return static_cast<T>(static_cast<U>(acc));
    } else if constexpr (std::is_same_v<T, float>) {
      // An i32 exponent is rounded to f32 first (2^24 + 1 becomes 2^24).
      return std::pow(base, static_cast<float>(exponent));
    } else {
      static_assert(std::is_same_v<T, double>);
      return std::pow(base, static_cast<double>(exponent));
    }
  }
};

}  // namespace voq::arith
