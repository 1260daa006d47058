// What a read costs over random graphs that share their nodes: every node
// computed a bounded number of times per element of its output, every block
// decoded at most twice, and every region read giving the bits of the same
// region of a whole read.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <map>
#include <optional>
#include <random>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "array.h"
#include "block_encoding.h"
#include "compaction.h"
#include "ops/binary/arith_storage.h"
#include "ops/comparison/compare_storage.h"
#include "ops/comparison/where.h"
#include "ops/reduction/reduce_engine.h"
#include "ops/reduction/reduction_storage.h"
#include "ops/reduction/reduction_testing.h"
#include "ops/shape_ops/broadcast.h"
#include "ops/shape_ops/concatenate.h"
#include "ops/shape_ops/flip.h"
#include "ops/shape_ops/keepdim.h"
#include "ops/shape_ops/permute_dims.h"
#include "ops/shape_ops/reshape.h"
#include "ops/shape_ops/roll.h"
#include "ops/shape_ops/slice.h"
#include "ops/shape_ops/stack.h"
#include "ops/shape_ops/tile.h"
#include "read_context.h"
#include "read_cost_testing.h"
#include "read_plan.h"
#include "region_read.h"
#include "storage/compact_testing.h"
#include "storage/plain.h"
#include "storage/scalar.h"
#include "util/aligned_alloc.h"

namespace voq::testing {
namespace {

constexpr uint64_t N = 32;  // every node of a graph is N x N f64
const uint64_t SHAPE[] = {N, N};

const Dtype& f64() {
  return canonical_dtype(ScalarKind::F64);
}

// What one read computed: the elements each storage computed (a leaf: read)
// and the times each block of each leaf was decoded.
struct ReadCounts final : ReadContext::ReadObserver {
  std::unordered_map<const Storage*, uint64_t> elements;
  std::unordered_map<const Storage*, uint64_t> pieces;
  std::map<std::pair<const Storage*, uint64_t>, uint32_t> decodes;
  void computed(const Storage& storage, std::span<const Range> region) override {
    elements[&storage] += product(region_extents(region).span());
    ++pieces[&storage];
  }
  void decoded(const Storage& leaf, uint64_t block) override { ++decodes[{&leaf, block}]; }
};

// `kind` of `v` over `dims`, kept as dims of 1 and broadcast back to v's shape.
ArrayRef spread(ReductionKind kind, const ArrayRef& v, std::vector<uint64_t> dims) {
  return broadcast_to(reduce_keep(kind, v, std::move(dims)), v.meta().shape.span());
}

// A random graph over a few leaves, every node of shape SHAPE; the values
// the Plain leaves read stay alive with it.
class RandomGraph {
 public:
  explicit RandomGraph(std::mt19937& rng) : rng_(rng) {
    const uint64_t leaves = 2 + pick(2);
    for (uint64_t k = 0; k < leaves; ++k) nodes_.push_back(leaf(k));
    const uint64_t count = 8 + pick(8);
    for (uint64_t k = 0; k < count; ++k) nodes_.push_back(node());
    // The root sums the last nodes, so that most of the graph is read.
    root_ = nodes_.back();
    for (size_t k = nodes_.size() - 1; k-- > nodes_.size() - 4;) {
      root_ = arith(ArithOp::Add, *root_, nodes_[k]);
    }
  }

  const ArrayRef& root() const { return *root_; }
  const std::string& trace() const { return trace_; }

 private:
  uint64_t pick(uint64_t n) { return rng_() % n; }

  // Compact leaves with random block shapes, read in pieces of 512 bytes,
  // or Plain leaves in C or Fortran order.
  ArrayRef leaf(uint64_t k) {
    std::vector<double> values(N * N);
    for (size_t i = 0; i < values.size(); ++i) {
      values[i] = double((i * 7919 + k * 104729) % 1009) / 64.0 - 7.0;
    }
    switch (pick(3)) {
      case 0: {
        const uint32_t block[] = {uint32_t{1} << pick(6), uint32_t{1} << pick(6)};
        trace_ += "compact[" + std::to_string(block[0]) + "x" + std::to_string(block[1]) + "] ";
        return new_array(
            make_compact(std::as_bytes(std::span(values)), f64(), SHAPE, block, {}, 512));
      }
      case 1: {
        trace_ += "plain ";
        const uint64_t strides[] = {N * 8, 8};
        return plain(std::move(values), strides);
      }
      default: {
        trace_ += "fortran ";
        const uint64_t strides[] = {8, N * 8};
        return plain(std::move(values), strides);
      }
    }
  }

  ArrayRef plain(std::vector<double> values, std::span<const uint64_t> strides) {
    held_.push_back(std::move(values));
    const auto* data = reinterpret_cast<const std::byte*>(held_.back().data());
    return new_array(Plain::create(ExternalRef(), data, SHAPE, strides, f64(), {}).value());
  }

  // A node already built, the recent ones more often, so that chains grow
  // deep and each node gets a few consumers.
  const ArrayRef& input() {
    const uint64_t n = nodes_.size();
    return nodes_[pick(2) == 0 ? n - 1 - pick(std::min<uint64_t>(n, 3)) : pick(n)];
  }

  static ArrayRef half(const ArrayRef& v, uint64_t dim, bool second) {
    std::vector<SliceRecord> records(2);
    records[dim] = second ? SliceRecord{int64_t(N / 2), std::nullopt, 1}
                          : SliceRecord{std::nullopt, int64_t(N / 2), 1};
    return new_array(Slice::create(v, records).value());
  }

  static ArrayRef roll(const ArrayRef& v, int64_t shift, uint64_t dim) {
    return new_array(Roll::create(v, shift, dim).value());
  }

  // `v` shifted by one along `dim`, its last row repeated: two slices of
  // it at different offsets, joined.
  static ArrayRef shifted(const ArrayRef& v, uint64_t dim) {
    std::vector<SliceRecord> rest(2);
    std::vector<SliceRecord> edge(2);
    rest[dim] = SliceRecord{1, std::nullopt, 1};
    edge[dim] = SliceRecord{int64_t(N - 1), std::nullopt, 1};
    return new_array(Concatenate::create(ArrSequence({new_array(Slice::create(v, rest).value()),
                                                      new_array(Slice::create(v, edge).value())}),
                                         dim)
                         .value());
  }

  ArrayRef node() {
    const uint64_t d = pick(2);
    const ArrayRef a = input();
    const ArrayRef b = input();
    switch (pick(14)) {
      case 11: {  // parents that read different parts of one node
        trace_ += "stencil ";
        return arith(ArithOp::Add, arith(ArithOp::Add, roll(a, 1, d), roll(a, -1, d)),
                     arith(ArithOp::Subtract, shifted(a, 1 - d), a));
      }
      case 12: {  // several reductions of one input, whole and along a dim
        trace_ += "statistics ";
        ArrayRef spreads = arith(ArithOp::Add, spread(ReductionKind::Max, a, {0, 1}),
                                 spread(ReductionKind::Min, a, {0, 1}));
        spreads = arith(ArithOp::Add, spreads, spread(ReductionKind::Sum, a, {d}));
        return arith(ArithOp::Subtract, b,
                     arith(ArithOp::Multiply, spreads, spread(ReductionKind::Variance, a, {d})));
      }
      case 13: {  // a recurrence through a reduction of its last value
        trace_ += "mean recurrence ";
        ArrayRef x = a;
        for (int k = 0; k < 3; ++k) {
          x = arith(ArithOp::Subtract, x, spread(ReductionKind::Mean, x, {d}));
        }
        return x;
      }
      case 0:
        trace_ += "arith ";
        return arith(ArithOp(pick(3)), a, b);
      case 1: {
        trace_ += "where ";
        ArrayRef above = new_comparison_array(Comparison::Greater, a, b, ScalarKind::F64).value();
        return new_where_array(typed_downcast<ScalarKind::Bool>(std::move(above)).value(), a, b)
            .value();
      }
      case 2: {
        trace_ += "flip ";
        const uint64_t dims[] = {d};
        return arith(ArithOp::Add, a, new_array(Flip::create(a, dims).value()));
      }
      case 3:
        trace_ += "roll ";
        return new_array(Roll::create(a, int64_t(pick(7)) - 3, d).value());
      case 4: {
        trace_ += "transpose ";
        const uint64_t order[] = {1, 0};
        return new_array(PermuteDims::create(a, order).value());
      }
      case 5: {  // a reshape of a permute, back to the shape
        trace_ += "reshape(T) ";
        const uint64_t order[] = {1, 0};
        const uint64_t flat[] = {N * N};
        ArrayRef t = new_array(PermuteDims::create(a, order).value());
        ArrayRef f = new_array(Reshape::create(std::move(t), flat).value());
        return new_array(Reshape::create(std::move(f), SHAPE).value());
      }
      case 6: {
        trace_ += "keepdim ";
        const ReductionKind kinds[] = {ReductionKind::Mean, ReductionKind::Max, ReductionKind::Sum,
                                       ReductionKind::StandardDeviation};
        return arith(ArithOp::Subtract, b, spread(kinds[pick(4)], a, {d}));
      }
      case 7: {
        trace_ += "nested concat ";
        ArrayRef inner = new_array(
            Concatenate::create(
                ArrSequence({half(half(a, d, false), d, false), half(half(b, d, false), d, true)}),
                d)
                .value());
        return new_array(
            Concatenate::create(ArrSequence({std::move(inner), half(a, d, true)}), d).value());
      }
      case 8: {
        trace_ += "flat concat ";
        return new_array(
            Concatenate::create(ArrSequence({half(b, d, true), half(a, d, false)}), d).value());
      }
      case 9:
        trace_ += "tile ";
        return new_array(Tile::create(half(a, d, pick(2) == 1), 2, d).value());
      default: {
        trace_ += "broadcast ";
        std::vector<SliceRecord> records(2);
        const int64_t at = int64_t(pick(N));
        records[d] = SliceRecord{at, at + 1, 1};
        return new_array(
            Broadcast::create(new_array(Slice::create(a, records).value()), SHAPE).value());
      }
    }
  }

  std::mt19937& rng_;
  std::vector<std::vector<double>> held_;
  std::vector<ArrayRef> nodes_;
  std::optional<ArrayRef> root_;
  std::string trace_;
};

// Reads `region` of `array` row-major, as the module does, with plans of
// `budget` bytes (0: the read's own).
std::vector<double> read(const ArrayRef& array, const Region& region, ReadCounts* counts,
                         uint64_t budget = 0, uint64_t* planned_peak = nullptr) {
  return read_cost::read_f64_region(array, region.span(), counts, budget, planned_peak);
}

// Reads `count` random regions of `root` (N x N) with plans of `budget`
// bytes, each giving the bits of that region of `whole`.
void expect_regions_read_as_whole(const ArrayRef& root, const std::vector<double>& whole,
                                  std::mt19937& rng, int count, uint64_t budget = 0) {
  for (int k = 0; k < count; ++k) {
    Region region = Region::with_len(2);
    for (size_t d = 0; d < 2; ++d) {
      const uint64_t begin = rng() % N;
      region[d] = Range{begin, begin + 1 + rng() % (N - begin)};
    }
    const std::vector<double> got = read(root, region, nullptr, budget);
    uint64_t at = 0;
    for (uint64_t i = region[0].begin; i < region[0].end; ++i) {
      for (uint64_t j = region[1].begin; j < region[1].end; ++j, ++at) {
        ASSERT_EQ(std::memcmp(&got[at], &whole[i * N + j], sizeof(double)), 0)
            << "element (" << i << ", " << j << ")";
      }
    }
  }
}

// Graphs of 8 to 16 nodes over Compact leaves with random block shapes and
// Plain leaves in both orders, each node read by a few others: elementwise
// ops, where, flips, rolls, transposes, reshapes of transposes, keepdim
// reductions under broadcasts, nested and flat joins, tiles and broadcasts,
// stencils (parents reading rolls and offset slices of one node), several
// reductions of one input, and recurrences through reductions.
TEST(ReadCost, RandomSharedGraphsComputeEachNodeBoundedTimesAndReadRegionsAsWholeReads) {
  std::mt19937 rng(36);
  for (int round = 0; round < 100; ++round) {
    const RandomGraph graph(rng);
    SCOPED_TRACE(::testing::Message() << "round " << round << ": " << graph.trace());
    const Region whole_region = {{0, N}, {0, N}};
    ReadCounts counts;
    const std::vector<double> whole = read(graph.root(), whole_region, &counts);
    for (const auto& [storage, elements] : counts.elements) {
      // A node is computed once over the box of what all its parents ask of
      // it; a node that one parent reads in overlapping parts (through a
      // reshape of a transpose) may be asked for twice.
      if (!read_cost::computes(*storage)) continue;
      EXPECT_LE(elements, 2 * product(storage->shape())) << storage->describe().name;
    }
    for (const auto& [block, times] : counts.decodes) EXPECT_LE(times, 2u);
    expect_regions_read_as_whole(graph.root(), whole, rng, 6);
  }
}

// The random graphs again, with plans of budgets far below their nodes
// (4 KiB, a row of 32 f64 is 256 bytes) and between (64 KiB): bands are cut
// and reductions nest, and every read gives the bits of the default read. No
// node is read once per parent: the elements a node computes stay within a
// small multiple of its size, the passes of nested reductions included.
TEST(ReadCost, RandomSharedGraphsAtSmallBudgetsGiveTheSameBitsAtBoundedCost) {
  std::mt19937 rng(45);
  for (int round = 0; round < 60; ++round) {
    const RandomGraph graph(rng);
    SCOPED_TRACE(::testing::Message() << "round " << round << ": " << graph.trace());
    const Region whole_region = {{0, N}, {0, N}};
    const std::vector<double> want = read(graph.root(), whole_region, nullptr);
    for (const uint64_t budget : {uint64_t{4} << 10, uint64_t{64} << 10}) {
      SCOPED_TRACE(::testing::Message() << "budget " << budget);
      ReadCounts counts;
      uint64_t peak = 0;
      const std::vector<double> whole = read(graph.root(), whole_region, &counts, budget, &peak);
      ASSERT_EQ(std::memcmp(whole.data(), want.data(), want.size() * sizeof(double)), 0);
      // At 64 KiB a band holds rows of every node: each is computed at most
      // twice, each block decoded at most twice. At 4 KiB (less than a node)
      // a node that no band makes smaller may be computed again per band,
      // and a nested reduction reads its input once per pass: a bound in
      // the band count (N rows), never in the paths through the graph.
      const uint64_t times = budget == (uint64_t{64} << 10) ? 2 : 16 * N;
      for (const auto& [storage, elements] : counts.elements) {
        if (!read_cost::computes(*storage)) continue;
        EXPECT_LE(elements, times * product(storage->shape())) << storage->describe().name;
      }
      for (const auto& [block, decodes] : counts.decodes) EXPECT_LE(decodes, 2 * times);
      // What plans hold stays near the budget, but for the nodes no band
      // makes smaller (a whole 8 KiB node).
      EXPECT_LE(peak, std::max<uint64_t>(2 * budget, 16 * N * N * sizeof(double)));
#ifndef VOQ_SANITIZER_BUILD
      expect_regions_read_as_whole(graph.root(), want, rng, 3, budget);
#else
      // Each read costs far more: every graph still, a region each budget.
      expect_regions_read_as_whole(graph.root(), want, rng, 1, budget);
#endif
    }
  }
}

// The most `recorder`'s allocations held at once.
int64_t peak_held(const AllocRecorder& recorder) {
  int64_t held = 0;
  int64_t peak = 0;
  for (const AllocEvent& event : recorder.events()) {
    held += event.kind == AllocEvent::Kind::Alloc ? int64_t(event.size) : -int64_t(event.size);
    peak = std::max(peak, held);
  }
  return peak;
}

// Reads `array` whole, row-major, counting what the read computes and the
// most bytes it holds at once beside its destination.
std::vector<double> read_whole(const ArrayRef& array, ReadCounts& counts, int64_t& peak) {
  const std::span<const uint64_t> shape = array.meta().shape.span();
  const Region region = full_region(shape);
  AllocRecorder recorder;
  std::vector<double> got = read(array, region, &counts);
  peak = std::max(peak, peak_held(recorder));
  return got;
}

// Each of `parts` (scalar reductions, read together into `got`), every
// `step`th, gives the bits of its own read.
void expect_parts_read_alone(const std::vector<double>& got, const std::vector<ArrayRef>& parts,
                             uint64_t step, const char* name) {
  for (uint64_t j = 0; j < parts.size(); j += step) {
    const std::vector<double> alone = read(parts[j], Region{}, nullptr);
    EXPECT_EQ(std::memcmp(&got[j], alone.data(), sizeof(double)), 0) << name << " " << j;
  }
}

ArrayRef compact_leaf(std::span<const uint64_t> shape, std::span<const uint32_t> block) {
  std::vector<double> values(product(shape));
  for (size_t i = 0; i < values.size(); ++i) values[i] = double((i * 7919) % 1009) / 64.0;
  return new_array(make_compact(std::as_bytes(std::span(values)), f64(), shape, block));
}

// The sum over `dim` of the part `records` of `x`.
ArrayRef sum_of_part(const ArrayRef& x, const std::vector<SliceRecord>& records, uint64_t dim) {
  return new_reduction_array(ReductionKind::Sum, new_array(Slice::create(x, records).value()),
                             std::vector<uint64_t>{dim})
      .value();
}

// 2x + y of two arrays of one shape.
ArrayRef twice_plus(const ArrayRef& x, const ArrayRef& y) {
  const std::span<const uint64_t> shape = x.meta().shape.span();
  const ArrayRef two = new_array(Scalar<ScalarKind::F64>::create(2.0, shape, {}).value());
  return arith(ArithOp::Add, arith(ArithOp::Multiply, x, two), y);
}

// The first, middle and last of `parts` (reductions to one row of `width`,
// read stacked into `got`) give the bits of their own reads.
void expect_rows_read_alone(const std::vector<double>& got, const std::vector<ArrayRef>& parts,
                            uint64_t width, uint64_t budget = 0) {
  const uint64_t k = parts.size();
  for (const uint64_t j : {uint64_t{0}, k / 2, k - 1}) {
    const std::vector<double> alone = read(parts[j], Region{{0, width}}, nullptr, budget);
    EXPECT_EQ(std::memcmp(&got[j * width], alone.data(), alone.size() * sizeof(double)), 0) << j;
  }
}

// That the read behind `counts` decoded `blocks` blocks, each once.
void expect_each_decoded_once(const ReadCounts& counts, size_t blocks) {
  EXPECT_EQ(counts.decodes.size(), blocks);
  for (const auto& [at, times] : counts.decodes) EXPECT_EQ(times, 1u) << at.second;
}

// Recurrences through reductions of their last value, over nodes as large as
// the read's output, a reduction of a node larger than the read's budget,
// and several reductions of one input: a whole read computes each node at
// most twice, decodes each block at most twice and holds no more than 16 MiB
// beside its output; the row recurrence read in bands of 64 rows gives the
// bits of the whole read.
TEST(ReadCost, RecurrencesThroughReductionsAndSharedReductionsCostTheirData) {
  struct Case {
    std::string name;
    std::vector<uint64_t> shape;
    std::vector<uint32_t> block;
    std::function<ArrayRef(ArrayRef)> make;
  };
  const int depth = 6;
  const std::vector<Case> cases = {
      {"row means",
       {1024, 1024},
       {64, 256},
       [&](ArrayRef x) {
         for (int k = 0; k < depth; ++k) {
           x = arith(ArithOp::Subtract, x, spread(ReductionKind::Mean, x, {1}));
         }
         return x;
       }},
      {"global mean",
       {uint64_t{1} << 20},
       {8192},
       [&](ArrayRef x) {
         for (int k = 0; k < depth; ++k) {
           x = arith(ArithOp::Subtract, x, spread(ReductionKind::Mean, x, {0}));
         }
         return x;
       }},
      {"centred sum of a node larger than the budget",
       {2048, 2048},
       {256, 256},
       [&](ArrayRef x) {
         // A reduction of a 32 MiB node that two parents read: it is read
         // again by each rather than held whole beside a 0-d output.
         ArrayRef y = arith(ArithOp::Multiply, x, x);
         ArrayRef centred = arith(ArithOp::Subtract, y, spread(ReductionKind::Mean, y, {0, 1}));
         return new_reduction_array(ReductionKind::Sum, std::move(centred),
                                    std::vector<uint64_t>{0, 1})
             .value();
       }},
      {"five statistics",
       {1024, 1024},
       {128, 128},
       [&](ArrayRef x) {
         const ReductionKind kinds[] = {ReductionKind::Max, ReductionKind::Min, ReductionKind::Mean,
                                        ReductionKind::StandardDeviation, ReductionKind::Sum};
         std::optional<ArrayRef> sum;
         for (const ReductionKind kind : kinds) {
           ArrayRef r = new_reduction_array(kind, x, std::vector<uint64_t>{0, 1}).value();
           sum = sum ? arith(ArithOp::Add, *sum, std::move(r)) : std::move(r);
         }
         return *sum;
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const ArrayRef chain = c.make(compact_leaf(c.shape, c.block));
    ReadCounts counts;
    int64_t peak = 0;
    const std::vector<double> whole = read_whole(chain, counts, peak);
    uint64_t elements = 0;
    for (const auto& [storage, count] : counts.elements) {
      elements += count;
      // A leaf read twice for one computation (`x * x`) decodes once: its
      // decodes are counted below.
      if (storage->describe().inputs.empty()) continue;
      EXPECT_LE(count, 2 * product(storage->shape())) << storage->describe().name;
    }
    EXPECT_LE(elements, 4 * uint64_t(depth) * product(c.shape));
    for (const auto& [block, times] : counts.decodes) EXPECT_LE(times, 2u);
    // A read holds at most its working budget beyond its output.
    const uint64_t output = whole.size() * sizeof(double);
    EXPECT_LE(uint64_t(peak), output + ReadPlan::kMaxWorkingBudgetBytes);
    if (c.shape.size() == 2 && chain.meta().shape.size() == 2) {
      for (uint64_t row = 0; row < c.shape[0]; row += 64) {
        const Region band = {{row, row + 64}, {0, c.shape[1]}};
        const std::vector<double> got = read(chain, band, nullptr);
        ASSERT_EQ(
            std::memcmp(got.data(), whole.data() + row * c.shape[1], got.size() * sizeof(double)),
            0)
            << "rows from " << row;
      }
    }
  }
}

TEST(ReadCost, ALevelComputedWholeTakesTheMemoryOfTheLevelItIsComputedFrom) {
  // A rank-one update recurrence: each level is held whole for its row and
  // column sums, and the next is computed from it elementwise. Each level
  // takes the memory of the one below (which goes once it is computed),
  // and the root is read piece by piece: a whole read holds one level and
  // a few pieces beside its output, whatever the depth.
  const std::vector<uint64_t> shape = {1024, 512};
  const uint32_t block[] = {64, 512};
  auto scalar = [&](double value) {
    return new_array(Scalar<ScalarKind::F64>::create(value, shape, {}).value());
  };
  const ArrayRef leaf = compact_leaf(shape, block);
  ArrayRef x = leaf;
  const int depth = 4;
  for (int k = 0; k < depth; ++k) {
    const ArrayRef outer = arith(ArithOp::Multiply, spread(ReductionKind::Sum, x, {1}),
                                 spread(ReductionKind::Sum, x, {0}));
    x = arith(ArithOp::Add, arith(ArithOp::Multiply, x, scalar(0.5)),
              arith(ArithOp::Multiply, outer, scalar(1e-9)));
  }
  ReadCounts counts;
  int64_t peak = 0;
  const std::vector<double> got = read_whole(x, counts, peak);
  const uint64_t level = product(shape) * sizeof(double);
  EXPECT_LE(uint64_t(peak), level + 4 * ReadPlan::kNodePieceBytes);
  // The values, against the recurrence computed here (its sums in another
  // order).
  std::vector<double> want = read(leaf, full_region(shape), nullptr);
  for (int k = 0; k < depth; ++k) {
    std::vector<double> rows(shape[0], 0.0), cols(shape[1], 0.0);
    for (uint64_t i = 0; i < shape[0]; ++i) {
      for (uint64_t j = 0; j < shape[1]; ++j) {
        rows[i] += want[i * shape[1] + j];
        cols[j] += want[i * shape[1] + j];
      }
    }
    for (uint64_t i = 0; i < shape[0]; ++i) {
      for (uint64_t j = 0; j < shape[1]; ++j) {
        double& v = want[i * shape[1] + j];
        v = v * 0.5 + rows[i] * cols[j] * 1e-9;
      }
    }
  }
  for (size_t i = 0; i < want.size(); i += 97) {
    ASSERT_NEAR(got[i], want[i], 1e-9 * std::abs(want[i])) << "element " << i;
  }
}

TEST(ReadCost, ANodeThatOnlyNodesComputedWholeReadIsNotHeldBesideThem) {
  // The max of centring along alternating dims: the leaf is read by its
  // column sums and by the first centred level, both computed whole in the
  // first band; later bands ask the leaf for nothing, so the read does not
  // hold it beside that level (which takes its memory). It holds that level
  // whole (its row means need it), the next in bands, and their nested
  // reads: three levels' worth at most, not four.
  const std::vector<uint64_t> shape = {10, 49536};
  const uint32_t block[] = {10, 512};
  const ArrayRef d = compact_leaf(shape, block);
  ArrayRef x = arith(ArithOp::Subtract, d, spread(ReductionKind::Sum, d, {0}));
  x = arith(ArithOp::Subtract, x, spread(ReductionKind::Mean, x, {1}));
  x = arith(ArithOp::Subtract, x, spread(ReductionKind::Mean, x, {0}));
  const ArrayRef max =
      new_reduction_array(ReductionKind::Max, x, std::vector<uint64_t>{0, 1}).value();
  // (A budget smaller than a level: the read goes in bands, as a larger one
  // does at the default budget.)
  const uint64_t level = product(shape) * sizeof(double);
  AllocRecorder recorder;
  read(max, Region{}, nullptr, level * 3 / 4);
  EXPECT_LE(uint64_t(peak_held(recorder)), 3 * level + level / 8);
}

TEST(ReadCost, ANodeReadElsewhereThanInPlaceIsNotComputedOver) {
  // `y` reads `x` at its own place and flipped, `z` reads `y` at its own
  // place and transposed: computed into the memory of what it reads, each
  // would read elements it has already written. `w` reads `z` only at its
  // own place, through elementwise nodes, and may take its memory. Every
  // value is exact.
  const uint64_t n = 256;
  const std::vector<uint64_t> shape = {n, n};
  auto scalar = [&](double value) {
    return new_array(Scalar<ScalarKind::F64>::create(value, shape, {}).value());
  };
  const uint32_t block[] = {16, 256};
  const ArrayRef leaf = compact_leaf(shape, block);
  const uint64_t rows[] = {0};
  const uint64_t order[] = {1, 0};
  const ArrayRef x = arith(ArithOp::Multiply, leaf, scalar(1.5));
  const ArrayRef y = arith(ArithOp::Add, x, new_array(Flip::create(x, rows).value()));
  const ArrayRef z = arith(ArithOp::Subtract, y, new_array(PermuteDims::create(y, order).value()));
  const ArrayRef w = arith(ArithOp::Add, arith(ArithOp::Multiply, z, scalar(2.0)), z);
  const ArrayRef root = arith(ArithOp::Add, w, new_array(Flip::create(w, rows).value()));
  const std::vector<double> in = read(leaf, full_region(shape), nullptr);
  std::vector<double> xs(n * n), ys(n * n), zs(n * n), ws(n * n);
  for (size_t i = 0; i < xs.size(); ++i) xs[i] = in[i] * 1.5;
  for (uint64_t i = 0; i < n; ++i) {
    for (uint64_t j = 0; j < n; ++j) ys[i * n + j] = xs[i * n + j] + xs[(n - 1 - i) * n + j];
  }
  for (uint64_t i = 0; i < n; ++i) {
    for (uint64_t j = 0; j < n; ++j) zs[i * n + j] = ys[i * n + j] - ys[j * n + i];
  }
  for (size_t i = 0; i < zs.size(); ++i) ws[i] = zs[i] * 2.0 + zs[i];
  const std::vector<double> got = read(root, full_region(shape), nullptr);
  for (uint64_t i = 0; i < n; ++i) {
    for (uint64_t j = 0; j < n; ++j) {
      ASSERT_EQ(got[i * n + j], ws[i * n + j] + ws[(n - 1 - i) * n + j]) << i << ", " << j;
    }
  }
  // `t`, a transpose of `x` that two nodes read, is kept as a view of x's
  // memory: `k` (which reads x at its own place alone) must not compute
  // over it while t is still to be read, whichever is computed first.
  const ArrayRef t = new_array(PermuteDims::create(x, order).value());
  const ArrayRef k = arith(ArithOp::Add, arith(ArithOp::Multiply, x, scalar(2.0)), x);
  const ArrayRef uses_t = arith(ArithOp::Add, arith(ArithOp::Add, t, scalar(1.0)),
                                arith(ArithOp::Multiply, t, scalar(3.0)));
  const ArrayRef uses_k = arith(ArithOp::Add, k, new_array(Flip::create(k, rows).value()));
  for (const bool t_first : {true, false}) {
    SCOPED_TRACE(t_first ? "t first" : "k first");
    const ArrayRef both = t_first ? arith(ArithOp::Add, uses_t, uses_k)
                                  : arith(ArithOp::Add, uses_k, uses_t);
    const std::vector<double> values = read(both, full_region(shape), nullptr);
    for (uint64_t i = 0; i < n; ++i) {
      for (uint64_t j = 0; j < n; ++j) {
        const double tv = xs[j * n + i];
        const double with_t = (tv + 1.0) + tv * 3.0;
        const double with_k = (xs[i * n + j] * 2.0 + xs[i * n + j]) +
                              (xs[(n - 1 - i) * n + j] * 2.0 + xs[(n - 1 - i) * n + j]);
        ASSERT_EQ(values[i * n + j], t_first ? with_t + with_k : with_k + with_t) << i << ", " << j;
      }
    }
  }
}

TEST(ReadCost, ColumnSumsOfADeepChainHoldWhatACoreCacheHolds) {
  // Column sums of a row-major graph cannot be cut into bands of their
  // output without cutting every row below into strips: rather than compute
  // each level whole (8 MiB each here, within the budget but far beyond a
  // core's cache), the sums read their input in bands of rows.
  const std::vector<uint64_t> shape = {1024, 1024};
  const uint32_t block[] = {64, 1024};
  auto scalar = [&](double value) {
    return new_array(Scalar<ScalarKind::F64>::create(value, shape, {}).value());
  };
  ArrayRef x = compact_leaf(shape, block);
  for (int k = 0; k < 8; ++k) {
    const ArrayRef up =
        arith(ArithOp::Add, arith(ArithOp::Multiply, x, scalar(1.0001)), scalar(0.5));
    const ArrayRef down =
        arith(ArithOp::Subtract, arith(ArithOp::Multiply, x, scalar(0.9999)), scalar(0.5));
    x = arith(ArithOp::Multiply, arith(ArithOp::Add, up, down), scalar(0.5));
  }
  const ArrayRef sums =
      new_reduction_array(ReductionKind::Sum, x, std::vector<uint64_t>{0}).value();
  ReadCounts counts;
  uint64_t peak = 0;
  read(sums, Region{{0, shape[1]}}, &counts, 0, &peak);
  EXPECT_LE(peak, 2 * ReadPlan::kCacheBytes);
  for (const auto& [storage, elements] : counts.elements) {
    EXPECT_LE(elements, product(shape)) << storage->describe().name;
  }
}

TEST(ReadCost, RowSumsOfAGraphReadingItsInputShiftedComputeEachNodeOnce) {
  // Each band of such a graph's input asks for more than itself below (the
  // rows a roll brings in, the blocks they lie in): the sums read it whole,
  // once, rather than band by band.
  const std::vector<uint64_t> shape = {4, 100000};
  const std::vector<std::vector<uint32_t>> blocks = {{4, 4096}, {1, 16384}, {2, 2048}};
  for (const std::vector<uint32_t>& block : blocks) {
    SCOPED_TRACE(std::to_string(block[0]) + "x" + std::to_string(block[1]) + " blocks");
    const ArrayRef x = compact_leaf(shape, block);
    const ArrayRef y = arith(ArithOp::Add, new_array(Roll::create(x, 1, 0).value()), x);
    const ArrayRef sums =
        new_reduction_array(ReductionKind::Sum, y, std::vector<uint64_t>{1}).value();
    ReadCounts counts;
    read(sums, Region{{0, shape[0]}}, &counts);
    for (const auto& [storage, elements] : counts.elements) {
      if (storage->describe().inputs.empty()) continue;
      EXPECT_LE(elements, 2 * product(shape)) << storage->describe().name;
    }
    for (const auto& [leaf_block, times] : counts.decodes) EXPECT_LE(times, 2u);
  }
}

// Reductions of prefixes or suffixes of one input, stacked: the runs two
// parts share are folded once, whether the parts read the band they lie in
// together or each apart (a longer prefix takes the accumulator the shorter
// left after them; a suffix merges a run's result, folded for another,
// after its own accumulator), so that the many reductions cost a pass over
// the input for each place a part's blocks start at within the input's.
// Each gives the bits of its own read.
TEST(ReadCost, ReductionsOfPrefixesOrSuffixesOfOneInputFoldTheirSharedRunsOnce) {
  const std::vector<uint64_t> shape = {512, 256};
  const uint32_t block[] = {4, 256};
  ArrayRef x = compact_leaf(shape, block);
  x = arith(ArithOp::Subtract, x, spread(ReductionKind::Mean, x, {1}));
  const uint64_t k = 128;
  struct Parts {
    const char* name;
    std::function<SliceRecord(int64_t)> rows;
    uint64_t passes;  // over the input, its rows' means among them
  };
  const int64_t n = int64_t(shape[0]);
  const std::vector<Parts> cases = {
      // (Folded apart, or one run's result folded again for each part, the
      // suffixes fold 66 and 82 times the input.)
      {"prefixes", [](int64_t j) { return SliceRecord{0, 4 * (j + 1), 1}; }, 4},
      {"suffixes on block bounds", [n](int64_t j) { return SliceRecord{4 * j, n, 1}; }, 4},
      // Four places within a block, so four times the runs.
      {"suffixes every third row", [n](int64_t j) { return SliceRecord{3 * j, n, 1}; }, 12},
  };
  for (const Parts& c : cases) {
    for (const ReductionKind kind :
         {ReductionKind::Sum, ReductionKind::Mean, ReductionKind::StandardDeviation,
          ReductionKind::Max, ReductionKind::Min, ReductionKind::Product}) {
      SCOPED_TRACE(std::string(c.name) + " " + std::string(reduction_name(kind)));
      std::vector<ArrayRef> parts;
      for (uint64_t j = 0; j < k; ++j) {
        const std::vector<SliceRecord> records = {c.rows(int64_t(j)), {}};
        ArrayRef part = new_array(Slice::create(x, records).value());
        parts.push_back(new_reduction_array(kind, part, std::vector<uint64_t>{0, 1}).value());
      }
      const ArrayRef stacked = new_array(Stack::create(ArrSequence(parts), 0).value());
      // The parts read their bands apart (the default budget), or the
      // bands of several at once (one that holds a few of them).
      std::vector<double> first;
      for (const uint64_t budget : {uint64_t{0}, uint64_t{256} << 10}) {
        const uint64_t folded = reduce_elements_folded();
        const std::vector<double> got = read(stacked, Region{{0, k}}, nullptr, budget);
        EXPECT_LE(reduce_elements_folded() - folded, c.passes * product(shape)) << budget;
        // Each part's own read is the same under either budget: the
        // second read need only give the bits of the first.
        if (first.empty()) {
#ifndef VOQ_SANITIZER_BUILD
          expect_parts_read_alone(got, parts, 1, c.name);
#else
          // Each read costs far more: every 21st part, which still takes
          // parts from the first to the last but one, and suffixes from
          // each of the four rows of a block.
          expect_parts_read_alone(got, parts, 21, c.name);
#endif
          first = got;
        } else {
          EXPECT_EQ(std::memcmp(got.data(), first.data(), k * sizeof(double)), 0) << budget;
        }
      }
    }
  }
}

TEST(ReadCost, ColumnSumsOfPrefixesOfAnInputLargerThanTheBudgetReadItOnce) {
  // The input is read nested, so bands of the stack would each read again
  // the rows their prefixes share: cut into bands at k = 512, the read
  // folded the input 4 times and decoded 896 blocks of 512. So would the
  // regions a compaction of the stack reads, each a part of its rows (at
  // k = 2048, 1.5 decodes a block). The same holds of prefixes of a
  // computed input (here 2x + x): cut among bands, each computed it again
  // up to its last prefix, up to 2.5 times its elements and 4 decodes of a
  // block of the leaf below.
  const std::vector<uint64_t> shape = {2048, 512};
  const uint32_t block[] = {4, 512};
  const ArrayRef x = compact_leaf(shape, block);
  const uint64_t budget = uint64_t{4} << 20;
  for (const ArrayRef& input : {x, twice_plus(x, x)}) {
    for (const uint64_t k : {uint64_t{128}, uint64_t{512}}) {
      SCOPED_TRACE(k);
      std::vector<ArrayRef> parts;
      const int64_t rows = int64_t(shape[0] / k);
      for (uint64_t j = 0; j < k; ++j) {
        parts.push_back(sum_of_part(input, {{0, rows * int64_t(j + 1), 1}, {}}, 0));
      }
      const ArrayRef stacked = new_array(Stack::create(ArrSequence(parts), 0).value());
      ReadCounts counts;
      const uint64_t folded = reduce_elements_folded();
      const std::vector<double> got = read(stacked, Region{{0, k}, {0, shape[1]}}, &counts, budget);
      EXPECT_LE(reduce_elements_folded() - folded, 2 * product(shape));
      for (const auto& [at, elements] : counts.elements) EXPECT_LE(elements, 2 * product(shape));
      for (const auto& [at, times] : counts.decodes) EXPECT_EQ(times, 1u);
      expect_rows_read_alone(got, parts, shape[1], budget);
    }
  }
  // Compacted, the stack is read in regions of rows of its output.
  const std::vector<uint64_t> tall = {4096, 512};
  const ArrayRef y = compact_leaf(tall, block);
  const uint64_t k = 2048;
  std::vector<ArrayRef> parts;
  for (uint64_t j = 0; j < k; ++j) {
    parts.push_back(sum_of_part(y, {{0, int64_t(2 * (j + 1)), 1}, {}}, 0));
  }
  const ArrayRef stacked = new_array(Stack::create(ArrSequence(parts), 0).value());
  const uint64_t more = uint64_t{12} << 20;
  const std::vector<double> got = read(stacked, Region{{0, k}, {0, tall[1]}}, nullptr, more);
  ReadCounts counts;
  ReadContext ctx;
  ctx.set_read_observer(&counts);
  ctx.set_plan_budget(more);
  ArrayParams params;
  const uint64_t folded = reduce_elements_folded();
  Result<Compact> compact = compact_storage_from_array(stacked, params, ctx);
  ASSERT_TRUE(compact.has_value());
  EXPECT_LE(reduce_elements_folded() - folded, 2 * product(tall));
  for (const auto& [at, times] : counts.decodes) {
    if (at.first == &y.as_storage()) {
      EXPECT_EQ(times, 1u);
    }
  }
  EXPECT_EQ(read(new_array(std::move(compact).value()), Region{{0, k}, {0, tall[1]}}, nullptr),
            got);
}

TEST(ReadCost, RowSumsOfColumnPrefixesOfAnInputLargerThanTheBudgetReadItOnce) {
  // Blocks span every column, so each part takes each block in one piece.
  // Cut among bands of the stack, each band read the input again; and each
  // part, narrower than the next, took taller blocks of its own, so the
  // parts walked apart, each reading its own rows (here up to 12 decodes a
  // block; at k = 256 over 256 MiB, 55 a block and 34 times the input's
  // elements).
  // Windows of the columns, each starting at columns of its own, take each
  // block in one piece too, and walk the rows together: bands (or regions
  // of a compaction) that each hold a few of them each decoded the input
  // again (over 256 MiB, 125 times a block).
  // Prefixes of the columns of a computed input (here 2x + x) each computed
  // their own part: 3.3 times its elements, and 2 to 5 decodes of each
  // block of the leaf below.
  const uint64_t budget = uint64_t{4} << 20;
  const uint64_t k = 64;
  enum class Parts { kPrefixes, kPrefixesOfComputed, kWindows };
  for (const Parts kind : {Parts::kPrefixes, Parts::kPrefixesOfComputed, Parts::kWindows}) {
    const bool windows = kind == Parts::kWindows;
    SCOPED_TRACE(static_cast<int>(kind));
    const std::vector<uint64_t> shape =
        windows ? std::vector<uint64_t>{4096, 512} : std::vector<uint64_t>{2048, 1024};
    const uint32_t block[] = {8, uint32_t(shape[1])};
    const ArrayRef x = compact_leaf(shape, block);
    const ArrayRef input = kind == Parts::kPrefixesOfComputed ? twice_plus(x, x) : x;
    std::vector<ArrayRef> parts;
    for (uint64_t j = 0; j < k; ++j) {
      const int64_t begin = windows ? int64_t(6 * j) : 0;
      const int64_t end = windows ? begin + 128 : int64_t(16 * (j + 1));
      parts.push_back(sum_of_part(input, {{}, {begin, end, 1}}, 1));
    }
    const ArrayRef stacked = new_array(Stack::create(ArrSequence(parts), 0).value());
    ReadCounts counts;
    const std::vector<double> got = read(stacked, Region{{0, k}, {0, shape[0]}}, &counts, budget);
    expect_each_decoded_once(counts, shape[0] / block[0]);
    for (const auto& [at, elements] : counts.elements) EXPECT_LE(elements, 2 * product(shape));
    expect_rows_read_alone(got, parts, shape[0], budget);
    if (!windows) continue;
    ReadCounts compacted;
    ReadContext ctx;
    ctx.set_read_observer(&compacted);
    ctx.set_plan_budget(budget);
    ArrayParams params;
    Result<Compact> compact = compact_storage_from_array(stacked, params, ctx);
    ASSERT_TRUE(compact.has_value());
    for (const auto& [at, times] : compacted.decodes) EXPECT_LE(times, 2u) << at.second;
    EXPECT_EQ(read(new_array(std::move(compact).value()), Region{{0, k}, {0, shape[0]}}, nullptr),
              got);
  }
}

TEST(ReadCost, TheSumOfAStackOfPartsLargerThanItsBudgetReadsTheirInputOnce) {
  // The sum folds the stack part by part, reading it in slabs of a few
  // parts; each slab computed its parts' rows of the input again (here 16
  // to 128 times the input's elements; at 160 MiB and k = 256, 156 decodes
  // a block). A stack within the budget is read whole, cut into bands of
  // rows that compute every part once; a larger one in slabs of the
  // budget, each computing the input up to its last part.
  const uint64_t budget = uint64_t{1} << 20;
  const uint64_t shape[] = {4096, 256};
  const uint32_t block[] = {8, 256};
  const ArrayRef x = compact_leaf(shape, block);
  struct Case {
    uint64_t k;
    uint64_t passes;  // of the input, at most
  };
  // (The stack holds 1 MiB, then 8 MiB.)
#ifndef VOQ_SANITIZER_BUILD
  for (const Case& c : {Case{32, 1}, Case{256, 5}}) {
#else
  for (const Case& c : {Case{32, 1}}) {  // each read costs far more
#endif
    for (const ArrayRef& input : {x, twice_plus(x, x)}) {
      SCOPED_TRACE(c.k);
      std::vector<ArrayRef> parts;
      for (uint64_t j = 0; j < c.k; ++j) {
        parts.push_back(sum_of_part(input, {{}, {0, int64_t(shape[1] / c.k * (j + 1)), 1}}, 1));
      }
      const ArrayRef total =
          new_reduction_array(ReductionKind::Sum,
                              new_array(Stack::create(ArrSequence(parts), 0).value()),
                              std::vector<uint64_t>{0, 1})
              .value();
      ReadCounts counts;
      const std::vector<double> got = read(total, Region{}, &counts, budget);
      expect_each_decoded_once(counts, shape[0] / block[0]);
      for (const auto& [at, elements] : counts.elements) {
        EXPECT_LE(elements, c.passes * product(shape));
      }
      EXPECT_EQ(got, read(total, Region{}, nullptr));
    }
  }
}

TEST(ReadCost, ARegionOfARecurrenceAlongAlternatingDimsCostsWhatTheWholeDoes) {
  // A region of x - mean(x) along dims 0, 1, 0 in turn needs each level
  // below the last mean whole. The row means, whose input the budget does
  // not hold, read it nested, in bands that go down a column of row
  // strips before the next column: what is read ahead for one band must
  // serve the bands below it too, not the bands beside it (each band then
  // computed the levels below it again, and decoded their blocks again).
  const uint64_t n = 1024;
  const std::vector<uint64_t> shape = {n, n};
  const uint32_t block[] = {64, 64};
  ArrayRef x = compact_leaf(shape, block);
  for (uint64_t level = 0; level < 3; ++level) {
    x = arith(ArithOp::Subtract, x, spread(ReductionKind::Mean, x, {level % 2}));
  }
  const uint64_t budget = uint64_t{4} << 20;
  ReadCounts whole_counts;
  const std::vector<double> whole = read(x, full_region(shape), &whole_counts, budget);
  const uint64_t begin = n * 3 / 8, side = n / 4;
  const Region region = {{begin, begin + side}, {begin, begin + side}};
  ReadCounts counts;
  const std::vector<double> got = read(x, region, &counts, budget);
  uint64_t elements = 0, whole_elements = 0;
  for (const auto& [storage, n] : counts.elements) elements += n;
  for (const auto& [storage, n] : whole_counts.elements) whole_elements += n;
  // (Each band read ahead alone: 1.65 times the whole read's elements,
  // each block decoded up to 17 times.)
  EXPECT_LE(2 * elements, 3 * whole_elements);
  for (const auto& [block, times] : counts.decodes) EXPECT_LE(times, 3u);
  for (uint64_t i = 0; i < side; ++i) {
    for (uint64_t j = 0; j < side; ++j) {
      ASSERT_EQ(got[i * side + j], whole[(begin + i) * n + begin + j]) << i << ", " << j;
    }
  }
}

TEST(ReadCost, ReductionsOfSuffixesOfANestedInputReadEachBandOnce) {
  // Sums of suffixes of a row-mean chain that the budget cannot hold: each
  // reads its own bands of the chain, at a place of its own, ahead of the
  // others. What is read ahead for one is not thrown away for the next
  // (each read ahead again and again, many times the input).
  const std::vector<uint64_t> shape = {256, 4096};
  const uint32_t block[] = {8, 4096};
  ArrayRef x = compact_leaf(shape, block);
  for (int k = 0; k < 2; ++k) {
    x = arith(ArithOp::Subtract, x, spread(ReductionKind::Mean, x, {1}));
  }
  const uint64_t k = 8;
  std::vector<ArrayRef> parts;
  for (uint64_t j = 0; j < k; ++j) {
    const std::vector<SliceRecord> records = {
        SliceRecord{int64_t(shape[0] * j / k), int64_t(shape[0]), 1}, {}};
    ArrayRef suffix = new_array(Slice::create(x, records).value());
    parts.push_back(
        new_reduction_array(ReductionKind::Sum, suffix, std::vector<uint64_t>{0, 1}).value());
  }
  struct Other {
    ReductionKind kind;
    int64_t begin, end;
  };
  auto add = [&](const Other& other) {
    const std::vector<SliceRecord> records = {SliceRecord{other.begin, other.end, 1}, {}};
    ArrayRef part = new_array(Slice::create(x, records).value());
    parts.push_back(new_reduction_array(other.kind, part, std::vector<uint64_t>{0, 1}).value());
  };
  // Suffixes of other kernels, and the twin of one, which follows it.
  for (const Other& other :
       {Other{ReductionKind::Sum, 0, 256}, Other{ReductionKind::Mean, 128, 256},
        Other{ReductionKind::Max, 200, 256}}) {
    add(other);
  }
  {
    const ArrayRef stacked = new_array(Stack::create(ArrSequence(parts), 0).value());
    ReadCounts counts;
    const std::vector<double> got =
        read(stacked, Region{{0, parts.size()}}, &counts, uint64_t{4} << 20);
    // The suffixes fold their bands in the order they lie in the chain, so
    // that what is read ahead for one serves the others: each level is
    // computed about once in all (each suffix reading its own rows of it
    // ahead of the others: 4.5 times; throwing the others' away: 12 times).
    for (const auto& [storage, elements] : counts.elements) {
      EXPECT_LE(2 * elements, 3 * product(shape)) << storage->describe().name;
    }
    expect_parts_read_alone(got, parts, 1, "suffix");
  }
  // Others among them, each still with its own bits: one that follows a
  // suffix from its start, windows, and other kernels.
  for (const Other& other : {Other{ReductionKind::Sum, 0, 100}, Other{ReductionKind::Sum, 64, 128},
                             Other{ReductionKind::Max, 32, 256}, Other{ReductionKind::Mean, 96, 97},
                             Other{ReductionKind::Variance, 40, 200}}) {
    add(other);
  }
  const ArrayRef mixed = new_array(Stack::create(ArrSequence(parts), 0).value());
  ReadCounts counts;
  expect_parts_read_alone(read(mixed, Region{{0, parts.size()}}, &counts, uint64_t{4} << 20), parts,
                          1, "part");
  // They too fold their bands in the order they lie, whatever row each
  // part ends at.
  for (const auto& [storage, elements] : counts.elements) {
    EXPECT_LE(2 * elements, 3 * product(shape)) << storage->describe().name;
  }
  for (const auto& [block, times] : counts.decodes) EXPECT_LE(times, 1u);

  // Row sums of suffixes of the rows, which all start at the first row:
  // they read the same rows together, the bands of each read ahead whole
  // for them all, not a narrow part's along the rows, thrown away by the
  // next band of a wider part and read again.
  std::vector<ArrayRef> rows;
  for (uint64_t j = 0; j < k; ++j) {
    const std::vector<SliceRecord> records = {
        {}, SliceRecord{int64_t(shape[1] * j / k), int64_t(shape[1]), 1}};
    ArrayRef suffix = new_array(Slice::create(x, records).value());
    rows.push_back(
        new_reduction_array(ReductionKind::Sum, suffix, std::vector<uint64_t>{1}).value());
  }
  const ArrayRef sums = new_array(Stack::create(ArrSequence(rows), 0).value());
  ReadCounts row_counts;
  read(sums, Region{{0, k}, {0, shape[0]}}, &row_counts, uint64_t{4} << 20);
  // (2.5 times each level; with a narrow part's bands read ahead along the
  // rows, each thrown away by the next band of a wider part: 7 times.)
  for (const auto& [storage, elements] : row_counts.elements) {
    EXPECT_LE(elements, 3 * product(shape)) << storage->describe().name;
  }
}

TEST(ReadCost, ReductionsOfPartsOfThePlanesOfOneInputReadItAboutOnce) {
  // Sums of the row mins of parts of the rows of each plane of one input:
  // each part walks plane after plane, a few rows a band.
  const std::vector<uint64_t> shape = {4, 1024, 256};
  const uint32_t block[] = {1, 64, 256};
  const ArrayRef x = compact_leaf(shape, block);
  using Rows = std::vector<std::pair<int64_t, int64_t>>;
  Rows windows;
  for (int64_t j = 0; j < 32; ++j) {
    windows.emplace_back(j % 2 ? 32 * j - 1 : 0, j % 2 ? 1024 : 32 * (j + 1));
  }
  const struct Case {
    const char* name;
    bool chain;  // over a chain the budget cannot hold, else the leaf
    Rows rows;
    uint32_t most_decodes;  // of a block
  } cases[] = {
      // Parts that start at one place: the first walks on to the next plane
      // while the other is still in the first, and waits for it there (each
      // reading ahead at a place of its own, the reads ahead for one thrown
      // away by the other's: 15 times the chain).
      {"from one place", true, {{0, 512}, {0, 1024}}, 1},
      // Parts that start at places of their own fold the band that lies
      // first next together, whatever plane it lies in (each walking apart:
      // 8 times the chain, 15 decodes of a block; 57 and 109 at k = 128 over
      // 64 MiB). (A short part's bands span two planes, which the reads
      // ahead of the others' do not hold.)
      {"prefixes and suffixes", true, windows, 3},
      {"prefixes and suffixes of the leaf", false, windows, 1},
  };
  for (const Case& c : cases) {
    const ArrayRef y = c.chain ? arith(ArithOp::Subtract, x, arith(ArithOp::Multiply, x, x)) : x;
    std::vector<ArrayRef> parts;
    for (const auto& [begin, end] : c.rows) {
      const std::vector<SliceRecord> records = {{}, SliceRecord{begin, end, 1}, {}};
      const ArrayRef part = new_array(Slice::create(y, records).value());
      const ArrayRef mins =
          new_reduction_array(ReductionKind::Min, part, std::vector<uint64_t>{2}).value();
      parts.push_back(
          new_reduction_array(ReductionKind::Sum, mins, std::vector<uint64_t>{0, 1}).value());
    }
    const ArrayRef stacked = new_array(Stack::create(ArrSequence(parts), 0).value());
    ReadCounts counts;
    expect_parts_read_alone(read(stacked, Region{{0, parts.size()}}, &counts, uint64_t{4} << 20),
                            parts, 5, c.name);
    for (const auto& [storage, elements] : counts.elements) {
      if (storage->shape().size() != 3) continue;
      EXPECT_LE(elements, 2 * product(shape)) << c.name << ": " << storage->describe().name;
    }
    for (const auto& [block, times] : counts.decodes) {
      EXPECT_LE(times, c.most_decodes) << c.name;
    }
  }
}

TEST(ReadCost, ReductionsOfOverlappingPartsOfOneInputEachGiveTheirOwnBits) {
  // Parts of one input that start at one place and fold alike share their
  // first bands; each must still end with its own accumulators, whether it
  // ends in a band of its own, ends where another does, is another's twin,
  // or folds with another kernel or from another start.
  const std::vector<uint64_t> shape = {300, 64};
  const uint32_t block[] = {8, 64};
  ArrayRef x = compact_leaf(shape, block);
  x = arith(ArithOp::Subtract, x, spread(ReductionKind::Mean, x, {1}));
  struct Part {
    ReductionKind kind;
    uint64_t begin, end;
    double ddof = 0.0;
  };
  const std::vector<Part> table = {
      {ReductionKind::Sum, 0, 300},     {ReductionKind::Sum, 0, 8},
      {ReductionKind::Sum, 0, 13},      {ReductionKind::Sum, 0, 64},
      {ReductionKind::Sum, 0, 64},      {ReductionKind::Mean, 0, 64},
      {ReductionKind::Sum, 0, 299},     {ReductionKind::Sum, 8, 200},
      {ReductionKind::Sum, 8, 120},     {ReductionKind::Sum, 5, 120},
      {ReductionKind::Max, 0, 200},     {ReductionKind::Max, 0, 100},
      {ReductionKind::Variance, 0, 200, 0.0}, {ReductionKind::Variance, 0, 100, 1.0},
      {ReductionKind::Variance, 0, 150, 1.0}, {ReductionKind::Mean, 0, 1},
      {ReductionKind::Sum, 0, 300},
  };
  const std::vector<std::vector<uint64_t>> reduced = {{0, 1}, {0}};
  for (const std::vector<uint64_t>& dims : reduced) {
    SCOPED_TRACE(dims.size() == 2 ? "whole" : "along rows");
    std::vector<ArrayRef> parts;
    for (const Part& part : table) {
      const std::vector<SliceRecord> records = {
          SliceRecord{int64_t(part.begin), int64_t(part.end), 1}, {}};
      ArrayRef rows = new_array(Slice::create(x, records).value());
      parts.push_back(new_reduction_array(part.kind, rows, dims, part.ddof).value());
    }
    const ArrayRef stacked = new_array(Stack::create(ArrSequence(parts), 0).value());
    const uint64_t per_part = dims.size() == 2 ? 1 : shape[1];
    const Region all = dims.size() == 2 ? Region{{0, table.size()}}
                                        : Region{{0, table.size()}, {0, per_part}};
    const std::vector<double> got = read(stacked, all, nullptr);
    for (size_t j = 0; j < table.size(); ++j) {
      const Region one = dims.size() == 2 ? Region{} : Region{{0, per_part}};
      const std::vector<double> alone = read(parts[j], one, nullptr);
      EXPECT_EQ(std::memcmp(&got[j * per_part], alone.data(), per_part * sizeof(double)), 0)
          << "part " << j;
    }
  }
}

TEST(ReadCost, ReductionsOfStripsOfOneInputFoldedTogetherGiveEachItsOwnBits) {
  // Column strips of one input reduced alike may be folded in one pass over
  // their hull; each must end with the bits it has alone, and strips with a
  // gap between them must not fold the gap.
  const std::vector<uint64_t> shape = {120, 48};
  const uint32_t block[] = {16, 8};
  ArrayRef x = compact_leaf(shape, block);
  x = arith(ArithOp::Subtract, x, spread(ReductionKind::Mean, x, {1}));
  struct Layout {
    const char* name;
    std::vector<std::pair<int64_t, int64_t>> spans;
    uint64_t most_folded;  // columns
  };
  const std::vector<Layout> layouts = {
      {"one column each", {{0, 1}, {1, 2}, {2, 3}, {3, 4}, {4, 5}, {5, 6}, {6, 7}}, 7},
      {"three columns each", {{6, 9}, {9, 12}, {12, 15}, {15, 18}, {18, 21}}, 15},
      {"overlapping", {{0, 16}, {8, 24}, {16, 32}, {24, 40}, {32, 48}}, 48},
      {"a gap", {{0, 10}, {10, 20}, {25, 35}}, 30},
  };
  for (const ReductionKind kind :
       {ReductionKind::Sum, ReductionKind::Mean, ReductionKind::Max, ReductionKind::Variance}) {
    for (const Layout& layout : layouts) {
      SCOPED_TRACE(layout.name);
      std::vector<ArrayRef> parts;
      uint64_t columns = 0;
      for (const auto& [begin, end] : layout.spans) {
        const std::vector<SliceRecord> records = {{}, SliceRecord{begin, end, 1}};
        ArrayRef strip = new_array(Slice::create(x, records).value());
        parts.push_back(new_reduction_array(kind, strip, std::vector<uint64_t>{0}).value());
        columns += uint64_t(end - begin);
      }
      const ArrayRef joined = new_array(Concatenate::create(ArrSequence(parts), 0).value());
      const uint64_t before = reduce_elements_folded();
      const std::vector<double> got = read(joined, Region{{0, columns}}, nullptr);
      // x's row means fold x once; the strips fold their own columns.
      EXPECT_LE(reduce_elements_folded() - before, shape[0] * (shape[1] + layout.most_folded));
      uint64_t at = 0;
      for (const ArrayRef& part : parts) {
        const uint64_t width = part.meta().shape[0];
        const std::vector<double> alone = read(part, Region{{0, width}}, nullptr);
        EXPECT_EQ(std::memcmp(&got[at], alone.data(), width * sizeof(double)), 0)
            << "strip at " << at;
        at += width;
      }
      // A part of the joined strips: the middle of them.
      const std::vector<double> middle = read(joined, Region{{columns / 4, columns / 2}}, nullptr);
      EXPECT_EQ(std::memcmp(middle.data(), &got[columns / 4],
                            (columns / 2 - columns / 4) * sizeof(double)),
                0);
    }
  }
}

TEST(ReadCost, OneRowOfAColumnMeanRecurrenceIsNotComputedInNarrowStrips) {
  // A row needs each column mean of the level below, so each node below is
  // asked for its whole columns. Bands of the row's columns that the budget
  // does not ask for would compute every node in strips of a few columns,
  // a few elements a run, and pay a kernel's and a block's start for each:
  // within the budget, every piece holds a few hundred elements at least,
  // whether a strip of 8 columns fits a core's cache or not.
  for (const std::vector<uint64_t>& shape :
       {std::vector<uint64_t>{8192, 64}, std::vector<uint64_t>{16384, 64}}) {
    std::vector<double> values(product(shape));
    for (size_t k = 0; k < values.size(); ++k) values[k] = static_cast<double>(k % 1009);
    const uint64_t strides[] = {shape[1] * sizeof(double), sizeof(double)};
    const auto* data = reinterpret_cast<const std::byte*>(values.data());
    ArrayRef x = new_array(Plain::create(ExternalRef(), data, shape, strides, f64(), {}).value());
    for (int k = 0; k < 2; ++k) {
      x = arith(ArithOp::Subtract, x, spread(ReductionKind::Mean, x, {0}));
    }
    const Region row = {{2048, 2049}, {0, shape[1]}};
    ReadCounts counts;
    const std::vector<double> got = read_cost::read_f64_region(x, row.span(), &counts);
    for (const auto& [storage, pieces] : counts.pieces) {
      if (!read_cost::computes(*storage)) continue;
      EXPECT_LE(pieces, std::max<uint64_t>(counts.elements[storage] / 256, 1))
          << storage->describe().name << " " << shape[0] << " rows: " << pieces << " pieces";
    }
    // The row holds the bits of the same row of a whole read.
    ReadCounts whole_counts;
    int64_t peak = 0;
    const std::vector<double> whole = read_whole(x, whole_counts, peak);
    EXPECT_EQ(
        std::memcmp(got.data(), whole.data() + 2048 * shape[1], got.size() * sizeof(double)), 0);
  }
}

TEST(ReadCost, RowsOfAColumnMeanRecurrenceCostWhatTheWholeDoes) {
  // Each column mean needs its whole column of the level below, however few
  // rows are read, and only its own columns. Bands one row thick ask for
  // whole levels, past the budget: those means read their inputs nested,
  // each computing the levels below it whole again and decoding every
  // block again (2.5 to 3 times the whole read's decodes). Bands of a few
  // columns hold what each needs: at a budget of a quarter of a level and
  // of an eighth, in blocks whose columns' levels the budget holds.
  const uint64_t n = 1024;
  const std::vector<uint64_t> shape = {n, n};
  const ArrayRef scale = new_array(Scalar<ScalarKind::F64>::create(1.01, shape, {}).value());
  for (const auto& [budget, side] :
       {std::pair{uint64_t{4} << 20, uint32_t{128}}, std::pair{uint64_t{1} << 20, uint32_t{32}}}) {
    const uint32_t block[] = {side, side};
    ArrayRef x = compact_leaf(shape, block);
    for (int level = 0; level < 3; ++level) {
      x = arith(ArithOp::Multiply, arith(ArithOp::Subtract, x, spread(ReductionKind::Mean, x, {0})),
                scale);
    }
    ReadCounts whole_counts;
    int64_t peak = 0;
    const std::vector<double> whole = read_whole(x, whole_counts, peak);
    uint64_t whole_elements = 0;
    for (const auto& [storage, count] : whole_counts.elements) whole_elements += count;
    for (const Range rows : {Range{341, 344}, Range{256, 768}}) {
      SCOPED_TRACE(::testing::Message() << "budget " << budget << ", rows " << rows.begin);
      const Region region = {rows, {0, n}};
      ReadCounts counts;
      const std::vector<double> got = read(x, region, &counts, budget);
      uint64_t elements = 0;
      for (const auto& [storage, count] : counts.elements) elements += count;
      EXPECT_LE(2 * elements, 3 * whole_elements);
      for (const auto& [at, times] : counts.decodes) EXPECT_LE(times, 2u);
      EXPECT_EQ(std::memcmp(got.data(), whole.data() + rows.begin * n, got.size() * sizeof(double)),
                0);
    }
  }
}

TEST(ReadCost, RowsOfAMeanRecurrenceAlongAlternatingDimsDecodeEachBlockAtMostTwice) {
  // Means along dims 0, 1, 0: a band one column thick nests the row mean
  // alone, one row thick the two column means. Bands of columns with the
  // row mean nested computed the levels below it again for each band, and
  // decoded every block a third time.
  const uint64_t n = 1024;
  const std::vector<uint64_t> shape = {n, n};
  const uint32_t block[] = {64, 64};
  ArrayRef x = compact_leaf(shape, block);
  for (const uint64_t dim : {0, 1, 0}) {
    x = arith(ArithOp::Subtract, x, spread(ReductionKind::Mean, x, {dim}));
  }
  ReadCounts whole_counts;
  int64_t peak = 0;
  const std::vector<double> whole = read_whole(x, whole_counts, peak);
  for (const uint64_t budget : {uint64_t{4} << 20, uint64_t{1} << 20}) {
    SCOPED_TRACE(::testing::Message() << "budget " << budget);
    const Region rows = {{341, 344}, {0, n}};
    ReadCounts counts;
    const std::vector<double> got = read(x, rows, &counts, budget);
    for (const auto& [at, times] : counts.decodes) EXPECT_LE(times, 2u);
    EXPECT_EQ(std::memcmp(got.data(), whole.data() + 341 * n, got.size() * sizeof(double)), 0);
  }
}

TEST(ReadCost, OneRowOfARankOneUpdateOverColumnBlocksDecodesEachBlockAboutOnce) {
  // The row needs the row sums and the column sums of the whole leaf. Over
  // blocks that are themselves strips of columns, the plan may cut the
  // leaf into strips as narrow as a block a cache line wide: wider strips
  // hold more blocks at once and let some go before their last use.
  const std::vector<uint64_t> shape = {1024, 1024};
  const std::vector<uint32_t> block = {1024, 1};
  const ArrayRef x = compact_leaf(shape, block);
  const ArrayRef outer =
      arith(ArithOp::Multiply, broadcast_to(reduce_keep(ReductionKind::Sum, x, {1}), shape),
            broadcast_to(reduce_keep(ReductionKind::Sum, x, {0}), shape));
  const ArrayRef update = arith(ArithOp::Add, x, outer);
  const Region row = {{512, 513}, {0, shape[1]}};
  ReadCounts counts;
  const std::vector<double> got = read_cost::read_f64_region(update, row.span(), &counts);
  uint64_t decodes = 0;
  for (const auto& [at, times] : counts.decodes) decodes += times;
  EXPECT_LE(decodes, shape[1] + shape[1] / 16);
  ReadCounts whole_counts;
  int64_t peak = 0;
  const std::vector<double> whole = read_whole(update, whole_counts, peak);
  EXPECT_EQ(std::memcmp(got.data(), whole.data() + 512 * shape[1], got.size() * sizeof(double)),
            0);
}

TEST(ReadCost, AColumnOfPairsOfACompressedArrayIsReadInBoxesNotElements) {
  // Column 0 of x viewed as pairs is every other element of x: each part of
  // it lies as thinly in its own run, so reading runs that hold twice what
  // is asked beats halving the column down to single elements, each a read
  // of x with a block to find.
  const std::vector<uint64_t> shape = {256, 256};
  const std::vector<uint32_t> block = {64, 64};
  const ArrayRef x = compact_leaf(shape, block);
  const uint64_t pairs[] = {shape[0] * shape[1] / 2, 2};
  const ArrayRef view = new_array(Reshape::create(x, pairs).value());
  const Region column = {{0, pairs[0]}, {0, 1}};
  ReadCounts counts;
  const std::vector<double> got = read_cost::read_f64_region(view, column.span(), &counts);
  EXPECT_LE(counts.pieces[&x.as_storage()], 16u);
  EXPECT_LE(counts.elements[&x.as_storage()], product(shape));
  for (const auto& [block_key, times] : counts.decodes) EXPECT_EQ(times, 1u);
  ReadCounts whole_counts;
  int64_t peak = 0;
  const std::vector<double> whole = read_whole(x, whole_counts, peak);
  for (uint64_t k = 0; k < got.size(); ++k) ASSERT_EQ(got[k], whole[2 * k]) << k;
}

// One value of reductions that each need all of one compressed input, more
// than half the budget, apart (a stack of column sums of scaled copies of
// it, summed): nested apart, each would decode the input again. Where the
// graph below, read whole, holds at most twice the budget, none nests and
// the bands compute them together over one decode of each block; beyond
// that, they stay nested and decode each block once per reduction, as
// before. The bits are the same at every budget.
TEST(ReadCost, OneValueOfReductionsApartOverOneCompressedInputDecodesItOnce) {
  const std::vector<uint64_t> shape = {256, 512};  // 1 MiB
  const uint32_t block[] = {16, 512};
  const ArrayRef a = compact_leaf(shape, block);
  for (const uint64_t k : {2, 8, 24}) {
    std::vector<ArrayRef> parts;
    for (uint64_t j = 0; j < k; ++j) {
      const ArrayRef scaled = arith(
          ArithOp::Multiply, a,
          new_array(Scalar<ScalarKind::F64>::create(1.0 + double(j), shape, {}).value()));
      parts.push_back(
          new_reduction_array(ReductionKind::Sum, scaled, std::vector<uint64_t>{0}).value());
    }
    const ArrayRef stacked = new_array(Stack::create(ArrSequence(parts), 0).value());
    const ArrayRef total =
        new_reduction_array(ReductionKind::Sum, stacked, std::vector<uint64_t>{0, 1}).value();
    const std::vector<double> want = read(total, Region{}, nullptr);  // the budget holds it
    // Budgets that hold half the input (the reductions nest), and a quarter
    // and a sixteenth of it, which twice over hold less than the input.
    for (const uint64_t budget : {uint64_t{768} << 10, uint64_t{256} << 10, uint64_t{64} << 10}) {
      SCOPED_TRACE("k " + std::to_string(k) + ", budget " + std::to_string(budget));
      ReadCounts counts;
      uint64_t peak = 0;
      const std::vector<double> got =
          read_cost::read_f64_region(total, Region{}, &counts, budget, &peak);
      ASSERT_EQ(std::memcmp(got.data(), want.data(), sizeof(double)), 0);
      const bool folds_together = budget > (uint64_t{512} << 10);
      const uint64_t most_decodes = folds_together ? 1 : k;
      for (const auto& [key, times] : counts.decodes) EXPECT_LE(times, most_decodes) << key.second;
      if (folds_together) {
        EXPECT_LE(peak, 2 * budget);
      }
    }
  }
}

// x + 0.5 and views of it, read whole and in rows with the cache's
// allowance for returns cut to 1 MiB: each block it meets decoded once.
void check_number_plus_array_reads(const ArrayRef& x) {
  const std::span<const uint64_t> shape = x.meta().shape.span();
  const ArrayRef plus = arith(
      ArithOp::Add, x, new_array(Scalar<ScalarKind::F64>::create(0.5, shape, {}).value()));
  const uint64_t flipped[] = {0};
  const uint64_t swap[] = {1, 0};
  const std::vector<SliceRecord> inner = {SliceRecord{3, int64_t(shape[0]) - 12, 1},
                                          SliceRecord{5, int64_t(shape[1]) - 3, 1}};
  struct Case {
    std::string name;
    ArrayRef array;
  };
  const std::vector<Case> cases = {
      {"x + 0.5", plus},
      {"flip", new_array(Flip::create(plus, flipped).value())},
      {"transpose", new_array(PermuteDims::create(plus, swap).value())},
      {"slice", new_array(Slice::create(plus, inner).value())},
  };
  for (const Case& c : cases) {
    const std::span<const uint64_t> dims = c.array.meta().shape.span();
    ReadCounts whole_counts;
    int64_t peak = 0;
    const std::vector<double> whole = read_whole(c.array, whole_counts, peak);
    for (const Region& rows : {Region{{0, dims[0]}, {0, dims[1]}},
                               Region{{dims[0] * 3 / 8, dims[0] * 5 / 8}, {0, dims[1]}},
                               Region{{dims[0] / 2, dims[0] / 2 + 8}, {3, dims[1] - 3}}}) {
      const Dims extents = region_extents(rows.span());
      std::vector<double> got(product(extents.span()));
      const Strides strides = row_major_strides(extents.span(), sizeof(double));
      StridedBuf out =
          StridedBuf::writable_borrow(std::as_writable_bytes(std::span(got)), strides.span());
      ReadCounts counts;
      ReadContext ctx;
      ctx.set_read_observer(&counts);
      ctx.set_thrash_allowance(uint64_t{1} << 20);
      ASSERT_TRUE(read_array_region(c.array, rows.span(), ctx, out).has_value());
      for (const auto& [at, times] : counts.decodes) {
        EXPECT_EQ(times, 1u) << c.name << " rows " << rows[0].begin << " block " << at.second;
      }
      for (uint64_t i = 0; i < extents[0]; ++i) {
        const auto row = got.begin() + static_cast<ptrdiff_t>(i * extents[1]);
        const auto from =
            whole.begin() + static_cast<ptrdiff_t>((rows[0].begin + i) * dims[1] + rows[1].begin);
        ASSERT_TRUE(std::equal(row, row + static_cast<ptrdiff_t>(extents[1]), from))
            << c.name << " row " << rows[0].begin + i;
      }
    }
  }
}

// A number added to a compressed array in column blocks: the number's own
// layout would cut the read into rows that meet every block, each decoded
// again for every row piece once the blocks outgrow what the decoded-block
// cache may hold (its allowance for returns is made small here). The pieces
// follow the leaf's blocks instead, whatever rows are read and under views
// that move boxes without resizing them; pieces of blocks larger than a
// piece go block by block.
TEST(ReadCost, AnArrayPlusANumberIsReadInPiecesThatFollowTheArraysBlocks) {
  struct Leaf {
    std::vector<uint64_t> shape;
    std::vector<uint32_t> block;
  };
  // 16 MiB in blocks of 32 KiB (a quarter of the rows meets 4 times its
  // bytes of blocks, more than the cache keeps at least), and 23 MiB in
  // five blocks across of 5 MiB (more than the four the cache keeps at
  // least; the last cut by the array's edge), and 33 MiB in eight blocks
  // across of 4.1 MiB, narrower than a run.
  const Leaf leaves[] = {
      {{512, 4096}, {512, 8}}, {{1024, 3000}, {1024, 640}}, {{4200, 1024}, {4200, 128}}};
  for (const auto& [shape, block] : leaves) {
    SCOPED_TRACE("blocks of " + std::to_string(block[1]) + " columns");
    check_number_plus_array_reads(compact_leaf(shape, block));
  }
}

// The slice of `region`, unit steps.
std::vector<SliceRecord> slice_records(const Region& region) {
  std::vector<SliceRecord> records;
  for (const Range& range : region) {
    records.push_back(SliceRecord{int64_t(range.begin), int64_t(range.end), 1});
  }
  return records;
}

// Reads `region` of the f64 `array` row-major, with the decoded-block
// cache's allowance for returns and the plans' budget (0: the read's own)
// given.
std::vector<double> read_region_with(const ArrayRef& array, const Region& region, uint64_t thrash,
                                     uint64_t budget, ReadCounts& counts) {
  const Dims extents = region_extents(region.span());
  std::vector<double> got(product(extents.span()));
  const Strides strides = row_major_strides(extents.span(), sizeof(double));
  StridedBuf out =
      StridedBuf::writable_borrow(std::as_writable_bytes(std::span(got)), strides.span());
  ReadContext ctx;
  ctx.set_read_observer(&counts);
  ctx.set_thrash_allowance(thrash);
  ctx.set_plan_budget(budget);
  EXPECT_TRUE(read_array_region(array, region.span(), ctx, out).has_value());
  return got;
}

// The same of all of `array`.
std::vector<double> read_whole_with(const ArrayRef& array, uint64_t thrash, uint64_t budget,
                                    ReadCounts& counts) {
  return read_region_with(array, full_region(array.meta().shape.span()), thrash, budget, counts);
}

// Column sums of prefixes or suffixes of an input in column strips (blocks
// spanning every row), larger than the plan's budget and than what the
// decoded-block cache keeps for the read (its allowance for returns is made
// small here): bands of the stack, each holding some of the parts, each
// decoded every strip again (at 128 MiB in 16 strips, 1,024 prefixes: 160
// decodes a strip, 31 s). The stack is cut along the columns instead, and
// each strip is decoded once.
TEST(ReadCost, ColumnSumsOfPartsOfAnInputInColumnStripsDecodeEachStripOnce) {
  const std::vector<uint64_t> shape = {512, 2048};
  const uint32_t strip[] = {512, 128};
  const ArrayRef x = compact_leaf(shape, strip);
  const uint64_t k = 128;
#ifndef VOQ_SANITIZER_BUILD
  for (const bool suffixes : {false, true}) {
#else
  for (const bool suffixes : {false}) {  // each suffix folds its own rows, far dearer there
#endif
    SCOPED_TRACE(suffixes ? "suffixes" : "prefixes");
    std::vector<ArrayRef> parts;
    for (uint64_t j = 0; j < k; ++j) {
      const int64_t rows = int64_t(4 * (j + 1));
      const SliceRecord part = suffixes
                                   ? SliceRecord{int64_t(shape[0]) - rows, int64_t(shape[0]), 1}
                                   : SliceRecord{0, rows, 1};
      parts.push_back(sum_of_part(x, {part, {}}, 0));
    }
    const ArrayRef stacked = new_array(Stack::create(ArrSequence(parts), 0).value());
    ReadCounts counts;
    const std::vector<double> got =
        read_whole_with(stacked, uint64_t{1} << 20, uint64_t{2} << 20, counts);
    expect_each_decoded_once(counts, shape[1] / strip[1]);
    expect_rows_read_alone(got, parts, shape[1]);
  }
}

// Column sums of prefixes that end halfway down an input in column strips:
// every step of their walk takes a part of each strip, and the cache kept
// only the rows' worth of them the sums ask for, letting go strips every
// step comes back to (2 decodes a strip here; at 128 MiB, 5). The strips are
// kept whole, within the cache's allowance for returns.
TEST(ReadCost, ColumnSumsOfPrefixesEndingWithinColumnStripsDecodeEachStripOnce) {
  const std::vector<uint64_t> shape = {1024, 1024};
  const uint32_t strip[] = {1024, 16};  // 8 MiB in 64 strips
  const ArrayRef x = compact_leaf(shape, strip);
  const uint64_t k = 64;
  std::vector<ArrayRef> parts;
  for (uint64_t j = 0; j < k; ++j) {
    parts.push_back(
        sum_of_part(x, {SliceRecord{0, int64_t(shape[0] / 2 * (j + 1) / k), 1}, {}}, 0));
  }
  const ArrayRef stacked = new_array(Stack::create(ArrSequence(parts), 0).value());
  // (An allowance that just holds the strips, and one far above.)
#ifndef VOQ_SANITIZER_BUILD
  for (const uint64_t thrash : {uint64_t{8} << 20, uint64_t{64} << 20}) {
#else
  for (const uint64_t thrash : {uint64_t{8} << 20}) {  // each read costs far more
#endif
    SCOPED_TRACE(thrash);
    ReadCounts counts;
    const std::vector<double> got = read_whole_with(stacked, thrash, uint64_t{2} << 20, counts);
    expect_each_decoded_once(counts, shape[1] / strip[1]);
    expect_rows_read_alone(got, parts, shape[1]);
  }
}

// Column reductions of an input in column strips (compacted as the module
// compacts, blocks spanning every row) and of 2x + 1 of it, larger than
// the cache's allowance for returns: the fold walked bands of a few rows
// across every strip, and the cache kept every strip it came back to, the
// whole input (256 MiB held for a row of sums of a 256 MiB f32 input). The
// fold walks down a few strips at a time instead, each decoded once and let
// go, with the same bits. Over strips two columns wide, 2x + 1 is computed
// in bands of as many strips as make rows of 64 columns, as few as a read
// that keeps every strip computes it in (a strip at a time, it was a band
// per strip, each computing a few elements a row: 1.5x the time). So over
// strips three columns wide, whose last strip overhangs the columns: the
// fold walked them a block of four rows and three columns at a time (21,888
// pieces of 2x + 1, 30x the time of strips four columns wide), and so a
// part whose columns start inside a strip (2.3x the time of the whole).
TEST(ReadCost, ColumnReductionsOfAnInputInColumnStripsHoldAStripAtATime) {
  const std::vector<uint64_t> shape = {1024, 1024};
  std::vector<double> values(product(shape));
  for (size_t k = 0; k < values.size(); ++k) values[k] = double((k * 7919) % 1009) / 7.0;
  const uint64_t strides[] = {shape[1] * sizeof(double), sizeof(double)};
  const auto* data = reinterpret_cast<const std::byte*>(values.data());
  const ArrayRef plain =
      new_array(Plain::create(ExternalRef(), data, shape, strides, f64(), {}).value());
  const ArrayRef one = new_array(Scalar<ScalarKind::F64>::create(1.0, shape, {}).value());
  // 8 MiB in 16, 512 or 342 strips (the last one column wide)
  for (const uint32_t width : {64u, 2u, 3u}) {
    const uint32_t strip[] = {1024, width};
    ArrayParams params;
    ASSERT_TRUE(params_set_block_shape(params, strip).has_value());
    ReadContext compacting;
    const ArrayRef x = new_array(compact_storage_from_array(plain, params, compacting).value());
    const ArrayRef y = twice_plus(x, one);
    const struct {
      const char* name;
      ArrayRef root;
    } cases[] = {
        {"sums", new_reduction_array(ReductionKind::Sum, x, std::vector<uint64_t>{0}).value()},
        {"minima of 2x + 1",
         new_reduction_array(ReductionKind::Min, y, std::vector<uint64_t>{0}).value()},
    };
    for (const auto& c : cases) {
      SCOPED_TRACE(std::string(c.name) + " over strips " + std::to_string(width) + " wide");
      ReadCounts kept_counts;
      const std::vector<double> want =
          read_whole_with(c.root, uint64_t{64} << 20, 0, kept_counts);  // keeps every strip
      ReadCounts counts;
      AllocRecorder recorder;
      const std::vector<double> got = read_whole_with(c.root, uint64_t{1} << 20, 0, counts);
      // (The cache's own few MiB, a few strips and a band: not the input.)
      EXPECT_LT(peak_held(recorder), int64_t(product(shape) * sizeof(double) * 3 / 4));
      EXPECT_EQ(std::memcmp(got.data(), want.data(), want.size() * sizeof(double)), 0);
      expect_each_decoded_once(counts, (shape[1] + width - 1) / width);
      // (Strips that do not divide the columns leave a narrower last
      // chunk: a few pieces more, not one a few rows of a strip.)
      EXPECT_LE(counts.pieces[&y.as_storage()], kept_counts.pieces[&y.as_storage()] * 3 / 2);
      // A part whose columns start inside a strip costs no more than the
      // whole, and gives its bits.
      const Region part = {Range{10, shape[1]}};
      ReadCounts part_counts;
      const std::vector<double> got_part =
          read_region_with(c.root, part, uint64_t{1} << 20, 0, part_counts);
      EXPECT_EQ(std::memcmp(got_part.data(), want.data() + 10, got_part.size() * sizeof(double)),
                0);
      EXPECT_LE(part_counts.pieces[&y.as_storage()], counts.pieces[&y.as_storage()]);
    }
  }
}

// Column sums of windows of half the rows of an input in column strips, each
// window a band of its own along the rows: the walk takes each strip once,
// for every window together, and comes back to none. The cache kept every
// strip the windows meet (as windows whose walk comes back to them need),
// the whole input, far past its allowance for returns (at 128 MiB, f32, 64
// MiB more than the read needs).
TEST(ReadCost, ColumnSumsOfRowWindowsOfAnInputInColumnStripsHoldWithinTheAllowance) {
  const std::vector<uint64_t> shape = {1024, 1024};
  const uint32_t strip[] = {1024, 16};  // 8 MiB in 64 strips
  const ArrayRef x = compact_leaf(shape, strip);
  const uint64_t k = 8;
  const int64_t rows = int64_t(shape[0] / 2);
  std::vector<ArrayRef> parts;
  for (uint64_t j = 0; j < k; ++j) {
    const int64_t begin = rows * int64_t(j) / int64_t(k);
    parts.push_back(sum_of_part(x, {SliceRecord{begin, begin + rows, 1}, {}}, 0));
  }
  const ArrayRef stacked = new_array(Stack::create(ArrSequence(parts), 0).value());
  ReadCounts counts;
  AllocRecorder recorder;
  const std::vector<double> got =
      read_whole_with(stacked, uint64_t{1} << 20, uint64_t{1} << 20, counts);
  // (The strips the windows meet are the whole input; the read holds what
  // its own volume keeps.)
  EXPECT_LT(peak_held(recorder), int64_t(product(shape) * sizeof(double) * 3 / 4));
  expect_each_decoded_once(counts, shape[1] / strip[1]);
  expect_rows_read_alone(got, parts, shape[1]);
}

// Sums of windows of the columns of 2x + x, x in column strips: two halves
// side by side, 16 windows of half the columns overlapping, each within
// what the cache keeps for a read of it, their hull past it and past the
// cache's allowance for returns; and the first of two windows that each end
// within a strip, read alone. Every band of rows takes a part of each
// strip, and the cache let go strips every band came back to (at 128 MiB,
// two halves took 45 s where each alone takes 0.2 s, with 257 decodes a
// strip; a window of 1,021 of 1,024 columns decoded a strip again at every
// band). The strips are kept as a read of the hull keeps them, each decoded
// once.
TEST(ReadCost, SumsOfColumnWindowsOfAnInputInColumnStripsDecodeEachStripOnce) {
  const std::vector<uint64_t> shape = {1024, 1024};
  const uint32_t strip[] = {1024, 16};  // 8 MiB in 64 strips
  const ArrayRef x = compact_leaf(shape, strip);
  const ArrayRef y = twice_plus(x, x);
  struct Case {
    uint64_t k, width, read;  // windows, their width, those read
  };
  for (const Case c : {Case{2, 512, 2}, Case{16, 512, 16}, Case{2, 1021, 1}}) {
    SCOPED_TRACE(std::to_string(c.k) + " of " + std::to_string(c.width));
    std::vector<ArrayRef> parts;
    for (uint64_t j = 0; j < c.k; ++j) {
      const int64_t begin = int64_t((shape[1] - c.width) * j / (c.k - 1));
      const std::vector<SliceRecord> records = {SliceRecord{},
                                                SliceRecord{begin, begin + int64_t(c.width), 1}};
      const ArrayRef window = new_array(Slice::create(y, records).value());
      parts.push_back(
          new_reduction_array(ReductionKind::Sum, window, std::vector<uint64_t>{0, 1}).value());
    }
    const ArrayRef stacked = new_array(Stack::create(ArrSequence(parts), 0).value());
    ReadCounts counts;
    const std::vector<double> got = read_region_with(stacked, Region{{0, c.read}},
                                                     uint64_t{2} << 20, uint64_t{2} << 20, counts);
    expect_each_decoded_once(counts, shape[1] / strip[1]);
    parts.erase(parts.begin() + ptrdiff_t(c.read), parts.end());
    expect_parts_read_alone(got, parts, std::max<uint64_t>(c.read / 2, 1), "window");
  }
}

// Row sums of 64 windows of the columns of 2x + x, x in blocks of whole
// rows larger than what the decoded-block cache keeps for the read (its
// allowance for returns is made small here), each window's input past the
// plan's budget: in bands of a few of the windows and every row, each
// window's sums were nested (read through plans of their own), and each
// band decoded every block again (3.1 decodes a block here; at 256 MiB: 25,
// 2.9 s). Bands of every window and some rows nest none, and decode each
// block once.
TEST(ReadCost, RowSumsOfColumnWindowsOfAnInputInRowBlocksDecodeEachBlockOnce) {
  const std::vector<uint64_t> shape = {4096, 256};
  const uint32_t rows[] = {32, 256};  // 8 MiB in 128 blocks
  const ArrayRef x = compact_leaf(shape, rows);
  const ArrayRef y = twice_plus(x, x);
  const uint64_t k = 64;
  const uint64_t width = shape[1] / 4;
  std::vector<ArrayRef> parts;
  for (uint64_t j = 0; j < k; ++j) {
    const int64_t begin = int64_t((shape[1] - width) * j / (k - 1));
    const std::vector<SliceRecord> records = {SliceRecord{},
                                              SliceRecord{begin, begin + int64_t(width), 1}};
    parts.push_back(sum_of_part(y, records, 1));
  }
  const ArrayRef stacked = new_array(Stack::create(ArrSequence(parts), 0).value());
  ReadCounts counts;
  const std::vector<double> got =
      read_whole_with(stacked, uint64_t{2} << 20, uint64_t{1} << 20, counts);
  expect_each_decoded_once(counts, shape[0] / rows[0]);
  expect_rows_read_alone(got, parts, shape[0]);
}

// Row minima of 64 windows of 1,021 of the 1,024 columns of an input in
// squares, larger than the plan's budget and than what the decoded-block
// cache keeps for the read: cut by the windows, bands held no less (each
// window asks for whole rows of nearly every column), so the read was not
// cut at all, and each window was read through a plan of its own, in bands
// of a few windows that each decoded every block again (4 decodes a block
// here; at 128 MiB: 13, 1 s). Bands of the rows hold less, and decode each
// block once.
TEST(ReadCost, RowMinimaOfWideWindowsOfAnInputInSquaresDecodeEachBlockOnce) {
  const uint64_t n = 4096;
  const std::vector<uint64_t> shape = {n, 1024};  // 32 MiB
  const uint32_t square[] = {256, 256};
  const ArrayRef x = compact_leaf(shape, square);
  const uint64_t k = 64;
  const int64_t width = 1021;
  std::vector<ArrayRef> parts;
  for (uint64_t j = 0; j < k; ++j) {
    const int64_t begin = int64_t(j % 4);
    const std::vector<SliceRecord> window = {SliceRecord{}, SliceRecord{begin, begin + width, 1}};
    parts.push_back(new_reduction_array(ReductionKind::Min,
                                        new_array(Slice::create(x, window).value()),
                                        std::vector<uint64_t>{1})
                        .value());
  }
  const ArrayRef stacked = new_array(Stack::create(ArrSequence(parts), 0).value());
  ReadCounts counts;
  const std::vector<double> got =
      read_whole_with(stacked, uint64_t{8} << 20, uint64_t{4} << 20, counts);
  expect_each_decoded_once(counts, (n / 256) * 4);
  expect_rows_read_alone(got, parts, n);
}

// Sums of `input` (f64) over each dim and both (one dim under the
// sanitizers), read with the cache's allowance for returns cut to 1 MiB:
// their bits are those of a read whose cache keeps every block, and each
// block is decoded at most `per_slab` times a slab; `blocks` blocks in
// all, unless 0.
void expect_sums_decode_each_block_once_a_slab(const ArrayRef& input, const std::string& name,
                                               uint32_t per_slab, size_t blocks) {
#ifndef VOQ_SANITIZER_BUILD
  std::vector<std::vector<uint64_t>> reductions = {{0, 1}, {0}, {1}};
#else
  std::vector<std::vector<uint64_t>> reductions = {{0}};  // each read costs far more
#endif
  if (input.meta().shape.size() == 1) reductions = {{0}};
  for (const std::vector<uint64_t>& dims : reductions) {
    const ArrayRef reduced = new_reduction_array(ReductionKind::Sum, input, dims).value();
    ReadCounts kept_counts;
    const std::vector<double> want = read_whole_with(reduced, uint64_t{64} << 20, 0, kept_counts);
    // The default budget holds the input in one slab; 1 MiB ones in eight.
    for (const auto& [budget, slabs] :
         {std::pair<uint64_t, uint32_t>{0, 1}, {uint64_t{1} << 20, 8}}) {
      SCOPED_TRACE(name + ", dims " + std::to_string(dims.size() == 2 ? 2 : dims[0]) +
                   ", budget " + std::to_string(budget));
      ReadCounts counts;
      const std::vector<double> got = read_whole_with(reduced, uint64_t{1} << 20, budget, counts);
      ASSERT_EQ(std::memcmp(got.data(), want.data(), got.size() * sizeof(double)), 0);
      if (blocks != 0) {
        EXPECT_EQ(counts.decodes.size(), blocks);
      }
      for (const auto& [at, times] : counts.decodes) {
        EXPECT_LE(times, slabs * per_slab) << at.second;
      }
    }
  }
}

// Rows that join every fourth plane of an array in column strips, centred
// on their column means and summed, with the cache's allowance for returns
// cut below the strips: a band of such rows was read a row of each plane
// at a time (cut at every line of the input), each row taking a sliver of
// every strip, let go before the next row came back for more (686 decodes
// of a strip at a budget of 1 MiB). Each row of the band now goes in one
// box: a strip is decoded a few times in all.
TEST(ReadCost, RowsJoiningPlanesOfAnArrayInColumnStripsAreReadInBoxesNotInputRows) {
  const std::vector<uint64_t> shape = {16, 512, 200};  // 12.5 MiB in 13 strips
  const uint32_t block[] = {16, 512, 16};
  const ArrayRef a = compact_leaf(shape, block);
  const uint64_t joined[] = {4, 4 * 512 * 200};
  const ArrayRef r = new_array(Reshape::create(a, joined).value());
  const ArrayRef centred = arith(ArithOp::Subtract, r, spread(ReductionKind::Mean, r, {0}));
  const ArrayRef sum =
      new_reduction_array(ReductionKind::Sum, centred, std::vector<uint64_t>{0, 1}).value();
  ReadCounts kept_counts;
  const std::vector<double> want = read_whole_with(sum, uint64_t{64} << 20, 0, kept_counts);
  for (const uint64_t budget : {uint64_t{0}, uint64_t{1} << 20}) {
    SCOPED_TRACE(::testing::Message() << "budget " << budget);
    ReadCounts counts;
    const std::vector<double> got = read_whole_with(sum, uint64_t{1} << 20, budget, counts);
    ASSERT_EQ(std::memcmp(got.data(), want.data(), got.size() * sizeof(double)), 0);
    uint32_t most = 0;
    for (const auto& [at, times] : counts.decodes) most = std::max(most, times);
    EXPECT_LE(most, 8u);
  }
}

// Reductions of a sum of two compressed arrays in column blocks, with a
// number in it: the number's layout has the folds read bands of a few rows
// across every block, and the blocks of both arrays outgrow what the
// decoded-block cache keeps (its allowance for returns is made small here),
// so that band by band each block would be decoded again for every band.
// The bands are read in slabs instead, strip by strip: a block is decoded
// once a slab, whatever the budget, and the bits are those of a read whose
// cache keeps every block.
TEST(ReadCost, ReductionsOfArraysInColumnBlocksDecodeEachBlockOnceASlab) {
  const std::vector<uint64_t> shape = {256, 2048};  // 4 MiB each
  const std::vector<uint32_t> block = {256, 8};
  const ArrayRef sum = twice_plus(compact_leaf(shape, block), compact_leaf(shape, block));
  expect_sums_decode_each_block_once_a_slab(sum, "sum", 1, 2 * 256);
  // A graph naming an array twice, whose reads are planned, and a slice of
  // it: the same.
  const ArrayRef x = compact_leaf(shape, block);
  const ArrayRef y = compact_leaf(shape, block);
  const ArrayRef shared = arith(ArithOp::Add, arith(ArithOp::Multiply, x, y), x);
  expect_sums_decode_each_block_once_a_slab(shared, "x * y + x", 1, 2 * 256);
  std::vector<SliceRecord> cut(2);
  cut[0] = SliceRecord{3, 250, 1};
  cut[1] = SliceRecord{100, 1900, 1};
  expect_sums_decode_each_block_once_a_slab(new_array(Slice::create(shared, cut).value()),
                                            "a slice of x * y + x", 1, 0);
  // The sum times itself a row down: its roll reads its two parts apart
  // (the block they meet in is decoded once for each), across the wrap in
  // the first slab.
  const ArrayRef shifted = new_array(Roll::create(sum, 1, 0).value());
  expect_sums_decode_each_block_once_a_slab(arith(ArithOp::Multiply, sum, shifted),
                                            "sum * roll(sum, 1, 0)", 2, 2 * 256);
  // The sum of each pair of its rows, a reduction over the pair dim of a
  // regrouping, reduced again: the outer fold's bands of a few rows of the
  // pairs would each reduce a sliver of every strip. Its slabs are cut
  // across the strips, each piece reducing its own columns.
  const std::vector<uint64_t> paired = {128, 2, 2048};
  const uint64_t pair_first[] = {1, 0, 2};
  const ArrayRef pairs =
      new_reduction_array(ReductionKind::Sum,
                          new_array(PermuteDims::create(
                                        new_array(Reshape::create(sum, paired).value()),
                                        pair_first)
                                        .value()),
                          std::vector<uint64_t>{0})
          .value();
  expect_sums_decode_each_block_once_a_slab(pairs, "pair sums of rows of the sum", 1, 2 * 256);
  // The same sum centred on its row means, summed over rows at a budget
  // that holds a quarter of it: the row means read the sum through a plan
  // of their own, in slabs too, and the column sums read it again, a pass
  // each (four slabs of it apiece), not a band of rows at a time.
  const ArrayRef centred = arith(ArithOp::Subtract, sum, spread(ReductionKind::Mean, sum, {1}));
  const ArrayRef column_sums =
      new_reduction_array(ReductionKind::Sum, centred, std::vector<uint64_t>{0}).value();
  const Region all = full_region(std::span<const uint64_t>(&shape[1], 1));
  const std::vector<double> want = read(column_sums, all, nullptr);
  ReadCounts counts;
  const std::vector<double> got =
      read_whole_with(column_sums, uint64_t{1} << 20, uint64_t{2} << 20, counts);
  ASSERT_EQ(std::memcmp(got.data(), want.data(), got.size() * sizeof(double)), 0);
  for (const auto& [at, times] : counts.decodes) EXPECT_LE(times, 8u) << at.second;
  // Row sums of no rows read nothing.
  const std::vector<uint64_t> no_rows = {0, 64};
  const uint32_t strip[] = {1, 16};
  const ArrayRef empty = compact_leaf(no_rows, strip);
  const ArrayRef row_sums =
      new_reduction_array(ReductionKind::Sum, twice_plus(empty, empty), std::vector<uint64_t>{1})
          .value();
  EXPECT_TRUE(read(row_sums, Region{{0, 0}}, nullptr).empty());
}

// Reductions of arrays whose blocks span the reduced dim (planes in blocks
// of every plane, every row and a few columns), or the kept dims (blocks of
// one whole plane), reductions of those and regions of them (a region of
// half the planes is one chunk of them): a fold two planes a band, a
// piece as large as any other read's, a band of a few rows of the plan, or
// chunks of a few rows of a plane would each take a sliver of every block
// and decode it again at every step. Each block is decoded once at the
// default budget and at most twice at 1 MiB, and the bits are those of a
// read whose cache keeps every block. (Not sums over the columns of the
// strips at 1 MiB: each sums a row of 512 columns in one run, so a band of
// rows takes a sliver of every block, and 1 MiB holds no slab of planes.)
struct ShapeAndBlock {
  std::string name;
  std::vector<uint64_t> shape;  // 8 MiB
  std::vector<uint32_t> block;
};
class ReductionsOverBlocksSpanningADim : public ::testing::TestWithParam<ShapeAndBlock> {};

TEST_P(ReductionsOverBlocksSpanningADim, DecodeEachBlockOnce) {
  const std::vector<uint64_t>& shape = GetParam().shape;
  const std::vector<uint32_t>& block = GetParam().block;
  size_t blocks = 2;
  for (size_t d = 0; d < 3; ++d) blocks *= shape[d] / block[d];
  const ArrayRef x = compact_leaf(shape, block);
  const ArrayRef y = compact_leaf(shape, block);
  const std::vector<std::pair<std::string, ArrayRef>> inputs = {
      {"2x + y", twice_plus(x, y)},
      {"x * y + x", arith(ArithOp::Add, arith(ArithOp::Multiply, x, y), x)}};
#ifndef VOQ_SANITIZER_BUILD
  const std::vector<std::vector<uint64_t>> inner = {{0}, {1}, {2}, {0, 1}};
#else
  const std::vector<std::vector<uint64_t>> inner = {{0}};  // each read costs far more
#endif
  for (const auto& [name, input] : inputs) {
    for (const std::vector<uint64_t>& dims : inner) {
      const ArrayRef reduced = new_reduction_array(ReductionKind::Sum, input, dims).value();
      const size_t kept = 3 - dims.size();
      std::vector<std::pair<std::string, ArrayRef>> reads = {
          {"itself", reduced},
          {"its sum",
           new_reduction_array(ReductionKind::Sum, reduced, std::vector<uint64_t>{}).value()}};
      if (kept == 2) {
        reads.emplace_back(
            "its sums over dim 0",
            new_reduction_array(ReductionKind::Sum, reduced, std::vector<uint64_t>{0}).value());
      }
      // (The middle half of each kept dim: where a block spans more than
      // that, the chunks must not part the region at the middle.)
      Region middle = full_region(reduced.meta().shape.span());
      for (Range& range : middle) range = Range{range.end / 4, range.end * 3 / 4};
      reads.emplace_back("a region of it",
                         new_array(Slice::create(reduced, slice_records(middle)).value()));
      for (const auto& [road, array] : reads) {
        ReadCounts kept_counts;
        const std::vector<double> want = read_whole_with(array, uint64_t{64} << 20, 0, kept_counts);
        for (const auto& [budget, most] :
             {std::pair<uint64_t, uint32_t>{0, 1}, {uint64_t{1} << 20, 2}}) {
          if (budget != 0 && dims == std::vector<uint64_t>{2} && block[2] < shape[2]) continue;
          SCOPED_TRACE(name + ", sum over " + std::to_string(dims.front()) +
                       (dims.size() > 1 ? " and 1" : "") + ", " + road + ", budget " +
                       std::to_string(budget));
          ReadCounts counts;
          const std::vector<double> got = read_whole_with(array, uint64_t{1} << 20, budget, counts);
          ASSERT_EQ(std::memcmp(got.data(), want.data(), got.size() * sizeof(double)), 0);
          EXPECT_EQ(counts.decodes.size(), kept_counts.decodes.size());
          if (road != "a region of it") {
            EXPECT_EQ(counts.decodes.size(), blocks);
          }
          uint32_t worst = 0;
          for (const auto& [at, times] : counts.decodes) worst = std::max(worst, times);
          EXPECT_LE(worst, most);
        }
      }
    }
  }
}

INSTANTIATE_TEST_SUITE_P(
    ReadCost, ReductionsOverBlocksSpanningADim,
    ::testing::Values(ShapeAndBlock{"StripsOfEveryPlane", {16, 128, 512}, {16, 128, 8}},
                      ShapeAndBlock{"StripsOfManyPlanesOfFewRows", {256, 16, 256}, {256, 16, 4}},
                      ShapeAndBlock{"WholePlanes", {8, 256, 512}, {1, 256, 512}}),
    [](const auto& info) { return info.param.name; });

// The same through views of the sum: their bands cut the strips as well
// (a transpose's, of all rows of a few columns at once, where its layout
// walks along the columns). A slab is read in pieces that each take the
// blocks they meet whole where the view lets them (a transpose's go along
// its rows), else in one read, which asks each array for its part at once.
// (A roll reads its two parts apart: the block they meet in is decoded once
// for each.)
TEST(ReadCost, ReductionsOfViewsOfArraysInColumnBlocksDecodeEachBlockOnceASlab) {
  const std::vector<uint64_t> shape = {256, 2048};
  const std::vector<uint32_t> block = {256, 8};
  const ArrayRef sum = twice_plus(compact_leaf(shape, block), compact_leaf(shape, block));
  std::vector<SliceRecord> columns(2);
  columns[1] = SliceRecord{100, 1900, 1};
  const uint64_t rows[] = {0};
  const uint64_t transpose[] = {1, 0};
  expect_sums_decode_each_block_once_a_slab(new_array(Slice::create(sum, columns).value()),
                                            "slice", 1, 0);
  expect_sums_decode_each_block_once_a_slab(new_array(Flip::create(sum, rows).value()), "flip",
                                            1, 2 * 256);
  expect_sums_decode_each_block_once_a_slab(new_array(Roll::create(sum, 5, 1).value()), "roll",
                                            2, 2 * 256);
  expect_sums_decode_each_block_once_a_slab(
      new_array(PermuteDims::create(sum, transpose).value()), "transpose", 1, 2 * 256);
  // A flatten's bands, each a few rows of the sum, cut every strip just as
  // well, with one dim to slab along.
  const std::vector<uint64_t> flat = {256 * 2048};
  expect_sums_decode_each_block_once_a_slab(new_array(Reshape::create(sum, flat).value()),
                                            "flatten", 1, 2 * 256);
}

// Folds whose accumulators would outgrow a core's cache go chunk by chunk
// along a kept dim, each chunk's bands before the next chunk's: a maximum
// over the middle dim of a flipped permutation of 2x + y, whose bands each
// take a few rows of one plane of every column block. The slabs then span
// their chunk: each block is decoded once a chunk (two here).
//
// Where the blocks a band cuts are more than the decoded-block cache keeps,
// but less than half as many again (three blocks across of two arrays,
// with room for four), band by band the cache would decode the rest again
// for every band; the bands are read in slabs too.
TEST(ReadCost, FoldsInChunksAndFoldsJustPastTheCacheDecodeEachBlockOnceASlab) {
  const std::vector<uint64_t> planes = {8, 256, 512};  // 8 MiB each
  const std::vector<uint32_t> strips = {8, 256, 8};
  const ArrayRef sum = twice_plus(compact_leaf(planes, strips), compact_leaf(planes, strips));
  const uint64_t swap[] = {1, 0, 2};
  const uint64_t first[] = {0};
  const ArrayRef view =
      new_array(Flip::create(new_array(PermuteDims::create(sum, swap).value()), first).value());
  for (const ReductionKind kind : {ReductionKind::Max, ReductionKind::Sum}) {
    const ArrayRef reduced = new_reduction_array(kind, view, std::vector<uint64_t>{1}).value();
    ReadCounts kept_counts;
    const std::vector<double> want = read_whole_with(reduced, uint64_t{256} << 20, 0, kept_counts);
    ReadCounts counts;
    const std::vector<double> got = read_whole_with(reduced, uint64_t{1} << 20, 0, counts);
    ASSERT_EQ(std::memcmp(got.data(), want.data(), got.size() * sizeof(double)), 0);
    EXPECT_EQ(counts.decodes.size(), 2u * 64);
    for (const auto& [at, times] : counts.decodes) EXPECT_LE(times, 2u) << at.second;
  }

  const std::vector<uint64_t> shape = {1024, 1536};  // 12 MiB each
  const std::vector<uint32_t> thirds = {1024, 512};
  const uint64_t transpose[] = {1, 0};
  expect_sums_decode_each_block_once_a_slab(
      new_array(PermuteDims::create(
                    twice_plus(compact_leaf(shape, thirds), compact_leaf(shape, thirds)), transpose)
                    .value()),
      "transpose of three blocks across", 1, 2 * 3);
}

// Reads whose pieces would each cut every block of arrays in column blocks,
// with the cache's allowance for returns cut to 1 MiB: the rows of a
// reshape that joins rows of 2x + y (any box of it takes rows of the
// arrays), a flatten of it, and the compaction of (x - y) / 3, whose new
// blocks follow the number's layout and span whole rows. A reshape reads
// its input's rows in pieces that follow the arrays' blocks, and a
// compaction reads slabs of its rows in such pieces: each block is decoded
// once, or once a slab.
TEST(ReadCost, ReadsOfRowsOfArraysInColumnBlocksDecodeEachBlockOnceASlab) {
  const std::vector<uint64_t> shape = {512, 2048};  // 8 MiB each
  const std::vector<uint32_t> block = {512, 8};
  const ArrayRef x = compact_leaf(shape, block);
  const ArrayRef y = compact_leaf(shape, block);
  const ArrayRef sum = twice_plus(x, y);
  const std::vector<double> want = read(sum, full_region(shape), nullptr);
  const std::vector<uint64_t> joined = {256, 4096};
  const std::vector<uint64_t> flat = {512 * 2048};
  // (At the default budget the reshape reads the rows at once, each array
  // whole; at 1 MiB, whose slabs are smaller than the rows, in pieces.)
  for (const auto& extents : {joined, flat}) {
    for (const uint64_t budget : {uint64_t{0}, uint64_t{1} << 20}) {
      SCOPED_TRACE("reshape to " + std::to_string(extents.size()) + " dims, budget " +
                   std::to_string(budget));
      ReadCounts counts;
      AllocRecorder recorder;
      const std::vector<double> got = read_whole_with(
          new_array(Reshape::create(sum, extents).value()), uint64_t{1} << 20, budget, counts);
      ASSERT_EQ(std::memcmp(got.data(), want.data(), got.size() * sizeof(double)), 0);
      expect_each_decoded_once(counts, 2u * 256);
      // In pieces, what the read holds beside its destination is a few
      // pieces, not the arrays' rows (16 MiB of them at once).
      if (budget != 0) {
        EXPECT_LE(peak_held(recorder), int64_t{4} << 20);
      }
    }
  }

  const ArrayRef three = new_array(Scalar<ScalarKind::F64>::create(3.0, shape, {}).value());
  const ArrayRef scaled = arith(ArithOp::Divide, arith(ArithOp::Subtract, x, y), three);
  const std::vector<double> values = read(scaled, full_region(shape), nullptr);
  // Slabs of half the working budget: the whole 8 MiB in one at the least
  // default budget, 16 slabs of 32 rows at 1 MiB.
  for (const auto& [budget, slabs] :
       {std::pair<uint64_t, uint32_t>{0, 1}, {uint64_t{1} << 20, 16}}) {
    SCOPED_TRACE("compaction at budget " + std::to_string(budget));
    ReadCounts counts;
    ReadContext ctx;
    ctx.set_read_observer(&counts);
    ctx.set_thrash_allowance(uint64_t{1} << 20);
    ctx.set_plan_budget(budget);
    ArrayParams params;
    Result<Compact> compact = compact_storage_from_array(scaled, params, ctx);
    ASSERT_TRUE(compact.has_value());
    const ArrayRef stored = new_array(std::move(compact).value());
    EXPECT_EQ(read(stored, full_region(shape), nullptr), values);
    EXPECT_EQ(counts.decodes.size(), 2u * 256);
    for (const auto& [at, times] : counts.decodes) EXPECT_LE(times, slabs) << at.second;
  }
  // Whatever regions read them, the blocks go out in the order of their
  // numbers (an archive lays them out in that order), here and over arrays
  // of three dims, whose new blocks the slabs could not follow.
  const std::vector<uint64_t> planes = {8, 256, 512};
  const std::vector<uint32_t> strips = {8, 256, 8};
  const ArrayRef solid = arith(ArithOp::Divide,
                               arith(ArithOp::Subtract, compact_leaf(planes, strips),
                                     compact_leaf(planes, strips)),
                               new_array(Scalar<ScalarKind::F64>::create(3.0, planes, {}).value()));
  for (const ArrayRef& source : {scaled, solid}) {
    ReadContext ctx;
    ctx.set_thrash_allowance(uint64_t{1} << 20);
    ArrayParams params;
    Result<BlockEncoding> encoding = BlockEncoding::plan(source, params);
    ASSERT_TRUE(encoding.has_value());
    std::vector<uint64_t> numbers;
    ASSERT_TRUE(encoding
                    ->run(ctx,
                          [&](uint64_t number, std::span<const std::byte>) -> Status {
                            numbers.push_back(number);
                            return {};
                          })
                    .has_value());
    ASSERT_EQ(numbers.size(), encoding->block_count());
    for (size_t i = 0; i < numbers.size(); ++i) ASSERT_EQ(numbers[i], i);
  }
}

// The same sum centred on its row means, over arrays large enough that a
// read computes the sum in pieces and reads the centred sum in slabs: the
// pieces and slabs would cut every strip, and the cache (its allowance made
// small) would keep none of them between two pieces. The pieces go strip by
// strip, the slabs hold half the budget.
TEST(ReadCost, RowCentredArraysInColumnBlocksDecodeEachBlockOnceAPiece) {
  const std::vector<uint64_t> shape = {1024, 2048};  // 16 MiB each
  const std::vector<uint32_t> block = {1024, 8};
  const ArrayRef sum = twice_plus(compact_leaf(shape, block), compact_leaf(shape, block));
  const ArrayRef centred = arith(ArithOp::Subtract, sum, spread(ReductionKind::Mean, sum, {1}));
  ReadCounts kept_counts;
  const std::vector<double> want = read_whole_with(centred, uint64_t{64} << 20, 0, kept_counts);
  ReadCounts counts;
  const std::vector<double> got = read_whole_with(centred, uint64_t{1} << 20, 0, counts);
  ASSERT_EQ(std::memcmp(got.data(), want.data(), got.size() * sizeof(double)), 0);
  expect_each_decoded_once(counts, 2 * 256u);
#ifndef VOQ_SANITIZER_BUILD  // each read costs far more
  // Its sum in slabs of 8 MiB (half a 16 MiB budget): each block decoded
  // once a slab, where slabs of 4 MiB would decode it four times.
  const ArrayRef total =
      new_reduction_array(ReductionKind::Sum, centred, std::vector<uint64_t>{0, 1}).value();
  ReadCounts total_counts;
  read_whole_with(total, uint64_t{1} << 20, uint64_t{16} << 20, total_counts);
  for (const auto& [at, times] : total_counts.decodes) EXPECT_LE(times, 2u) << at.second;
#endif
}

// The sum of a stack of row minima of one-column windows of x minus its
// row means, x in blocks of whole rows larger than what the cache keeps:
// the sum walks the stack a window at a time, and each window's read took
// its column of every block, decoding x again for each window (16 decodes
// a block here; at 128 MiB, 64 windows, 34). The stack is small: read
// whole, one pass over the rows takes every window's column of each block
// at once; past the budget, in slabs of as many windows as it holds, a
// pass each.
TEST(ReadCost, TheSumOfRowMinimaOfOneColumnWindowsOfACentredInputDecodesEachBlockOnceASlab) {
  const std::vector<uint64_t> shape = {16384, 64};
  const uint32_t rows[] = {64, 64};  // 8 MiB in 256 blocks
  const ArrayRef x = compact_leaf(shape, rows);
  const ArrayRef centred = arith(ArithOp::Subtract, x, spread(ReductionKind::Mean, x, {1}));
  const uint64_t k = 16;
  std::vector<ArrayRef> parts;
  for (uint64_t j = 0; j < k; ++j) {
    const int64_t column = int64_t(j * shape[1] / k);
    const std::vector<SliceRecord> records = {SliceRecord{}, SliceRecord{column, column + 1, 1}};
    const ArrayRef window = new_array(Slice::create(centred, records).value());
    parts.push_back(
        new_reduction_array(ReductionKind::Min, window, std::vector<uint64_t>{1}).value());
  }
  const ArrayRef stacked = new_array(Stack::create(ArrSequence(parts), 0).value());
  const ArrayRef total =
      new_reduction_array(ReductionKind::Sum, stacked, std::vector<uint64_t>{0, 1}).value();
  // (The bits of a read whose cache keeps every block.)
  ReadCounts kept_counts;
  const std::vector<double> want = read_whole_with(total, uint64_t{64} << 20, 0, kept_counts);
  // (Within the read's own budget, and with a budget of half the stack:
  // two slabs of windows.)
  for (const auto& [budget, passes] : {std::pair{uint64_t{0}, 1u}, {uint64_t{1} << 20, 2u}}) {
    SCOPED_TRACE(budget);
    ReadCounts counts;
    const std::vector<double> got = read_whole_with(total, uint64_t{1} << 20, budget, counts);
    EXPECT_EQ(std::memcmp(got.data(), want.data(), sizeof(double)), 0);
    EXPECT_EQ(counts.decodes.size(), shape[0] / rows[0]);
    for (const auto& [at, times] : counts.decodes) EXPECT_LE(times, passes) << at.second;
  }
}

}  // namespace
}  // namespace voq::testing
