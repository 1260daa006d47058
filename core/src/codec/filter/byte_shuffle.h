// The byte shuffle filter: gathers bytes of equal significance so that the
// compressor sees long runs of similar bytes.
//
// Layout of N = len / itemsize items: `itemsize` planes of N bytes, plane h
// holding byte h of items 0, 1, ..., N - 1, so raw byte i * itemsize + h moves
// to h * N + i. The layout is part of the stored data and never changes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

namespace voq {

// The instruction-set variants of the shuffle kernels (byte and bit). Every
// path writes exactly the same bytes; the plain entry points run the widest
// path the CPU supports, the `_on` variants let tests and benchmarks pick one.
enum class ShufflePath : uint8_t {
  Generic = 0,  // portable scalar loops
  Sse2 = 1,     // x86-64 baseline vector kernels
  Avx2 = 2,     // 256-bit kernels, chosen at run time
};

// "generic", "sse2", "avx2".
const char* shuffle_path_name(ShufflePath path);
bool shuffle_path_supported(ShufflePath path);
// The widest supported path, detected once.
ShufflePath best_shuffle_path();

// Writes the byte-shuffled layout of `src` into `dst`. Preconditions (an
// internal failure otherwise): equal lengths, a multiple of `itemsize`; the
// ranges do not overlap.
void byte_shuffle(std::span<const uint8_t> src, std::span<uint8_t> dst, size_t itemsize);
// Inverse of `byte_shuffle`: `src` holds the shuffled layout, `dst` receives
// the raw items. Same preconditions.
void byte_unshuffle(std::span<const uint8_t> src, std::span<uint8_t> dst, size_t itemsize);

// The same on an explicit path, which must be supported (internal failure
// otherwise).
void byte_shuffle_on(ShufflePath path, std::span<const uint8_t> src, std::span<uint8_t> dst,
                     size_t itemsize);
void byte_unshuffle_on(ShufflePath path, std::span<const uint8_t> src, std::span<uint8_t> dst,
                       size_t itemsize);

}  // namespace voq
