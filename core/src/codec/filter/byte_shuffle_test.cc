#include "codec/filter/byte_shuffle.h"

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

// Straight from the layout: raw byte i * n + h goes to h * N + i.
Bytes naive_byte_shuffle(const Bytes& raw, size_t n) {
  const size_t count = raw.size() / n;
  Bytes out(raw.size());
  for (size_t i = 0; i < count; ++i) {
    for (size_t h = 0; h < n; ++h) out[h * count + i] = raw[i * n + h];
  }
  return out;
}

Bytes random_bytes(size_t len, uint64_t seed) {
  std::mt19937_64 rng(seed);
  Bytes out(len);
  for (uint8_t& b : out) b = static_cast<uint8_t>(rng());
  return out;
}

// Runs one direction on `path` with source and destination one byte past an
// allocation start (the kernels must not assume alignment) and ending exactly
// at the allocation end (so a sanitizer sees any overrun).
Bytes run(bool shuffle, ShufflePath path, const Bytes& in, size_t n) {
  Bytes src(in.size() + 1), dst(in.size() + 1, 0xEE);
  std::copy(in.begin(), in.end(), src.begin() + 1);
  std::span<const uint8_t> s(src.data() + 1, in.size());
  std::span<uint8_t> d(dst.data() + 1, in.size());
  if (shuffle) {
    byte_shuffle_on(path, s, d, n);
  } else {
    byte_unshuffle_on(path, s, d, n);
  }
  return Bytes(dst.begin() + 1, dst.end());
}

TEST(ByteShuffle, GoldenLayouts) {
  struct Case {
    size_t itemsize;
    Bytes raw, shuffled;
  };
  const Case cases[] = {
      {2, {0x01, 0x02, 0x03, 0x04, 0x05, 0x06}, {0x01, 0x03, 0x05, 0x02, 0x04, 0x06}},
      {4,
       {0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07, 0x08, 0x09, 0x0A, 0x0B, 0x0C},
       {0x01, 0x05, 0x09, 0x02, 0x06, 0x0A, 0x03, 0x07, 0x0B, 0x04, 0x08, 0x0C}},
      {1, {0x09, 0x08, 0x07}, {0x09, 0x08, 0x07}},
      {3, {}, {}},
  };
  for (ShufflePath path : supported_paths()) {
    for (const Case& c : cases) {
      SCOPED_TRACE(testing::Message() << shuffle_path_name(path) << " n=" << c.itemsize);
      EXPECT_EQ(run(true, path, c.raw, c.itemsize), c.shuffled);
      EXPECT_EQ(run(false, path, c.shuffled, c.itemsize), c.raw);
    }
  }
}

// Every path against the naive layout, and unshuffle(shuffle(x)) == x, over
// item counts that hit every tail of the 16- and 32-item vector steps.
TEST(ByteShuffle, AllPathsMatchTheLayoutAndRoundTrip) {
  // Each case reads a window of one random pool, starting at its count.
  const Bytes pool = random_bytes(256 * 301 + 301, 42);
  std::vector<size_t> sizes;
  for (size_t n = 1; n <= 64; ++n) sizes.push_back(n);
  sizes.insert(sizes.end(), {65, 255});
  for (size_t n : sizes) {
    for (size_t count = 0; count <= 300; ++count) {
      const Bytes raw(pool.begin() + count, pool.begin() + count + n * count);
      const Bytes expected = naive_byte_shuffle(raw, n);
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

TEST(ByteShuffle, LargestItemSize) {
  const size_t n = 65535;
  for (size_t count : {0, 1, 2, 17}) {
    const Bytes raw = random_bytes(n * count, count);
    const Bytes expected = naive_byte_shuffle(raw, n);
    for (ShufflePath path : supported_paths()) {
      SCOPED_TRACE(testing::Message() << shuffle_path_name(path) << " count=" << count);
      EXPECT_TRUE(run(true, path, raw, n) == expected);
      EXPECT_TRUE(run(false, path, expected, n) == raw);
    }
  }
}

TEST(ByteShuffle, RejectsMismatchedLengths) {
  const std::string message =
      "assertion failed: src.len() == dst.len() && src.len().is_multiple_of(itemsize)";
  struct Case {
    size_t src_len, dst_len, itemsize;
  };
  const Case cases[] = {{8, 6, 2}, {10, 10, 4}, {4, 4, 0}};
  for (const Case& c : cases) {
    Bytes src(c.src_len), dst(c.dst_len);
    for (bool shuffle : {true, false}) {
      try {
        if (shuffle) {
          byte_shuffle(src, dst, c.itemsize);
        } else {
          byte_unshuffle(src, dst, c.itemsize);
        }
        ADD_FAILURE() << "no failure for " << c.src_len << "/" << c.dst_len << "/" << c.itemsize;
      } catch (const InternalError& e) {
        EXPECT_EQ(e.what(), message);
      }
    }
  }
}

}  // namespace
}  // namespace voq
