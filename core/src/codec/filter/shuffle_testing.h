// Test support shared by the byte and bit shuffle tests: the supported paths,
// buffers placed where a sanitizer sees any overrun, the sweep of item sizes
// and counts against a naive layout, and the checks of refused arguments.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <random>
#include <span>
#include <string>
#include <vector>

#include "codec/filter/byte_shuffle.h"
#include "panic.h"

namespace voq::testing {

using Bytes = std::vector<uint8_t>;

inline std::vector<ShufflePath> supported_paths() {
  std::vector<ShufflePath> paths;
  for (ShufflePath p : {ShufflePath::Generic, ShufflePath::Sse2, ShufflePath::Avx2}) {
    if (shuffle_path_supported(p)) paths.push_back(p);
  }
  return paths;
}

inline Bytes random_bytes(size_t len, uint64_t seed) {
  std::mt19937_64 rng(seed);
  Bytes out(len);
  for (uint8_t& b : out) b = static_cast<uint8_t>(rng());
  return out;
}

// A buffer of `len` bytes one past an allocation start (the kernels must not
// assume alignment) and ending exactly at the allocation end (a sanitizer
// sees any overrun), every byte `fill`.
class OffsetBuffer {
 public:
  explicit OffsetBuffer(size_t len, uint8_t fill = 0) : bytes_(len + 1, fill) {}
  std::span<uint8_t> span() { return std::span<uint8_t>(bytes_).subspan(1); }
  Bytes contents() const { return Bytes(bytes_.begin() + 1, bytes_.end()); }

 private:
  Bytes bytes_;
};

// Runs `kernel(src, dst)` with `in` as the source, both in offset buffers, and
// returns what it wrote.
template <typename Kernel>
Bytes run_offset(const Bytes& in, Kernel kernel) {
  OffsetBuffer src(in.size()), dst(in.size(), 0xEE);
  // (A byte-wise copy would take a seventh of the unoptimised build's test.)
  if (!in.empty()) std::memcpy(src.span().data(), in.data(), in.size());
  kernel(std::span<const uint8_t>(src.span()), dst.span());
  return dst.contents();
}

// `run(shuffle, path, in, itemsize)` runs one direction on one path.
using RunFn = Bytes (*)(bool shuffle, ShufflePath path, const Bytes& in, size_t itemsize);
using NaiveFn = Bytes (*)(const Bytes& raw, size_t itemsize);

struct GoldenCase {
  size_t itemsize;
  Bytes raw, shuffled;
};

// Both directions of every case on every path.
inline void expect_golden_layouts(std::span<const GoldenCase> cases, RunFn run) {
  for (ShufflePath path : supported_paths()) {
    for (const GoldenCase& c : cases) {
      SCOPED_TRACE(::testing::Message()
                   << shuffle_path_name(path) << " n=" << c.itemsize << " len=" << c.raw.size());
      EXPECT_EQ(run(true, path, c.raw, c.itemsize), c.shuffled);
      EXPECT_EQ(run(false, path, c.shuffled, c.itemsize), c.raw);
    }
  }
}

// The item sizes and counts the sweep below runs: sizes 1..64, 65 and 255,
// counts 0..300. A sanitizer build, where the sweep's cost goes with its
// bytes, keeps those that reach a code path of their own: every size up to
// 17 (the vector kernels' sizes 2, 4, 8 and 16 beside every tile width
// whose rows spill into the next item, and the first overlapping tile),
// then sizes that do or do not fill whole tiles on either side of the
// generic loop's 32 planes; every count up to 70 (each tail of the 8-item
// groups and of the 16- and 32-item steps, after no step, a narrow one or
// a wide one) and counts around 128 and 256 items, where a bit shuffle's
// planes take whole vector steps and the generic loop's 256-item tiles end.
struct ShuffleSweep {
  std::vector<size_t> sizes, counts;
};
inline ShuffleSweep shuffle_sweep() {
  ShuffleSweep sweep;
#ifndef VOQ_SANITIZER_BUILD
  for (size_t n = 1; n <= 64; ++n) sweep.sizes.push_back(n);
  sweep.sizes.insert(sweep.sizes.end(), {65, 255});
  for (size_t count = 0; count <= 300; ++count) sweep.counts.push_back(count);
#else
  for (size_t n = 1; n <= 17; ++n) sweep.sizes.push_back(n);
  sweep.sizes.insert(sweep.sizes.end(), {24, 31, 32, 33, 48, 63, 64, 65, 255});
  for (size_t count = 0; count <= 70; ++count) sweep.counts.push_back(count);
  sweep.counts.insert(sweep.counts.end(), {127, 128, 129, 136, 255, 256, 257, 271, 300});
#endif
  return sweep;
}

// Every path against `naive`, and unshuffle(shuffle(x)) == x, for the item
// sizes and counts of shuffle_sweep(), plus `extra(n, count)` bytes after
// the items. Each case reads a window of one random pool, starting at its
// count.
template <typename Extra>
void expect_all_paths_match(uint64_t seed, NaiveFn naive, RunFn run, Extra extra) {
  const Bytes pool = random_bytes(256 * 301 + 301, seed);
  const ShuffleSweep sweep = shuffle_sweep();
  for (size_t n : sweep.sizes) {
    for (size_t count : sweep.counts) {
      const Bytes raw(pool.begin() + count, pool.begin() + count + n * count + extra(n, count));
      const Bytes expected = naive(raw, n);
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

// The same for the largest item size and a few item counts.
inline void expect_largest_item_size_matches(std::span<const size_t> counts, NaiveFn naive,
                                             RunFn run) {
  const size_t n = 65535;
  for (size_t count : counts) {
    const Bytes raw = random_bytes(n * count, count);
    const Bytes expected = naive(raw, n);
    for (ShufflePath path : supported_paths()) {
      SCOPED_TRACE(::testing::Message() << shuffle_path_name(path) << " count=" << count);
      EXPECT_TRUE(run(true, path, raw, n) == expected);
      EXPECT_TRUE(run(false, path, expected, n) == raw);
    }
  }
}

// `call(shuffle)` in both directions fails internally with `message`.
template <typename Call>
void expect_internal_failure_both_ways(const std::string& message, Call call) {
  for (bool shuffle : {true, false}) {
    try {
      call(shuffle);
      ADD_FAILURE() << (shuffle ? "shuffle" : "unshuffle") << ": no failure, expected " << message;
    } catch (const InternalError& e) {
      EXPECT_EQ(e.what(), message);
    }
  }
}

}  // namespace voq::testing
