// The codec settings an array carries: a Zstandard level and up to four
// filters that rearrange a block's bytes before compression.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>

#include "error.h"
#include "panic.h"

namespace voq {

// One byte; the codes are stored in every compressed body and archive.
enum class Filter : uint8_t {
  ByteShuffle = 0,
  BitShuffle = 1,
};

// "byte-shuffle" / "bit-shuffle": the names the params dictionary uses.
std::string_view filter_name(Filter filter);
std::optional<Filter> filter_from_name(std::string_view name);

inline constexpr size_t FILTERS_MAX = 4;

// The codec is always Zstandard, so only the level and the filters are kept.
struct CodecConfig {
  int8_t compression_level = 3;
  uint8_t filter_count = 0;
  // Applied in list order before compression; slots at or beyond
  // `filter_count` hold 0.
  std::array<Filter, FILTERS_MAX> filters{};

  std::span<const Filter> filter_list() const { return {filters.data(), filter_count}; }

  friend bool operator==(const CodecConfig&, const CodecConfig&) = default;
};

// Level 3 with the byte shuffle alone.
CodecConfig default_codec_config();

// Both leave `config` unchanged on failure.
Status set_compression_level(CodecConfig& config, int32_t level);
Status set_filters(CodecConfig& config, std::span<const Filter> filters);

}  // namespace voq
