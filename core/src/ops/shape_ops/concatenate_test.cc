#include "ops/shape_ops/concatenate.h"

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <random>
#include <string>
#include <vector>

#include "ops/shape_ops/view_testing.h"
#include "read_context.h"
#include "storage/scalar.h"

namespace voq::testing {
namespace {

// Inputs of `shape` with extents[i] along `dim`; input i's items hold
// 1000 * i plus their row-major index.
struct Joined {
  std::vector<Counted> inputs;
  std::vector<uint64_t> starts;  // offset of each input along dim
  std::vector<uint64_t> shape;   // of the result

  Joined(std::vector<uint64_t> shape_in, size_t dim, const std::vector<uint64_t>& extents)
      : shape(std::move(shape_in)) {
    uint64_t at = 0;
    for (size_t i = 0; i < extents.size(); ++i) {
      std::vector<uint64_t> piece = shape;
      piece[dim] = extents[i];
      inputs.push_back(counted_array(piece, 1000 * i));
      starts.push_back(at);
      at += extents[i];
    }
    shape[dim] = at;
  }

  ArrSequence sequence() const {
    std::vector<ArrayRef> handles;
    for (const Counted& c : inputs) handles.push_back(c.array);
    return ArrSequence(std::move(handles));
  }

  uint64_t value_at(std::span<const uint64_t> index, size_t dim) const {
    size_t i = starts.size() - 1;
    while (starts[i] > index[dim] || inputs[i].array.shape()[dim] == 0) --i;
    std::vector<uint64_t> in(index.begin(), index.end());
    in[dim] -= starts[i];
    return 1000 * i + testing::row_major_index(in, inputs[i].array.shape());
  }
};

TEST(Concatenate, ReadsEveryRegionAlongEveryDimAndDestination) {
  std::mt19937_64 rng(11);
  ReadContext ctx;
  // Extent-0 inputs anywhere, and more inputs than the linear scan serves.
  std::vector<uint64_t> many(40, 1);
  many[7] = 0;
  many[20] = 3;
  for (const auto& extents : {std::vector<uint64_t>{3, 0, 2, 5}, many}) {
    for (size_t dim = 0; dim < 3; ++dim) {
      const Joined joined({2, 3, 4}, dim, extents);
      Result<Concatenate> concat = Concatenate::create(joined.sequence(), dim);
      ASSERT_TRUE(concat.has_value()) << concat.error().message();
      ASSERT_TRUE(std::ranges::equal(concat->shape(), joined.shape));
      auto value_at = [&](std::span<const uint64_t> index) { return joined.value_at(index, dim); };
      for (int trial = 0; trial < 30; ++trial) {
        const Region region = testing::random_region(rng, joined.shape);
        for (Destination destination : testing::kDestinations) {
          Result<std::vector<uint64_t>> items = read_items(*concat, region, destination, ctx);
          ASSERT_TRUE(items.has_value()) << items.error().message();
          ASSERT_EQ(*items, expected_items(region, value_at)) << "dim " << dim;
        }
      }
    }
  }
}

TEST(Concatenate, ReadsEachTouchedInputOnceWithItsShiftedRange) {
  // 40 inputs of extent 2: the search over the offsets is the binary one.
  const Joined joined({3}, 0, std::vector<uint64_t>(40, 2));
  Concatenate concat = Concatenate::create(joined.sequence(), 0).value();
  ReadContext ctx;
  ASSERT_TRUE(read_items(concat, Region{{31, 36}}, Destination::RowMajor, ctx).has_value());
  for (size_t i = 0; i < 40; ++i) {
    const std::vector<Region> expected = i == 15   ? std::vector<Region>{Region{{1, 2}}}
                                         : i == 16 ? std::vector<Region>{Region{{0, 2}}}
                                         : i == 17 ? std::vector<Region>{Region{{0, 2}}}
                                                   : std::vector<Region>{};
    EXPECT_EQ(joined.inputs[i].log->regions, expected) << i;
  }
}

TEST(Concatenate, HandsContiguousWindowsWhenOnlyExtentsOfOneLeadTheDim) {
  std::vector<ArrayRef> spies;
  std::vector<std::shared_ptr<std::vector<testing::WindowSpy::Window>>> windows;
  for (uint64_t extent : {2, 3}) {
    testing::WindowSpy spy(counted_array({2, extent, 4}).array);
    windows.push_back(spy.windows);
    spies.push_back(new_array(std::move(spy)));
  }
  Concatenate concat = Concatenate::create(ArrSequence(spies), 1).value();
  ReadContext ctx;
  ASSERT_TRUE(read_items(concat, Region{{1, 2}, {1, 4}, {0, 4}}, Destination::RowMajor, ctx));
  EXPECT_EQ(windows[1]->back().bytes, 2u * 4 * 8);
  EXPECT_EQ(windows[1]->back().strides, (std::vector<int64_t>{64, 32, 8}));

  // Two rows before dim: the pieces interleave and share the output strides.
  ASSERT_TRUE(read_items(concat, Region{{0, 2}, {1, 4}, {0, 4}}, Destination::RowMajor, ctx));
  EXPECT_EQ(windows[1]->back().bytes, 2u * 3 * 4 * 8 - 32);
  EXPECT_EQ(windows[1]->back().strides, (std::vector<int64_t>{96, 32, 8}));
}

// An array of a test graph with the values it must read as: leaf i of the
// graph holds 1'000'000 * i plus its row-major index.
struct Modelled {
  ArrayRef array;
  std::vector<uint64_t> shape;
  std::vector<uint64_t> values;  // row-major

  uint64_t value_at(std::span<const uint64_t> index) const {
    return values[testing::row_major_index(index, shape)];
  }
};

// Builds graphs of joins and keeps the leaves' read logs.
struct JoinGraph {
  std::vector<std::shared_ptr<ReadLog>> logs;

  Modelled leaf(std::vector<uint64_t> shape) {
    const uint64_t base = 1'000'000 * logs.size();
    Counted c = counted_array(shape, base);
    logs.push_back(c.log);
    std::vector<uint64_t> values(element_count(shape));
    for (uint64_t k = 0; k < values.size(); ++k) values[k] = base + k;
    return {std::move(c.array), std::move(shape), std::move(values)};
  }

  static Modelled join(const std::vector<const Modelled*>& parts, size_t dim) {
    std::vector<ArrayRef> handles;
    for (const Modelled* part : parts) handles.push_back(part->array);
    Modelled out{new_array(built(Concatenate::create(ArrSequence(std::move(handles)), dim))),
                 parts.front()->shape,
                 {}};
    out.shape[dim] = 0;
    for (const Modelled* part : parts) out.shape[dim] += part->shape[dim];
    const std::vector<Range> whole = [&] {
      std::vector<Range> ranges;
      for (uint64_t extent : out.shape) ranges.push_back(Range{0, extent});
      return ranges;
    }();
    out.values = expected_items(whole, [&](std::span<const uint64_t> index) {
      std::vector<uint64_t> in(index.begin(), index.end());
      for (const Modelled* part : parts) {
        if (in[dim] < part->shape[dim]) return part->value_at(in);
        in[dim] -= part->shape[dim];
      }
      ADD_FAILURE() << "index outside the join";
      return uint64_t{0};
    });
    return out;
  }

  // Elements the leaves were asked for since the logs were last cleared.
  uint64_t elements_read() const {
    uint64_t n = 0;
    for (const auto& log : logs) {
      for (const Region& region : log->regions) n += element_count(region_extents(region).span());
    }
    return n;
  }
  void clear_logs() {
    for (const auto& log : logs) log->regions.clear();
  }
};

TEST(Concatenate, NestedJoinsReadAsTheirParts) {
  // Chains grown at the end, at the front, around, from themselves (shared
  // parts: a join of an earlier array of the chain, or the array twice),
  // and across joins along another dim, which are read as any other part.
  enum class Grow { Append, Prepend, Around, Twice, WithEarlier, OtherDim };
  std::mt19937_64 rng(36);
  for (const Grow only : {Grow::Append, Grow::Prepend, Grow::Around, Grow::Twice,
                          Grow::WithEarlier, Grow::OtherDim}) {
    JoinGraph graph;
    constexpr size_t dim = 1;
    std::vector<Modelled> chain{graph.leaf({2, 1, 3})};
    const int steps = only == Grow::Twice ? 7 : 40;
    for (int step = 0; step < steps; ++step) {
      const Modelled& grown = chain.back();
      std::vector<uint64_t> piece_shape = grown.shape;
      piece_shape[dim] = rng() % 3;  // extent 0 parts too
      const Modelled piece = graph.leaf(piece_shape);
      // One of the first arrays of the chain that still fits the join (the
      // chain's own first when joins along the other dim have widened it).
      const Modelled* earlier = &chain[rng() % std::min<size_t>(chain.size(), 8)];
      if (earlier->shape[2] != grown.shape[2]) earlier = &piece;
      // Mostly the case under test, with the others mixed in (the twice
      // grown only where it is under test, as it doubles the array).
      const Grow mixed[] = {Grow::Append, Grow::Prepend, Grow::Around, Grow::WithEarlier,
                            Grow::OtherDim};
      const Grow how = rng() % 4 != 0 ? only : mixed[rng() % 5];
      switch (how) {
        case Grow::Append: chain.push_back(JoinGraph::join({&grown, &piece}, dim)); break;
        case Grow::Prepend: chain.push_back(JoinGraph::join({&piece, &grown}, dim)); break;
        case Grow::Around:
          chain.push_back(JoinGraph::join({&piece, &grown, &piece}, dim));
          break;
        case Grow::Twice: chain.push_back(JoinGraph::join({&grown, &piece, &grown}, dim)); break;
        case Grow::WithEarlier:
          chain.push_back(JoinGraph::join({earlier, &grown, &piece, earlier}, dim));
          break;
        case Grow::OtherDim: {
          std::vector<uint64_t> side_shape = grown.shape;
          side_shape[2] = 1;
          const Modelled side = graph.leaf(side_shape);
          const Modelled across = JoinGraph::join({&grown, &side}, 2);
          piece_shape[2] = across.shape[2];
          const Modelled wide_piece = graph.leaf(piece_shape);
          chain.push_back(JoinGraph::join({&across, &wide_piece}, dim));
          break;
        }
      }
    }
    ReadContext ctx;
    for (size_t at : {chain.size() - 1, chain.size() / 2}) {
      const Modelled& array = chain[at];
      auto value_at = [&](std::span<const uint64_t> index) { return array.value_at(index); };
      for (int trial = 0; trial < 20; ++trial) {
        const Region region = testing::random_region(rng, array.shape);
        for (Destination destination : testing::kDestinations) {
          graph.clear_logs();
          Result<std::vector<uint64_t>> items =
              read_items(array.array, region, destination, ctx);
          ASSERT_TRUE(items.has_value()) << items.error().message();
          ASSERT_EQ(*items, expected_items(region, value_at)) << static_cast<int>(only);
          // Each element comes from its leaf once, straight into place.
          EXPECT_EQ(graph.elements_read(), element_count(region_extents(region).span()));
        }
      }
    }
  }
}

// A chain of `joins` joins along dim 0 of 1-d parts of extent 1 or 2, grown
// at the end (grow 0), at the front (1), around (2) or by a random one of
// those each step (3).
struct LongChain {
  JoinGraph graph;
  ArrayRef array;
  std::vector<uint64_t> values;

  LongChain(size_t joins, int grow) : array(graph.leaf({1}).array), values{0} {
    std::mt19937_64 rng(joins);
    for (size_t step = 0; step < joins; ++step) {
      const Modelled piece = graph.leaf({1 + rng() % 2});
      const int how = grow < 3 ? grow : static_cast<int>(rng() % 3);
      std::vector<ArrayRef> parts{array};
      if (how != 0) {
        parts.insert(parts.begin(), piece.array);
        values.insert(values.begin(), piece.values.begin(), piece.values.end());
      }
      if (how != 1) {
        parts.push_back(piece.array);
        values.insert(values.end(), piece.values.begin(), piece.values.end());
      }
      array = new_array(built(Concatenate::create(ArrSequence(std::move(parts)), 0)));
    }
  }
};

TEST(Concatenate, ChainOfJoinsReadsAtTheCostOfItsParts) {
  // A short chain and a long one, whose joins outnumber the steps a read
  // may take many times over (the sanitizers' build, where building and
  // checking the chain costs far more, takes a shorter long one).
#ifndef VOQ_SANITIZER_BUILD
  constexpr size_t kLong = 10'000;
#else
  constexpr size_t kLong = 2'000;
#endif
  // Appended, prepended, around, and a mix of the three.
  for (int grow = 0; grow < 4; ++grow) {
    for (size_t joins : {size_t{100}, kLong}) {
      LongChain chain(joins, grow);
      const auto& concat = dynamic_cast<const Concatenate&>(chain.array.as_storage());
      EXPECT_EQ(concat.levels(), joins);
      const uint64_t n = chain.values.size();
      ReadContext ctx;

      // Whole: every join stepped onto once, every leaf read once.
      uint64_t visited = ctx.joins_visited();
      Result<std::vector<uint64_t>> items =
          read_items(chain.array, Region{{0, n}}, Destination::RowMajor, ctx);
      ASSERT_TRUE(items.has_value()) << items.error().message();
      EXPECT_EQ(*items, chain.values);
      EXPECT_EQ(ctx.joins_visited() - visited, joins);
      EXPECT_EQ(chain.graph.elements_read(), n);

      // One element anywhere: a logarithmic number of joins, one leaf read;
      // a run of elements: that, and a join per leaf it reads.
      const auto bound = static_cast<uint64_t>(3 * std::bit_width(joins) + 4);
      std::mt19937_64 rng(grow);
      uint64_t most = 0;
      for (int trial = 0; trial < 300; ++trial) {
        const uint64_t at = trial < 2 ? (trial == 0 ? 0 : n - 1) : rng() % n;
        const uint64_t len = trial < 200 ? 1 : 1 + rng() % std::min<uint64_t>(n - at, 40);
        chain.graph.clear_logs();
        visited = ctx.joins_visited();
        items = read_items(chain.array, Region{{at, at + len}}, Destination::RowMajor, ctx);
        ASSERT_TRUE(items.has_value()) << items.error().message();
        EXPECT_TRUE(std::ranges::equal(*items, std::span(chain.values).subspan(at, len)));
        EXPECT_EQ(chain.graph.elements_read(), len);
        uint64_t leaf_reads = 0;
        for (const auto& log : chain.graph.logs) leaf_reads += log->regions.size();
        if (len == 1) {
          EXPECT_EQ(leaf_reads, 1u);
          most = std::max(most, ctx.joins_visited() - visited);
        } else {
          // Between two leaves the read may step over joins whose parts lie
          // outside the run (a join grown at the front, in a run anchored
          // at the back): a few joins per leaf, by the jumps.
          EXPECT_LE(ctx.joins_visited() - visited, bound + 3 * leaf_reads)
              << "grow " << grow << ", " << joins << " joins";
        }
      }
      EXPECT_LE(most, bound) << "grow " << grow << ", " << joins << " joins";
    }
  }
}

TEST(Concatenate, RefusesInputsThatCannotBeJoined) {
  const uint64_t half = uint64_t{1} << 63;
  const std::vector<JoinRefusal> cases = {
      {{}, 0, ErrorKind::InvalidShapeOperation, "cannot concatenate zero arrays"},
      {{u8_scalar({}), u8_scalar({})},
       0,
       ErrorKind::InvalidShapeOperation,
       "concat dim 0 out of bounds for arrays with ndim 0"},
      // Reported against the shape joined so far.
      {{counted_array({2, 2}).array, counted_array({2, 3}).array, counted_array({1, 2}).array},
       1,
       ErrorKind::InvalidShapeOperation,
       "cannot stack arrays of different shapes: [2, 5] != [1, 2]"},
      {{counted_array({2, 2}).array, counted_array({2}).array},
       0,
       ErrorKind::InvalidShapeOperation,
       "cannot stack arrays of different shapes: [2, 2] != [2]"},
      {{counted_array({2}).array, u8_scalar({3})},
       0,
       ErrorKind::UnsupportedDtype,
       "cannot stack arrays of different dtypes: u64 != u8"},
      // The extents along dim sum past 64 bits while the element count is 0.
      {{u8_scalar({half, 0}), u8_scalar({half, 0})},
       0,
       ErrorKind::InvalidShapeOperation,
       "shape has overflowed u64 product with itemsize 1: [18446744073709551615, 0]"},
      {{u8_scalar({half / 2, 2}), u8_scalar({half / 2, 2})},
       0,
       ErrorKind::InvalidShapeOperation,
       "shape has overflowed u64 product with itemsize 1: [9223372036854775808, 2]"},
  };
  expect_join_refusals(cases, Concatenate::create);
}

TEST(Concatenate, HintWeighsInputsByTheirExtentAlongTheDim) {
  ArrayParams small_blocks;
  ASSERT_TRUE(params_set_block_shape(small_blocks, std::vector<uint32_t>{1, 4}).has_value());
  ArrayParams large_blocks;
  ASSERT_TRUE(params_set_block_shape(large_blocks, std::vector<uint32_t>{2, 4}).has_value());
  const ArrayRef a = counted_array({1, 4}, 0, small_blocks).array;
  const ArrayRef b =
      new_array(Scalar<ScalarKind::U64>::create(5, std::vector<uint64_t>{3, 4}, {}).value());
  const ArrayRef c = counted_array({4, 4}, 0, large_blocks).array;
  ArrayRef ab = new_array(Concatenate::create(ArrSequence({a, c}), 0).value());
  const LayoutHint& hint = ab.meta().params.hint;
  // The largest block extent; pinned only where every input agrees.
  EXPECT_EQ(hint.block_shape, (BlockShape{2, 4}));
  EXPECT_EQ(hint.fixed_dims, Bitmap(0b10, 2));
  EXPECT_FLOAT_EQ(hint.total_weight, 2.0f);
  EXPECT_EQ(ab.as_storage().describe().name, "Concatenate");

  // Shares 1/4 and 3/4 of leaf weight 1 and scalar weight 0.
  ArrayRef a_scalar(new_array(Concatenate::create(ArrSequence({a, b}), 0).value()));
  EXPECT_FLOAT_EQ(a_scalar.meta().params.hint.total_weight, 1.25f);
}

}  // namespace
}  // namespace voq::testing
