/*
 * Checks how an array region read is cut into storage reads and where the items land. Each test
 * builds a Fixture, an in-memory array whose items equal their row-major index, and reads a region
 * of it into a Destination or a pooled buffer. It then compares the logged storage reads with the
 * expected pieces and the items with the indices they must hold. The read log is shared between
 * test and storage, so a test can also use it to make a read fail or last longer.
 */
#include "region_read.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <numeric>
#include <optional>
#include <random>
#include <vector>

#include "read_context.h"
#include "test_storage.h"

namespace voq {
namespace {

using testing::leaf_params;
using testing::MemoryStorage;
using testing::ReadLog;
using testing::u64_dtype;

// Tests fill this positionally and leave out trailing members. The default read size is in bytes,
// so for 8-byte items it stands for 2048 to 16384 items.
struct HintSpec {
  std::vector<uint32_t> block_shape;
  std::vector<uint16_t> weights;  // empty: all 0
  ReadSize read_size{16384, 131072};
  uint8_t flags = 0;
};

// A u64 array whose items hold their own row-major index, with a chosen
// block shape, weights and read size; its reads are logged.
struct Fixture {
  // Held by the fixture and the storage alike, so a test can change it after the array is built
  // and still affect later reads.
  std::shared_ptr<ReadLog> log = std::make_shared<ReadLog>();
  std::vector<uint64_t> shape;
  std::optional<ArrayRef> array;

  Fixture(std::vector<uint64_t> shape_in, const HintSpec& spec) : shape(std::move(shape_in)) {
    const size_t ndim = shape.size();
    // Starting at 1 gives a shape without dimensions its single item.
    uint64_t n = 1;
    for (uint64_t extent : shape) n *= extent;
    std::vector<uint64_t> values(n);
    std::iota(values.begin(), values.end(), 0);
    std::vector<std::byte> bytes(n * 8);
    std::memcpy(bytes.data(), values.data(), bytes.size());

    StorageParams params = leaf_params(shape, u64_dtype(), spec.flags);
    std::vector<uint16_t> weights = spec.weights;
    // Pads a short or empty weight list with zeros, so a spec can leave the weights out at any
    // rank.
    weights.resize(ndim, 0);
    std::vector<uint8_t> order(ndim);
    std::iota(order.begin(), order.end(), 0);
    params.hint = make_layout_hint(spec.block_shape, Bitmap::filled(uint8_t(ndim), false), weights,
                                   order, 1.0f);
    // The shared parameters are const, so a new object takes the chosen read size and carries over
    // the block size and codec.
    params.shared = std::make_shared<const SharedParams>(
        SharedParams{spec.read_size, params.shared->block_size, params.shared->codec});
    MemoryStorage storage(shape, u64_dtype(), std::move(bytes), std::move(params));
    // Must be set before the storage is moved into the array.
    storage.log = log;
    array = new_array(std::move(storage));
  }
};

// A C-order u64 destination for a region.
struct Destination {
  // Declared before buf because buf borrows this vector's memory: it must be filled first and must
  // not be resized afterwards.
  std::vector<uint64_t> values;
  StridedBuf buf;

  // The all-ones fill is an index no test array reaches, so an item the read never wrote fails the
  // value check.
  explicit Destination(std::span<const Range> region, bool transposed = false)
      : values(count(region), ~uint64_t{0}), buf(make(values, region, transposed)) {}

  static uint64_t count(std::span<const Range> region) {
    uint64_t n = 1;
    for (const Range& r : region) n *= r.len();
    return n;
  }
  static StridedBuf make(std::vector<uint64_t>& values, std::span<const Range> region,
                         bool transposed) {
    // Strides are in bytes and grow from the fastest dimension. A 4 by 5 region gets {40, 8}, or
    // {8, 32} when transposed, where the first dimension is the fastest.
    StridedBuf::StrideList strides = StridedBuf::StrideList::with_len(region.size());
    int64_t stride = 8;
    for (size_t i = 0; i < region.size(); ++i) {
      const size_t d = transposed ? i : region.size() - 1 - i;
      strides[d] = stride;
      stride *= static_cast<int64_t>(region[d].len());
    }
    return StridedBuf::writable_borrow(std::as_writable_bytes(std::span(values)), strides);
  }
};

// Every item of the region holds its index in the array.
void expect_region_values(const Destination& dest, std::span<const Range> region,
                          std::span<const uint64_t> shape) {
  const size_t ndim = region.size();
  Dims index = Dims::with_len(ndim);
  for (size_t d = 0; d < ndim; ++d) index[d] = region[d].begin;
  for (uint64_t n = Destination::count(region); n > 0; --n) {
    uint64_t linear = 0;
    int64_t offset = 0;
    // Builds the expected value and its place together. With shape {6, 8}, region {1..5, 2..7} and
    // strides {8, 32}, index (2, 3) must hold 2 * 8 + 3 = 19 and sits at byte 8 + 32 = 40, which
    // is slot 5.
    for (size_t d = 0; d < ndim; ++d) {
      linear = linear * shape[d] + index[d];
      offset += dest.buf.strides()[d] * static_cast<int64_t>(index[d] - region[d].begin);
    }
    ASSERT_EQ(dest.values[static_cast<size_t>(offset / 8)], linear);
    // Steps the index like an odometer: a dimension that reaches its end goes back to its begin
    // and carries into the one before.
    for (size_t d = ndim; d-- > 0;) {
      if (++index[d] < region[d].end) break;
      index[d] = region[d].begin;
    }
  }
}

std::vector<Region> regions_1d(std::initializer_list<Range> ranges) {
  std::vector<Region> out;
  for (Range r : ranges) out.push_back(Region{r});
  return out;
}

TEST(ReadRegionChunked, CutsTheRegionIntoReadSizePiecesInOrder) {
  // Item size 8 and read size (16384, 131072): 2048 to 16384 items.
  const Region region = {{100, 40000}};
  {
    Fixture f({100000}, {{64}, {1000}});
    Destination dest(region);
    ReadContext ctx;
    ASSERT_TRUE(read_array_region(*f.array, region, ctx, dest.buf).has_value());
    // The cut lies on a multiple of 32768 counted from the array's start, not the region's, so the
    // first piece is shorter. 32768 items are 512 blocks of 64 and twice the 16384-item maximum.
    EXPECT_EQ(f.log->regions, regions_1d({{100, 32768}, {32768, 40000}}));
    expect_region_values(dest, region, f.shape);
  }
  {
    // Without weight the read extent grows only to the minimum.
    Fixture f({100000}, {{64}, {0}});
    Destination dest(region);
    ReadContext ctx;
    ASSERT_TRUE(read_array_region(*f.array, region, ctx, dest.buf).has_value());
    // 2048 items are 32 blocks of 64. The region gives 20 pieces: a short first one, 18 full ones,
    // and a last one from 38912 to 40000.
    std::vector<Region> expected = regions_1d({{100, 2048}});
    for (uint64_t k = 1; k < 19; ++k) expected.push_back(Region{{k * 2048, (k + 1) * 2048}});
    expected.push_back(Region{{19 * 2048, 40000}});
    EXPECT_EQ(f.log->regions, expected);
    expect_region_values(dest, region, f.shape);
  }
  {
    // Read shape (2, 3): row-major over the cells, the last dimension fastest.
    Fixture f({6, 8}, {{2, 3}, {}, {48, 48}});
    const Region region2 = {{1, 5}, {2, 7}};
    // The destination's fastest dimension is the first, yet the expected order of the reads still
    // follows the array's dimensions.
    Destination dest(region2, /*transposed=*/true);
    ReadContext ctx;
    ASSERT_TRUE(read_array_region(*f.array, region2, ctx, dest.buf).has_value());
    std::vector<Region> expected;
    // 48 bytes are 6 items, exactly one 2 by 3 block. Rows 1..5 are cut at 2 and 4, columns 2..7
    // at 3 and 6, which makes nine pieces.
    for (Range rows : {Range{1, 2}, Range{2, 4}, Range{4, 5}}) {
      for (Range cols : {Range{2, 3}, Range{3, 6}, Range{6, 7}}) expected.push_back({rows, cols});
    }
    EXPECT_EQ(f.log->regions, expected);
    expect_region_values(dest, region2, f.shape);
  }
  {
    // A read extent equal to the region's spans the whole array extent, so
    // a region that starts off the grid stays one piece.
    Fixture f({100}, {{10}, {}, {80, 80}});
    const Region region3 = {{5, 15}};
    Destination dest(region3);
    ReadContext ctx;
    // Called directly because read_array_region would take these 10 items in one call anyway (80 /
    // 8 = 10), and the cutting would go untested.
    ASSERT_TRUE(read_region_chunked(*f.array, region3, ctx, &dest.buf).has_value());
    EXPECT_EQ(f.log->regions, std::vector<Region>{region3});
    expect_region_values(dest, region3, f.shape);
  }
}

TEST(ReadRegionChunked, AnEmptyRegionReadsNothing) {
  Fixture f({10, 10}, {{1, 1}, {}, {8, 8}});
  const Region region = {{0, 10}, {4, 4}};
  ReadContext ctx;
  // The second range is empty, so the region has no items. The call must still succeed and return
  // a view.
  Result<StridedBuf> view = read_region_chunked(*f.array, region, ctx, nullptr);
  ASSERT_TRUE(view.has_value());
  EXPECT_TRUE(f.log->regions.empty());
}

TEST(ReadRegionChunked, AFailingPieceStopsTheRead) {
  // 32 bytes are one row of 4 items, so the region takes five reads, one for each row.
  Fixture f({5, 4}, {{1, 4}, {}, {32, 32}});
  // Counted from zero: the third read fails, and the log holds it too, hence the size of 3 below.
  f.log->fail_at = 2;
  const Region region = {{0, 5}, {0, 4}};
  Destination dest(region);
  ReadContext ctx;
  Status status = read_array_region(*f.array, region, ctx, dest.buf);
  ASSERT_FALSE(status.has_value());
  EXPECT_EQ(status.error().kind(), ErrorKind::Io);
  EXPECT_EQ(status.error().message(), "test read 2 failed");
  EXPECT_EQ(f.log->regions.size(), 3u);
  const Region written = {{0, 2}, {0, 4}};
  Destination first_two(written);
  // The first two rows, 8 items, were read before the failure and must be in place. They are
  // copied into a destination of their own so that the unread rows are not compared.
  std::copy_n(dest.values.begin(), 8, first_two.values.begin());
  expect_region_values(first_two, written, f.shape);
  EXPECT_EQ(ctx.pool().outstanding(), 0u);
}

TEST(ReadRegionChunked, AnInterruptCheckStopsTheReadBetweenPieces) {
  // Each piece outlasts the interval between checks: the check runs before
  // the second piece (a read's first poll only starts the clock) and stops
  // the read with its error.
  Fixture f({5, 4}, {{1, 4}, {}, {32, 32}});
  f.log->duration = ReadContext::INTERRUPT_CHECK_INTERVAL + std::chrono::milliseconds(5);
  const Region region = {{0, 5}, {0, 4}};
  Destination dest(region);
  ReadContext ctx;
  // Static so that the lambda can use it without a capture.
  static int checks = 0;
  ctx.set_interrupt_check([]() -> Status {
    // Only the first check fails. Later ones pass, so the second read below can finish even if it
    // is checked again.
    if (++checks > 1) return {};
    return fail(ErrorKind::Interrupted, "stop");
  });
  Status status = read_array_region(*f.array, region, ctx, dest.buf);
  ASSERT_FALSE(status.has_value());
  EXPECT_EQ(status.error().kind(), ErrorKind::Interrupted);
  EXPECT_EQ(checks, 1);
  EXPECT_EQ(f.log->regions.size(), 1u);
  EXPECT_EQ(ctx.pool().outstanding(), 0u);
  // The context serves the next read as before.
  ctx.end_read();
  f.log->duration = {};
  ASSERT_TRUE(read_array_region(*f.array, region, ctx, dest.buf).has_value());
  expect_region_values(dest, region, f.shape);
}

TEST(ReadArrayRegion, ReadsInOneCallWhenInMemoryOrSmall) {
  const Region region = {{0, 100}, {0, 100}};
  for (uint8_t flags : {uint8_t{0}, STORAGE_FLAG_IN_MEMORY}) {
    Fixture f({100, 100}, {{1, 1}, {}, {800, 800}, flags});
    Destination dest(region);
    ReadContext ctx;
    ASSERT_TRUE(read_array_region(*f.array, region, ctx, dest.buf).has_value());
    // 800 bytes are 100 items, so the 10000 items take 100 reads, unless the storage is flagged as
    // in memory.
    EXPECT_EQ(f.log->regions.size(), flags == 0 ? 100u : 1u);
    expect_region_values(dest, region, f.shape);
  }
  // At most max(read_size.min / itemsize, 1) items: one call.
  for (uint64_t min : {uint64_t{1}, uint64_t{8}}) {
    Fixture f({4}, {{1}, {}, {min, 8}});
    const Region one = {{2, 3}};
    Destination dest(one);
    ReadContext ctx;
    ASSERT_TRUE(read_array_region(*f.array, one, ctx, dest.buf).has_value());
    EXPECT_EQ(f.log->regions.size(), 1u);
  }
  // A region without dimensions still has one item, the value 0.
  Fixture scalar({}, {{}, {}, {8, 8}});
  Destination dest(Region{});
  ReadContext ctx;
  ASSERT_TRUE(read_array_region(*scalar.array, Region{}, ctx, dest.buf).has_value());
  EXPECT_EQ(dest.values[0], 0u);
}

TEST(ReadArrayRegion, ChecksTheRegionAndTheDestination) {
  Fixture f({4, 4}, {{2, 2}, {}});
  ReadContext ctx;
  struct Case {
    Region region;
    size_t out_ndim;
    const char* message;
  };
  // In the first case both the region and the destination have one dimension, so its message also
  // shows that the region is checked first.
  const Case cases[] = {
      {{{0, 4}}, 1, "Index has different number of dimensions 1 than shape 2"},
      {{{0, 4}, {2, 5}}, 2, "Index range 2..5 out of bounds for shape dimension 1 with size 4"},
      {{{0, 4}, {0, 4}}, 1, "out buffer has 1 strides but array has 2 dimensions"},
  };
  // Exactly the 128 bytes of a 4 by 4 region, so the 120-byte destination below is one item short:
  // its last item would end at 3 * 32 + 3 * 8 + 8 = 128.
  std::vector<uint64_t> storage(16);
  for (const Case& c : cases) {
    std::vector<int64_t> strides(c.out_ndim, 8);
    StridedBuf out =
        StridedBuf::writable_borrow(std::as_writable_bytes(std::span(storage)), strides);
    Status status = read_array_region(*f.array, c.region, ctx, out);
    ASSERT_FALSE(status.has_value());
    EXPECT_EQ(status.error().message(), c.message);
  }
  const int64_t strides[] = {32, 8};
  StridedBuf read_only = StridedBuf::read_only_view(std::as_bytes(std::span(storage)), strides);
  EXPECT_EQ(read_array_region(*f.array, Region{{0, 4}, {0, 4}}, ctx, read_only).error().message(),
            "out buffer must be a writable destination, not a read-only view");
  // A destination too short for the region would be written past its end.
  StridedBuf short_out =
      StridedBuf::writable_borrow(std::as_writable_bytes(std::span(storage)).first(120), strides);
  EXPECT_EQ(read_array_region(*f.array, Region{{0, 4}, {0, 4}}, ctx, short_out).error().message(),
            "out buffer of 120 bytes does not hold a region of shape [4, 4] with strides [32, 8]");
  // Each rejected call must fail before it reaches the storage.
  EXPECT_TRUE(f.log->regions.empty());
}

TEST(ReadRegionChunked, RandomRegionsArePartitionedExactly) {
  // The fixed seed gives the same cases on each run.
  std::mt19937_64 rng(7);
  auto uniform = [&rng](uint64_t lo, uint64_t hi) {
    return std::uniform_int_distribution<uint64_t>(lo, hi)(rng);
  };
  for (int iteration = 0; iteration < 60; ++iteration) {
    const size_t ndim = uniform(1, 6);
    std::vector<uint64_t> shape(ndim);
    HintSpec spec;
    for (size_t d = 0; d < ndim; ++d) {
      // Smaller extents above two dimensions keep the array to at most 9^6 = 531441 items.
      shape[d] = uniform(1, ndim <= 2 ? 40 : 9);
      spec.block_shape.push_back(
          static_cast<uint32_t>(uniform(1, std::min<uint64_t>(shape[d], 3))));
      // A zero factor leaves about half of the dimensions without weight.
      spec.weights.push_back(static_cast<uint16_t>(uniform(0, 1) * uniform(1, 65535)));
    }
    // Sizes are whole items: a minimum of 1 to 4 and a maximum of up to 8 more, so 12 at the most.
    const uint64_t min = uniform(1, 4) * 8;
    spec.read_size = {min, min + uniform(0, 8) * 8};
    Fixture f(shape, spec);
    Region region = Region::with_len(ndim);
    for (size_t d = 0; d < ndim; ++d) {
      // Begin stays in the lower half and end is at least one past it, so the region is never
      // empty. An extent of 1 always gives 0..1.
      const uint64_t begin = uniform(0, (shape[d] - 1) / 2);
      region[d] = {begin, uniform(begin + 1, shape[d])};
    }
    const bool transposed = uniform(0, 1) == 1;
    Destination dest(region, transposed);
    ReadContext ctx;
    ASSERT_TRUE(read_region_chunked(*f.array, region, ctx, &dest.buf).has_value());
    expect_region_values(dest, region, shape);

    // The pieces tile the region: their item counts add up, each stays
    // within the region and within twice the maximum read size.
    uint64_t covered = 0;
    const uint64_t max_items = spec.read_size.max / 8;
    for (const Region& piece : f.log->regions) {
      uint64_t items = 1;
      for (size_t d = 0; d < ndim; ++d) {
        ASSERT_LE(region[d].begin, piece[d].begin);
        ASSERT_LE(piece[d].end, region[d].end);
        items *= piece[d].len();
      }
      // A block can hold up to 3^6 = 729 items while this bound is at most 24, so pieces must stay
      // small even where a block is larger.
      EXPECT_LE(items, 2 * max_items);
      covered += items;
    }
    // The value check has shown that each item was written, so an equal total also rules out
    // pieces that overlap.
    EXPECT_EQ(covered, Destination::count(region));
  }
}

TEST(ReadRegionChunked, WithoutADestinationFillsAPooledBuffer) {
  Fixture f({30, 20}, {{4, 5}, {}, {64, 64}});
  const Region region = {{3, 29}, {1, 20}};
  ReadContext ctx;
  {
    // The inner scope drops the view, and with it the pooled buffer, before the pool is checked
    // below.
    Result<StridedBuf> view = read_region_chunked(*f.array, region, ctx, nullptr);
    ASSERT_TRUE(view.has_value());
    ASSERT_EQ(view->kind(), StridedBufKind::OwnedPooled);
    EXPECT_GT(f.log->regions.size(), 1u);
    Destination dest(region);
    // Copies the bytes as they lie, so the value check passes only if the pooled buffer is packed
    // in row-major order.
    std::memcpy(dest.values.data(), view->data().data(), dest.values.size() * 8);
    expect_region_values(dest, region, f.shape);
  }
  EXPECT_EQ(ctx.pool().outstanding(), 0u);
}

}  // namespace
}  // namespace voq
