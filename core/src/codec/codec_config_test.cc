/*
 * Checks the limits of the config setters, that a refused call leaves the config as it was, and
 * that filter names convert both ways.
 */
#include "codec/codec_config.h"

#include <gtest/gtest.h>

#include <vector>

namespace voq {

namespace {

TEST(CodecConfig, LevelMustFitEightBitsAndFailuresChangeNothing) {
  CodecConfig config = default_codec_config();
  EXPECT_EQ(config.compression_level, 3);
  EXPECT_EQ(config.filter_count, 1);
  EXPECT_EQ(config.filters[0], Filter::ByteShuffle);
  // Ends on 0, which differs from the default of 3, so the next loop can tell that a refused level
  // was not stored.
  for (int32_t level : {-128, 127, 0}) {
    ASSERT_TRUE(set_compression_level(config, level).has_value());
    EXPECT_EQ(config.compression_level, level);
  }
  // -129 and 128 are the first values outside eight bits on each side.
  for (int32_t level : {-129, 128, 100000}) {
    auto status = set_compression_level(config, level);
    ASSERT_FALSE(status.has_value());
    EXPECT_EQ(status.error().kind(), ErrorKind::InvalidArgument);
    EXPECT_EQ(status.error().message(),
              format("compression level {} is out of the supported range", level));
    EXPECT_EQ(config.compression_level, 0);
  }
}

TEST(CodecConfig, FiltersReplaceTheListAndClearUnusedSlots) {
  CodecConfig config = default_codec_config();
  const std::vector<Filter> four = {Filter::BitShuffle, Filter::BitShuffle, Filter::ByteShuffle,
                                    Filter::BitShuffle};
  ASSERT_TRUE(set_filters(config, four).has_value());
  EXPECT_EQ(std::vector<Filter>(config.filter_list().begin(), config.filter_list().end()), four);
  const std::vector<Filter> one = {Filter::BitShuffle};
  ASSERT_TRUE(set_filters(config, one).has_value());
  // The four-filter list left nonzero codes in slots 1 and 3, so this whole-struct comparison
  // fails if `set_filters` only lowers the count.
  CodecConfig expected = default_codec_config();
  expected.filters[0] = Filter::BitShuffle;
  EXPECT_EQ(config, expected);  // slots 1..3 back to code 0
  ASSERT_TRUE(set_filters(config, {}).has_value());
  EXPECT_EQ(config.filter_count, 0);

  const CodecConfig before = config;
  // Five is one above the limit. The config holds no filters at this point, so even a partial copy
  // of these nonzero codes would show up in the comparison below.
  auto status = set_filters(config, std::vector<Filter>(5, Filter::BitShuffle));
  ASSERT_FALSE(status.has_value());
  EXPECT_EQ(status.error().message(), "At most 4 filters are supported");
  EXPECT_EQ(config, before);
}

TEST(CodecConfig, FilterNames) {
  for (Filter filter : {Filter::ByteShuffle, Filter::BitShuffle}) {
    EXPECT_EQ(filter_from_name(filter_name(filter)), filter);
  }
  EXPECT_EQ(filter_name(Filter::BitShuffle), "bit-shuffle");
  EXPECT_EQ(filter_from_name("shuffle"), std::nullopt);
}

}  // namespace
}  // namespace voq
