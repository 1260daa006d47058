/*
 * These tests drive the reductions at three levels: the builders on bare metadata, the block-wise
 * engine with hand-made closures, and whole reductions made by `new_reduction_array`, alone or
 * inside elementwise and broadcast chains. Inputs live in a `MemoryStorage`, and a log shared
 * between the test and that storage records each region read from it. Tests of read behaviour
 * compare this log with the expected blocks or with an element budget. Tests of values read the
 * output through `read_all` or `read_region_bytes` and mostly compare bits, since the order of
 * float additions is part of what is being checked.
 */
#include "ops/reduction/reduction_storage.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstring>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include "ops/reduction/reduce_engine.h"
#include "ops/reduction/reduction_testing.h"
#include "ops/shape_ops/permute_dims.h"
#include "read_context.h"
#include "region_read.h"
#include "storage/compact_testing.h"
#include "test_storage.h"

namespace voq {
namespace {

using testing::leaf_params;
using testing::MemoryStorage;

// Packs the values one after another in native byte order, the form in which `MemoryStorage` takes
// its contents here.
template <class T>
std::vector<std::byte> bytes_of(const std::vector<T>& values) {
  std::vector<std::byte> bytes(values.size() * sizeof(T));
  for (size_t i = 0; i < values.size(); ++i) {
    // The named copy gives `memcpy` an address to read from. An element of a const
    // `std::vector<bool>` comes back as a temporary, and that vector has no `data()` to copy in
    // one go, so the loop serves bool inputs as well as numbers.
    const T value = values[i];
    std::memcpy(bytes.data() + i * sizeof(T), &value, sizeof(T));
  }
  return bytes;
}

// Builds a leaf array whose dtype follows from T. `params` may carry a block shape or read size;
// `leaf_params` resolves them against the shape and dtype before the storage is made.
template <class T>
ArrayRef memory_array(std::vector<uint64_t> shape, const std::vector<T>& values,
                      ArrayParams params = {}) {
  const Dtype& dtype = canonical_dtype(scalar_kind_of<T>);
  StorageParams resolved = leaf_params(shape, dtype, 0, std::move(params));
  return new_array(MemoryStorage(shape, dtype, bytes_of(values), std::move(resolved)));
}

// The whole output of a reduction, row-major, as Out values.
template <class Out>
std::vector<Out> read_all(const ArrayRef& array) {
  ReadContext ctx;
  Region region = full_region(array.shape());
  // With no output buffer given, the storage hands back a buffer with strides of its own, so the
  // elements are gathered through those strides and not by assuming a dense row-major layout.
  Result<StridedBuf> read = array.read(region.span(), ctx, nullptr);
  EXPECT_TRUE(read.has_value()) << (read ? "" : read.error().message());
  std::vector<Out> values;
  // The expectation above does not stop the test, so a failed read has to leave here before its
  // missing buffer is used.
  if (!read) return values;
  const Dims extents = region_extents(region.span());
  std::vector<uint64_t> index(extents.size(), 0);
  // The count starts at 1 so that a fully reduced output, which has no dims, still yields its one
  // element. An extent of 0 makes it 0 and the result empty.
  uint64_t count = 1;
  for (uint64_t e : extents) count *= e;
  for (uint64_t i = 0; i < count; ++i) {
    int64_t offset = 0;
    for (size_t d = 0; d < extents.size(); ++d) {
      // The byte offset is the sum of index times stride. For extents (2, 3) with strides (24, 8),
      // index (1, 2) lies at 24 + 16 = 40.
      offset += static_cast<int64_t>(index[d]) * read->strides()[d];
    }
    Out v;
    std::memcpy(&v, read->data().data() + offset, sizeof(Out));
    values.push_back(v);
    // Steps the index like an odometer, last dim fastest. A dim that reaches its extent goes back
    // to 0 and carries into the dim before it, which gives row-major order whatever the strides
    // are.
    for (size_t d = extents.size(); d-- > 0;) {
      if (++index[d] < extents[d]) break;
      index[d] = 0;
    }
  }
  return values;
}

// Runs one reduction from plain values to plain values. T fixes the input dtype, while Out must be
// named by the caller because it depends on the operation: a sum of `int8_t` is read as `int64_t`,
// and an arg reduction as `uint64_t`.
template <class Out, class T>
std::vector<Out> reduce(ReductionKind kind, std::vector<uint64_t> shape,
                        const std::vector<T>& values, std::vector<uint64_t> dims,
                        double ddof = 0.0) {
  Result<ArrayRef> array = new_reduction_array(kind, memory_array(shape, values), dims, ddof);
  EXPECT_TRUE(array.has_value()) << (array ? "" : array.error().message());
  if (!array) return {};
  // `read_all` copies `sizeof(Out)` bytes per element, so the output dtype must have just that
  // width. Bool results are read as `uint8_t` for this reason.
  EXPECT_EQ(array->meta().dtype.itemsize(), sizeof(Out));
  return read_all<Out>(*array);
}

// Gives the bit pattern of a value of 2, 4 or 8 bytes. Comparing patterns tells -0.0 from 0.0 and
// lets a NaN match itself, neither of which `==` on floats can do.
template <class T>
uint64_t bits(T x) {
  if constexpr (sizeof(T) == 2) return std::bit_cast<uint16_t>(x);
  if constexpr (sizeof(T) == 4) return std::bit_cast<uint32_t>(x);
  if constexpr (sizeof(T) == 8) return std::bit_cast<uint64_t>(x);
}

// Makes metadata without a storage behind it, which is enough for the builders since they read
// nothing else. The hint is put in as given, so a test controls each of its fields.
ArrayMeta meta_with_hint(std::vector<uint64_t> shape, LayoutHint hint) {
  ArrayMeta meta{canonical_dtype(ScalarKind::F64), {}, dims_unchecked(shape)};
  meta.params.hint = std::move(hint);
  return meta;
}

TEST(ReductionBuilders, DeriveShapeAndHintFromTheKeptDims) {
  // Each dim gets a distinct block extent and weight, and the order is not sorted, so a field
  // carried over from the wrong dim shows up in the checks below.
  const uint32_t block[] = {2, 3, 4, 5};
  const uint16_t weights[] = {400, 100, 300, 200};
  const uint8_t order[] = {2, 0, 3, 1};
  const ArrayMeta meta = meta_with_hint(
      {5, 6, 7, 8}, make_layout_hint(block, Bitmap(0b0101, 4), weights, order, 1.5f));

  const uint64_t sum_dims[] = {3, 1};
  Result<ReductionLayout> sum = build_reduction(meta, sum_dims);
  ASSERT_TRUE(sum.has_value());
  EXPECT_EQ(sum->out_shape, (Dims{5, 7}));
  EXPECT_EQ(sum->reduced.size(), 4u);
  EXPECT_EQ(std::vector<bool>({sum->reduced[0], sum->reduced[1], sum->reduced[2], sum->reduced[3]}),
            std::vector<bool>({false, true, false, true}));
  // Kept dims 0 and 2 become output dims 0 and 1. The order {2, 0, 3, 1} loses 3 and 1, leaving
  // {2, 0}, renumbered to {1, 0}. The weight order lists dims by rising weight: 300 is output dim
  // 1 and 400 is output dim 0. Both kept dims had their fixed bit set, hence 0b11.
  EXPECT_EQ(sum->layout.block_shape, (BlockShape{2, 4}));
  EXPECT_EQ(sum->layout.fixed_dims, Bitmap(0b11, 2));
  EXPECT_EQ(sum->layout.dim_weights, (DimWeights{400, 300}));
  EXPECT_EQ(sum->layout.dim_order, (DimList{1, 0}));
  EXPECT_EQ(sum->layout.weight_order, (DimList{1, 0}));
  // The weight is scaled by n + 4, where n is the number of input elements behind one output
  // element. Here n = 6 * 8 = 48, so 1.5 * 52 = 78.
  EXPECT_EQ(sum->layout.total_weight, 78.0f);
  // Dims in any order build the same record.
  const uint64_t swapped[] = {1, 3};
  EXPECT_EQ(build_reduction(meta, swapped)->layout, sum->layout);

  Result<ReductionLayout> arg = build_arg_reduction(meta, 1);
  ASSERT_TRUE(arg.has_value());
  EXPECT_EQ(arg->out_shape, (Dims{5, 7, 8}));
  EXPECT_EQ(arg->layout.dim_order, (DimList{1, 0, 2}));
  EXPECT_EQ(arg->layout.dim_weights, (DimWeights{400, 300, 200}));
  EXPECT_EQ(arg->layout.weight_order, (DimList{2, 1, 0}));
  // Only dim 1 is reduced, so n = 6 and 1.5 * (6 + 4) = 15.
  EXPECT_EQ(arg->layout.total_weight, 15.0f);

  // No dim: the shape stays and the weight grows by n + 4 = 5.
  Result<ReductionLayout> none = build_reduction(meta, {});
  ASSERT_TRUE(none.has_value());
  EXPECT_EQ(none->out_shape, (Dims{5, 6, 7, 8}));
  EXPECT_EQ(none->layout.total_weight, 7.5f);
}

TEST(ReductionBuilders, ReportTheFirstFaultInOrder) {
  const uint32_t block[] = {1, 1, 1, 1};
  const uint16_t weights[] = {0, 0, 0, 0};
  const uint8_t order[] = {0, 1, 2, 3};
  // Dim 1 has extent 0, which lets one input exercise the bound, duplicate and empty-dim errors
  // against each other.
  const ArrayMeta meta =
      meta_with_hint({4, 0, 3, 2}, make_layout_hint(block, Bitmap(0, 4), weights, order, 1.0f));
  // A null message stands for success. The two builders differ in just one row, `{1}`, where
  // reducing the empty dim is accepted by the first and refused by the second.
  struct Case {
    std::vector<uint64_t> dims;
    const char* sum;       // build_reduction
    const char* nonempty;  // build_reduction_nonempty
  };
  // The rows fix which error wins. In {2, 2, 9} the duplicate comes before the bad bound in the
  // list and is reported; in {2, 1, 4} the bad bound at the end still beats the empty dim 1,
  // because emptiness is tested only once the whole list has passed.
  const Case cases[] = {
      {{2, 2}, "duplicate dim 2", "duplicate dim 2"},
      {{2, 2, 9}, "duplicate dim 2", "duplicate dim 2"},
      {{9, 2, 2},
       "dim 9 out of bounds for array of ndim 4",
       "dim 9 out of bounds for array of ndim 4"},
      {{1, 1}, "duplicate dim 1", "duplicate dim 1"},
      {{1}, nullptr, "reduction on empty dimension not supported"},
      {{2, 1, 4},
       "dim 4 out of bounds for array of ndim 4",
       "dim 4 out of bounds for array of ndim 4"},
      {{0, 3}, nullptr, nullptr},
  };
  for (const Case& c : cases) {
    Result<ReductionLayout> a = build_reduction(meta, c.dims);
    Result<ReductionLayout> b = build_reduction_nonempty(meta, c.dims);
    // Success is turned into an empty string on both sides, so an unexpected error and an
    // unexpected success both fail the same comparison, and an error shows its message.
    EXPECT_EQ(a ? std::string() : a.error().message(), c.sum ? c.sum : "");
    EXPECT_EQ(b ? std::string() : b.error().message(), c.nonempty ? c.nonempty : "");
    if (!a) {
      EXPECT_EQ(a.error().kind(), ErrorKind::InvalidArgument);
    }
  }
  EXPECT_EQ(build_arg_reduction(meta, 4).error().message(),
            "dim 4 out of bounds for array of ndim 4");
  EXPECT_EQ(build_arg_reduction(meta, 1).error().message(),
            "reduction on empty dimension not supported");
}

TEST(Reductions, OutputDtypesFollowTheOperation) {
  // An empty `out` means that the reduction refuses the dtype and the table must have no constants
  // for the pair.
  struct Case {
    ReductionKind kind;
    ScalarKind in;
    std::optional<ScalarKind> out;
  };
  using K = ScalarKind;
  using R = ReductionKind;
  const Case cases[] = {
      {R::Sum, K::I8, K::I64},
      {R::Sum, K::Bool, K::U64},
      {R::Sum, K::F16, K::F16},
      {R::Product, K::U16, K::U64},
      {R::Product, K::Bool, {}},
      {R::Mean, K::Bool, K::F64},
      {R::Mean, K::ComplexF32, K::ComplexF32},
      {R::Variance, K::ComplexF32, K::F32},
      {R::StandardDeviation, K::ComplexF64, K::F64},
      {R::Variance, K::I32, K::F64},
      {R::Max, K::Bool, K::Bool},
      {R::Max, K::ComplexF64, {}},
      {R::ArgMin, K::Bool, K::U64},
      {R::All, K::Bool, K::Bool},
      {R::Any, K::I8, {}},
  };
  for (const Case& c : cases) {
    const std::optional<ReductionConstants> constants = reduction_constants(c.kind, c.in);
    // This has to be fatal: the next check dereferences `c.out`, which holds a value only when it
    // agrees with `constants`.
    ASSERT_EQ(constants.has_value(), c.out.has_value()) << reduction_name(c.kind);
    if (constants) {
      EXPECT_EQ(constants->out_dtype->scalar(), *c.out) << reduction_name(c.kind);
    }
  }
}

// Input (6, 1000, 8), sum over dim 1, output region ((1, 5), (2, 8)), read
// blocks (2, 256, 8). The chunks take in whole blocks along the kept dims
// while their accumulators fit, and walk their blocks with the reduced dim
// outermost: each input row is read across the chunk's width before the
// next, while each accumulator still takes its blocks in order.
TEST(ReduceEngine, CutsChunksOverWholeReducedDimsAndWalksReducedDimsOutermost) {
  ArrayParams params;
  params.block_shape = BlockShape{2, 256, 8};
  params.block_shape_fixed_dims = Bitmap(0b111, 3);
  // Both read-size numbers equal one block of f64, 2 * 256 * 8 elements of 8 bytes, or 32768
  // bytes. The expected regions below rest on one read covering one block.
  params.read_size = ReadSize{2 * 256 * 8 * 8, 2 * 256 * 8 * 8};
  const std::vector<uint64_t> shape{6, 1000, 8};
  std::vector<double> values(6 * 1000 * 8);
  for (size_t i = 0; i < values.size(); ++i) values[i] = static_cast<double>(i % 7);
  const Dtype& f64 = canonical_dtype(ScalarKind::F64);
  MemoryStorage storage(shape, f64, bytes_of(values), leaf_params(shape, f64, 0, params));
  storage.log = std::make_shared<testing::ReadLog>();

  struct Log {
    std::vector<uint64_t> index_bases;
    std::vector<std::byte*> accs;
  } log;
  // These closures record calls instead of folding, so the output values carry no meaning and the
  // test looks only at regions, index bases and accumulator addresses. The environment arrives as
  // a const pointer; writing through the cast is allowed because `log` itself is not const.
  const ReductionClosures closures{
      &log,
      [](const void* env, const ReduceBlockArgs& block) {
        auto& l = *static_cast<Log*>(const_cast<void*>(env));
        l.index_bases.push_back(block.index_base);
        l.accs.push_back(block.acc);
      },
      [](const void*, const ReduceFinishArgs&) {},
      [](const void*, std::byte*, uint64_t, int64_t) {},
      nullptr,
      0,
  };
  // The flags run over the three input dims, with only dim 1 reduced, whereas `out_extents`,
  // `region` and `dim_order` below run over the two kept dims.
  ReducedDims reduced;
  reduced.len = 3;
  reduced.flags[1] = 1;
  const uint64_t out_extents[] = {6, 8};
  const Range region[] = {{1, 5}, {2, 8}};
  const uint8_t dim_order[] = {0, 1};
  ReadContext ctx;
  Result<StridedBuf> read = reduce_read_blocks(storage, out_extents, f64, 8, 8, reduced, false,
                                               closures, region, ctx, nullptr, dim_order);
  ASSERT_TRUE(read.has_value());

  // The block grid along dim 0 stays on multiples of 2; the chunks span 4.
  const std::vector<std::vector<Range>> chunk_rows{{{1, 2}, {2, 4}}, {{4, 5}}};
  const Range dim1[] = {{0, 256}, {256, 512}, {512, 768}, {768, 1000}};
  ASSERT_EQ(storage.log->regions.size(), 12u);
  ASSERT_EQ(log.index_bases.size(), 12u);
  size_t i = 0;
  for (const std::vector<Range>& rows : chunk_rows) {
    // Marks the first read of this chunk. The reads at `first + k` are those of block 0 along dim
    // 1, whose accumulators the later blocks over the same rows must reuse.
    const size_t first = i;
    for (size_t b = 0; b < 4; ++b) {
      for (size_t k = 0; k < rows.size(); ++k, ++i) {
        const Region& r = storage.log->regions[i];
        EXPECT_EQ(r[0], rows[k]);
        EXPECT_EQ(r[1], dim1[b]);
        EXPECT_EQ(r[2], (Range{2, 8}));
        // Dim 1 is the only reduced dim, so the index base of a block is simply its start along
        // it: 0, 256, 512 or 768. An arg reduction relies on this base to report positions in the
        // whole reduced range.
        EXPECT_EQ(log.index_bases[i], dim1[b].begin);
        // The blocks over the same kept range feed the same accumulators.
        EXPECT_EQ(log.accs[i], log.accs[first + k]);
      }
    }
  }
  EXPECT_EQ(ctx.pool().outstanding(), 1u);  // the returned output view
}

// A read of a whole reduction that the read cuts into pieces computes the
// output in one pass over the input, each input row read whole before the
// next, up to the accumulator bytes a chunk may span (512 KiB, 2^16 f64
// sums); the sums are those of each column in row order.
TEST(Reductions, AWholeReadSweepsEachInputRowOnceAcrossTheChunk) {
  // The small width, 4096 columns, fits in one chunk. The large one, 131072 columns, needs two
  // chunks of 65536, so the second pass shows that the sweep starts again at row 0 for the next
  // chunk.
  for (const uint64_t width : {uint64_t{1} << 12, uint64_t{1} << 17}) {
    SCOPED_TRACE(width);
    const uint64_t rows = 3;
    ArrayParams params;
    params.block_shape = BlockShape{1, 1024};
    params.block_shape_fixed_dims = Bitmap(0b11, 2);
    // 1024 elements of 8 bytes are one block, so one logged read is one block of one row.
    params.read_size = ReadSize{1024 * 8, 1024 * 8};
    const std::vector<uint64_t> shape{rows, width};
    std::vector<double> values(rows * width);
    for (size_t i = 0; i < values.size(); ++i) values[i] = 1.0 / static_cast<double>(i % 13 + 3);
    const Dtype& f64 = canonical_dtype(ScalarKind::F64);
    MemoryStorage storage(shape, f64, bytes_of(values), leaf_params(shape, f64, 0, params));
    // The test keeps its own handle to the log because the storage is moved into the array before
    // anything is read.
    auto log = std::make_shared<testing::ReadLog>();
    storage.log = log;
    const uint64_t dim = 0;
    Result<ArrayRef> sum = new_reduction_array(ReductionKind::Sum, new_array(std::move(storage)),
                                               std::span<const uint64_t>(&dim, 1), 0.0);
    ASSERT_TRUE(sum.has_value());
    std::vector<double> got(width);
    const int64_t stride = 8;
    // The read writes straight into `got` through this borrowed view, so the vector must outlive
    // `out` and must not be resized while it is in use.
    StridedBuf out = StridedBuf::writable_borrow(
        std::as_writable_bytes(std::span<double>(got)), std::span<const int64_t>(&stride, 1));
    const Range region[] = {{0, width}};
    ReadContext ctx;
    ASSERT_TRUE(read_array_region(*sum, region, ctx, out).has_value());

    // Every element once; within a chunk of 2^16 columns, row r whole
    // before row r + 1.
    const uint64_t chunk = std::min<uint64_t>(width, uint64_t{1} << 16);
    // Three rows of 4096 columns take 12 reads and three rows of 131072 take 384. Checking the
    // number first means that a block read twice cannot hide behind an otherwise correct order,
    // and that the indexing below stays in range.
    ASSERT_EQ(log->regions.size(), rows * width / 1024);
    size_t i = 0;
    for (uint64_t c = 0; c < width; c += chunk) {
      for (uint64_t r = 0; r < rows; ++r) {
        for (uint64_t b = c; b < c + chunk; b += 1024, ++i) {
          EXPECT_EQ(log->regions[i][0], (Range{r, r + 1})) << i;
          EXPECT_EQ(log->regions[i][1], (Range{b, b + 1024})) << i;
        }
      }
    }
    for (uint64_t j = 0; j < width; ++j) {
      // The reference sum starts at row 0 and adds the rows in order. Float addition is not
      // associative, so another grouping could round differently and fail the comparison of bits.
      double expected = values[j];
      for (uint64_t r = 1; r < rows; ++r) expected += values[r * width + j];
      ASSERT_EQ(bits(got[j]), bits(expected)) << j;
    }
  }
}

// Runs the real fold of a reduction through the engine and counts finishes.
struct CountingEnv {
  ReductionConstants constants;
  double ddof = 0.0;
  int finishes = 0;
};
// The closures keep the address of `env`, which therefore has to stay alive until the engine call
// returns.
ReductionClosures counting_closures(CountingEnv& env) {
  return {&env,
          [](const void* e, const ReduceBlockArgs& block) {
            const auto& c = *static_cast<const CountingEnv*>(e);
            // Walks one block with the same kernels a real reduction of this kind uses. The input
            // item is fixed at 8 bytes with alignment 8, so this helper fits f64 inputs only; the
            // accumulator's size and alignment come from the constants.
            nd_iter_unordered_run(block.extents, block.input.data(), block.input.strides().span(),
                                  std::span<std::byte>(block.acc, block.acc_len), block.acc_strides,
                                  block.index_strides, block.index_base, ItemLayout{8, 8},
                                  ItemLayout{c.constants.acc_size, c.constants.acc_alignment},
                                  block.fold_order, [&](const ReduceRunArgs& run, bool whole, bool contiguous) {
                                    (*c.constants.kernels)(nullptr, run, whole, contiguous);
                                  });
          },
          [](const void* e, const ReduceFinishArgs& run) {
            auto& c = *static_cast<CountingEnv*>(const_cast<void*>(e));
            // The count is of calls, not of elements. The engine may finish several accumulators
            // in one call, so the test below asks only whether there were any.
            ++c.finishes;
            c.constants.finish(c.ddof, run);
          },
          [](const void*, std::byte*, uint64_t, int64_t) {},
          nullptr,
          0};
}

TEST(ReduceEngine, AccumulatesInPlaceOnlyInAnAlignedOutput) {
  const std::vector<uint64_t> shape{3, 5};
  std::vector<double> values(15);
  // Multiples of 0.5 this small are exact in f64, so the sums can be compared with `==` in
  // whatever order they were added.
  for (size_t i = 0; i < values.size(); ++i) values[i] = 0.5 * static_cast<double>(i);
  const Dtype& f64 = canonical_dtype(ScalarKind::F64);
  MemoryStorage storage(shape, f64, bytes_of(values), leaf_params(shape, f64, 0));
  ReducedDims reduced;
  reduced.len = 2;
  reduced.flags[1] = 1;
  const uint64_t out_extents[] = {3};
  const Range region[] = {{0, 3}};
  const uint8_t dim_order[] = {0};

  for (const ReductionKind kind : {ReductionKind::Sum, ReductionKind::Mean}) {
    // Offset 0: aligned; offset 4: every element misaligned for f64.
    for (const size_t offset : {size_t{0}, size_t{4}}) {
      CountingEnv env{*reduction_constants(kind, ScalarKind::F64)};
      // The forced alignment makes offset 0 surely aligned for f64 and offset 4 surely not. The 40
      // bytes leave room for the 24 output bytes at either offset.
      alignas(8) std::array<std::byte, 40> memory{};
      const int64_t strides[] = {8};
      StridedBuf out = StridedBuf::writable_borrow(std::span(memory).subspan(offset, 24), strides);
      ReadContext ctx;
      Result<StridedBuf> read = reduce_read_blocks(
          storage, out_extents, f64, env.constants.acc_size, env.constants.acc_alignment, reduced,
          env.constants.finish_in_place, counting_closures(env), region, ctx, &out, dim_order);
      ASSERT_TRUE(read.has_value());
      const bool separate = offset != 0;
      // A copying finish runs only from a separate accumulator buffer; the
      // mean's division runs either way.
      EXPECT_EQ(env.finishes > 0, separate || kind == ReductionKind::Mean);
      for (size_t i = 0; i < 3; ++i) {
        double got;
        // At offset 4 the result cannot be read through a `double` pointer, so it is copied out.
        std::memcpy(&got, memory.data() + offset + 8 * i, 8);
        // Row i holds 0.5 times the numbers 5i to 5i + 4, whose total is 25i + 10. For row 1 that
        // is 35, so the sum is 17.5 and the mean 3.5.
        const double sum = 0.5 * static_cast<double>(5 * (5 * i) + 10);
        EXPECT_EQ(got, kind == ReductionKind::Sum ? sum : sum / 5.0);
      }
      // The output is the caller's memory, so once the read is over nothing from the pool may
      // still be held, including a separate accumulator buffer.
      EXPECT_EQ(ctx.pool().outstanding(), 0u);
    }
  }
}

TEST(ReduceEngine, RefusesBadRegionsAndBuffersBeforeReading) {
  Result<ArrayRef> sum =
      new_reduction_array(ReductionKind::Sum, memory_array<int32_t>({2, 3}, {1, 2, 3, 4, 5, 6}),
                          std::vector<uint64_t>{1});
  ASSERT_TRUE(sum.has_value());
  ReadContext ctx;
  // The output has the single extent 2, as dim 1 of (2, 3) is reduced. Two ranges are thus one too
  // many, and a range ending at 3 reaches past the end.
  const Range two[] = {{0, 1}, {0, 1}};
  EXPECT_EQ(sum->read(two, ctx, nullptr).error().message(),
            "Index has different number of dimensions 2 than shape 1");
  const Range beyond[] = {{1, 3}};
  EXPECT_EQ(sum->read(beyond, ctx, nullptr).error().kind(), ErrorKind::InvalidIndex);
  // Empty output: nothing is read.
  const Range empty[] = {{1, 1}};
  EXPECT_TRUE(sum->read(empty, ctx, nullptr).has_value());
  EXPECT_EQ(read_all<int64_t>(*sum), (std::vector<int64_t>{6, 15}));
}

TEST(Reductions, EmptyReducedDimsFillTheEmptyValue) {
  const std::vector<double> none;
  // An empty float sum is -0.0, the value that leaves any x unchanged when added, even x = -0.0.
  // Element 1 is the one checked, which shows that the fill goes beyond the first output.
  EXPECT_EQ(bits(reduce<double>(ReductionKind::Sum, {2, 0}, none, {1})[1]), 0x8000000000000000u);
  EXPECT_EQ(reduce<double>(ReductionKind::Product, {2, 0}, none, {1}),
            (std::vector<double>{1.0, 1.0}));
  EXPECT_EQ(reduce<int64_t>(ReductionKind::Sum, {0, 3}, std::vector<int8_t>{}, {0}),
            (std::vector<int64_t>{0, 0, 0}));
  const auto complex_sum = reduce<c64>(ReductionKind::Sum, {0}, std::vector<c64>{}, {0});
  ASSERT_EQ(complex_sum.size(), 1u);
  // Only the real part starts at -0.0; the imaginary part is +0.0, and only the bits show the
  // difference.
  EXPECT_EQ(bits(complex_sum[0].re), 0x80000000u);
  EXPECT_EQ(bits(complex_sum[0].im), 0u);
  EXPECT_EQ(reduce<uint8_t>(ReductionKind::All, {0}, std::vector<bool>{}, {0}),
            (std::vector<uint8_t>{1}));
  EXPECT_EQ(reduce<uint8_t>(ReductionKind::Any, {0}, std::vector<bool>{}, {0}),
            (std::vector<uint8_t>{0}));
  EXPECT_EQ(bits(reduce<f16>(ReductionKind::Sum, {0}, std::vector<f16>{}, {0})[0]), 0x8000u);
}

TEST(Reductions, VarianceWithDdofAtLeastTheCountIsTheCanonicalNan) {
  // With three values the divisor is 3 - ddof, so ddof 3 gives 0 and ddof 5 gives -2. Both must
  // yield one fixed NaN pattern, checked for f64, f32 and f16.
  const std::vector<double> xs{1.0, 2.0, 4.0};
  EXPECT_EQ(bits(reduce<double>(ReductionKind::Variance, {3}, xs, {0}, 3.0)[0]),
            0x7FF8000000000000u);
  EXPECT_EQ(
      bits(reduce<float>(ReductionKind::Variance, {3}, std::vector<float>{1, 2, 4}, {0}, 5.0)[0]),
      0x7FC00000u);
  EXPECT_EQ(
      bits(reduce<f16>(ReductionKind::StandardDeviation, {3},
                       std::vector<f16>{f16::from_float(1), f16::from_float(2), f16::from_float(4)},
                       {0}, 3.0)[0]),
      0x7E00u);
  // A negative ddof divides by n + |ddof|.
  const double mean = 7.0 / 3;
  const double expected =
      ((1 - mean) * (1 - mean) + (2 - mean) * (2 - mean) + (4 - mean) * (4 - mean)) / 4.0;
  EXPECT_NEAR(reduce<double>(ReductionKind::Variance, {3}, xs, {0}, -1.0)[0], expected, 1e-15);
  // ddof NaN: the ordered test fails and the division gives NaN.
  EXPECT_TRUE(std::isnan(reduce<double>(ReductionKind::Variance, {3}, xs, {0}, NAN)[0]));
}

TEST(Reductions, SoundResultsWhereThePlainFormulasFail) {
  // A 64-bit sum of [2^62, 2^62] wraps; the mean holds the true total.
  const int64_t big = int64_t{1} << 62;
  EXPECT_EQ(reduce<double>(ReductionKind::Mean, {2}, std::vector<int64_t>{big, big}, {0})[0],
            std::ldexp(1.0, 62));
  // 3 * 2^62 fits in 64 unsigned bits, but two of them make 6 * 2^62, which is 2^64 plus 2^63, and
  // wrap. This is the unsigned partner of the signed case above.
  const uint64_t ubig = uint64_t{3} << 62;
  EXPECT_EQ(reduce<double>(ReductionKind::Mean, {2}, std::vector<uint64_t>{ubig, ubig}, {0})[0],
            std::ldexp(3.0, 62));
  // Without a wrap the bits are those of the 64-bit formula.
  EXPECT_EQ(reduce<double>(ReductionKind::Mean, {3}, std::vector<int64_t>{-7, 2, 1}, {0})[0],
            -4.0 / 3.0);

  // The f16 mean sums in f32 and rounds once. 70000 elements: the f16 sum and
  // the f16 count would both be infinite.
  std::vector<f16> some(70000, f16::from_float(0.0f));
  some[0] = f16::from_float(1024.0f);
  EXPECT_EQ(bits(reduce<f16>(ReductionKind::Mean, {70000}, some, {0})[0]),
            f16::from_float(1024.0f / 70000.0f).bits);
  // 2^16 ones: an f16 sum overflows at 65520, the mean is 1.
  const std::vector<f16> ones(65536, f16::from_float(1.0f));
  EXPECT_EQ(reduce<f16>(ReductionKind::Mean, {65536}, ones, {0})[0].to_float(), 1.0f);
  // 2049 elements: 2048 / 2049 rounded once, not 2048 / f16(2049) = 1.
  std::vector<f16> n2049(2049, f16::from_float(0.0f));
  n2049[0] = f16::from_float(2048.0f);
  EXPECT_EQ(bits(reduce<f16>(ReductionKind::Mean, {2049}, n2049, {0})[0]),
            f16::from_float(2048.0f / 2049.0f).bits);
  // Over dim 0 of (1024, 3) of 0.45: the row kernels accumulate in f32 too
  // (an f16 running sum stalls and reads 0.4832).
  const std::vector<f16> tenths(1024 * 3, f16::from_float(0.45f));
  for (const f16 m : reduce<f16>(ReductionKind::Mean, {1024, 3}, tenths, {0})) {
    EXPECT_EQ(m.bits, f16::from_float(0.45f).bits);
  }
  // The f16 sum keeps its f16 accumulation: it overflows.
  EXPECT_EQ(bits(reduce<f16>(ReductionKind::Sum, {65536}, ones, {0})[0]), 0x7C00u);

  // f16 std of [65504, -65504] is 65504, not infinite.
  const std::vector<f16> extremes{f16::from_float(65504.0f), f16::from_float(-65504.0f)};
  // The variance is 65504 squared, about 4.3e9, far above the f16 range. The root must be taken
  // before narrowing; the variance itself, asked for below, does become infinite.
  EXPECT_EQ(reduce<f16>(ReductionKind::StandardDeviation, {2}, extremes, {0})[0].to_float(),
            65504.0f);
  EXPECT_EQ(bits(reduce<f16>(ReductionKind::Variance, {2}, extremes, {0})[0]), 0x7C00u);

  // Complex mean whose x * n overflows: divided directly.
  const std::vector<c64> large{{3e38f, 1.0f}, {-2e38f, 1.0f}, {0.0f, 1.0f}, {0.0f, 1.0f}};
  const c64 mean = reduce<c64>(ReductionKind::Mean, {4}, large, {0})[0];
  // The total is 1e38. Dividing by the complex number 4 + 0i through products needs 1e38 * 4,
  // which is above the f32 maximum of about 3.4e38, while 1e38 / 4 is well in range.
  EXPECT_EQ(mean.re, (3e38f + -2e38f) / 4.0f);
  EXPECT_EQ(mean.im, 1.0f);
  // An infinite part keeps the formula's NaN in the other part.
  const c128 inf_mean = reduce<c128>(ReductionKind::Mean, {2},
                                     std::vector<c128>{{INFINITY, 1.0}, {1.0, 1.0}}, {0})[0];
  // The total is inf + 2i and the divisor 2 + 0i. The imaginary part of the quotient contains inf
  // * 0, which is NaN.
  EXPECT_TRUE(std::isinf(inf_mean.re));
  EXPECT_TRUE(std::isnan(inf_mean.im));
}

TEST(Reductions, ArgReductionsReportTheFlatIndexOfTheFirstExtreme) {
  // Shape (2, 3) reduced over dim 1: per row the first maximum.
  EXPECT_EQ(
      reduce<uint64_t>(ReductionKind::ArgMax, {2, 3}, std::vector<int32_t>{1, 5, 5, 9, 0, 9}, {1}),
      (std::vector<uint64_t>{1, 0}));
  // A NaN counts as the extreme. The columns are (1, 3), (NaN, 2) and (0, NaN), so the answers are
  // 0, then 0 for the NaN in the first row, then 1 for the NaN in the second.
  EXPECT_EQ(reduce<uint64_t>(ReductionKind::ArgMin, {2, 3},
                             std::vector<double>{1, NAN, 0, 3, 2, NAN}, {0}),
            (std::vector<uint64_t>{0, 0, 1}));
  EXPECT_EQ(reduce<uint8_t>(ReductionKind::Max, {2}, std::vector<bool>{false, true}, {0}),
            (std::vector<uint8_t>{1}));
  EXPECT_EQ(reduce<uint8_t>(ReductionKind::Min, {2}, std::vector<bool>{true, false}, {0}),
            (std::vector<uint8_t>{0}));
}

TEST(Reductions, DescribeAsTheirOperationOverATypedInput) {
  Result<ArrayRef> all = new_reduction_array(
      ReductionKind::All, memory_array<bool>({2}, {true, false}), std::vector<uint64_t>{0});
  ASSERT_TRUE(all.has_value());
  const StorageDescription d = all->as_storage().describe();
  EXPECT_EQ(d.name, "All");
  ASSERT_EQ(d.inputs.size(), 1u);
  // The reduction shows its input through the typed `IntoType` layer and not the bare leaf,
  // because that layer is what it holds and reads through.
  EXPECT_EQ(d.inputs[0]->describe().name, "IntoType");
  EXPECT_EQ(new_reduction_array(ReductionKind::Product, memory_array<bool>({1}, {true}),
                                std::vector<uint64_t>{0})
                .error()
                .kind(),
            ErrorKind::UnsupportedDtype);
}

// Partial reads of chains over keepdim reductions, from a leaf whose reads
// are logged and cut small: each read takes from the leaf only the elements
// that its own region needs (the reduction's part of them once, the
// elementwise part once), never the whole reduction for a few of its rows.
using ChainOf = std::function<ArrayRef(const ArrayRef&)>;

// An array together with the log of its leaf. Chains built over `array` read that same leaf, so
// everything they take from it is recorded here.
struct LoggedF64 {
  ArrayRef array;
  std::shared_ptr<testing::ReadLog> log;
};
LoggedF64 logged_f64(std::vector<uint64_t> shape, uint64_t read_bytes) {
  std::vector<double> values(testing::product(shape));
  for (size_t i = 0; i < values.size(); ++i) values[i] = std::sin(double(i) * 0.61) + double(i % 5);
  ArrayParams params;
  // The read size decides how finely reads are cut: 512 bytes are 64 elements, so a row of 256
  // columns takes several reads.
  set_read_size(params, read_bytes, read_bytes);
  const Dtype& f64 = canonical_dtype(ScalarKind::F64);
  MemoryStorage storage(shape, f64, bytes_of(values), leaf_params(shape, f64, 0, params));
  auto log = std::make_shared<testing::ReadLog>();
  storage.log = log;
  return {new_array(std::move(storage)), log};
}

// Regions read twice count twice, which is what makes repeated work visible in the budgets below.
uint64_t elements_in(const testing::ReadLog& log) {
  uint64_t n = 0;
  for (const Region& region : log.regions) n += testing::product(region_extents(region.span()));
  return n;
}

// `region` of `array` read as the module reads it (cut into pieces by the
// read size), row-major bytes.
std::vector<std::byte> read_region_bytes(const ArrayRef& array, std::span<const Range> region) {
  const Dims extents = region_extents(region);
  const uint16_t itemsize = array.meta().dtype.itemsize();
  std::vector<std::byte> got(testing::product(extents) * itemsize);
  StridedBuf::StrideList strides = StridedBuf::StrideList::with_len(extents.size());
  int64_t stride = itemsize;
  // Builds dense row-major strides from the last dim backwards. For extents (2, 3) of 8-byte items
  // this gives 8 for dim 1 and 24 for dim 0.
  for (size_t d = extents.size(); d-- > 0;) {
    strides[d] = stride;
    stride *= static_cast<int64_t>(extents[d]);
  }
  StridedBuf out = StridedBuf::writable_borrow(got, strides.span());
  // Each call has its own context, so reduction outputs kept by one read are not available to the
  // next. The band-by-band test counts on this to measure what each read costs alone.
  ReadContext ctx;
  const Status status = read_array_region(array, region, ctx, out);
  EXPECT_TRUE(status.has_value()) << status.error().message();
  return got;
}

// The part `region` of a row-major whole output `whole` of `shape`.
std::vector<std::byte> slice_of(const std::vector<std::byte>& whole,
                                std::span<const uint64_t> shape, std::span<const Range> region,
                                size_t itemsize) {
  std::vector<std::byte> part;
  const Dims extents = region_extents(region);
  const uint64_t count = testing::product(extents);
  std::vector<uint64_t> at(region.size());
  for (uint64_t i = 0; i < count; ++i) {
    uint64_t offset = 0;
    // Folds the absolute index into a flat one, dim by dim. With shape (4, 5), region (1 to 3, 2
    // to 4) and `at` = (1, 1), dim 0 gives 2 and dim 1 gives 2 * 5 + 3 = 13. The extents used are
    // those of the whole output, not of the region.
    for (size_t d = 0; d < region.size(); ++d) offset = offset * shape[d] + region[d].begin + at[d];
    part.insert(part.end(), whole.begin() + offset * itemsize,
                whole.begin() + (offset + 1) * itemsize);
    for (size_t d = region.size(); d-- > 0;) {
      if (++at[d] < extents[d]) break;
      at[d] = 0;
    }
  }
  return part;
}

// Each chain reads a small region, and the elements taken from the leaf are held to a budget. Row
// and band budgets do not depend on the number of rows, so running with 64 and then 1024 rows
// exposes a chain that computes the whole reduction for a small part of it.
TEST(Reductions, APartialReadComputesOnlyThePartOfAReductionItNeeds) {
  const uint64_t cols = 256;
  struct Case {
    std::string name;
    ChainOf make;
    // The region read, for an input of `rows` rows, and the most elements
    // of the input it may read.
    std::function<Region(uint64_t rows)> region;
    std::function<uint64_t(uint64_t rows)> bound;
  };
  const auto row = [](uint64_t rows) { return Region{{rows / 2, rows / 2 + 1}, {0, cols}}; };
  const auto band = [](uint64_t rows) { return Region{{rows / 2, rows / 2 + 8}, {0, cols}}; };
  const auto column = [](uint64_t rows) { return Region{{0, rows}, {7, 8}}; };
  const std::vector<Case> cases = {
      {"one row of x - mean(x, 1)",
       [](const ArrayRef& x) {
         return testing::arith(ArithOp::Subtract, x,
                       testing::broadcast_to(testing::reduce_keep(ReductionKind::Mean, x, {1}), x.meta().shape));
       },
       row, [](uint64_t) { return 2 * cols; }},
      {"a band of x - mean(x, 1)",
       [](const ArrayRef& x) {
         return testing::arith(ArithOp::Subtract, x,
                       testing::broadcast_to(testing::reduce_keep(ReductionKind::Mean, x, {1}), x.meta().shape));
       },
       band, [](uint64_t) { return 2 * 8 * cols; }},
      {"one row of var(x, 1) + x",
       [](const ArrayRef& x) {
         return testing::arith(ArithOp::Add,
                       testing::broadcast_to(testing::reduce_keep(ReductionKind::Variance, x, {1}), x.meta().shape),
                       x);
       },
       row, [](uint64_t) { return 2 * cols; }},
      {"one row of a wide broadcast of max(x, 1)",
       [](const ArrayRef& x) {
         const uint64_t wide[] = {x.meta().shape[0], 4 * cols};
         return testing::broadcast_to(testing::reduce_keep(ReductionKind::Max, x, {1}), wide);
       },
       [](uint64_t rows) { return Region{{rows / 2, rows / 2 + 1}, {0, 4 * cols}}; },
       [](uint64_t) { return cols; }},
      {"one column of x - mean(x, 0)",
       [](const ArrayRef& x) {
         return testing::arith(ArithOp::Subtract, x,
                       testing::broadcast_to(testing::reduce_keep(ReductionKind::Mean, x, {0}), x.meta().shape));
       },
       column, [](uint64_t rows) { return 2 * rows; }},
  };
  for (const uint64_t rows : {uint64_t{64}, uint64_t{1024}}) {
    for (const Case& c : cases) {
      SCOPED_TRACE(::testing::Message() << c.name << ", " << rows << " rows");
      const LoggedF64 input = logged_f64({rows, cols}, 512);
      const ArrayRef chain = c.make(input.array);
      const Region region = c.region(rows);
      const std::vector<std::byte> got = read_region_bytes(chain, region.span());
      // The budget has to be checked before the whole output is read below, because that read goes
      // through the same leaf and adds to the same log.
      EXPECT_LE(elements_in(*input.log), c.bound(rows));
      const std::vector<std::byte> whole =
          read_region_bytes(chain, full_region(chain.meta().shape).span());
      EXPECT_EQ(got, slice_of(whole, chain.meta().shape, region.span(), sizeof(double)));
    }
  }
}

// A whole array read band by band costs about one whole read: each band
// computes its own rows of the reduction.
TEST(Reductions, ABandByBandReadReadsTheInputAboutOnce) {
  for (const uint64_t rows : {uint64_t{256}, uint64_t{2048}}) {
    SCOPED_TRACE(rows);
    const uint64_t cols = 128;
    // 2048 bytes are 256 elements, or two rows of 128, so a band of 16 rows spans several reads.
    const LoggedF64 input = logged_f64({rows, cols}, 2048);
    const ArrayRef x = input.array;
    const ArrayRef chain = testing::arith(
        ArithOp::Subtract, x, testing::broadcast_to(testing::reduce_keep(ReductionKind::Mean, x, {1}), x.meta().shape));
    for (uint64_t i = 0; i < rows; i += 16) {
      const Region band{{i, i + 16}, {0, cols}};
      read_region_bytes(chain, band.span());
    }
    // The budget is one pass for the mean and one for `x` itself. Were the mean of all rows
    // computed again for each band, 256 rows would cost 16 passes for it and 2048 rows would cost
    // 128.
    EXPECT_LE(elements_in(*input.log), 2 * rows * cols);
  }
}

// One value per element. The read blocks along a reduction's reduced dims,
// and the order in which its folds walk them, follow from the input alone
// (its shape, block shape, memory order and read size), never from the
// region read: a float sum rounds differently when its elements are added
// in other groups, so a region sized its own blocks would give other bits
// than the same region of a whole read. Any region, of the reduction or of
// a chain over it, holds the bits of that region of a whole read, in every
// memory order and whatever the inputs' blocks.
TEST(Reductions, AnyRegionHoldsTheBitsOfThatRegionOfAWholeRead) {
  // The helpers below make inputs that differ in how they are laid out and read: plain memory with
  // a chosen read size, permuted views of it, and block-compressed arrays. The cases combine them
  // so that kept and reduced dims fall both along and across the blocks.
  const Dtype& f64 = canonical_dtype(ScalarKind::F64);
  const auto memory = [](std::vector<uint64_t> shape, uint64_t read_bytes) {
    return logged_f64(std::move(shape), read_bytes).array;
  };
  const auto permuted = [](ArrayRef x, std::vector<uint64_t> order) {
    return new_array(PermuteDims::create(std::move(x), order).value());
  };
  const auto compact = [&](std::vector<uint64_t> shape, std::vector<uint32_t> block) {
    std::vector<double> values(testing::product(shape));
    for (size_t i = 0; i < values.size(); ++i) values[i] = std::cos(double(i) * 0.37) * 3.0 + 0.1;
    // The block shape given here need not divide the array evenly: 20 over blocks of 8 leaves a
    // last block of 4.
    return new_array(testing::make_compact(std::as_bytes(std::span(values)), f64, shape, block));
  };
  struct Case {
    std::string name;
    ArrayRef input;
    std::vector<uint64_t> dims;
  };
  const std::vector<Case> cases = {
      {"(170, 8) over dim 0", memory({170, 8}, 1 << 20), {0}},
      {"(170, 8) over dim 1, small reads", memory({170, 8}, 256), {1}},
      {"a sum of permuted (64, 3, 50) over dim 0",
       [&] {
         ArrayRef p = permuted(memory({64, 3, 50}, 1 << 20), {2, 0, 1});
         return testing::arith(ArithOp::Add, p, p);
       }(),
       {0}},
      {"compact (8, 4, 20, 48) over dims 1 and 2", compact({8, 4, 20, 48}, {2, 2, 8, 16}), {1, 2}},
      {"compact (8, 4, 20, 48) over dims 0 and 3", compact({8, 4, 20, 48}, {2, 2, 8, 16}), {0, 3}},
      {"Fortran-ordered (6, 40, 30) over dims 0 and 2",
       permuted(memory({30, 40, 6}, 1024), {2, 1, 0}), {0, 2}},
      {"Fortran-ordered (6, 40, 30) over dim 1", permuted(memory({30, 40, 6}, 1024), {2, 1, 0}),
       {1}},
      {"an op over Fortran-ordered (6, 40, 30) over dims 1 and 2",
       [&] {
         ArrayRef f = permuted(memory({30, 40, 6}, 1024), {2, 1, 0});
         return testing::arith(ArithOp::Multiply, f, f);
       }(),
       {1, 2}},
  };
  const ReductionKind kinds[] = {ReductionKind::Sum, ReductionKind::Mean, ReductionKind::Variance,
                                 ReductionKind::Max, ReductionKind::ArgMax};
  // The fixed seed makes every run draw the same regions, so a failing region number can be
  // reproduced.
  std::mt19937 rng(36);
  for (const Case& c : cases) {
    for (const ReductionKind kind : kinds) {
      // ArgMax takes exactly one dim, so `value()` would fail on cases with two.
      if (kind == ReductionKind::ArgMax && c.dims.size() != 1) continue;
      SCOPED_TRACE(::testing::Message() << c.name << ", " << reduction_name(kind));
      const ArrayRef reduced = new_reduction_array(kind, c.input, c.dims).value();
      // The standardisation by the reduction, read the same way.
      const std::vector<ArrayRef> arrays = {
          reduced, kind == ReductionKind::ArgMax
                       ? reduced
                       : testing::arith(ArithOp::Subtract, c.input,
                                testing::broadcast_to(testing::reduce_keep(kind, c.input, c.dims),
                                          c.input.meta().shape))};
      for (const ArrayRef& array : arrays) {
        const std::span<const uint64_t> shape = array.meta().shape.span();
        const size_t itemsize = array.meta().dtype.itemsize();
        // One whole read serves as the reference for all twelve regions of this array.
        const std::vector<std::byte> whole = read_region_bytes(array, full_region(shape).span());
        for (int k = 0; k < 12; ++k) {
          Region region = Region::with_len(shape.size());
          for (size_t d = 0; d < shape.size(); ++d) {
            const uint64_t begin = rng() % shape[d];
            // Every third region is a single element, the extreme case of a read that might size
            // its own blocks. The others have a length from 1 to what is left after `begin`: with
            // extent 8 and `begin` 5, from 1 to 3. No region is empty or out of bounds.
            const uint64_t len = k % 3 == 0 ? 1 : 1 + rng() % (shape[d] - begin);
            region[d] = Range{begin, begin + len};
          }
          // Byte vectors are compared, so a difference in the last bit of a float fails and equal
          // NaN patterns match. The same check serves the `uint64_t` output of ArgMax.
          ASSERT_EQ(read_region_bytes(array, region.span()),
                    slice_of(whole, shape, region.span(), itemsize))
              << "region " << k;
        }
      }
    }
  }
}

}  // namespace
}  // namespace voq
