#include "codec/filter/bit_shuffle.h"

#include <gtest/gtest.h>

#include <random>
#include <vector>

#include "panic.h"

namespace voq {
namespace {

using Bytes = std::vector<uint8_t>;

std::vector<ShufflePath> supported_paths() {
  std::vector<ShufflePath> paths;
  for (ShufflePath p : {ShufflePath::Generic, ShufflePath::Sse2, ShufflePath::Avx2}) {
    if (shuffle_path_supported(p)) paths.push_back(p);
  }
  return paths;
}

// Straight from the layout: bit j of byte g of row 8h + k is bit k of byte h
// of item 8g + j, for the whole groups of 8 items.
Bytes naive_bit_shuffle(const Bytes& raw, size_t n) {
  const size_t s = raw.size() / n / 8;
  Bytes out = raw;  // the bytes after the whole groups stay
  const uint8_t* in = raw.data();  // raw pointers keep the unoptimised build quick
  for (size_t h = 0; h < n; ++h) {
    for (size_t k = 0; k < 8; ++k) {
      for (size_t g = 0; g < s; ++g) {
        unsigned row_byte = 0;
        for (size_t j = 0; j < 8; ++j) row_byte |= ((in[(8 * g + j) * n + h] >> k) & 1u) << j;
        out[(8 * h + k) * s + g] = static_cast<uint8_t>(row_byte);
      }
    }
  }
  return out;
}

Bytes random_bytes(size_t len, uint64_t seed) {
  std::mt19937_64 rng(seed);
  Bytes out(len);
  for (uint8_t& b : out) b = static_cast<uint8_t>(rng());
  return out;
}

// One direction on `path`, with source, destination and a scratch of exactly
// the required size each one byte past an allocation start (no alignment
// assumed) and ending at the allocation end (a sanitizer sees any overrun).
// The scratch starts dirty, as pooled memory does.
Bytes run(bool shuffle, ShufflePath path, const Bytes& in, size_t n) {
  const size_t scratch_len = bit_shuffle_scratch_size(in.size(), n);
  Bytes src(in.size() + 1), dst(in.size() + 1, 0xEE), scratch(scratch_len + 1, 0x5A);
  std::copy(in.begin(), in.end(), src.begin() + 1);
  std::span<const uint8_t> s(src.data() + 1, in.size());
  std::span<uint8_t> d(dst.data() + 1, in.size());
  std::span<uint8_t> t(scratch.data() + 1, scratch_len);
  if (shuffle) {
    bit_shuffle_on(path, s, d, n, t);
  } else {
    bit_unshuffle_on(path, s, d, n, t);
  }
  return Bytes(dst.begin() + 1, dst.end());
}

TEST(BitShuffle, GoldenLayouts) {
  struct Case {
    size_t itemsize;
    Bytes raw, shuffled;
  };
  Bytes count16(16), count10(20);
  for (uint8_t i = 0; i < 16; ++i) count16[i] = i;
  for (uint8_t i = 0; i < 10; ++i) count10[2 * i] = i;
  const Case cases[] = {
      {1, Bytes(8, 1), {0xFF, 0, 0, 0, 0, 0, 0, 0}},
      {1, count16, {0xAA, 0xAA, 0xCC, 0xCC, 0xF0, 0xF0, 0x00, 0xFF, 0, 0, 0, 0, 0, 0, 0, 0}},
      {2,
       count10,
       {0xAA, 0xCC, 0xF0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x08, 0x00, 0x09, 0x00}},
      // Fewer than 8 items: unchanged, and no scratch needed.
      {1, {1, 2, 3, 4, 5}, {1, 2, 3, 4, 5}},
      {4, {}, {}},
  };
  for (ShufflePath path : supported_paths()) {
    for (const Case& c : cases) {
      SCOPED_TRACE(testing::Message() << shuffle_path_name(path) << " n=" << c.itemsize
                                      << " len=" << c.raw.size());
      EXPECT_EQ(run(true, path, c.raw, c.itemsize), c.shuffled);
      EXPECT_EQ(run(false, path, c.shuffled, c.itemsize), c.raw);
    }
  }
  EXPECT_EQ(bit_shuffle_scratch_size(5, 1), 0u);
  EXPECT_EQ(bit_shuffle_scratch_size(20, 2), 16u);
}

// Every path against the naive layout, and unshuffle(shuffle(x)) == x. The
// counts hit every tail of the 8-item groups and of the vector steps over
// groups; a block of `count % n` extra bytes (a partial item) rides along.
TEST(BitShuffle, AllPathsMatchTheLayoutAndRoundTrip) {
  // Each case reads a window of one random pool, starting at its count.
  const Bytes pool = random_bytes(256 * 301 + 301, 43);
  std::vector<size_t> sizes;
  for (size_t n = 1; n <= 64; ++n) sizes.push_back(n);
  sizes.insert(sizes.end(), {65, 255});
  for (size_t n : sizes) {
    for (size_t count = 0; count <= 300; ++count) {
      const Bytes raw(pool.begin() + count, pool.begin() + count + n * count + count % n);
      const Bytes expected = naive_bit_shuffle(raw, n);
      for (ShufflePath path : supported_paths()) {
        const Bytes shuffled = run(true, path, raw, n);
        const Bytes restored = run(false, path, expected, n);
        if (shuffled != expected || restored != raw) {
          FAIL() << shuffle_path_name(path) << " n=" << n << " count=" << count
                 << (shuffled != expected ? " shuffle" : " unshuffle") << " differs";
        }
      }
    }
  }
}

TEST(BitShuffle, LargestItemSize) {
  const size_t n = 65535;
  for (size_t count : {0, 7, 8, 17}) {
    const Bytes raw = random_bytes(n * count, count);
    const Bytes expected = naive_bit_shuffle(raw, n);
    for (ShufflePath path : supported_paths()) {
      SCOPED_TRACE(testing::Message() << shuffle_path_name(path) << " count=" << count);
      EXPECT_TRUE(run(true, path, raw, n) == expected);
      EXPECT_TRUE(run(false, path, expected, n) == raw);
    }
  }
}

TEST(BitShuffle, RejectsInvalidArguments) {
  struct Case {
    size_t src_len, dst_len, itemsize, scratch_len;
    const char* message;
  };
  const Case cases[] = {
      {16, 16, 0, 16, "attempt to divide by zero"},
      {16, 8, 1, 16, "assertion failed: src.len() == dst.len()"},
      {16, 16, 1, 15, "assertion failed: scratch.len() >= bit_len"},
  };
  for (const Case& c : cases) {
    Bytes src(c.src_len), dst(c.dst_len), scratch(c.scratch_len);
    for (bool shuffle : {true, false}) {
      try {
        if (shuffle) {
          bit_shuffle(src, dst, c.itemsize, scratch);
        } else {
          bit_unshuffle(src, dst, c.itemsize, scratch);
        }
        ADD_FAILURE() << "no failure, expected " << c.message;
      } catch (const InternalError& e) {
        EXPECT_EQ(e.what(), std::string(c.message));
      }
    }
  }
}

}  // namespace
}  // namespace voq
