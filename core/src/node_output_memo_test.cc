#include "node_output_memo.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <functional>
#include <random>
#include <string>
#include <unordered_map>
#include <vector>

#include "ops/binary/arith_storage.h"
#include "ops/comparison/compare_storage.h"
#include "ops/comparison/where.h"
#include "ops/reduction/reduction_storage.h"
#include "ops/reduction/reduction_testing.h"
#include "ops/shape_ops/broadcast.h"
#include "ops/shape_ops/concatenate.h"
#include "ops/shape_ops/flip.h"
#include "ops/shape_ops/insert_dim.h"
#include "ops/shape_ops/keepdim.h"
#include "ops/shape_ops/permute_dims.h"
#include "ops/shape_ops/remove_dim.h"
#include "ops/shape_ops/repeat.h"
#include "ops/shape_ops/reshape.h"
#include "ops/shape_ops/roll.h"
#include "ops/shape_ops/slice.h"
#include "ops/shape_ops/stack.h"
#include "ops/shape_ops/tile.h"
#include "read_context.h"
#include "read_plan.h"
#include "region_read.h"
#include "storage/compact.h"
#include "storage/compact_testing.h"
#include "storage/scalar.h"
#include "test_storage.h"
#include "util/aligned_alloc.h"

namespace voq::testing {
namespace {

const Dtype& f64() {
  return canonical_dtype(ScalarKind::F64);
}

// A row-major f64 buffer of `values` over `extents`, as a read-only view.
StridedBuf f64_view(const std::vector<double>& values, std::span<const uint64_t> extents) {
  StridedBuf::StrideList strides = StridedBuf::StrideList::with_len(extents.size());
  int64_t stride = sizeof(double);
  for (size_t d = extents.size(); d-- > 0;) {
    strides[d] = stride;
    stride *= int64_t(extents[d]);
  }
  return StridedBuf::read_only_view(std::as_bytes(std::span(values)), strides.span());
}

TEST(NodeOutputMemo, KeepsRecentOutputsByNodeAndRegionWithinItsBudget) {
  NodeOutputMemo memo;
  const std::vector<double> values = {1.0, -0.0, std::nan("7")};
  const uint64_t extents[] = {3};
  const Range region[] = {{4, 7}};
  const Range other[] = {{4, 6}};
  memo.insert(1, region, f64_view(values, extents), extents, f64());
  const std::span<const std::byte> kept = memo.find(1, region);
  ASSERT_EQ(kept.size(), sizeof(double) * 3);
  EXPECT_EQ(std::memcmp(kept.data(), values.data(), kept.size()), 0);  // -0 and NaN bits
  EXPECT_TRUE(memo.find(2, region).empty());  // another node
  EXPECT_TRUE(memo.find(1, other).empty());   // another region

  // Outputs of a quarter of the budget: the least recently used goes first.
  const uint64_t quarter = (NodeOutputMemo::kBudgetBytes / 4 - NodeOutputMemo::kEntryBytes) / 8;
  const std::vector<double> big(quarter, 2.0);
  const uint64_t big_extents[] = {quarter};
  for (uint64_t k = 0; k < 4; ++k) {
    const Range big_region[] = {{k, k + quarter}};
    memo.insert(3, big_region, f64_view(big, big_extents), big_extents, f64());
    if (k == 1) {
      ASSERT_FALSE(memo.find(1, region).empty());
    }
  }
  EXPECT_FALSE(memo.find(1, region).empty());
  const Range first_big[] = {{0, quarter}};
  EXPECT_TRUE(memo.find(3, first_big).empty());
  EXPECT_LE(memo.peak_bytes(), NodeOutputMemo::kBudgetBytes);
  EXPECT_FALSE(NodeOutputMemo::keeps(NodeOutputMemo::kBudgetBytes));
  EXPECT_FALSE(NodeOutputMemo::keeps(0));

  // The end of a read frees everything.
  ReadContext ctx;
  ctx.node_outputs().insert(1, region, f64_view(values, extents), extents, f64());
  ctx.end_read();
  EXPECT_TRUE(ctx.node_outputs().find(1, region).empty());
  EXPECT_EQ(ctx.node_outputs().held_bytes(), 0u);
}

// An f64 input of `shape` whose reads are logged, read in pieces of at most
// `piece_bytes` (it claims to live outside memory, so reads are cut).
struct LoggedInput {
  ArrayRef array;
  std::shared_ptr<ReadLog> log;
  std::vector<double> values;
};

LoggedInput logged_input(std::vector<uint64_t> shape, uint64_t piece_bytes) {
  std::vector<double> values(product(shape));
  for (size_t i = 0; i < values.size(); ++i) {
    values[i] = std::sin(double(i) * 0.37) * 100.0 + double(i % 7);
  }
  std::vector<std::byte> bytes(values.size() * sizeof(double));
  std::memcpy(bytes.data(), values.data(), bytes.size());
  ArrayParams params;
  set_read_size(params, piece_bytes, piece_bytes);
  MemoryStorage storage(shape, f64(), std::move(bytes), leaf_params(shape, f64(), 0, params));
  auto log = std::make_shared<ReadLog>();
  storage.log = log;
  return LoggedInput{new_array(std::move(storage)), log, std::move(values)};
}

uint64_t elements_read(const ReadLog& log) {
  uint64_t n = 0;
  for (const Region& region : log.regions) n += product(region_extents(region.span()).span());
  return n;
}

// Reads the whole array into a row-major vector the way the module does;
// with `peak`, also the largest number of bytes the read held allocated at
// once.
std::vector<double> read_whole(const ArrayRef& array, ReadContext& ctx, int64_t* peak = nullptr) {
  const std::span<const uint64_t> shape = array.meta().shape.span();
  std::vector<double> got(product(shape));
  Region region = Region::with_len(shape.size());
  for (size_t d = 0; d < shape.size(); ++d) region[d] = Range{0, shape[d]};
  StridedBuf out = f64_view(got, shape);
  StridedBuf writable = StridedBuf::writable_borrow(std::as_writable_bytes(std::span(got)),
                                                    out.strides().span());
  AllocRecorder recorder;
  Status status = read_array_region(array, region.span(), ctx, writable);
  EXPECT_TRUE(status.has_value()) << status.error().message();
  int64_t held = 0;
  for (const AllocEvent& event : recorder.events()) {
    held += event.kind == AllocEvent::Kind::Alloc ? int64_t(event.size) : -int64_t(event.size);
    if (peak != nullptr) *peak = std::max(*peak, held);
  }
  return got;
}

struct ChainCase {
  std::string name;
  std::vector<uint64_t> shape;
  std::function<ArrayRef(const ArrayRef&)> make;
  // Whole passes over the input the read may make (each reduction one, the
  // elementwise part one).
  uint64_t passes;
};

// Reductions whose output the pieces of a read ask for again and again (a
// keepdim reduction under a broadcast, in a condition, under a reshape) are
// computed once per read: the input is read a fixed number of times over,
// whatever the number of pieces, and the values are those of a read in one
// piece, bit for bit.
TEST(NodeOutputMemo, AReadComputesEachReductionRegionOnce) {
  const std::vector<ChainCase> cases = {
      {"standardisation", {1 << 14},
       [](const ArrayRef& c) {
         const uint64_t n[] = {1 << 14};
         ArrayRef mean = broadcast_to(reduce_keep(ReductionKind::Mean, c, {0}), n);
         ArrayRef std = broadcast_to(reduce_keep(ReductionKind::StandardDeviation, c, {0}), n);
         return arith(ArithOp::Divide, arith(ArithOp::Subtract, c, mean), std);
       },
       3},
      {"broadcast of a max over dim 0", {64, 256},
       [](const ArrayRef& x) {
         const uint64_t shape[] = {200, 256};
         return broadcast_to(reduce_keep(ReductionKind::Max, x, {0}), shape);
       },
       1},
      {"where with a keepdim mean in the condition", {64, 256},
       [](const ArrayRef& x) {
         const uint64_t shape[] = {64, 256};
         ArrayRef mean = broadcast_to(reduce_keep(ReductionKind::Mean, x, {0, 1}), shape);
         ArrayRef above =
             new_comparison_array(Comparison::Greater, x, mean, ScalarKind::F64).value();
         return new_where_array(typed_downcast<ScalarKind::Bool>(std::move(above)).value(), x,
                                mean)
             .value();
       },
       3},
      {"row sums through a reshape", {64, 256},
       [](const ArrayRef& x) {
         const uint64_t column[] = {64, 1};
         const uint64_t shape[] = {64, 256};
         const std::vector<uint64_t> dims = {1};
         ArrayRef sums = new_reduction_array(ReductionKind::Sum, x, dims).value();
         ArrayRef reshaped = new_array(Reshape::create(std::move(sums), column).value());
         return arith(ArithOp::Subtract, x, broadcast_to(std::move(reshaped), shape));
       },
       2},
  };
  for (const ChainCase& c : cases) {
    SCOPED_TRACE(c.name);
    // Pieces of 64 elements: hundreds of pieces per read.
    const LoggedInput input = logged_input(c.shape, 64 * sizeof(double));
    const ArrayRef chain = c.make(input.array);
    ReadContext ctx;
    const std::vector<double> got = read_whole(chain, ctx);
    EXPECT_LE(elements_read(*input.log), c.passes * input.values.size());
    EXPECT_LE(ctx.node_outputs().peak_bytes(), NodeOutputMemo::kBudgetBytes);

    // The chain's own read of the whole region in one call, in which each
    // reduction is read once anyway.
    std::vector<double> want(got.size());
    Region region = Region::with_len(c.shape.size());
    for (size_t d = 0; d < c.shape.size(); ++d) region[d] = Range{0, chain.meta().shape[d]};
    StridedBuf out = f64_view(want, chain.meta().shape.span());
    StridedBuf writable = StridedBuf::writable_borrow(std::as_writable_bytes(std::span(want)),
                                                      out.strides().span());
    ReadContext one;
    ASSERT_TRUE(chain.read(region.span(), one, &writable).has_value());
    ASSERT_EQ(got.size(), want.size());
    EXPECT_EQ(std::memcmp(got.data(), want.data(), got.size() * sizeof(double)), 0);
  }
}

// One random shape view of `v`. At most one view per chain doubles the
// elements (`doubled` tells whether one has); the others keep or drop them.
ArrayRef random_view(std::mt19937& rng, const ArrayRef& v, bool& doubled) {
  const std::vector<uint64_t> shape(v.meta().shape.begin(), v.meta().shape.end());
  const size_t ndim = shape.size();
  const uint64_t count = product(shape);
  auto pick = [&](uint64_t n) { return uint64_t(rng() % n); };
  const uint64_t d = pick(ndim);
  switch (pick(doubled ? 7 : 12)) {
    case 0: {  // flatten, or split into rows of 16 to 256
      std::vector<uint64_t> dims = {count};
      const uint64_t row = uint64_t{16} << pick(5);
      if (pick(3) != 0 && count % row == 0) dims = {count / row, row};
      return new_array(Reshape::create(v, dims).value());
    }
    case 1: {
      std::vector<uint64_t> order(ndim);
      for (size_t k = 0; k < ndim; ++k) order[k] = k;
      std::shuffle(order.begin(), order.end(), rng);
      return new_array(PermuteDims::create(v, order).value());
    }
    case 2: {
      const uint64_t dims[] = {d};
      return new_array(Flip::create(v, dims).value());
    }
    case 3:
      return new_array(Roll::create(v, int64_t(pick(7)) - 3, d).value());
    case 4: {  // drop an element or two at the ends of one dimension
      std::vector<SliceRecord> records(ndim);
      if (shape[d] > 4) records[d] = SliceRecord{int64_t(pick(2)), -int64_t(pick(2)) - 1, 1};
      return new_array(Slice::create(v, records).value());
    }
    case 5: {
      if (ndim < 4) {
        const uint64_t at = pick(ndim + 1);
        return new_array(InsertDim::create(v, at).value());
      }
      return v;
    }
    case 6: {
      for (size_t k = 0; k < ndim; ++k) {
        const uint64_t dims[] = {k};
        if (shape[k] == 1 && ndim > 1) return new_array(RemoveDim::create(v, dims).value());
      }
      return v;
    }
    default:
      break;
  }
  doubled = true;
  switch (pick(5)) {
    case 0: {
      std::vector<uint64_t> target = shape;
      target.insert(target.begin() + d, 2);
      return broadcast_to(new_array(InsertDim::create(v, d).value()), target);
    }
    case 1:
      return new_array(Tile::create(v, 2, d).value());
    case 2:
      return new_array(Repeat::create(v, 2, d).value());
    case 3: {
      const uint64_t dims[] = {d};
      ArrayRef flipped = new_array(Flip::create(v, dims).value());
      return new_array(Concatenate::create(ArrSequence({v, flipped}), d).value());
    }
    default:
      return new_array(Stack::create(ArrSequence({v, v}), d).value());
  }
}

// A reduction read through any chain of views between the leaf and the
// reduction, which the chain also reads elementwise, is computed once per
// read: a read in hundreds of pieces reads the leaf at most twice over per
// time the views present it (doubling at most once), and gives the bits of
// a read in one piece.
TEST(NodeOutputMemo, AReductionThroughViewsIsComputedOncePerRead) {
  const ReductionKind kinds[] = {ReductionKind::Mean, ReductionKind::Max, ReductionKind::Sum,
                                 ReductionKind::StandardDeviation};
  std::mt19937 rng(32);
  for (int round = 0; round < 40; ++round) {
    const LoggedInput input = logged_input({64, 256}, 64 * sizeof(double));
    bool doubled = false;
    ArrayRef v = input.array;
    std::string trace;
    for (uint32_t k = 0, views = 1 + rng() % 4; k < views; ++k) {
      v = random_view(rng, v, doubled);
      trace += std::string(v.as_storage().describe().name) + " ";
    }
    const std::span<const uint64_t> shape = v.meta().shape.span();
    const uint64_t dim = rng() % shape.size();
    const ReductionKind kind = kinds[rng() % std::size(kinds)];
    const ArrayRef chain =
        arith(ArithOp::Subtract, v, broadcast_to(reduce_keep(kind, v, {dim}), shape));
    SCOPED_TRACE(::testing::Message() << "round " << round << ": " << trace << "dim " << dim);

    ReadContext ctx;
    const std::vector<double> got = read_whole(chain, ctx);
    EXPECT_LE(elements_read(*input.log), 4 * input.values.size());

    std::vector<double> want(got.size());
    StridedBuf out = f64_view(want, shape);
    StridedBuf writable = StridedBuf::writable_borrow(std::as_writable_bytes(std::span(want)),
                                                      out.strides().span());
    ReadContext one;
    ASSERT_TRUE(chain.read(full_region(shape).span(), one, &writable).has_value());
    EXPECT_EQ(std::memcmp(got.data(), want.data(), got.size() * sizeof(double)), 0);
  }
}

// A reshape cuts its reads into whole rows, so that a read through it in
// pieces reads its input in few runs, not row by row: a mean over the rows
// of a 1-d input of 8 MiB seen as 1024 x 1024, beside the rows it centres.
TEST(NodeOutputMemo, AReadThroughAReshapeReadsWholeRows) {
  const uint64_t piece_bytes = uint64_t{64} << 10;
  const LoggedInput input = logged_input({uint64_t{1} << 20}, piece_bytes);
  const uint64_t shape[] = {1024, 1024};
  const ArrayRef x = new_array(Reshape::create(input.array, shape).value());
  const ArrayRef chain =
      arith(ArithOp::Subtract, x, broadcast_to(reduce_keep(ReductionKind::Mean, x, {0}), shape));
  ReadContext ctx;
  read_whole(chain, ctx);
  EXPECT_LE(elements_read(*input.log), 2 * input.values.size());
  // Twice over (the mean, the centring) in pieces of the read size, with
  // room for the edges of the pieces.
  EXPECT_LE(input.log->regions.size(), 4 * input.values.size() * sizeof(double) / piece_bytes);
}

// A read whose reductions' outputs together exceed the memo's budget stays
// within it, and reads its input again only per row of pieces: the column
// maxima of a 4 x 2^20 array (8 MiB of them) broadcast to 4 rows.
TEST(NodeOutputMemo, OutputsBeyondTheBudgetAreReadAgainPerRowOfPieces) {
  const uint64_t cols = uint64_t{1} << 20;
  const LoggedInput input = logged_input({2, cols}, uint64_t{1} << 20);
  const uint64_t shape[] = {4, cols};
  const ArrayRef chain = broadcast_to(reduce_keep(ReductionKind::Max, input.array, {0}), shape);
  ReadContext ctx;
  int64_t peak = 0;
  const std::vector<double> got = read_whole(chain, ctx, &peak);
  for (uint64_t j = 0; j < cols; j += 4099) {
    ASSERT_EQ(got[j], std::max(input.values[j], input.values[cols + j])) << "column " << j;
    ASSERT_EQ(got[3 * cols + j], got[j]);
  }
  EXPECT_LE(ctx.node_outputs().peak_bytes(), NodeOutputMemo::kBudgetBytes);
  // The memos, the pieces' buffers and the input's copies: far below the 32
  // MiB output.
  EXPECT_LE(uint64_t(peak), NodeOutputMemo::kBudgetBytes + ReadPlan::kMinBudgetBytes +
                                (uint64_t{4} << 20));
  EXPECT_LE(elements_read(*input.log), 4 * input.values.size());
}

// f64 values `scale` times their row-major element number.
ArrayRef scaled_compact(std::span<const uint64_t> shape, std::span<const uint32_t> block,
                        double scale) {
  std::vector<double> values(product(shape));
  for (size_t i = 0; i < values.size(); ++i) values[i] = scale * double(i);
  return new_array(make_compact(std::as_bytes(std::span(values)), f64(), shape, block));
}

// The parents that read one leaf share what the plan decoded for the box
// they all ask for: a piece of it is a view into the one output, decoding
// nothing, and the output is let go when the band ends while a view still
// holds its bytes.
TEST(ReadPlan, ParentsShareTheBytesOfABox) {
  const uint64_t shape[] = {40, 48};
  const uint32_t block[] = {8, 16};
  const ArrayRef a = scaled_compact(shape, block, 1.0);
  const ArrayRef chain = arith(ArithOp::Add, arith(ArithOp::Add, a, a), a);
  ReadContext ctx;
  const Range whole[] = {{0, 40}, {0, 48}};
  const Range band[] = {{3, 21}, {5, 40}};  // blocks cut at every edge
  ReadPlan plan(chain.object(), whole, ReadPlan::kMinBudgetBytes);
  std::optional<StridedBuf> first;
  {
    const PlanScope scope(ctx, plan);
    ASSERT_TRUE(plan.run_band(band, ctx).has_value());
    const uint64_t decoded = ctx.blocks_decoded();
    EXPECT_EQ(plan.held_bytes(), 18u * 35 * 8);
    Result<StridedBuf> whole = a.read(band, ctx, nullptr);
    ASSERT_TRUE(whole.has_value());
    EXPECT_TRUE(whole->is_read_only());
    const Range part[] = {{4, 21}, {7, 8}};
    Result<StridedBuf> second = a.read(part, ctx, nullptr);
    ASSERT_TRUE(second.has_value());
    EXPECT_EQ(second->data().data(), whole->data().data() + whole->strides()[0] + 2 * 8);
    EXPECT_EQ(ctx.blocks_decoded(), decoded);
    first.emplace(std::move(*whole));
    plan.end_band();
    EXPECT_EQ(plan.held_bytes(), 0u);
  }
  ctx.end_read();
  const auto* values = reinterpret_cast<const double*>(first->data().data());
  EXPECT_EQ(values[0], double(3 * 48 + 5));
  EXPECT_EQ(values[first->strides()[0] / 8 * 17 + 34], double(20 * 48 + 39));
}

// `(a - b) * (a + b)` over two 8 MiB arrays of 256 blocks each decodes every
// block once, and the memory the read adds stays a small constant.
TEST(ReadPlan, AReadOfManyBlocksStaysWithinBudget) {
  const uint64_t shape[] = {64, 16384};
  const uint32_t block[] = {8, 512};
  const ArrayRef a = scaled_compact(shape, block, 1.0);
  const ArrayRef b = scaled_compact(shape, block, 2.0);
  const ArrayRef chain = arith(ArithOp::Multiply, arith(ArithOp::Subtract, a, b),
                               arith(ArithOp::Add, a, b));
  ReadContext ctx;
  int64_t peak = 0;
  const std::vector<double> got = read_whole(chain, ctx, &peak);
  for (uint64_t k = 0; k < got.size(); ++k) ASSERT_EQ(got[k], -3.0 * double(k) * double(k));
  EXPECT_EQ(ctx.blocks_decoded(), 2 * 256u);
  EXPECT_LE(ctx.planned_peak_bytes(), ReadPlan::kMinBudgetBytes);
  EXPECT_LE(uint64_t(peak), ReadPlan::kMinBudgetBytes + (uint64_t{4} << 20));
}

// The elements each storage was asked to compute over one read (reads that
// kept outputs served do not count).
struct EvaluationCount final : ReadContext::ReadObserver {
  std::unordered_map<const Storage*, uint64_t> elements;
  void computed(const Storage& storage, std::span<const Range> region) override {
    elements[&storage] += product(region_extents(region).span());
  }
  void decoded(const Storage&, uint64_t) override {}
};

ArrayRef constant(double value, std::span<const uint64_t> shape) {
  return new_array(Scalar<ScalarKind::F64>::create(value, shape, ArrayParams{}).value());
}

// Iterations that use their last value several times (Newton steps, `where`
// recurrences, x * x + x) reach their first nodes along a number of paths
// exponential in their depth; a read computes each node once per region all
// the same, in pieces or in one call, with the bits of plain f64 arithmetic.
TEST(ReadPlan, ANodeThatSeveralParentsReadIsComputedOncePerRegion) {
  struct Case {
    std::string name;
    int depth;
    std::function<ArrayRef(const ArrayRef& x, const ArrayRef& a)> step;
    std::function<double(double x, double a)> want;
  };
  const uint64_t n = 512;
  const uint64_t shape[] = {n};
  const std::vector<Case> cases = {
      {"where recurrence", 10,
       [&](const ArrayRef& x, const ArrayRef& a) {
         ArrayRef above =
             new_comparison_array(Comparison::Greater, x, constant(1.0, shape), ScalarKind::F64)
                 .value();
         return new_where_array(typed_downcast<ScalarKind::Bool>(std::move(above)).value(),
                                arith(ArithOp::Subtract, x, a),
                                arith(ArithOp::Add, x,
                                      arith(ArithOp::Multiply, a, constant(0.25, shape))))
             .value();
       },
       [](double x, double a) { return x > 1.0 ? x - a : x + a * 0.25; }},
      {"newton steps", 14,
       [&](const ArrayRef& x, const ArrayRef& a) {
         return arith(ArithOp::Multiply, constant(0.5, shape),
                      arith(ArithOp::Add, x, arith(ArithOp::Divide, a, x)));
       },
       [](double x, double a) { return 0.5 * (x + a / x); }},
      {"x * x + x", 12,
       [&](const ArrayRef& x, const ArrayRef&) {
         return arith(ArithOp::Add, arith(ArithOp::Multiply, x, x), x);
       },
       [](double x, double) { return x * x + x; }},
  };
  for (const Case& c : cases) {
    for (const uint64_t piece : {uint64_t{64}, n}) {
      SCOPED_TRACE(c.name + " in pieces of " + std::to_string(piece));
      const LoggedInput input = logged_input({n}, piece * sizeof(double));
      std::vector<double> want(n);
      ArrayRef x = arith(ArithOp::Multiply, input.array, constant(1e-3, shape));
      for (uint64_t i = 0; i < n; ++i) want[i] = input.values[i] * 1e-3;
      for (int k = 0; k < c.depth; ++k) {
        x = c.step(x, input.array);
        for (uint64_t i = 0; i < n; ++i) want[i] = c.want(want[i], input.values[i]);
      }
      ReadContext ctx;
      EvaluationCount count;
      ctx.set_read_observer(&count);
      const std::vector<double> got = read_whole(x, ctx);
      EXPECT_EQ(std::memcmp(got.data(), want.data(), n * sizeof(double)), 0);
      EXPECT_LE(elements_read(*input.log), n);
      for (const auto& [storage, elements] : count.elements) {
        EXPECT_LE(elements, product(storage->shape())) << storage->describe().name;
      }
      EXPECT_LE(ctx.planned_peak_bytes(), ReadPlan::kMinBudgetBytes);
    }
  }
}

Status interrupted() {
  return fail(ErrorKind::Interrupted, "interrupted");
}

// A read of one piece polls as it evaluates nodes, not only between pieces:
// here each leaf read outlasts the poll interval, so the read stops before
// the chain's last leaf is read.
TEST(ReadPlan, AReadOfOnePieceAnswersAnInterruptBetweenNodes) {
  const uint64_t shape[] = {8};
  std::vector<LoggedInput> leaves;
  for (int k = 0; k < 4; ++k) {
    leaves.push_back(logged_input({8}, 1 << 20));
    leaves.back().log->duration =
        ReadContext::INTERRUPT_CHECK_INTERVAL + std::chrono::milliseconds(5);
  }
  ArrayRef sum = leaves[0].array;
  for (int k = 1; k < 4; ++k) sum = arith(ArithOp::Add, sum, leaves[k].array);
  ReadContext ctx;
  ctx.set_interrupt_check(&interrupted);
  std::vector<double> got(8);
  StridedBuf out = StridedBuf::writable_borrow(std::as_writable_bytes(std::span(got)),
                                               f64_view(got, shape).strides().span());
  const Range region[] = {{0, 8}};
  const Status status = read_array_region(sum, region, ctx, out);
  ASSERT_FALSE(status.has_value());
  EXPECT_EQ(status.error().kind(), ErrorKind::Interrupted);
  EXPECT_TRUE(leaves.back().log->regions.empty());
  EXPECT_EQ(ctx.pool().outstanding(), 0u);
}

}  // namespace
}  // namespace voq::testing
