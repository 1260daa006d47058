// A scalar reference for casts, written independently of the kernels: it
// works on exact values (x87 long double holds every 64-bit integer and every
// f16/f32/f64 value) and builds NaN bit patterns field by field, instead of
// relying on the processor's conversions or on util/f16.h.
#pragma once

#include <array>
#include <bit>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <limits>

#include "scalar_type.h"

namespace voq::testing {

static_assert(std::numeric_limits<long double>::digits >= 64,
              "the cast reference needs a 64-bit significand");

// One real element by what it is: an integer (bool as 0 or 1), a non-NaN
// floating value (exact), or a NaN with its sign and its fraction top-aligned
// to 52 bits (the quiet bit included).
struct RefReal {
  enum class Tag { Integer, Value, NaN } tag = Tag::Integer;
  __int128 integer = 0;
  long double value = 0;
  bool negative = false;
  uint64_t fraction52 = 0;
  bool from_f64 = false;  // an f64 value reaches f16 through f32 (two roundings)
};

template <class T>
inline T load_bits(const std::byte* p) {
  T v;
  std::memcpy(&v, p, sizeof v);
  return v;
}

inline RefReal ref_f16(uint16_t h) {
  RefReal r;
  const bool negative = (h & 0x8000) != 0;
  const int e = (h >> 10) & 0x1F;
  const int f = h & 0x3FF;
  if (e == 0x1F && f != 0) {
    r.tag = RefReal::Tag::NaN;
    r.negative = negative;
    r.fraction52 = uint64_t(f) << 42;
    return r;
  }
  r.tag = RefReal::Tag::Value;
  const long double magnitude = e == 0x1F ? INFINITY
                                : e == 0  ? std::ldexp((long double)f, -24)
                                          : std::ldexp((long double)(1024 + f), e - 25);
  r.value = negative ? -magnitude : magnitude;
  return r;
}

// An f32 (Float float, Bits uint32_t) or f64 (double, uint64_t) element.
template <class Float, class Bits>
inline RefReal ref_floating(Bits bits) {
  constexpr int fraction_bits = std::numeric_limits<Float>::digits - 1;
  constexpr Bits fraction_mask = (Bits{1} << fraction_bits) - 1;
  constexpr Bits exponent_mask = ~fraction_mask & (~Bits{0} >> 1);
  RefReal r;
  r.from_f64 = sizeof(Float) == 8;
  if ((bits & exponent_mask) == exponent_mask && (bits & fraction_mask) != 0) {
    r.tag = RefReal::Tag::NaN;
    r.negative = (bits >> (8 * sizeof(Bits) - 1)) != 0;
    r.fraction52 = uint64_t(bits & fraction_mask) << (52 - fraction_bits);
    return r;
  }
  r.tag = RefReal::Tag::Value;
  r.value = std::bit_cast<Float>(bits);
  return r;
}

inline RefReal ref_integer(__int128 v) {
  RefReal r;
  r.integer = v;
  return r;
}

// The real element (or one part of a complex element) at `p`.
inline RefReal ref_read(ScalarKind kind, const std::byte* p) {
  switch (kind) {
    case ScalarKind::I8: return ref_integer(load_bits<int8_t>(p));
    case ScalarKind::I16: return ref_integer(load_bits<int16_t>(p));
    case ScalarKind::I32: return ref_integer(load_bits<int32_t>(p));
    case ScalarKind::I64: return ref_integer(load_bits<int64_t>(p));
    case ScalarKind::U8: return ref_integer(load_bits<uint8_t>(p));
    case ScalarKind::U16: return ref_integer(load_bits<uint16_t>(p));
    case ScalarKind::U32: return ref_integer(load_bits<uint32_t>(p));
    case ScalarKind::U64: return ref_integer(load_bits<uint64_t>(p));
    case ScalarKind::Bool: return ref_integer(load_bits<uint8_t>(p) != 0);
    case ScalarKind::F16: return ref_f16(load_bits<uint16_t>(p));
    case ScalarKind::F32:
    case ScalarKind::ComplexF32: return ref_floating<float>(load_bits<uint32_t>(p));
    case ScalarKind::F64:
    case ScalarKind::ComplexF64: return ref_floating<double>(load_bits<uint64_t>(p));
  }
  return {};
}

// The f16 nearest to `v` (ties to even), magnitudes from 65520 up to infinity.
inline uint16_t ref_round_to_f16(long double v) {
  const uint16_t sign = std::signbit(v) ? 0x8000 : 0;
  const long double m = std::fabs(v);
  if (m == 0) return sign;
  if (m >= 65520) return sign | 0x7C00;
  int k = 0;
  std::frexp(m, &k);  // m = f * 2^k, f in [0.5, 1)
  const int e = std::max(k - 1, -14);
  const long double quantum = std::ldexp(1.0L, e - 10);
  const long double q = std::nearbyint(m / quantum);  // the default mode: to nearest even
  if (e == -14 && q < 1024) return sign | static_cast<uint16_t>(q);
  return sign | static_cast<uint16_t>(((e + 15) << 10) + (static_cast<int>(q) - 1024));
}

inline uint64_t ref_to_f64_bits(const RefReal& r) {
  if (r.tag == RefReal::Tag::NaN) {
    return (r.negative ? 0x8000000000000000u : 0) | 0x7FF8000000000000u | r.fraction52;
  }
  const long double v = r.tag == RefReal::Tag::Integer ? (long double)r.integer : r.value;
  return std::bit_cast<uint64_t>(static_cast<double>(v));
}

inline uint32_t ref_to_f32_bits(const RefReal& r) {
  if (r.tag == RefReal::Tag::NaN) {
    return (r.negative ? 0x80000000u : 0) | 0x7FC00000u | uint32_t(r.fraction52 >> 29);
  }
  const long double v = r.tag == RefReal::Tag::Integer ? (long double)r.integer : r.value;
  return std::bit_cast<uint32_t>(static_cast<float>(v));
}

inline uint16_t ref_to_f16_bits(const RefReal& r) {
  if (r.tag == RefReal::Tag::NaN) {
    return (r.negative ? 0x8000 : 0) | 0x7E00 | uint16_t(r.fraction52 >> 42);
  }
  if (r.tag == RefReal::Tag::Integer) return ref_round_to_f16((long double)r.integer);
  // An f64 is rounded to f32 first.
  const long double v = r.from_f64 ? (long double)static_cast<float>(r.value) : r.value;
  return ref_round_to_f16(v);
}

// The integer of `r` in a target of `bits` bits, as its two's-complement bits.
inline uint64_t ref_to_integer_bits(const RefReal& r, int bits, bool is_signed) {
  const uint64_t mask = bits == 64 ? ~uint64_t{0} : (uint64_t{1} << bits) - 1;
  if (r.tag == RefReal::Tag::Integer) return static_cast<uint64_t>(r.integer) & mask;
  if (r.tag == RefReal::Tag::NaN) return 0;
  const long double lo = is_signed ? -std::ldexp(1.0L, bits - 1) : 0.0L;
  const long double hi = is_signed ? std::ldexp(1.0L, bits - 1) - 1 : std::ldexp(1.0L, bits) - 1;
  long double t = std::trunc(r.value);
  if (t < lo) t = lo;
  if (t > hi) t = hi;
  const __int128 v =
      is_signed ? __int128(static_cast<int64_t>(t)) : __int128(static_cast<uint64_t>(t));
  return static_cast<uint64_t>(v) & mask;
}

inline bool ref_nonzero(const RefReal& r) {
  switch (r.tag) {
    case RefReal::Tag::Integer: return r.integer != 0;
    case RefReal::Tag::Value: return r.value != 0;
    case RefReal::Tag::NaN: return true;
  }
  return true;
}

// The target element's bytes for the source element at `src` (the pair must
// be an accepted cast of different kinds).
inline std::array<std::byte, 16> reference_cast(ScalarKind from, ScalarKind to,
                                                const std::byte* src) {
  std::array<std::byte, 16> out{};
  const auto put = [&out](auto bits, size_t offset) {
    std::memcpy(out.data() + offset, &bits, sizeof bits);
  };
  const bool complex_source =
      from == ScalarKind::ComplexF32 || from == ScalarKind::ComplexF64;
  const size_t part_size = from == ScalarKind::ComplexF32 ? 4 : 8;
  const RefReal re = ref_read(from, src);
  const RefReal im = complex_source ? ref_read(from, src + part_size) : ref_integer(0);
  switch (to) {
    case ScalarKind::Bool:
      put(uint8_t(ref_nonzero(re) || ref_nonzero(im)), 0);
      break;
    case ScalarKind::F16: put(ref_to_f16_bits(re), 0); break;
    case ScalarKind::F32: put(ref_to_f32_bits(re), 0); break;
    case ScalarKind::F64: put(ref_to_f64_bits(re), 0); break;
    case ScalarKind::ComplexF32:
    case ScalarKind::ComplexF64: {
      const bool wide = to == ScalarKind::ComplexF64;
      const size_t part = wide ? 8 : 4;
      const auto put_part = [&](const RefReal& r, size_t offset) {
        if (wide) {
          put(ref_to_f64_bits(r), offset);
        } else {
          put(ref_to_f32_bits(r), offset);
        }
      };
      // A real part of the part's own type is moved bit for bit (a signalling
      // NaN stays signalling); every other route quiets NaNs.
      if (from == (wide ? ScalarKind::F64 : ScalarKind::F32)) {
        std::memcpy(out.data(), src, part);
      } else {
        put_part(re, 0);
      }
      put_part(im, part);
      break;
    }
    default: {
      const ScalarKindInfo& info = scalar_kind_info(to);
      const uint64_t bits =
          ref_to_integer_bits(re, info.itemsize * 8, info.number_class == NumberClass::Signed);
      std::memcpy(out.data(), &bits, info.itemsize);
      break;
    }
  }
  return out;
}

}  // namespace voq::testing
