#include "codec/filter/bit_shuffle.h"

#include <cstring>

#include "panic.h"

#if defined(__SSE2__)
#include <immintrin.h>
#define VOQ_SHUFFLE_X86 1
#endif

// Both directions work plane by plane on the byte-shuffled form of the whole
// 8-item groups. Within plane h, the 8 bytes of group g (byte h of items
// 8g..8g+7) read as a little-endian word form an 8 x 8 bit matrix; its
// transpose holds in byte k the bits k of those 8 bytes, which is byte g of
// bit row 8h + k.
//
//   shuffle:   byte-shuffle the groups into scratch, then turn each plane
//              into its 8 bit rows in dst.
//   unshuffle: gather the 8 row bytes of every group into a word (a byte
//              unshuffle of the plane's rows with item size 8), transpose the
//              words in place, byte-unshuffle scratch into dst.

namespace voq {
namespace {

inline uint64_t load_u64(const uint8_t* p) {
  uint64_t w;
  std::memcpy(&w, p, sizeof w);
  return w;
}
inline void store_u64(uint8_t* p, uint64_t w) {
  std::memcpy(p, &w, sizeof w);
}

// Transposes the 8 x 8 bit matrix held in a word (row r = byte r, column c =
// bit c): bit 8r + c of the result is bit 8c + r of `w`. It is its own
// inverse.
inline uint64_t transpose_bits(uint64_t w) {
  uint64_t t = (w ^ (w >> 7)) & 0x00AA00AA00AA00AAull;
  w = w ^ t ^ (t << 7);
  t = (w ^ (w >> 14)) & 0x0000CCCC0000CCCCull;
  w = w ^ t ^ (t << 14);
  t = (w ^ (w >> 28)) & 0x00000000F0F0F0F0ull;
  return w ^ t ^ (t << 28);
}

// Plane -> bit rows, groups [begin, s): `plane` holds 8s bytes, row k of
// `rows` starts at rows + k * s.
void plane_to_rows_generic(const uint8_t* __restrict plane, uint8_t* __restrict rows, size_t s,
                           size_t begin) {
  for (size_t g = begin; g < s; ++g) {
    const uint64_t w = transpose_bits(load_u64(plane + 8 * g));
    for (size_t k = 0; k < 8; ++k) rows[k * s + g] = static_cast<uint8_t>(w >> (8 * k));
  }
}

void transpose_words_generic(uint8_t* words, size_t count, size_t begin) {
  for (size_t i = begin; i < count; ++i) {
    store_u64(words + 8 * i, transpose_bits(load_u64(words + 8 * i)));
  }
}

#ifdef VOQ_SHUFFLE_X86
// The vector forms gather bit k of every byte with movemask, which reads the
// top bit of each byte in byte order: exactly the bit order of a row byte.
// Doubling every byte moves the next lower bit to the top.

size_t plane_to_rows_sse2(const uint8_t* __restrict plane, uint8_t* __restrict rows, size_t s,
                          size_t begin) {
  size_t g = begin;
  for (; g + 2 <= s; g += 2) {
    __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(plane + 8 * g));
    for (size_t k = 8; k-- > 0;) {
      const uint16_t bits = static_cast<uint16_t>(_mm_movemask_epi8(v));
      std::memcpy(rows + k * s + g, &bits, sizeof bits);
      v = _mm_add_epi8(v, v);
    }
  }
  return g;
}

// The word transpose on 2 words per vector.
size_t transpose_words_sse2(uint8_t* words, size_t count) {
  const __m128i m1 = _mm_set1_epi64x(0x00AA00AA00AA00AAll);
  const __m128i m2 = _mm_set1_epi64x(0x0000CCCC0000CCCCll);
  const __m128i m3 = _mm_set1_epi64x(0x00000000F0F0F0F0ll);
  size_t i = 0;
  for (; i + 2 <= count; i += 2) {
    __m128i* p = reinterpret_cast<__m128i*>(words + 8 * i);
    __m128i w = _mm_loadu_si128(p);
    __m128i t = _mm_and_si128(_mm_xor_si128(w, _mm_srli_epi64(w, 7)), m1);
    w = _mm_xor_si128(w, _mm_xor_si128(t, _mm_slli_epi64(t, 7)));
    t = _mm_and_si128(_mm_xor_si128(w, _mm_srli_epi64(w, 14)), m2);
    w = _mm_xor_si128(w, _mm_xor_si128(t, _mm_slli_epi64(t, 14)));
    t = _mm_and_si128(_mm_xor_si128(w, _mm_srli_epi64(w, 28)), m3);
    w = _mm_xor_si128(w, _mm_xor_si128(t, _mm_slli_epi64(t, 28)));
    _mm_storeu_si128(p, w);
  }
  return i;
}

#define VOQ_AVX2 __attribute__((target("avx2")))

VOQ_AVX2 size_t plane_to_rows_avx2(const uint8_t* __restrict plane, uint8_t* __restrict rows,
                                   size_t s) {
  size_t g = 0;
  for (; g + 4 <= s; g += 4) {
    __m256i v = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(plane + 8 * g));
    for (size_t k = 8; k-- > 0;) {
      const uint32_t bits = static_cast<uint32_t>(_mm256_movemask_epi8(v));
      std::memcpy(rows + k * s + g, &bits, sizeof bits);
      v = _mm256_add_epi8(v, v);
    }
  }
  return plane_to_rows_sse2(plane, rows, s, g);
}

VOQ_AVX2 size_t transpose_words_avx2(uint8_t* words, size_t count) {
  const __m256i m1 = _mm256_set1_epi64x(0x00AA00AA00AA00AAll);
  const __m256i m2 = _mm256_set1_epi64x(0x0000CCCC0000CCCCll);
  const __m256i m3 = _mm256_set1_epi64x(0x00000000F0F0F0F0ll);
  size_t i = 0;
  for (; i + 4 <= count; i += 4) {
    __m256i* p = reinterpret_cast<__m256i*>(words + 8 * i);
    __m256i w = _mm256_loadu_si256(p);
    __m256i t = _mm256_and_si256(_mm256_xor_si256(w, _mm256_srli_epi64(w, 7)), m1);
    w = _mm256_xor_si256(w, _mm256_xor_si256(t, _mm256_slli_epi64(t, 7)));
    t = _mm256_and_si256(_mm256_xor_si256(w, _mm256_srli_epi64(w, 14)), m2);
    w = _mm256_xor_si256(w, _mm256_xor_si256(t, _mm256_slli_epi64(t, 14)));
    t = _mm256_and_si256(_mm256_xor_si256(w, _mm256_srli_epi64(w, 28)), m3);
    w = _mm256_xor_si256(w, _mm256_xor_si256(t, _mm256_slli_epi64(t, 28)));
    _mm256_storeu_si256(p, w);
  }
  return i;
}

#undef VOQ_AVX2
#endif  // VOQ_SHUFFLE_X86

void plane_to_rows(ShufflePath path, const uint8_t* plane, uint8_t* rows, size_t s) {
  size_t done = 0;
#ifdef VOQ_SHUFFLE_X86
  if (path == ShufflePath::Avx2) {
    done = plane_to_rows_avx2(plane, rows, s);
  } else if (path == ShufflePath::Sse2) {
    done = plane_to_rows_sse2(plane, rows, s, 0);
  }
#else
  (void)path;
#endif
  plane_to_rows_generic(plane, rows, s, done);
}

void transpose_words(ShufflePath path, uint8_t* words, size_t count) {
  size_t done = 0;
#ifdef VOQ_SHUFFLE_X86
  if (path == ShufflePath::Avx2) {
    done = transpose_words_avx2(words, count);
  } else if (path == ShufflePath::Sse2) {
    done = transpose_words_sse2(words, count);
  }
#else
  (void)path;
#endif
  transpose_words_generic(words, count, done);
}

// Sizes of one call, after the shared argument checks.
struct Geometry {
  size_t groups;     // s: whole 8-item groups, and the length of a bit row
  size_t plane_len;  // N8 = 8 * s: bytes per plane
  size_t bit_len;    // L = N8 * itemsize: the bit-shuffled prefix
};

Geometry checked_geometry(ShufflePath path, std::span<const uint8_t> src, std::span<uint8_t> dst,
                          size_t itemsize, std::span<uint8_t> scratch) {
  VOQ_ASSERT(shuffle_path_supported(path), "assertion failed: shuffle_path_supported(path)");
  VOQ_ASSERT(itemsize != 0, "attempt to divide by zero");
  VOQ_ASSERT(src.size() == dst.size(), "assertion failed: src.len() == dst.len()");
  const size_t groups = src.size() / itemsize / 8;
  const Geometry geometry{groups, 8 * groups, 8 * groups * itemsize};
  VOQ_ASSERT(scratch.size() >= geometry.bit_len, "assertion failed: scratch.len() >= bit_len");
  return geometry;
}

}  // namespace

size_t bit_shuffle_scratch_size(size_t len, size_t itemsize) {
  VOQ_ASSERT(itemsize != 0, "attempt to divide by zero");
  return len / itemsize / 8 * 8 * itemsize;
}

void bit_shuffle_on(ShufflePath path, std::span<const uint8_t> src, std::span<uint8_t> dst,
                    size_t itemsize, std::span<uint8_t> scratch) {
  const Geometry geo = checked_geometry(path, src, dst, itemsize, scratch);
  if (geo.bit_len > 0) {
    // A single plane is the source itself.
    const uint8_t* planes = src.data();
    if (itemsize > 1) {
      byte_shuffle_on(path, src.first(geo.bit_len), scratch.first(geo.bit_len), itemsize);
      planes = scratch.data();
    }
    for (size_t h = 0; h < itemsize; ++h) {
      plane_to_rows(path, planes + h * geo.plane_len, dst.data() + h * geo.plane_len, geo.groups);
    }
  }
  if (src.size() > geo.bit_len) {
    std::memcpy(dst.data() + geo.bit_len, src.data() + geo.bit_len, src.size() - geo.bit_len);
  }
}

void bit_unshuffle_on(ShufflePath path, std::span<const uint8_t> src, std::span<uint8_t> dst,
                      size_t itemsize, std::span<uint8_t> scratch) {
  const Geometry geo = checked_geometry(path, src, dst, itemsize, scratch);
  if (geo.bit_len > 0) {
    // A single plane is transposed straight in dst.
    std::span<uint8_t> words = itemsize > 1 ? scratch.first(geo.bit_len) : dst.first(geo.bit_len);
    for (size_t h = 0; h < itemsize; ++h) {
      byte_unshuffle_on(path, src.subspan(h * geo.plane_len, geo.plane_len),
                        words.subspan(h * geo.plane_len, geo.plane_len), 8);
    }
    transpose_words(path, words.data(), geo.bit_len / 8);
    if (itemsize > 1) byte_unshuffle_on(path, words, dst.first(geo.bit_len), itemsize);
  }
  if (src.size() > geo.bit_len) {
    std::memcpy(dst.data() + geo.bit_len, src.data() + geo.bit_len, src.size() - geo.bit_len);
  }
}

void bit_shuffle(std::span<const uint8_t> src, std::span<uint8_t> dst, size_t itemsize,
                 std::span<uint8_t> scratch) {
  bit_shuffle_on(best_shuffle_path(), src, dst, itemsize, scratch);
}

void bit_unshuffle(std::span<const uint8_t> src, std::span<uint8_t> dst, size_t itemsize,
                   std::span<uint8_t> scratch) {
  bit_unshuffle_on(best_shuffle_path(), src, dst, itemsize, scratch);
}

}  // namespace voq
