// The bit shuffle filter: gathers bits of equal significance, one step finer
// than the byte shuffle.
//
// Layout of a block of `len` bytes with N = len / itemsize items: let N8 be N
// rounded down to a multiple of 8, s = N8 / 8 and L = N8 * itemsize. The first
// L bytes are 8 * itemsize bit rows of s bytes; row 8 * h + k holds bit k of
// byte h of items 0..N8-1, the item 8 * g + j in bit j of row byte g. So bit k
// of byte h of item m moves to bit m mod 8 of byte (8 * h + k) * s + m / 8.
// Bytes from L on (the last N - N8 items and any partial item) stay as they
// are. The layout is part of the stored data and never changes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

#include "codec/filter/byte_shuffle.h"

namespace voq {

// The scratch length (L above) that both directions need for a block of
// `len` bytes; 0 below 8 items. The codec takes it from its pool at
// alignment 16. Preconditions: itemsize > 0.
size_t bit_shuffle_scratch_size(size_t len, size_t itemsize);

// Writes the bit-shuffled layout of `src` into `dst`, using `scratch` (at
// least `bit_shuffle_scratch_size` bytes, any alignment; its contents are
// overwritten) as working space. Preconditions (an internal failure
// otherwise): itemsize > 0, equal lengths, a large enough scratch; none of the
// three ranges overlap.
void bit_shuffle(std::span<const uint8_t> src, std::span<uint8_t> dst, size_t itemsize,
                 std::span<uint8_t> scratch);
// Inverse of `bit_shuffle`: `src` holds the bit-shuffled layout, `dst`
// receives the raw bytes. Same preconditions.
void bit_unshuffle(std::span<const uint8_t> src, std::span<uint8_t> dst, size_t itemsize,
                   std::span<uint8_t> scratch);

// The same on an explicit path, which must be supported.
void bit_shuffle_on(ShufflePath path, std::span<const uint8_t> src, std::span<uint8_t> dst,
                    size_t itemsize, std::span<uint8_t> scratch);
void bit_unshuffle_on(ShufflePath path, std::span<const uint8_t> src, std::span<uint8_t> dst,
                      size_t itemsize, std::span<uint8_t> scratch);

}  // namespace voq
