#include "codec/filter/byte_shuffle.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "codec/filter/shuffle_testing.h"

namespace voq::testing {
namespace {

// Straight from the layout: raw byte i * n + h goes to h * N + i.
Bytes naive_byte_shuffle(const Bytes& raw, size_t n) {
  const size_t count = raw.size() / n;
  Bytes out(raw.size());
  for (size_t i = 0; i < count; ++i) {
    for (size_t h = 0; h < n; ++h) out[h * count + i] = raw[i * n + h];
  }
  return out;
}

// One direction on `path`, source and destination in offset buffers.
Bytes run(bool shuffle, ShufflePath path, const Bytes& in, size_t n) {
  return run_offset(in, [&](std::span<const uint8_t> s, std::span<uint8_t> d) {
    if (shuffle) {
      byte_shuffle_on(path, s, d, n);
    } else {
      byte_unshuffle_on(path, s, d, n);
    }
  });
}

TEST(ByteShuffle, GoldenLayouts) {
  const GoldenCase cases[] = {
      {2, {0x01, 0x02, 0x03, 0x04, 0x05, 0x06}, {0x01, 0x03, 0x05, 0x02, 0x04, 0x06}},
      {4,
       {0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07, 0x08, 0x09, 0x0A, 0x0B, 0x0C},
       {0x01, 0x05, 0x09, 0x02, 0x06, 0x0A, 0x03, 0x07, 0x0B, 0x04, 0x08, 0x0C}},
      {1, {0x09, 0x08, 0x07}, {0x09, 0x08, 0x07}},
      {3, {}, {}},
  };
  expect_golden_layouts(cases, run);
}

// Every path against the naive layout, and unshuffle(shuffle(x)) == x, over
// item counts that hit every tail of the 16- and 32-item vector steps.
TEST(ByteShuffle, AllPathsMatchTheLayoutAndRoundTrip) {
  expect_all_paths_match(42, naive_byte_shuffle, run, [](size_t, size_t) { return size_t{0}; });
}

TEST(ByteShuffle, LargestItemSize) {
  const size_t counts[] = {0, 1, 2, 17};
  expect_largest_item_size_matches(counts, naive_byte_shuffle, run);
}

TEST(ByteShuffle, RejectsMismatchedLengths) {
  const std::string message =
      "assertion failed: src.len() == dst.len() && src.len().is_multiple_of(itemsize)";
  struct Case {
    size_t src_len, dst_len, itemsize;
  };
  const Case cases[] = {{8, 6, 2}, {10, 10, 4}, {4, 4, 0}};
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.src_len << "/" << c.dst_len << "/" << c.itemsize);
    Bytes src(c.src_len), dst(c.dst_len);
    expect_internal_failure_both_ways(message, [&](bool shuffle) {
      if (shuffle) {
        byte_shuffle(src, dst, c.itemsize);
      } else {
        byte_unshuffle(src, dst, c.itemsize);
      }
    });
  }
}

}  // namespace
}  // namespace voq::testing
