#include "codec/filter/byte_shuffle.h"

#include <algorithm>
#include <cstring>
#include <utility>

#include "panic.h"

#if defined(__SSE2__)
#include <immintrin.h>
#define VOQ_SHUFFLE_X86 1
#endif

namespace voq {
namespace {

// ---------------------------------------------------------------------------
// Generic loops: any item size, and the tails the vector kernels leave.
//
// The shuffle is a byte-matrix transpose (items x bytes -> bytes x items).
// Tiling it keeps both the rows read and the planes written in cache when
// items are large; for small items a tile is simply a run of items.
constexpr size_t kTileItems = 256;
constexpr size_t kTilePlanes = 32;

// Writes plane bytes of items [begin, nitems).
void shuffle_generic(const uint8_t* __restrict src, uint8_t* __restrict dst, size_t itemsize,
                     size_t nitems, size_t begin) {
  for (size_t i0 = begin; i0 < nitems; i0 += kTileItems) {
    const size_t i1 = std::min(nitems, i0 + kTileItems);
    for (size_t h0 = 0; h0 < itemsize; h0 += kTilePlanes) {
      const size_t h1 = std::min(itemsize, h0 + kTilePlanes);
      for (size_t h = h0; h < h1; ++h) {
        const uint8_t* __restrict in = src + h;
        uint8_t* __restrict plane = dst + h * nitems;
        for (size_t i = i0; i < i1; ++i) plane[i] = in[i * itemsize];
      }
    }
  }
}

// Writes raw items [begin, nitems).
void unshuffle_generic(const uint8_t* __restrict src, uint8_t* __restrict dst, size_t itemsize,
                       size_t nitems, size_t begin) {
  for (size_t i0 = begin; i0 < nitems; i0 += kTileItems) {
    const size_t i1 = std::min(nitems, i0 + kTileItems);
    for (size_t h0 = 0; h0 < itemsize; h0 += kTilePlanes) {
      const size_t h1 = std::min(itemsize, h0 + kTilePlanes);
      for (size_t h = h0; h < h1; ++h) {
        const uint8_t* __restrict plane = src + h * nitems;
        uint8_t* __restrict out = dst + h;
        for (size_t i = i0; i < i1; ++i) out[i * itemsize] = plane[i];
      }
    }
  }
}

#ifdef VOQ_SHUFFLE_X86
// ---------------------------------------------------------------------------
// Vector kernels for item sizes 2, 4, 8 and 16.
//
// A step loads 16 items (kSize vectors, SSE2) or 32 items (AVX2, lane 0
// holding items 0..15 and lane 1 items 16..31) and transposes them in
// log2(kSize) rounds. A shuffle round splits every byte stream into its even
// and odd bytes (mask/shift and pack), an unshuffle round interleaves two
// streams again (unpack); 256-bit pack and unpack work per 128-bit lane, so
// both widths run the same rounds.
//
// Stream bookkeeping: a shuffle round sees kStreams streams of
// kSize / kStreams vectors each; stream c holds, in item order, the bytes h
// with h mod kStreams == c. Its even bytes become stream c of the next round,
// its odd bytes stream c + kStreams, until stream h is plane h. The unshuffle
// runs the rounds backwards, interleaving stream c with stream c + kStreams.

inline void split_sse2(__m128i a, __m128i b, __m128i& even, __m128i& odd) {
  const __m128i low = _mm_set1_epi16(0x00FF);
  even = _mm_packus_epi16(_mm_and_si128(a, low), _mm_and_si128(b, low));
  odd = _mm_packus_epi16(_mm_srli_epi16(a, 8), _mm_srli_epi16(b, 8));
}

template <size_t kSize, size_t kStreams = 1>
inline void to_planes_sse2(__m128i (&v)[kSize]) {
  if constexpr (kStreams < kSize) {
    constexpr size_t len = kSize / kStreams, half = len / 2;
    __m128i t[kSize];
#pragma GCC unroll 16
    for (size_t c = 0; c < kStreams; ++c) {
#pragma GCC unroll 16
      for (size_t j = 0; j < half; ++j) {
        split_sse2(v[c * len + 2 * j], v[c * len + 2 * j + 1], t[c * half + j],
                   t[(c + kStreams) * half + j]);
      }
    }
    to_planes_sse2<kSize, kStreams * 2>(t);
    std::copy(t, t + kSize, v);
  }
}

template <size_t kSize, size_t kStreams = kSize / 2>
inline void to_items_sse2(__m128i (&v)[kSize]) {
  if constexpr (kStreams >= 1) {
    constexpr size_t len = kSize / kStreams, half = len / 2;
    __m128i t[kSize];
#pragma GCC unroll 16
    for (size_t c = 0; c < kStreams; ++c) {
#pragma GCC unroll 16
      for (size_t j = 0; j < half; ++j) {
        const __m128i even = v[c * half + j];
        const __m128i odd = v[(c + kStreams) * half + j];
        t[c * len + 2 * j] = _mm_unpacklo_epi8(even, odd);
        t[c * len + 2 * j + 1] = _mm_unpackhi_epi8(even, odd);
      }
    }
    to_items_sse2<kSize, kStreams / 2>(t);
    std::copy(t, t + kSize, v);
  }
}

inline __m128i load128(const uint8_t* p) {
  return _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
}
inline void store128(uint8_t* p, __m128i v) {
  _mm_storeu_si128(reinterpret_cast<__m128i*>(p), v);
}

// Each returns the first item it left to the caller.
template <size_t kSize>
size_t shuffle_sse2(const uint8_t* __restrict src, uint8_t* __restrict dst, size_t nitems,
                    size_t begin) {
  size_t i = begin;
  for (; i + 16 <= nitems; i += 16) {
    __m128i v[kSize];
#pragma GCC unroll 16
    for (size_t k = 0; k < kSize; ++k) v[k] = load128(src + i * kSize + 16 * k);
    to_planes_sse2(v);
#pragma GCC unroll 16
    for (size_t h = 0; h < kSize; ++h) store128(dst + h * nitems + i, v[h]);
  }
  return i;
}

// The unshuffle writes a caller's buffer, usually far larger than the caches
// and not in them. Run one block at a time between two decompressions, its
// stores come in bursts too short for the hardware prefetcher to get ahead,
// so every line would be fetched on demand; the kernels ask for the lines a
// fixed distance ahead of their stores instead. The distances are measured
// optima of full reads (each kernel issues its stores at its own pace).
constexpr size_t kStoreAheadSse2 = 2048;
constexpr size_t kStoreAheadAvx2 = 8192;

// Asks for the lines of the kBytes that a kernel step will write kAhead bytes
// past `at`, when they lie within the `size` bytes of dst; a step of less
// than a line asks on the steps that start one.
template <size_t kAhead, size_t kBytes>
inline void prefetch_stores(uint8_t* dst, size_t at, size_t size) {
  const size_t ahead = at + kAhead;
  if (ahead + kBytes > size || (kBytes < 64 && at % 64 != 0)) return;
#pragma GCC unroll 8
  for (size_t line = 0; line < kBytes; line += 64) {
    _mm_prefetch(reinterpret_cast<const char*>(dst + ahead + line), _MM_HINT_T0);
  }
}

template <size_t kSize>
size_t unshuffle_sse2(const uint8_t* __restrict src, uint8_t* __restrict dst, size_t nitems,
                      size_t begin) {
  size_t i = begin;
  for (; i + 16 <= nitems; i += 16) {
    prefetch_stores<kStoreAheadSse2, 16 * kSize>(dst, i * kSize, nitems * kSize);
    __m128i v[kSize];
#pragma GCC unroll 16
    for (size_t h = 0; h < kSize; ++h) v[h] = load128(src + h * nitems + i);
    to_items_sse2(v);
#pragma GCC unroll 16
    for (size_t k = 0; k < kSize; ++k) store128(dst + i * kSize + 16 * k, v[k]);
  }
  return i;
}

// ---------------------------------------------------------------------------
// Any other item size: a blocked transpose of 16 x 16 byte tiles.
//
// A tile is 16 items by 16 byte positions h0 .. h0 + 15 of each item: the
// shuffle loads it as 16 rows (one per item), transposes it and stores 16
// plane runs of 16 bytes; the unshuffle does the reverse. Items longer than
// 16 bytes take one tile per 16 byte positions, the last tile overlapping the
// one before it when the size is not a multiple of 16 (the bytes written twice
// are equal). Items shorter than 16 bytes fill only the first n rows (shuffle
// stores) or columns (unshuffle loads); each unshuffled row then spills past
// its item into the next one, which the next row (or the caller's tail loop)
// overwrites, so tiles stop while a full 16-byte row still fits the buffer.

// The bytes of one 128-bit (kBytes 16) or 256-bit (32) register as a
// generic vector: the tile transpose below is written once for both widths
// (intrinsics of the wider one could not be inlined into the baseline).
template <class T, size_t kBytes>
using Vec [[gnu::vector_size(kBytes)]] = T;
template <size_t kBytes>
using ByteVec = Vec<uint8_t, kBytes>;

// out = the units (of type U) of the low (kHigh false) or high halves of each
// 16-byte lane of a and b, interleaved: the unpack instructions.
template <class U, bool kHigh, size_t kBytes, size_t... I>
[[gnu::always_inline]] inline void interleave(const ByteVec<kBytes>& a, const ByteVec<kBytes>& b,
                                              ByteVec<kBytes>& out, std::index_sequence<I...>) {
  using Units = Vec<U, kBytes>;
  constexpr size_t lane = 16 / sizeof(U);
  constexpr size_t count = kBytes / sizeof(U);
  // Unit k of the result: unit k / 2 of a's (k even) or b's (k odd) half of
  // k's lane.
  out = (ByteVec<kBytes>)__builtin_shufflevector(
      (Units)a, (Units)b,
      (I / lane * lane + (kHigh ? lane / 2 : 0) + I % lane / 2 + I % 2 * count)...);
}
template <class U, bool kHigh, size_t kBytes>
[[gnu::always_inline]] inline void interleave(const ByteVec<kBytes>& a, const ByteVec<kBytes>& b,
                                              ByteVec<kBytes>& out) {
  interleave<U, kHigh, kBytes>(a, b, out, std::make_index_sequence<kBytes / sizeof(U)>());
}

// In each 16-byte lane, b[c] byte r = a[r] byte c, in four rounds of
// interleaving.
template <size_t kBytes>
[[gnu::always_inline]] inline void transpose_16x16(ByteVec<kBytes> (&a)[16]) {
  ByteVec<kBytes> t[16];
#pragma GCC unroll 8
  for (size_t k = 0; k < 8; ++k) {
    interleave<uint8_t, false, kBytes>(a[2 * k], a[2 * k + 1], t[2 * k]);
    interleave<uint8_t, true, kBytes>(a[2 * k], a[2 * k + 1], t[2 * k + 1]);
  }
  // Row quads j: columns 0-3, 4-7, 8-11, 12-15 as 32-bit units.
#pragma GCC unroll 4
  for (size_t j = 0; j < 4; ++j) {
    interleave<uint16_t, false, kBytes>(t[4 * j], t[4 * j + 2], a[4 * j]);
    interleave<uint16_t, true, kBytes>(t[4 * j], t[4 * j + 2], a[4 * j + 1]);
    interleave<uint16_t, false, kBytes>(t[4 * j + 1], t[4 * j + 3], a[4 * j + 2]);
    interleave<uint16_t, true, kBytes>(t[4 * j + 1], t[4 * j + 3], a[4 * j + 3]);
  }
  // Row octets m: column pairs as 64-bit units.
#pragma GCC unroll 2
  for (size_t m = 0; m < 2; ++m) {
#pragma GCC unroll 4
    for (size_t q = 0; q < 4; ++q) {
      interleave<uint32_t, false, kBytes>(a[8 * m + q], a[8 * m + 4 + q], t[8 * m + 2 * q]);
      interleave<uint32_t, true, kBytes>(a[8 * m + q], a[8 * m + 4 + q], t[8 * m + 2 * q + 1]);
    }
  }
#pragma GCC unroll 8
  for (size_t p = 0; p < 8; ++p) {
    interleave<uint64_t, false, kBytes>(t[p], t[8 + p], a[2 * p]);
    interleave<uint64_t, true, kBytes>(t[p], t[8 + p], a[2 * p + 1]);
  }
}

// The first byte position of every tile of an item of n >= 16 bytes.
template <class F>
inline void for_each_tile_column(size_t n, F&& tile) {
  size_t h0 = 0;
  for (; h0 + 16 <= n; h0 += 16) tile(h0);
  if (h0 < n) tile(n - 16);
}

// One tile: row r (r < rows, the others zero) is loaded from in + r * in_step,
// and after the transpose column c (c < cols) is stored at out + c * out_step.
inline void transpose_tile(const uint8_t* in, size_t in_step, size_t rows, uint8_t* out,
                           size_t out_step, size_t cols) {
  ByteVec<16> v[16];
#pragma GCC unroll 16
  for (size_t r = 0; r < 16; ++r) {
    v[r] = (ByteVec<16>)(r < rows ? load128(in + r * in_step) : _mm_setzero_si128());
  }
  transpose_16x16<sizeof(v[0])>(v);
  // In order: an unshuffled row that spills into the next item is
  // overwritten by that item's row.
#pragma GCC unroll 16
  for (size_t c = 0; c < cols; ++c) store128(out + c * out_step, (__m128i)v[c]);
}

// As prefetch_stores, for the bytes of one step of 16 (or 32) items; the
// same distance serves both widths (measured on full reads).
inline void prefetch_tile_stores(uint8_t* dst, size_t at, size_t bytes, size_t size) {
  const size_t ahead = at + kStoreAheadSse2;
  if (ahead + bytes > size) return;
  for (size_t line = (ahead + 63) / 64 * 64; line < ahead + bytes; line += 64) {
    _mm_prefetch(reinterpret_cast<const char*>(dst + line), _MM_HINT_T0);
  }
}

// The shuffle (kShuffle) or unshuffle of items of n bytes in steps of 16
// items from item `begin`; returns the first item it left to the caller.
template <bool kShuffle>
size_t transpose_tiles(const uint8_t* __restrict src, uint8_t* __restrict dst, size_t n,
                       size_t nitems, size_t begin = 0) {
  const size_t len = nitems * n;
  size_t i = begin;
  for (; i + 16 <= nitems && (n >= 16 || (i + 15) * n + 16 <= len); i += 16) {
    if constexpr (kShuffle) {
      if (n < 16) {
        transpose_tile(src + i * n, n, 16, dst + i, nitems, n);
      } else {
        for_each_tile_column(n, [&](size_t h0) {
          transpose_tile(src + i * n + h0, n, 16, dst + h0 * nitems + i, nitems, 16);
        });
      }
    } else {
      prefetch_tile_stores(dst, i * n, 16 * n, len);
      if (n < 16) {
        transpose_tile(src + i, nitems, n, dst + i * n, n, 16);
      } else {
        for_each_tile_column(n, [&](size_t h0) {
          transpose_tile(src + h0 * nitems + i, nitems, 16, dst + i * n + h0, n, 16);
        });
      }
    }
  }
  return i;
}

#define VOQ_AVX2 __attribute__((target("avx2")))

VOQ_AVX2 inline void split_avx2(__m256i a, __m256i b, __m256i& even, __m256i& odd) {
  const __m256i low = _mm256_set1_epi16(0x00FF);
  even = _mm256_packus_epi16(_mm256_and_si256(a, low), _mm256_and_si256(b, low));
  odd = _mm256_packus_epi16(_mm256_srli_epi16(a, 8), _mm256_srli_epi16(b, 8));
}

template <size_t kSize, size_t kStreams = 1>
VOQ_AVX2 inline void to_planes_avx2(__m256i (&v)[kSize]) {
  if constexpr (kStreams < kSize) {
    constexpr size_t len = kSize / kStreams, half = len / 2;
    __m256i t[kSize];
#pragma GCC unroll 16
    for (size_t c = 0; c < kStreams; ++c) {
#pragma GCC unroll 16
      for (size_t j = 0; j < half; ++j) {
        split_avx2(v[c * len + 2 * j], v[c * len + 2 * j + 1], t[c * half + j],
                   t[(c + kStreams) * half + j]);
      }
    }
    to_planes_avx2<kSize, kStreams * 2>(t);
#pragma GCC unroll 16
    for (size_t k = 0; k < kSize; ++k) v[k] = t[k];
  }
}

template <size_t kSize, size_t kStreams = kSize / 2>
VOQ_AVX2 inline void to_items_avx2(__m256i (&v)[kSize]) {
  if constexpr (kStreams >= 1) {
    constexpr size_t len = kSize / kStreams, half = len / 2;
    __m256i t[kSize];
#pragma GCC unroll 16
    for (size_t c = 0; c < kStreams; ++c) {
#pragma GCC unroll 16
      for (size_t j = 0; j < half; ++j) {
        const __m256i even = v[c * half + j];
        const __m256i odd = v[(c + kStreams) * half + j];
        t[c * len + 2 * j] = _mm256_unpacklo_epi8(even, odd);
        t[c * len + 2 * j + 1] = _mm256_unpackhi_epi8(even, odd);
      }
    }
    to_items_avx2<kSize, kStreams / 2>(t);
#pragma GCC unroll 16
    for (size_t k = 0; k < kSize; ++k) v[k] = t[k];
  }
}

// The AVX2 kernels return the first item they left; the caller finishes with
// the SSE2 kernel. They must not call it themselves: legacy SSE code run
// with the upper halves of the YMM registers dirty pays a penalty, and only a
// return from a 256-bit function clears them (vzeroupper).
template <size_t kSize>
VOQ_AVX2 size_t shuffle_avx2(const uint8_t* __restrict src, uint8_t* __restrict dst,
                             size_t nitems) {
  size_t i = 0;
  for (; i + 32 <= nitems; i += 32) {
    const uint8_t* first = src + i * kSize;
    const uint8_t* second = first + 16 * kSize;
    __m256i v[kSize];
#pragma GCC unroll 16
    for (size_t k = 0; k < kSize; ++k) {
      v[k] = _mm256_inserti128_si256(_mm256_castsi128_si256(load128(first + 16 * k)),
                                     load128(second + 16 * k), 1);
    }
    to_planes_avx2(v);
#pragma GCC unroll 16
    for (size_t h = 0; h < kSize; ++h) {
      _mm256_storeu_si256(reinterpret_cast<__m256i*>(dst + h * nitems + i), v[h]);
    }
  }
  return i;
}

template <size_t kSize>
VOQ_AVX2 size_t unshuffle_avx2(const uint8_t* __restrict src, uint8_t* __restrict dst,
                               size_t nitems) {
  size_t i = 0;
  for (; i + 32 <= nitems; i += 32) {
    prefetch_stores<kStoreAheadAvx2, 32 * kSize>(dst, i * kSize, nitems * kSize);
    __m256i v[kSize];
#pragma GCC unroll 16
    for (size_t h = 0; h < kSize; ++h) {
      v[h] = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(src + h * nitems + i));
    }
    to_items_avx2(v);
    uint8_t* first = dst + i * kSize;
    uint8_t* second = first + 16 * kSize;
#pragma GCC unroll 16
    for (size_t k = 0; k < kSize; ++k) {
      store128(first + 16 * k, _mm256_castsi256_si128(v[k]));
      store128(second + 16 * k, _mm256_extracti128_si256(v[k], 1));
    }
  }
  return i;
}

// One unshuffle tile of 32 items: plane row r (r < rows, the others zero)
// holds 32 bytes at in + r * in_step; item k's 16 bytes go to out + k * n,
// in item order (see transpose_tiles on the spill of short items).
VOQ_AVX2 inline void unshuffle_tile_avx2(const uint8_t* in, size_t in_step, size_t rows,
                                         uint8_t* out, size_t n) {
  ByteVec<32> v[16];
#pragma GCC unroll 16
  for (size_t r = 0; r < 16; ++r) {
    const auto* row = reinterpret_cast<const __m256i*>(in + r * in_step);
    v[r] = (ByteVec<32>)(r < rows ? _mm256_loadu_si256(row) : _mm256_setzero_si256());
  }
  transpose_16x16<sizeof(v[0])>(v);
#pragma GCC unroll 16
  for (size_t c = 0; c < 16; ++c) store128(out + c * n, _mm256_castsi256_si128((__m256i)v[c]));
#pragma GCC unroll 16
  for (size_t c = 0; c < 16; ++c) {
    store128(out + (16 + c) * n, _mm256_extracti128_si256((__m256i)v[c], 1));
  }
}

// transpose_tiles' unshuffle in steps of 32 items, two tiles side by side in
// the lanes of 256-bit registers: half the transposing work per item.
VOQ_AVX2 size_t unshuffle_tiles_avx2(const uint8_t* __restrict src, uint8_t* __restrict dst,
                                     size_t n, size_t nitems) {
  const size_t len = nitems * n;
  size_t i = 0;
  for (; i + 32 <= nitems && (n >= 16 || (i + 31) * n + 16 <= len); i += 32) {
    prefetch_tile_stores(dst, i * n, 32 * n, len);
    if (n < 16) {
      unshuffle_tile_avx2(src + i, nitems, n, dst + i * n, n);
      continue;
    }
    size_t h0 = 0;
    for (; h0 + 16 <= n; h0 += 16) {
      unshuffle_tile_avx2(src + h0 * nitems + i, nitems, 16, dst + i * n + h0, n);
    }
    if (h0 < n) {
      unshuffle_tile_avx2(src + (n - 16) * nitems + i, nitems, 16, dst + i * n + n - 16, n);
    }
  }
  return i;
}

#undef VOQ_AVX2
#endif  // VOQ_SHUFFLE_X86

bool cpu_has_avx2() {
#ifdef VOQ_SHUFFLE_X86
  static const bool has = __builtin_cpu_supports("avx2");
  return has;
#else
  return false;
#endif
}

// The vector kernels for the item sizes that have one; each returns how many
// leading items it wrote (0 when the size has no kernel on this path).
size_t shuffle_vector(ShufflePath path, const uint8_t* src, uint8_t* dst, size_t itemsize,
                      size_t nitems) {
#ifdef VOQ_SHUFFLE_X86
  if (path == ShufflePath::Avx2) {
    switch (itemsize) {
      case 2:
        return shuffle_sse2<2>(src, dst, nitems, shuffle_avx2<2>(src, dst, nitems));
      case 4:
        return shuffle_sse2<4>(src, dst, nitems, shuffle_avx2<4>(src, dst, nitems));
      case 8:
        return shuffle_sse2<8>(src, dst, nitems, shuffle_avx2<8>(src, dst, nitems));
      case 16:
        return shuffle_sse2<16>(src, dst, nitems, shuffle_avx2<16>(src, dst, nitems));
      default:
        return transpose_tiles<true>(src, dst, itemsize, nitems);
    }
  } else if (path == ShufflePath::Sse2) {
    switch (itemsize) {
      case 2:
        return shuffle_sse2<2>(src, dst, nitems, 0);
      case 4:
        return shuffle_sse2<4>(src, dst, nitems, 0);
      case 8:
        return shuffle_sse2<8>(src, dst, nitems, 0);
      case 16:
        return shuffle_sse2<16>(src, dst, nitems, 0);
      default:
        return transpose_tiles<true>(src, dst, itemsize, nitems);
    }
  }
#else
  (void)path, (void)src, (void)dst, (void)itemsize, (void)nitems;
#endif
  return 0;
}

size_t unshuffle_vector(ShufflePath path, const uint8_t* src, uint8_t* dst, size_t itemsize,
                        size_t nitems) {
#ifdef VOQ_SHUFFLE_X86
  if (path == ShufflePath::Avx2) {
    // Into memory, as when a read fills a large buffer, the SSE2 kernels for
    // 4- and 8-byte items run faster than the AVX2 ones (about 22-24 against
    // 16-20 GB/s where measured, and a full read of f64 data comes several
    // points closer to bare decompression). Into a cache-resident block the
    // AVX2 kernels are faster, but that gain vanishes behind the decompression.
    switch (itemsize) {
      case 2:
        return unshuffle_sse2<2>(src, dst, nitems, unshuffle_avx2<2>(src, dst, nitems));
      case 4:
        return unshuffle_sse2<4>(src, dst, nitems, 0);
      case 8:
        return unshuffle_sse2<8>(src, dst, nitems, 0);
      case 16:
        return unshuffle_sse2<16>(src, dst, nitems, unshuffle_avx2<16>(src, dst, nitems));
      default:
        return transpose_tiles<false>(src, dst, itemsize, nitems,
                                      unshuffle_tiles_avx2(src, dst, itemsize, nitems));
    }
  } else if (path == ShufflePath::Sse2) {
    switch (itemsize) {
      case 2:
        return unshuffle_sse2<2>(src, dst, nitems, 0);
      case 4:
        return unshuffle_sse2<4>(src, dst, nitems, 0);
      case 8:
        return unshuffle_sse2<8>(src, dst, nitems, 0);
      case 16:
        return unshuffle_sse2<16>(src, dst, nitems, 0);
      default:
        return transpose_tiles<false>(src, dst, itemsize, nitems);
    }
  }
#else
  (void)path, (void)src, (void)dst, (void)itemsize, (void)nitems;
#endif
  return 0;
}

// Shared argument check of both directions; returns the item count.
size_t checked_item_count(ShufflePath path, std::span<const uint8_t> src, std::span<uint8_t> dst,
                          size_t itemsize) {
  VOQ_ASSERT(shuffle_path_supported(path), "assertion failed: shuffle_path_supported(path)");
  // A length is a multiple of 0 only when it is 0 itself.
  const bool whole_items = itemsize == 0 ? src.empty() : src.size() % itemsize == 0;
  VOQ_ASSERT(src.size() == dst.size() && whole_items,
             "assertion failed: src.len() == dst.len() && src.len().is_multiple_of(itemsize)");
  return itemsize == 0 ? 0 : src.size() / itemsize;
}

}  // namespace

const char* shuffle_path_name(ShufflePath path) {
  switch (path) {
    case ShufflePath::Generic:
      return "generic";
    case ShufflePath::Sse2:
      return "sse2";
    case ShufflePath::Avx2:
      return "avx2";
  }
  return "unknown";
}

bool shuffle_path_supported(ShufflePath path) {
  switch (path) {
    case ShufflePath::Generic:
      return true;
#ifdef VOQ_SHUFFLE_X86
    case ShufflePath::Sse2:
      return true;
#else
    case ShufflePath::Sse2:
      return false;
#endif
    case ShufflePath::Avx2:
      return cpu_has_avx2();
  }
  return false;
}

ShufflePath best_shuffle_path() {
  static const ShufflePath best = [] {
    for (ShufflePath path : {ShufflePath::Avx2, ShufflePath::Sse2}) {
      if (shuffle_path_supported(path)) return path;
    }
    return ShufflePath::Generic;
  }();
  return best;
}

void byte_shuffle_on(ShufflePath path, std::span<const uint8_t> src, std::span<uint8_t> dst,
                     size_t itemsize) {
  const size_t nitems = checked_item_count(path, src, dst, itemsize);
  if (src.empty()) return;
  if (itemsize == 1) {
    std::memcpy(dst.data(), src.data(), src.size());
    return;
  }
  const size_t done = shuffle_vector(path, src.data(), dst.data(), itemsize, nitems);
  shuffle_generic(src.data(), dst.data(), itemsize, nitems, done);
}

void byte_unshuffle_on(ShufflePath path, std::span<const uint8_t> src, std::span<uint8_t> dst,
                       size_t itemsize) {
  const size_t nitems = checked_item_count(path, src, dst, itemsize);
  if (src.empty()) return;
  if (itemsize == 1) {
    std::memcpy(dst.data(), src.data(), src.size());
    return;
  }
  const size_t done = unshuffle_vector(path, src.data(), dst.data(), itemsize, nitems);
  unshuffle_generic(src.data(), dst.data(), itemsize, nitems, done);
}

void byte_shuffle(std::span<const uint8_t> src, std::span<uint8_t> dst, size_t itemsize) {
  byte_shuffle_on(best_shuffle_path(), src, dst, itemsize);
}

void byte_unshuffle(std::span<const uint8_t> src, std::span<uint8_t> dst, size_t itemsize) {
  byte_unshuffle_on(best_shuffle_path(), src, dst, itemsize);
}

}  // namespace voq
