/*
 * Compacts in-memory and scalar sources and compares the bytes read back, the block layout or the
 * error with known values. The helpers make source bytes, pin a block shape, cut a region out of
 * row-major data and read the same region through an array, so that the two results can be
 * compared. Where the source reads matter, a test keeps a shared handle to the storage's read log,
 * taken before the storage moves into its array. One test runs an encoding plan directly into a
 * counting sink.
 */
#include "compaction.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <numeric>
#include <optional>
#include <random>
#include <vector>

#include "block_encoding.h"
#include "read_context.h"
#include "region_read.h"
#include "storage/scalar.h"
#include "test_storage.h"

namespace voq {
namespace {

using testing::leaf_params;
using testing::MemoryStorage;
using testing::ReadLog;
using testing::u64_dtype;

// The items are 1, 2, ..., n. None is zero, so zero padding in a block is never mistaken for data.
std::vector<std::byte> u64_bytes(uint64_t n) {
  std::vector<uint64_t> values(n);
  std::iota(values.begin(), values.end(), 1);
  std::vector<std::byte> bytes(n * 8);
  std::memcpy(bytes.data(), values.data(), bytes.size());
  return bytes;
}

// Only the block shape is set here; the other fields stay unset for the compaction to complete.
// The check is an EXPECT because a gtest ASSERT cannot be used in a function that returns a value.
ArrayParams pinned(std::vector<uint32_t> block_shape) {
  ArrayParams params;
  EXPECT_TRUE(params_set_block_shape(params, block_shape).has_value());
  return params;
}

// The C-order bytes of `region` of row-major `data`.
std::vector<std::byte> region_bytes(std::span<const std::byte> data,
                                    std::span<const uint64_t> shape, uint64_t itemsize,
                                    std::span<const Range> region) {
  const size_t ndim = shape.size();
  // Starting from 1 gives a region without dimensions its single item, while one empty range makes
  // the product 0 and the copy loop is skipped.
  uint64_t n = 1;
  for (const Range& r : region) n *= r.len();
  std::vector<std::byte> out(n * itemsize);
  Dims index = Dims::with_len(ndim);
  for (size_t d = 0; d < ndim; ++d) index[d] = region[d].begin;
  for (uint64_t i = 0; i < n; ++i) {
    uint64_t linear = 0;
    // Folds the index into a row-major item number: in shape (6, 4), index (2, 3) gives 2 * 4 + 3
    // = 11.
    for (size_t d = 0; d < ndim; ++d) linear = linear * shape[d] + index[d];
    std::memcpy(out.data() + i * itemsize, data.data() + linear * itemsize, itemsize);
    // Steps the index like an odometer, last dimension first. A dimension that reaches its end
    // goes back to its begin and carries into the one before it; otherwise the step stops there.
    for (size_t d = ndim; d-- > 0;) {
      if (++index[d] < region[d].end) break;
      index[d] = region[d].begin;
    }
  }
  return out;
}

// Reads `region` of `array` into C-order bytes through the module's entry.
std::vector<std::byte> read_bytes(const ArrayRef& array, std::span<const Range> region) {
  const uint64_t itemsize = array.meta().dtype.itemsize();
  uint64_t n = 1;
  for (const Range& r : region) n *= r.len();
  // The 0xAB fill makes items that the read leaves unwritten differ from the expected data instead
  // of passing as zeros.
  std::vector<std::byte> out(n * itemsize, std::byte{0xAB});
  StridedBuf::StrideList strides = StridedBuf::StrideList::with_len(region.size());
  int64_t stride = static_cast<int64_t>(itemsize);
  // Strides are built from the last dimension outward: a 2 by 3 region of 8-byte items gets
  // strides 24 and 8. An empty range counts as length 1, so that it does not turn the outer
  // strides into 0.
  for (size_t d = region.size(); d-- > 0;) {
    strides[d] = stride;
    stride *= static_cast<int64_t>(std::max<uint64_t>(region[d].len(), 1));
  }
  StridedBuf buf = StridedBuf::writable_borrow(out, strides);
  ReadContext ctx;
  Status status = read_array_region(array, region, ctx, buf);
  EXPECT_TRUE(status.has_value()) << status.error().message();
  return out;
}

// `params` is taken by value because the compaction completes it in place; the caller's copy keeps
// its unset fields. A failure stops at the assertion, since there is no array to return.
ArrayRef compact_array(const ArrayRef& source, ArrayParams params) {
  ReadContext ctx;
  Result<Compact> compact = compact_storage_from_array(source, params, ctx);
  VOQ_ASSERT(compact.has_value(), "test compaction failed");
  return new_array(*std::move(compact));
}

// Block numbers sorted by where their bytes start, which shows the order in which the blocks were
// written.
std::vector<uint64_t> block_order_in_data(const CompressedBlocks& blocks) {
  std::vector<uint64_t> order(blocks.block_count());
  std::iota(order.begin(), order.end(), 0);
  std::sort(order.begin(), order.end(), [&blocks](uint64_t a, uint64_t b) {
    return blocks.block_location(a)->offset < blocks.block_location(b)->offset;
  });
  return order;
}

// Random shapes, dtypes, source layouts and targets must all give back the source bytes, for the
// whole array and for four random regions. The seed is fixed, so a failing iteration comes back on
// the next run.
TEST(Compaction, RoundTripsRandomArrays) {
  std::mt19937_64 rng(11);
  auto uniform = [&rng](uint64_t lo, uint64_t hi) {
    return std::uniform_int_distribution<uint64_t>(lo, hi)(rng);
  };
  std::vector<Dtype> dtypes;
  for (size_t k = 0; k < SCALAR_KIND_COUNT; ++k) dtypes.push_back(canonical_dtype(ScalarKind(k)));
  // Two records: the first puts an I32 at offset 4 of an 8-byte item, leaving bytes 1 to 3 as a
  // gap, and the second packs a U16 at offset 1 of a 3-byte item. The gap is filled and compared
  // like any other byte, so it must survive too.
  for (auto [offset_b, itemsize, alignment] : {std::array<uint16_t, 3>{4, 8, 4}, {1, 3, 1}}) {
    Result<Dtype> record = make_struct_dtype(
        {DtypeField{"a", 0, canonical_dtype(ScalarKind::U8)},
         DtypeField{"b", offset_b,
                    canonical_dtype(itemsize == 8 ? ScalarKind::I32 : ScalarKind::U16)}},
        {}, itemsize, alignment);
    ASSERT_TRUE(record.has_value());
    dtypes.push_back(*record);
  }
  const std::vector<std::vector<Filter>> filter_sets = {
      {Filter::ByteShuffle}, {Filter::BitShuffle}, {}, {Filter::ByteShuffle, Filter::BitShuffle}};

  for (int iteration = 0; iteration < 120; ++iteration) {
    const Dtype& dtype = dtypes[iteration % dtypes.size()];
    const size_t ndim = uniform(0, 8);
    std::vector<uint64_t> shape(ndim);
    // The extent limit falls as dimensions are added, to bound the item count: at most 60^2 =
    // 3600, 9^4 = 6561 or 4^8 = 65536 items. With no dimension there is one item.
    const uint64_t extent_max = ndim <= 2 ? 60 : ndim <= 4 ? 9 : 4;
    for (uint64_t& extent : shape) extent = uniform(1, extent_max);
    uint64_t n = 1;
    for (uint64_t extent : shape) n *= extent;
    std::vector<std::byte> data(n * dtype.itemsize());
    // About three bytes in four are 7 and the rest are random, so blocks hold both repetition and
    // noise.
    for (std::byte& b : data) b = std::byte(uniform(0, 3) == 0 ? uniform(0, 255) : 7);

    // The source: its own block shape, weights and read size shape the read
    // regions of the compaction.
    std::vector<uint32_t> source_block(ndim);
    for (size_t d = 0; d < ndim; ++d) source_block[d] = uint32_t(uniform(1, shape[d]));
    StorageParams params = leaf_params(shape, dtype, 0, pinned(source_block));
    // Weights are 0, 30000 or 60000, which fit in 16 bits and often tie. The order is derived from
    // the weights, so it has to be recomputed after they change.
    for (uint16_t& weight : params.hint.dim_weights) weight = uint16_t(uniform(0, 2) * 30000);
    params.hint.weight_order = sort_dims_by_weight(params.hint.dim_weights, params.hint.dim_order);
    // The smaller read size is 1 to 64 whole items and the larger one up to four times that. The
    // shared params are const, so a new object replaces them, keeping the block size and codec.
    const uint64_t min = uniform(1, 64) * dtype.itemsize();
    params.shared = std::make_shared<const SharedParams>(
        SharedParams{{min, min * uniform(1, 4)}, params.shared->block_size, params.shared->codec});
    ArrayRef source = new_array(MemoryStorage(shape, dtype, data, std::move(params)));

    ArrayParams target;
    switch (iteration % 3) {
      case 0: {  // a pinned block shape
        std::vector<uint32_t> block(ndim);
        for (size_t d = 0; d < ndim; ++d) block[d] = uint32_t(uniform(1, shape[d]));
        target = pinned(block);
        break;
      }
      case 1:  // the source's block shape
        break;
      case 2:  // derived from a block size
        target.block_size = uniform(1, 512) * dtype.itemsize();
        // No dimension is marked as fixed, so these extents of 1 do not pin the block shape.
        target.block_shape = BlockShape::from(std::vector<uint32_t>(ndim, 1));
        target.block_shape_fixed_dims = Bitmap::filled(uint8_t(ndim), false);
        break;
    }
    CodecConfig codec = default_codec_config();
    ASSERT_TRUE(set_filters(codec, filter_sets[uniform(0, 3)]).has_value());
    target.codec = codec;

    ArrayRef compact = compact_array(source, target);
    // Every fourth result is compacted again, into blocks of one item. Iterations 0, 4 and 8 fall
    // on target kinds 0, 1 and 2, so each kind also goes through this second pass.
    if (iteration % 4 == 0)
      compact = compact_array(compact, pinned(std::vector<uint32_t>(ndim, 1)));  // Compact source
    ASSERT_EQ(compact.meta().dtype, dtype);
    ASSERT_EQ(Dims::from(compact.shape()), Dims::from(std::span<const uint64_t>(shape)));
    const Region whole = full_region(shape);
    ASSERT_EQ(read_bytes(compact, whole), data) << "iteration " << iteration;
    for (int r = 0; r < 4; ++r) {
      Region region = Region::with_len(ndim);
      for (size_t d = 0; d < ndim; ++d) {
        // A range may begin at the extent itself, and its end may equal its begin: with extent 5,
        // {5, 5} is possible. Empty regions are therefore read as well.
        const uint64_t begin = uniform(0, shape[d]);
        region[d] = {begin, uniform(begin, shape[d])};
      }
      ASSERT_EQ(read_bytes(compact, region), region_bytes(data, shape, dtype.itemsize(), region))
          << "iteration " << iteration;
    }
  }
}

// Ten items in blocks of 4 need 3 blocks, and the item count of the body includes the padding: 3 *
// 4 = 12. The last block covers items 8 to 11, of which only two exist.
TEST(Compaction, EdgeBlocksAreFullBlocksPaddedWithZeros) {
  const std::vector<uint64_t> shape = {10};
  ArrayRef source = new_array(
      MemoryStorage(shape, u64_dtype(), u64_bytes(10), leaf_params(shape, u64_dtype(), 0)));
  ArrayParams params = pinned({4});
  ReadContext ctx;
  Result<Compact> compact = compact_storage_from_array(source, params, ctx);
  ASSERT_TRUE(compact.has_value());
  EXPECT_EQ(compact->blocks().block_count(), 3u);
  EXPECT_EQ(compact->blocks().nitems(), 12u);
  // The 99s show that the zeros expected below were written by the decoder and were not in the
  // buffer before.
  std::vector<uint64_t> last(4, 99);
  ASSERT_TRUE(compact->decode_block(2, std::as_writable_bytes(std::span(last)), ctx).has_value());
  EXPECT_EQ(last, (std::vector<uint64_t>{9, 10, 0, 0}));
  EXPECT_EQ(compact->params().flags, STORAGE_FLAG_COMPRESSED);
  EXPECT_EQ(compact->params().hint.total_weight, 8.0f);

  // No extent: no block, no read.
  const std::vector<uint64_t> empty_shape = {3, 0};
  MemoryStorage empty(empty_shape, u64_dtype(), {}, leaf_params(empty_shape, u64_dtype(), 0));
  empty.log = std::make_shared<ReadLog>();
  // The storage is about to be moved into an array, so the test keeps its own handle to the log.
  std::shared_ptr<ReadLog> log = empty.log;
  ArrayParams empty_params;
  Result<Compact> none = compact_storage_from_array(new_array(std::move(empty)), empty_params, ctx);
  ASSERT_TRUE(none.has_value());
  EXPECT_EQ(none->blocks().block_count(), 0u);
  EXPECT_EQ(none->blocks().nitems(), 0u);
  EXPECT_TRUE(none->blocks().data().empty());
  EXPECT_TRUE(none->blocks().locations().empty());
  EXPECT_TRUE(log->regions.empty());
}

TEST(Compaction, DataBytesHoldBlocksInReadRegionOrder) {
  // Shape (6, 4) in blocks (2, 2): a grid of (3, 2). A source block of (6, 2)
  // and a read size of exactly 3 blocks give read regions of (3, 1) blocks.
  const std::vector<uint64_t> shape = {6, 4};
  StorageParams params = leaf_params(shape, u64_dtype(), 0, pinned({6, 2}));
  // 96 bytes are 3 blocks of 4 items of 8 bytes, and also exactly one source block of 12 items.
  params.shared = std::make_shared<const SharedParams>(
      SharedParams{{96, 96}, params.shared->block_size, params.shared->codec});
  MemoryStorage storage(shape, u64_dtype(), u64_bytes(24), std::move(params));
  storage.log = std::make_shared<ReadLog>();
  std::shared_ptr<ReadLog> log = storage.log;
  ArrayRef source = new_array(std::move(storage));

  ArrayParams target = pinned({2, 2});
  ReadContext ctx;
  Result<CompressedBodyBuilder> body = compact_to_blocks(source, target, ctx);
  ASSERT_TRUE(body.has_value());
  // Each region spans all 6 rows and 2 columns, that is one column of the block grid.
  EXPECT_EQ(log->regions, (std::vector<Region>{{{0, 6}, {0, 2}}, {{0, 6}, {2, 4}}}));
  Result<CompressedBlocks> blocks = std::move(*body).finish();
  ASSERT_TRUE(blocks.has_value());
  // Blocks are numbered row-major over the (3, 2) grid, so block (r, c) is 2 * r + c. The first
  // region holds column 0, blocks 0, 2 and 4, and the second holds 1, 3 and 5.
  EXPECT_EQ(block_order_in_data(*blocks), (std::vector<uint64_t>{0, 2, 4, 1, 3, 5}));
  // Walking the blocks in that order, each must start where the one before it ended. With the
  // final size check this leaves no gap and no spare bytes in the data.
  uint64_t next = 0;
  for (uint64_t i : {0, 2, 4, 1, 3, 5}) {
    EXPECT_EQ(blocks->block_location(i)->offset, next);
    next += blocks->block_location(i)->len;
  }
  EXPECT_EQ(next, blocks->data().size());
}

TEST(Compaction, OnlyAReadSizeInheritsEverythingElse) {
  const std::vector<uint64_t> shape = {40, 30};
  ArrayParams source_spec = pinned({8, 5});
  // One of the two dimensions is fixed and the other is not, so an inherited bitmap can be told
  // from one that is all set or all clear.
  source_spec.block_shape_fixed_dims = Bitmap(0b01, 2);
  CodecConfig codec = default_codec_config();
  ASSERT_TRUE(set_compression_level(codec, 7).has_value());
  const Filter bit[] = {Filter::BitShuffle};
  ASSERT_TRUE(set_filters(codec, bit).has_value());
  source_spec.codec = codec;
  // 320 bytes match the block shape: 8 * 5 items of 8 bytes. The read size of 9600 bytes is the
  // whole array, 1200 items of 8 bytes.
  source_spec.block_size = 320;
  source_spec.read_size = ReadSize{9600, 9600};
  StorageParams source_params = leaf_params(shape, u64_dtype(), 0, source_spec);
  // The hint is copied now because the params are moved into the storage on the next line.
  const LayoutHint source_hint = source_params.hint;
  MemoryStorage storage(shape, u64_dtype(), u64_bytes(1200), std::move(source_params));
  storage.log = std::make_shared<ReadLog>();
  std::shared_ptr<ReadLog> log = storage.log;
  ArrayRef source = new_array(std::move(storage));

  ArrayParams target;
  // Eight bytes are a single item, far below the source's read size, so the log shows which of the
  // two sized the read regions.
  set_read_size(target, 8, 8);
  ArrayRef compact = compact_array(source, target);
  const StorageParamsView params = compact.params();
  EXPECT_EQ(params.hint.block_shape, source_hint.block_shape);
  EXPECT_EQ(params.hint.fixed_dims, source_hint.fixed_dims);
  EXPECT_EQ(params.shared->block_size, 320u);
  EXPECT_EQ(params.shared->codec, codec);
  EXPECT_EQ(params.shared->read_size, (ReadSize{8, 8}));
  // The source's read size (1200 items, 30 blocks) sizes the read regions:
  // one region holds the whole array.
  EXPECT_EQ(log->regions, std::vector<Region>{full_region(shape)});
  EXPECT_EQ(read_bytes(compact, full_region(shape)), u64_bytes(1200));
}

// A read size of 64 bytes is one block of 8 items, so a full run over 64 items would need several
// reads. `fail_at` counts from 0: the first read succeeds and the second fails. The log ends at
// two entries, so the failing read is recorded and no read follows it.
TEST(Compaction, ASourceErrorEndsTheCompaction) {
  const std::vector<uint64_t> shape = {64};
  StorageParams params = leaf_params(shape, u64_dtype(), 0, pinned({8}));
  params.shared = std::make_shared<const SharedParams>(
      SharedParams{{64, 64}, params.shared->block_size, params.shared->codec});
  MemoryStorage storage(shape, u64_dtype(), u64_bytes(64), std::move(params));
  storage.log = std::make_shared<ReadLog>();
  storage.log->fail_at = 1;
  std::shared_ptr<ReadLog> log = storage.log;
  ArrayParams target = pinned({8});
  ReadContext ctx;
  Result<Compact> compact = compact_storage_from_array(new_array(std::move(storage)), target, ctx);
  ASSERT_FALSE(compact.has_value());
  EXPECT_EQ(compact.error().kind(), ErrorKind::Io);
  EXPECT_EQ(compact.error().message(), "test read 1 failed");
  EXPECT_EQ(log->regions.size(), 2u);
}

// A plan holds its own handle of the source: it may outlive the handle it
// was planned from and be moved before it runs.
TEST(BlockEncoding, APlanKeepsItsSourceAlive) {
  // Accepts every block and only counts them; the test is about lifetime, so the frames are
  // ignored.
  class CountingSink final : public EncodedBlockSink {
   public:
    Status put_block(uint64_t, std::span<const std::byte>) override {
      ++blocks;
      return {};
    }
    uint64_t blocks = 0;
  };
  const std::vector<uint64_t> shape = {64};
  MemoryStorage storage(shape, u64_dtype(), u64_bytes(64), leaf_params(shape, u64_dtype(), 0));
  // A weak handle observes the storage without keeping it alive; it expires once the last owner of
  // `alive` is gone.
  std::weak_ptr<int> alive = storage.alive;
  std::optional<BlockEncoding> plan;
  {
    ArrayParams target = pinned({8});
    // The array handle is a temporary that dies with this statement, and `target` dies with the
    // scope. From then on only the plan can hold the source.
    Result<BlockEncoding> planned = BlockEncoding::plan(new_array(std::move(storage)), target);
    ASSERT_TRUE(planned.has_value()) << planned.error().message();
    plan.emplace(std::move(planned).value());
  }
  EXPECT_FALSE(alive.expired());
  // The plan is moved and the old one destroyed before the run, so the run can rely on nothing
  // left behind in the first object. Its 64 items in blocks of 8 give the 8 blocks counted below.
  BlockEncoding moved = std::move(*plan);
  plan.reset();
  ReadContext ctx;
  CountingSink sink;
  ASSERT_TRUE(moved.run(ctx, sink).has_value());
  EXPECT_EQ(sink.blocks, 8u);
}

// Blocks of (2, 3) over shape (5, 7) make a 3 by 3 grid with padding at both far edges. The last
// block holds one real item and five padding cells, and none of their zeros may appear among the
// 35 values read back.
TEST(Compaction, ABroadcastScalarCompactsToEqualBlocks) {
  const std::vector<uint64_t> shape = {5, 7};
  Result<Scalar<ScalarKind::F64>> scalar = Scalar<ScalarKind::F64>::create(2.5, shape, {});
  ASSERT_TRUE(scalar.has_value());
  ArrayRef compact = compact_array(new_array(*std::move(scalar)), pinned({2, 3}));
  const std::vector<std::byte> bytes = read_bytes(compact, full_region(shape));
  std::vector<double> values(35);
  std::memcpy(values.data(), bytes.data(), bytes.size());
  EXPECT_EQ(values, std::vector<double>(35, 2.5));
}

// The limits are checked from the shapes alone. A block of 2^20 * 2^20 items is far too large,
// 65536 * 65536 = 2^32 is one item over the limit, and one-item blocks over 2^40 * 2^40 give 2^80
// blocks, more than 64 bits can count.
TEST(Compaction, OversizedBlocksAndGridsAreRefusedBeforeAnyRead) {
  {
    // A large block shape over a broadcast scalar.
    const std::vector<uint64_t> shape = {1 << 20, 1 << 20};
    Result<Scalar<ScalarKind::F64>> scalar = Scalar<ScalarKind::F64>::create(1.0, shape, {});
    ASSERT_TRUE(scalar.has_value());
    ArrayParams target = pinned({1 << 20, 1 << 20});
    ReadContext ctx;
    Result<Compact> compact =
        compact_storage_from_array(new_array(*std::move(scalar)), target, ctx);
    ASSERT_FALSE(compact.has_value());
    EXPECT_EQ(compact.error().kind(), ErrorKind::InvalidArgument);
    EXPECT_EQ(compact.error().message(),
              "block shape [1048576, 1048576] has too many items for a block");
  }
  // A broadcast-like source: nothing behind it, so any read would fail.
  struct Case {
    std::vector<uint64_t> shape;
    std::vector<uint32_t> block_shape;
    const char* message;
  };
  const uint64_t big = uint64_t{1} << 40;
  const Case cases[] = {
      {{1 << 20, 1 << 20},
       {1 << 20, 1 << 20},
       "block shape [1048576, 1048576] has too many items for a block"},
      {{65536, 65537}, {65536, 65536}, "block shape [65536, 65536] has too many items for a block"},
      {{big, big},
       {1, 1},
       "block shape [1, 1] gives too many blocks for shape [1099511627776, "
       "1099511627776]"},
  };
  for (const Case& c : cases) {
    MemoryStorage storage(c.shape, u64_dtype(), {},
                          leaf_params(c.shape, u64_dtype(), 0, pinned({1, 1})));
    storage.log = std::make_shared<ReadLog>();
    // Even the first read is set to fail, so a compaction that read before checking would end in a
    // read error and leave an entry in the log.
    storage.log->fail_at = 0;
    std::shared_ptr<ReadLog> log = storage.log;
    ArrayParams target = pinned(c.block_shape);
    ReadContext ctx;
    Result<Compact> compact =
        compact_storage_from_array(new_array(std::move(storage)), target, ctx);
    ASSERT_FALSE(compact.has_value());
    EXPECT_EQ(compact.error().kind(), ErrorKind::InvalidArgument);
    EXPECT_EQ(compact.error().message(), c.message);
    EXPECT_TRUE(log->regions.empty());
  }
}

}  // namespace
}  // namespace voq
