// A set of per-dimension flags (pinned block dims, reduced dims): two bytes.
#pragma once

#include <cstdint>
#include <span>

#include "error.h"

namespace voq {

class Bitmap {
 public:
  constexpr Bitmap() = default;
  constexpr Bitmap(uint8_t bits, uint8_t len) : bits_(bits), len_(len) {}

  // bit i = flags[i]; more than NDIM_MAX flags is `TooManyDimensions`.
  static Result<Bitmap> from_bools(std::span<const bool> flags);
  // A bitmap of `len` flags, all set or all clear.
  static Bitmap filled(uint8_t len, bool value);

  constexpr uint8_t bits() const { return bits_; }
  constexpr uint8_t len() const { return len_; }
  bool get(size_t dim) const;
  void set(size_t dim);
  // Inserts a cleared flag at `pos`, shifting the flags at and above it up.
  void insert(size_t pos);

  friend constexpr bool operator==(const Bitmap&, const Bitmap&) = default;

 private:
  uint8_t bits_ = 0;
  uint8_t len_ = 0;
};

}  // namespace voq
