#include "codec/filter/bit_shuffle.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "codec/filter/shuffle_testing.h"

namespace voq::testing {
namespace {

// Straight from the layout: bit j of byte g of row 8h + k is bit k of byte h
// of item 8g + j, for the whole groups of 8 items.
Bytes naive_bit_shuffle(const Bytes& raw, size_t n) {
  const size_t s = raw.size() / n / 8;
  Bytes out = raw;                 // the bytes after the whole groups stay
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

// One direction on `path`, with source, destination and a scratch of exactly
// the required size each in an offset buffer. The scratch starts dirty, as
// pooled memory does.
Bytes run(bool shuffle, ShufflePath path, const Bytes& in, size_t n) {
  OffsetBuffer scratch(bit_shuffle_scratch_size(in.size(), n), 0x5A);
  return run_offset(in, [&](std::span<const uint8_t> s, std::span<uint8_t> d) {
    if (shuffle) {
      bit_shuffle_on(path, s, d, n, scratch.span());
    } else {
      bit_unshuffle_on(path, s, d, n, scratch.span());
    }
  });
}

TEST(BitShuffle, GoldenLayouts) {
  Bytes count16(16), count10(20);
  for (uint8_t i = 0; i < 16; ++i) count16[i] = i;
  for (uint8_t i = 0; i < 10; ++i) count10[2 * i] = i;
  const GoldenCase cases[] = {
      {1, Bytes(8, 1), {0xFF, 0, 0, 0, 0, 0, 0, 0}},
      {1, count16, {0xAA, 0xAA, 0xCC, 0xCC, 0xF0, 0xF0, 0x00, 0xFF, 0, 0, 0, 0, 0, 0, 0, 0}},
      {2, count10, {0xAA, 0xCC, 0xF0, 0, 0, 0, 0,    0,    0,    0,
                    0,    0,    0,    0, 0, 0, 0x08, 0x00, 0x09, 0x00}},
      // Fewer than 8 items: unchanged, and no scratch needed.
      {1, {1, 2, 3, 4, 5}, {1, 2, 3, 4, 5}},
      {4, {}, {}},
  };
  expect_golden_layouts(cases, run);
  EXPECT_EQ(bit_shuffle_scratch_size(5, 1), 0u);
  EXPECT_EQ(bit_shuffle_scratch_size(20, 2), 16u);
}

// Every path against the naive layout, and unshuffle(shuffle(x)) == x. The
// counts hit every tail of the 8-item groups and of the vector steps over
// groups; a block of `count % n` extra bytes (a partial item) rides along.
TEST(BitShuffle, AllPathsMatchTheLayoutAndRoundTrip) {
  expect_all_paths_match(43, naive_bit_shuffle, run,
                         [](size_t n, size_t count) { return count % n; });
}

TEST(BitShuffle, LargestItemSize) {
  const size_t counts[] = {0, 7, 8, 17};
  expect_largest_item_size_matches(counts, naive_bit_shuffle, run);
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
    expect_internal_failure_both_ways(c.message, [&](bool shuffle) {
      if (shuffle) {
        bit_shuffle(src, dst, c.itemsize, scratch);
      } else {
        bit_unshuffle(src, dst, c.itemsize, scratch);
      }
    });
  }
}

}  // namespace
}  // namespace voq::testing
