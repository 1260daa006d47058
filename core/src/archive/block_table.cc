#include "archive/block_table.h"

#include <algorithm>
#include <limits>
#include <optional>
#include <utility>

#include "archive/dtype_header.h"

namespace voq {

namespace {

std::unexpected<Error> invalid_archive(std::string message) {
  return make_error(ErrorKind::InvalidArchive, std::move(message));
}

// What the block-table header and the section references give.
struct TableHeader {
  v1::BlockTableHeader message;
  InlineVec<Filter, FILTERS_MAX> filters;
  SectionRef locations;
  SectionRef data;
};

Result<TableHeader> read_table_header(ArchiveReader& reader) {
  VOQ_TRY(v1::BlockTableHeader message, reader.read_block_table_header());
  TableHeader table{std::move(message), {}, {}, {}};
  const v1::BlockTableHeader& header = table.message;
  if (!header.codec || !header.codec->zstd) {
    return invalid_archive("unknown or missing codec in header");
  }
  if (header.filters.size() > FILTERS_MAX) return invalid_archive("too many filters in header");
  for (v1::FilterKind kind : header.filters) {
    VOQ_TRY(const Filter filter, filter_from_header(kind));
    table.filters.push_back(filter);
  }
  if (!header.block_table) return invalid_archive("missing or unknown body description in header");
  VOQ_TRY(auto refs, reader.read_section_refs());
  table.locations = refs[0];
  table.data = refs[1];
  return table;
}

Status check_locations_size(const SectionRef& locations) {
  if (locations.len % LOCATION_RECORD_SIZE != 0) {
    return invalid_archive("section size is not a multiple of item size");
  }
  return {};
}

// The writer reserves the section references as zeros and fills them in
// last, so they are still zeros where it was stopped outright (a process
// killed during an append); a finished table never has them so, its
// sections lying after the headers.
bool references_unwritten(const TableHeader& table) {
  return table.locations == SectionRef{} && table.data == SectionRef{};
}

// The open of a table whose references are unwritten fails with the error
// the format gives, with a note that says what happened.
template <class T>
Result<T> noted_if_unfinished(const TableHeader& table, Result<T> opened) {
  if (opened || !references_unwritten(table)) return opened;
  return std::unexpected(std::move(opened).error().with_note(
      "the archive's section references are still unwritten: its writer stopped before "
      "finishing it (a process killed during an append leaves such a tail). Archives appended "
      "after it start at the offsets their writers were given."));
}

struct TableShape {
  uint64_t block_count;
  uint32_t block_size;
  Dtype dtype;
};

// `block_locations_within`, a slice of the table at a time with an interrupt
// poll after each: a table can be gigabytes.
Status check_locations_within(ArchiveReader& reader, std::span<const BlockLocationPair> locations,
                              uint64_t block_count, uint64_t data_len) {
  constexpr uint64_t SLICE_BLOCKS = uint64_t{1} << 20;  // even: slices start on a record
  for (uint64_t first = 0; first < block_count; first += SLICE_BLOCKS) {
    if (!block_locations_within(locations.subspan(static_cast<size_t>(first / 2)),
                                std::min(SLICE_BLOCKS, block_count - first), data_len)) {
      return invalid_archive("invalid block location: an (offset, len) pair is out of bounds");
    }
    VOQ_TRY_STATUS(reader.poll_interrupt());
  }
  return {};
}

// The checks that follow the sections, in order.
Result<TableShape> check_table(ArchiveReader& reader, const TableHeader& table,
                               std::span<const BlockLocationPair> locations, uint64_t data_len,
                               bool strict) {
  const v1::BlockTableHeader& header = table.message;
  // A 32-bit value carried in a 64-bit field: one that does not fit is
  // refused, never cut to its low bits.
  if (header.block_size > std::numeric_limits<uint32_t>::max()) {
    return invalid_archive(format("block_size {} does not fit in 32 bits", header.block_size));
  }
  const auto block_size = static_cast<uint32_t>(header.block_size);
  if (block_size == 0) return invalid_archive("block_size must be > 0");
  if (header.nitems % block_size != 0) {
    return invalid_archive(
        format("nitems {} is not a multiple of block_size {}", header.nitems, block_size));
  }
  const uint64_t block_count = header.nitems / block_size;
  const uint64_t expected_records = ceil_div(block_count, 2);
  if (locations.size() != expected_records) {
    return invalid_archive(
        format("block locations length {} does not match expected {} for {} blocks",
               locations.size(), expected_records, block_count));
  }
  if (strict) VOQ_TRY_STATUS(check_locations_within(reader, locations, block_count, data_len));
  if (!header.dtype) return invalid_archive("missing dtype in header");
  VOQ_TRY(Dtype dtype, dtype_from_header(*header.dtype));
  return TableShape{block_count, block_size, std::move(dtype)};
}

}  // namespace

Result<Filter> filter_from_header(v1::FilterKind kind) {
  switch (kind) {
    case v1::FilterKind::ByteShuffle:
      return Filter::ByteShuffle;
    case v1::FilterKind::BitShuffle:
      return Filter::BitShuffle;
    case v1::FilterKind::None:
      break;
  }
  return invalid_archive("unknown filter in header");
}

v1::FilterKind filter_to_header(Filter filter) {
  return filter == Filter::ByteShuffle ? v1::FilterKind::ByteShuffle : v1::FilterKind::BitShuffle;
}

bool block_locations_within(std::span<const BlockLocationPair> locations, uint64_t block_count,
                            uint64_t data_len) {
  for (uint64_t d = 0; d < block_count; ++d) {
    const BlockLocationPair& pair = locations[static_cast<size_t>(d / 2)];
    const uint64_t offset = pair.offsets[d % 2];
    const uint64_t len = pair.lengths[d % 2];
    if (offset > data_len || len > data_len - offset) return false;
  }
  return true;
}

namespace {

// The sections of the table, copied into memory, and the checks that follow.
Result<CompressedBlocks> read_heap_sections(ArchiveReader& reader, const TableHeader& table,
                                            bool strict) {
  VOQ_TRY_STATUS(reader.check_section_bounds(table.data));
  // A source that may not seek back (its end unknown, a pipe) reads the
  // locations first where they come first, as the writer lays them.
  const bool locations_first = !reader.end_known() && table.locations.offset < table.data.offset;
  std::optional<AlignedVec> data;
  if (!locations_first) {
    VOQ_TRY(data, reader.read_data_section(table.data));
  }
  VOQ_TRY_STATUS(reader.check_section_bounds(table.locations));
  VOQ_TRY_STATUS(check_locations_size(table.locations));
  VOQ_TRY(auto locations, reader.read_locations_section(table.locations));
  if (locations_first) {
    VOQ_TRY(data, reader.read_data_section(table.data));
  }
  VOQ_TRY(TableShape shape, check_table(reader, table, locations, data->len(), strict));
  return CompressedBlocks::from_owned(std::move(*data), std::move(locations), shape.block_count,
                                      shape.block_size,
                                      CodecItemInfo::from(std::move(shape.dtype), table.filters));
}

// The bytes [start + offset, start + offset + len) of the map, which must lie
// inside it.
Result<std::span<const std::byte>> map_window(const ArchiveSource& source, uint64_t start,
                                              const SectionRef& section) {
  uint64_t begin;
  uint64_t end;
  if (__builtin_add_overflow(start, section.offset, &begin) ||
      __builtin_add_overflow(begin, section.len, &end) || end > source.len()) {
    return invalid_archive("section is out of archive bounds");
  }
  return source.bytes().subspan(static_cast<size_t>(begin), static_cast<size_t>(section.len));
}

// The sections of the table as windows of the map, and the checks that
// follow.
Result<CompressedBlocks> read_mapped_sections(ArchiveReader& reader, const TableHeader& table,
                                              ArchiveSourceRef source, uint64_t start,
                                              bool strict) {
  VOQ_TRY_STATUS(reader.check_section_bounds(table.data));
  VOQ_TRY(const std::span<const std::byte> data, map_window(*source, start, table.data));
  VOQ_TRY_STATUS(reader.check_section_bounds(table.locations));
  VOQ_TRY_STATUS(check_locations_size(table.locations));
  VOQ_TRY(const std::span<const std::byte> raw_locations,
          map_window(*source, start, table.locations));
  if (reinterpret_cast<uintptr_t>(raw_locations.data()) % alignof(BlockLocationPair) != 0) {
    return invalid_archive("data section offset is not properly aligned");
  }
  // The records are used in place: the map is read-only memory whose bytes
  // are exactly the little-endian records.
  const std::span<const BlockLocationPair> locations(
      reinterpret_cast<const BlockLocationPair*>(raw_locations.data()),
      raw_locations.size() / LOCATION_RECORD_SIZE);
  VOQ_TRY(TableShape shape, check_table(reader, table, locations, data.size(), strict));
  MappedBodyBytes windows{source, data, source, locations};
  return CompressedBlocks::from_mapped(std::move(windows), shape.block_count, shape.block_size,
                                       CodecItemInfo::from(std::move(shape.dtype), table.filters));
}

}  // namespace

Result<CompressedBlocks> read_block_table_heap(ArchiveReader& reader, bool strict) {
  VOQ_TRY(TableHeader table, read_table_header(reader));
  return noted_if_unfinished(table, read_heap_sections(reader, table, strict));
}

Result<CompressedBlocks> read_block_table_mapped(ArchiveReader& reader, ArchiveSourceRef source,
                                                 uint64_t start, bool strict) {
  VOQ_TRY(TableHeader table, read_table_header(reader));
  return noted_if_unfinished(table,
                             read_mapped_sections(reader, table, std::move(source), start, strict));
}

}  // namespace voq
