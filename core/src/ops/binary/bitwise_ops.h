// The per-element rules of the bit operations: bitwise and, or and exclusive
// or of integers; logical and, or and exclusive or of bool bytes; shifts and
// rotations with the amount taken modulo the value's width. The row kernels
// are instantiated from these; tests use them as the scalar reference.
#pragma once

#include <bit>
#include <cstdint>
#include <type_traits>

namespace voq::bitwise {

// The unsigned type in which bits of T are moved: at least 32 bits wide, so
// that integer promotion never turns a shift into a signed one.
template <class T>
using ShiftType =
    std::conditional_t<(sizeof(T) < sizeof(uint32_t)), uint32_t, std::make_unsigned_t<T>>;

template <class T>
inline constexpr unsigned bit_width_of = 8 * sizeof(T);

// The count an amount stands for: its low bits, modulo the width of T, read
// on its two's-complement pattern (-1 counts W - 1; W counts 0).
template <class T, class Amount>
constexpr unsigned reduced_count(Amount amount) {
  return static_cast<unsigned>(static_cast<std::make_unsigned_t<Amount>>(amount)) &
         (bit_width_of<T> - 1);
}

struct AndOp {
  template <class T>
  constexpr T apply(T a, T b) const {
    return static_cast<T>(a & b);
  }
};
struct OrOp {
  template <class T>
  constexpr T apply(T a, T b) const {
    return static_cast<T>(a | b);
  }
};
struct XorOp {
  template <class T>
  constexpr T apply(T a, T b) const {
    return static_cast<T>(a ^ b);
  }
};

// bool bytes: any nonzero byte is true, and the result is always 0 or 1
// (NumPy may hand over a bool view of arbitrary bytes).
struct LogicalAndOp {
  constexpr uint8_t apply(uint8_t a, uint8_t b) const { return (a != 0) & (b != 0); }
};
struct LogicalOrOp {
  constexpr uint8_t apply(uint8_t a, uint8_t b) const { return (a | b) != 0; }
};
struct LogicalXorOp {
  constexpr uint8_t apply(uint8_t a, uint8_t b) const { return (a != 0) != (b != 0); }
};

struct ShiftLeftOp {
  template <class T>
  constexpr T apply(T value, T amount) const {
    using U = std::make_unsigned_t<T>;
    return static_cast<T>(static_cast<U>(static_cast<ShiftType<T>>(static_cast<U>(value))
                                         << reduced_count<T>(amount)));
  }
};

// Arithmetic for signed T (the sign bit is copied in), logical for unsigned.
struct ShiftRightOp {
  template <class T>
  constexpr T apply(T value, T amount) const {
    return static_cast<T>(value >> reduced_count<T>(amount));
  }
};

// Rotations move the bit pattern whatever the signedness; the amount is u32.
struct RotateLeftOp {
  template <class T>
  constexpr T apply(T value, uint32_t amount) const {
    using U = std::make_unsigned_t<T>;
    return static_cast<T>(
        std::rotl(static_cast<U>(value), static_cast<int>(reduced_count<T>(amount))));
  }
};
struct RotateRightOp {
  template <class T>
  constexpr T apply(T value, uint32_t amount) const {
    using U = std::make_unsigned_t<T>;
    return static_cast<T>(
        std::rotr(static_cast<U>(value), static_cast<int>(reduced_count<T>(amount))));
  }
};

}  // namespace voq::bitwise
