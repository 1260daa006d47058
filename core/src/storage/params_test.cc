/*
 * Checks the setters, the inheritance and the resolution of array params against worked numbers.
 * Helpers build params with a few fields set; two tables then run many inputs through
 * `resolve_params`, each on a copy so that the input remains for comparison. Failing cases compare
 * the message and the whole params, which shows that an error changes nothing. `source_params`
 * supplies a resolved leaf for the inheritance and leaf record tests.
 */
#include "storage/params.h"

#include <gtest/gtest.h>

#include <vector>

namespace voq {
namespace {

const Dtype& f32() {
  return canonical_dtype(ScalarKind::F32);
}
const Dtype& f64() {
  return canonical_dtype(ScalarKind::F64);
}

// Goes through the real setter, so a list longer than the limit of 8 fails the calling test;
// extents that do not suit an array are left for resolution to find.
ArrayParams with_block_shape(std::vector<uint32_t> extents) {
  ArrayParams params;
  EXPECT_TRUE(params_set_block_shape(params, extents).has_value());
  return params;
}

ArrayParams with_fixed(ArrayParams params, std::vector<uint8_t> flags) {
  // A `std::vector<bool>` has no plain bools for a span to view, hence byte flags copied into an
  // array. The loop is not bounded by `NDIM_MAX`, so callers must pass at most that many flags.
  bool bools[NDIM_MAX] = {};
  for (size_t i = 0; i < flags.size(); ++i) bools[i] = flags[i] != 0;
  EXPECT_TRUE(params_set_fixed_dims(params, std::span<const bool>(bools, flags.size())));
  return params;
}

ArrayParams with_block_size(uint64_t bytes) {
  ArrayParams params;
  params.block_size = bytes;
  return params;
}

TEST(DefaultSizes, DeriveFromTheTwoCacheSizes) {
  const DefaultSizes& sizes = default_sizes();
  EXPECT_EQ(sizes.block_size(), 32768u);
  // The floor is max(262144 / 16, 32768 / 2), where both are 16384; the ceiling is 262144 / 2.
  EXPECT_EQ(sizes.read_size_floor(), 16384u);
  EXPECT_EQ(sizes.read_size_ceiling(), 131072u);
}

TEST(ResolveParams, FillsDefaultsAndDerivesTheFreeExtents) {
  struct Case {
    ArrayParams params;
    std::vector<uint64_t> shape;
    const Dtype* dtype;
    BlockShape block_shape;
    // Bit d stands for dimension d, so `Bitmap(1, 2)` pins dimension 0 of two and `Bitmap(3, 2)`
    // pins both.
    Bitmap fixed;
    uint64_t block_size;
    ReadSize read_size;
  };
  const std::vector<uint64_t> square = {1000, 1000};
  // Free extents have to fit the budget: 32768 / 4 = 8192 items hold 8 full rows of 1000, and next
  // to a pinned 10 an extent of 512 makes 5120 items. The default read minimum is the larger of
  // block size and 16384, so the 2000-byte block of {10, 50} gets 16384 and a 32768-byte one gets
  // 32768. A block size of 0 gives a budget of 0 items, extents of 1 and a stored size of 1.
  const Case cases[] = {
      {{}, square, &f32(), {8, 1000}, Bitmap(0, 2), 32768, {32768, 131072}},
      {{}, {1000000}, &f64(), {4096}, Bitmap(0, 1), 32768, {32768, 131072}},
      // A block shape alone pins every dimension and sizes the block.
      {with_block_shape({10, 50}), square, &f32(), {10, 50}, Bitmap(3, 2), 2000, {16384, 131072}},
      {with_fixed(with_block_shape({10, 1}), {1, 0}),
       square,
       &f32(),
       {10, 512},
       Bitmap(1, 2),
       32768,
       {32768, 131072}},
      // Extents of unpinned dimensions are discarded.
      {with_fixed(with_block_shape({10, 77}), {1, 0}),
       square,
       &f32(),
       {10, 512},
       Bitmap(1, 2),
       32768,
       {32768, 131072}},
      {with_block_size(4000), square, &f32(), {1, 1000}, Bitmap(0, 2), 4000, {16384, 131072}},
      {with_block_size(0), square, &f32(), {1, 1}, Bitmap(0, 2), 1, {16384, 131072}},
      // A given block size stays, even with every dimension pinned.
      {[] {
         ArrayParams p = with_block_shape({10, 50});
         // The block holds 10 * 50 * 4 = 2000 bytes, far above 100: pinned extents are not cut
         // down to the budget.
         p.block_size = 100;
         return p;
       }(),
       square,
       &f32(),
       {10, 50},
       Bitmap(3, 2),
       100,
       {16384, 131072}},
      // An extent of 1 fits a dimension of extent 0.
      {with_block_shape({1, 5}), {0, 5}, &f32(), {1, 5}, Bitmap(3, 2), 20, {16384, 131072}},
      {{}, {}, &f64(), {}, Bitmap(0, 0), 32768, {32768, 131072}},
      {with_block_shape({}), {}, &f64(), {}, Bitmap(0, 0), 8, {16384, 131072}},
      {[] {
         ArrayParams p;
         // The setter turns this into (500, 500), which is below the 32768-byte block: resolution
         // does not raise a read size it was given.
         set_read_size(p, 500, 100);
         return p;
       }(),
       {10},
       &f32(),
       {10},
       Bitmap(0, 1),
       32768,
       {500, 500}},
  };
  for (const Case& c : cases) {
    ArrayParams params = c.params;
    ASSERT_TRUE(resolve_params(params, c.shape, *c.dtype).has_value()) << format("{}", c.shape);
    EXPECT_EQ(params.block_shape, c.block_shape) << format("{}", c.shape);
    EXPECT_EQ(params.block_shape_fixed_dims, c.fixed) << format("{}", c.shape);
    EXPECT_EQ(params.block_size, c.block_size) << format("{}", c.shape);
    EXPECT_EQ(params.read_size, c.read_size) << format("{}", c.shape);
    EXPECT_EQ(params.codec, c.params.codec);
  }
}

TEST(ResolveParams, FailuresLeaveTheParamsUnchanged) {
  struct Case {
    ArrayParams params;
    std::vector<uint64_t> shape;
    ErrorKind kind;
    const char* message;
  };
  const std::vector<uint64_t> square = {1000, 1000};
  // Array extents of 2^40 keep block extents of 2^31 in range, so that overflow is the reason for
  // refusal: 2^31 * 2^31 * 4 is 2^64 items, while with 2 in place of 4 it is 2^63 items, which
  // fit, but 2^65 bytes.
  const uint32_t big = uint32_t{1} << 31;
  const uint64_t huge = uint64_t{1} << 40;
  const Case cases[] = {
      {{},
       std::vector<uint64_t>(9, 1),
       ErrorKind::TooManyDimensions,
       "Too many dimensions: 9 (max=8)"},
      {with_fixed({}, {1, 0}), square, ErrorKind::InvalidArgument,
       "block_shape_fixed_dims is specified but block_shape is not specified"},
      {with_fixed(with_block_shape({10, 10}), {1}), square, ErrorKind::InvalidArgument,
       "ndim does not match block_shape_fixed_dims length: expected 2, got 1"},
      {with_block_shape({10, 10, 10}), square, ErrorKind::InvalidArgument,
       "ndim does not match block_shape length: expected 2, got 3"},
      {with_block_shape({10, 5000}), square, ErrorKind::InvalidArgument,
       "block_shape [10, 5000] is invalid for array shape [1000, 1000]"},
      {with_block_shape({2, 5}),
       {0, 5},
       ErrorKind::InvalidArgument,
       "block_shape [2, 5] is invalid for array shape [0, 5]"},
      {with_block_shape({10, 0}), square, ErrorKind::InvalidArgument,
       "block_shape [10, 0] is invalid for array shape [1000, 1000]"},
      // A pinned 0 next to a free dimension is refused, not divided by.
      {with_fixed(with_block_shape({0, 1}), {1, 0}), square, ErrorKind::InvalidArgument,
       "block_shape [0, 1] is invalid for array shape [1000, 1000]"},
      // Pinned extents whose item count passes 64 bits, with or without a
      // free dimension and a block size.
      {with_fixed(with_block_shape({big, big, 4, 1}), {1, 1, 1, 0}),
       {huge, huge, 4, 100},
       ErrorKind::InvalidArgument,
       "block_shape [2147483648, 2147483648, 4, 1] is invalid for array shape "
       "[1099511627776, 1099511627776, 4, 100]"},
      {with_block_shape({big, big, 4}),
       {huge, huge, 4},
       ErrorKind::InvalidArgument,
       "block_shape [2147483648, 2147483648, 4] is invalid for array shape "
       "[1099511627776, 1099511627776, 4]"},
      // The item count fits, but not its bytes.
      {with_block_shape({big, big, 2}),
       {huge, huge, 4},
       ErrorKind::InvalidArgument,
       "block_shape [2147483648, 2147483648, 2] is invalid for array shape "
       "[1099511627776, 1099511627776, 4]"},
  };
  for (const Case& c : cases) {
    ArrayParams params = c.params;
    auto status = resolve_params(params, c.shape, f32());
    ASSERT_FALSE(status.has_value()) << c.message;
    EXPECT_EQ(status.error().message(), c.message);
    EXPECT_EQ(status.error().kind(), c.kind);
    // Comparing whole params catches a field written before the error was found, such as a default
    // block size.
    EXPECT_EQ(params, c.params) << c.message;
  }
}

TEST(ResolveParams, RefusesAZeroSizedDtype) {
  std::optional<Dtype> empty;
  // Where struct dtypes are unavailable the attempt throws, and the test is skipped instead of
  // failing. The optional carries the dtype out of the try block.
  try {
    auto made = make_struct_dtype({}, {}, 0, 1);  // a struct without fields
    ASSERT_TRUE(made.has_value());
    empty = *std::move(made);
  } catch (const InternalError&) {
    GTEST_SKIP() << "struct dtypes are not available in this build";
  }
  ArrayParams params = with_block_shape({2});
  auto status = resolve_params(params, std::vector<uint64_t>{3}, *empty);
  ASSERT_FALSE(status.has_value());
  EXPECT_EQ(status.error().kind(), ErrorKind::UnsupportedDtype);
  EXPECT_EQ(status.error().message(),
            format("arrays of a zero-sized dtype are not supported: {}", *empty));
  EXPECT_EQ(params, with_block_shape({2}));
}

TEST(ParamsSetters, StoreTheirFieldOrFailWithoutChange) {
  ArrayParams params;
  set_read_size(params, 0, 0);
  EXPECT_EQ(params.read_size, (ReadSize{1, 1}));
  set_read_size(params, 500, 100);
  EXPECT_EQ(params.read_size, (ReadSize{500, 500}));
  set_read_size(params, 5, 100);
  EXPECT_EQ(params.read_size, (ReadSize{5, 100}));

  ASSERT_TRUE(params_set_block_shape(params, std::vector<uint32_t>{1, 2, 3}).has_value());
  EXPECT_EQ(params.block_shape, (BlockShape{1, 2, 3}));
  const bool flags[] = {true, false, true};
  ASSERT_TRUE(params_set_fixed_dims(params, flags).has_value());
  EXPECT_EQ(params.block_shape_fixed_dims, Bitmap(0b101, 3));

  const ArrayParams before = params;
  auto too_long = params_set_block_shape(params, std::vector<uint32_t>(9, 1));
  ASSERT_FALSE(too_long.has_value());
  EXPECT_EQ(too_long.error().kind(), ErrorKind::TooManyDimensions);
  EXPECT_EQ(too_long.error().message(), "Too many dimensions: 9 (max=8)");
  const bool nine[9] = {};
  auto too_many_flags = params_set_fixed_dims(params, nine);
  ASSERT_FALSE(too_many_flags.has_value());
  EXPECT_EQ(too_many_flags.error().message(), "Too many dimensions: 9 (max=8)");
  EXPECT_EQ(params, before);
}

TEST(ParamsSetters, CodecSettingsStartFromTheDefault) {
  ArrayParams params;
  params_ensure_codec(params);
  EXPECT_EQ(params.codec, default_codec_config());
  // Filters go in before the level, so the checks below show that a later ensure call and a level
  // change keep them.
  const Filter two[] = {Filter::BitShuffle, Filter::ByteShuffle};
  ASSERT_TRUE(params_set_filters(params, two).has_value());
  params_ensure_codec(params);  // keeps what is there
  ASSERT_TRUE(params_set_codec_level(params, -7).has_value());
  EXPECT_EQ(params.codec->compression_level, -7);
  EXPECT_EQ(
      std::vector<Filter>(params.codec->filter_list().begin(), params.codec->filter_list().end()),
      std::vector<Filter>(std::begin(two), std::end(two)));

  // A failing setter still leaves settings present, with their old values.
  ArrayParams fresh;
  // `fresh` has no codec yet: the default is put in first and the level is refused after that, so
  // the default is what remains.
  auto level = params_set_codec_level(fresh, 128);
  ASSERT_FALSE(level.has_value());
  EXPECT_EQ(level.error().message(), "compression level 128 is out of the supported range");
  EXPECT_EQ(fresh.codec, default_codec_config());
  const Filter five[5] = {};
  auto filters = params_set_filters(params, five);
  ASSERT_FALSE(filters.has_value());
  EXPECT_EQ(filters.error().message(), "At most 4 filters are supported");
  EXPECT_EQ(params.codec->filter_count, 2);
}

StorageParams source_params() {
  // Dimension 0 is pinned at 10 and dimension 1 is derived as 512, so the source has both kinds.
  // The read size (1000, 2000) differs from what resolution would compute, so a test can tell that
  // it was inherited.
  ArrayParams given = with_fixed(with_block_shape({10, 1}), {1, 0});
  given.codec = default_codec_config();
  given.codec->compression_level = 9;
  set_read_size(given, 1000, 2000);
  auto spec = resolve_leaf_params(given, std::vector<uint64_t>{1000, 1000}, f32(), 1);
  EXPECT_TRUE(spec.has_value());
  return *std::move(spec);
}

TEST(InheritParams, FillsOnlyUnsetFields) {
  const StorageParams source = source_params();
  ArrayParams params;
  inherit_params(params, source.view());
  // The free extent 512 is copied too, but its pin flag is clear, so a later resolution derives it
  // again.
  EXPECT_EQ(params.block_shape, (BlockShape{10, 512}));
  EXPECT_EQ(params.block_shape_fixed_dims, Bitmap(0b01, 2));
  EXPECT_EQ(params.block_size, 32768u);
  EXPECT_EQ(params.read_size, (ReadSize{1000, 2000}));
  EXPECT_EQ(params.codec->compression_level, 9);

  ArrayParams own = with_block_size(64);
  set_read_size(own, 7, 7);
  params_ensure_codec(own);
  const ArrayParams before_own = own;
  // The block shape and its pins are unset in `own`, so they are what it takes from the source.
  inherit_params(own, source.view());
  EXPECT_EQ(own.block_size, 64u);
  EXPECT_EQ(own.read_size, before_own.read_size);
  EXPECT_EQ(own.codec, default_codec_config());

  // Fixed dims given without a block shape are replaced by the source's, so
  // a writer that inherits does not fail on them.
  ArrayParams fixed_only = with_fixed({}, {0, 0, 0});
  // Three flags would not match two dimensions, and flags without a block shape are refused by
  // `resolve_params`; taking the source's pair avoids both.
  inherit_params(fixed_only, source.view());
  EXPECT_EQ(fixed_only.block_shape_fixed_dims, Bitmap(0b01, 2));
  EXPECT_TRUE(resolve_params(fixed_only, std::vector<uint64_t>{1000, 1000}, f32()).has_value());
}

TEST(CheckParamsSpec, BuildsTheSharedRecordAndALeafHint) {
  const StorageParams spec = source_params();
  EXPECT_EQ(spec.flags, 1);
  EXPECT_EQ(spec.shared->read_size, (ReadSize{1000, 2000}));
  EXPECT_EQ(spec.shared->block_size, 32768u);
  EXPECT_EQ(spec.shared->codec.compression_level, 9);
  EXPECT_EQ(spec.hint,
            make_layout_hint(std::vector<uint32_t>{10, 512}, Bitmap(0b01, 2),
                             std::vector<uint16_t>{0, 0}, std::vector<uint8_t>{0, 1}, 1.0f));

  auto plain = resolve_leaf_params({}, std::vector<uint64_t>{4, 5, 6}, f64(), 2);
  ASSERT_TRUE(plain.has_value());
  EXPECT_EQ(plain->flags, 2);
  EXPECT_EQ(plain->shared->codec, default_codec_config());
  EXPECT_EQ(plain->hint.dim_order, (DimList{0, 1, 2}));
  // With equal weights the weight order comes out the same as the dimension order.
  EXPECT_EQ(plain->hint.weight_order, (DimList{0, 1, 2}));
  EXPECT_EQ(plain->hint.dim_weights, (DimWeights{0, 0, 0}));

  // A block extent of 3 exceeds the array's 2, so resolution fails and its error is returned
  // before the assertions are reached.
  auto failed = resolve_leaf_params(with_block_shape({3}), std::vector<uint64_t>{2}, f64(), 2);
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error().message(), "block_shape [3] is invalid for array shape [2]");

  // Copies share the one record.
  StorageParams copy = clone_params_hint(spec.view());
  EXPECT_EQ(copy.shared.get(), spec.shared.get());
  // `spec` and `copy` are the two owners; the result inside `source_params` is gone, so it holds
  // no reference.
  EXPECT_EQ(spec.shared.use_count(), 2);
  EXPECT_EQ(copy.hint, spec.hint);
  EXPECT_EQ(copy.flags, spec.flags);
}

}  // namespace
}  // namespace voq
