/*
 * Maps filters to and from their names and builds or changes a `CodecConfig`, with the setters
 * checking their input before they write anything.
 */
#include "codec/codec_config.h"

#include <limits>

namespace voq {

std::string_view filter_name(Filter filter) {
  switch (filter) {
    case Filter::ByteShuffle:
      return "byte-shuffle";
    case Filter::BitShuffle:
      return "bit-shuffle";
  }
  panic("invalid Filter");
}

std::optional<Filter> filter_from_name(std::string_view name) {
  if (name == "byte-shuffle") return Filter::ByteShuffle;
  if (name == "bit-shuffle") return Filter::BitShuffle;
  return std::nullopt;
}

CodecConfig default_codec_config() {
  CodecConfig config;
  config.compression_level = 3;
  config.filter_count = 1;
  config.filters[0] = Filter::ByteShuffle;
  return config;
}

Status set_compression_level(CodecConfig& config, int32_t level) {
  // Checked while still 32 bits wide, because narrowing first would turn 128 into -128 and hide
  // the error.
  if (level < std::numeric_limits<int8_t>::min() || level > std::numeric_limits<int8_t>::max()) {
    return fail(ErrorKind::InvalidArgument, "compression level {} is out of the supported range",
                level);
  }
  config.compression_level = static_cast<int8_t>(level);
  return {};
}

Status set_filters(CodecConfig& config, std::span<const Filter> filters) {
  if (filters.size() > FILTERS_MAX) {
    return fail(ErrorKind::InvalidArgument, "At most {} filters are supported", FILTERS_MAX);
  }
  // Equality compares all four slots, so leftovers from a longer list would make two configs with
  // the same active filters unequal.
  config.filters.fill(Filter::ByteShuffle);  // code 0 in the unused slots
  for (size_t i = 0; i < filters.size(); ++i) config.filters[i] = filters[i];
  config.filter_count = static_cast<uint8_t>(filters.size());
  return {};
}

}  // namespace voq
