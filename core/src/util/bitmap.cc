/*
 * Packs per-dimension flags into one byte, flag i in bit i, next to their count. The functions
 * here leave the bits beyond the count clear, which the defaulted equality relies on.
 */
#include "util/bitmap.h"

#include "dimension.h"

namespace voq {

Result<Bitmap> Bitmap::from_bools(std::span<const bool> flags) {
  if (flags.size() > NDIM_MAX) return std::unexpected(too_many_dimensions_error(flags.size()));
  uint8_t bits = 0;
  for (size_t i = 0; i < flags.size(); ++i) bits |= static_cast<uint8_t>(flags[i]) << i;
  return Bitmap(bits, static_cast<uint8_t>(flags.size()));
}

Bitmap Bitmap::filled(uint8_t len, bool value) {
  VOQ_ASSERT(len <= NDIM_MAX, "assertion failed: ndim <= NDIM_MAX");
  // For `len` 3 this is 8 - 1 = 0b111.
  uint8_t bits = value ? static_cast<uint8_t>((1u << len) - 1) : 0;
  return Bitmap(bits, len);
}

bool Bitmap::get(size_t dim) const {
  VOQ_ASSERT(dim < len_, "assertion failed: dim < self.len()");
  return (bits_ >> dim) & 1;
}

void Bitmap::set(size_t dim) {
  VOQ_ASSERT(dim < len_, "assertion failed: dim < self.len()");
  bits_ |= static_cast<uint8_t>(1u << dim);
}

void Bitmap::insert(size_t pos) {
  VOQ_ASSERT(pos <= len_ && len_ < NDIM_MAX,
             "assertion failed: pos <= self.len() && self.len() < NDIM_MAX");
  // Inserting at 1 into 0b101 keeps low = 0b001, moves the rest to high = 0b1000, and gives
  // 0b1001.
  unsigned low = bits_ & ((1u << pos) - 1);
  unsigned high = (static_cast<unsigned>(bits_) >> pos) << (pos + 1);
  bits_ = static_cast<uint8_t>(low | high);
  ++len_;
}

}  // namespace voq
