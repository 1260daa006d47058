#include "archive/open.h"

#include <algorithm>
#include <limits>
#include <utility>

#include "archive/archive_reader.h"
#include "archive/archive_source.h"
#include "archive/block_table.h"
#include "archive/file.h"
#include "archive/format.h"

namespace voq {

namespace {

// "Ok(BlockTable)", or the text of a number outside the enum.
std::string archive_type_outcome(int32_t value) {
  switch (value) {
    case static_cast<int32_t>(v1::ArchiveType::Unspecified):
      return "Ok(Unspecified)";
    case static_cast<int32_t>(v1::ArchiveType::BlockTable):
      return "Ok(BlockTable)";
    case static_cast<int32_t>(v1::ArchiveType::ArrayV1):
      return "Ok(ArrayV1)";
    default:
      return format("Err(UnknownEnumValue({}))", value);
  }
}

// The headers up to the block table: the file metadata and the array
// header with the grid it describes.
Result<BlockGrid> read_array_grid(ArchiveReader& reader) {
  VOQ_TRY(const v1::FileMetadata metadata, reader.read_file_metadata());
  if (metadata.archive_type != static_cast<int32_t>(v1::ArchiveType::ArrayV1)) {
    return fail(ErrorKind::InvalidArchive, "unexpected voq file type: expected {}, actual {}",
                "ArrayV1", archive_type_outcome(metadata.archive_type));
  }

  VOQ_TRY(const v1::ArrayHeader header, reader.read_array_header());
  const size_t ndim = header.shape.size();
  if (ndim > NDIM_MAX) return std::unexpected(too_many_dimensions_error(ndim));
  if (header.block_shape.size() != ndim) {
    return fail(ErrorKind::InvalidArchive, "array block_shape has different ndim {} than shape {}",
                header.block_shape.size(), ndim);
  }
  BlockGrid grid;
  grid.shape = dims_unchecked(header.shape);
  grid.block_shape = BlockShape::with_len(ndim);
  for (size_t d = 0; d < ndim; ++d) {
    // Block extents are 32-bit values carried in 64-bit fields: one that does
    // not fit is refused, never cut to its low bits.
    const uint64_t extent = header.block_shape[d];
    if (extent > std::numeric_limits<uint32_t>::max()) {
      return fail(ErrorKind::InvalidArchive, "array block_shape extent {} does not fit in 32 bits",
                  extent);
    }
    grid.block_shape[d] = static_cast<uint32_t>(extent);
  }
  for (size_t d = 0; d < ndim; ++d) {
    const uint32_t block = grid.block_shape[d];
    if (block == 0 || block > std::max<uint64_t>(grid.shape[d], 1)) {
      return fail(ErrorKind::InvalidArchive, "invalid block shape {} for array shape {}",
                  grid.block_shape, grid.shape);
    }
  }
  const std::optional<uint64_t> padded = padded_item_count(grid.shape, grid.block_shape);
  if (!padded) {
    return fail(ErrorKind::InvalidArchive, "array shape {} with block shape {} has too many items",
                grid.shape, grid.block_shape);
  }
  grid.padded_items = *padded;
  uint32_t block_items = 1;
  for (uint32_t block : grid.block_shape) {
    if (__builtin_mul_overflow(block_items, block, &block_items)) {
      return fail(ErrorKind::InvalidArchive, "block shape {} has too many items for a block",
                  grid.block_shape);
    }
  }
  grid.block_items = block_items;
  grid.block_count = expected_block_count(grid.shape, grid.block_shape);
  return grid;
}

Status check_table_matches_grid(const CompressedBlocks& blocks, const BlockGrid& grid) {
  if (blocks.block_size() != grid.block_items) {
    return fail(ErrorKind::InvalidArchive,
                "array blocks have block size {} that does not match expected {} from block "
                "shape {}",
                blocks.block_size(), grid.block_items, grid.block_shape);
  }
  if (blocks.nitems() != grid.padded_items) {
    return fail(ErrorKind::InvalidArchive, "array blocks nitems {} does not match shape product {}",
                blocks.nitems(), grid.padded_items);
  }
  const uint64_t block_count = blocks.nitems() / blocks.block_size();
  if (block_count != grid.block_count) {
    return fail(ErrorKind::InvalidArchive,
                "array blocks nblocks {} does not match expected {} from shape and block_shape",
                block_count, grid.block_count);
  }
  return {};
}

// The storage over a checked table. The archive's block shape is what the
// blocks were cut by, so it is pinned whole: a derivation of any of its
// extents would no longer match the stored grid.
Result<Compact> finish_open(CompressedBlocks blocks, const BlockGrid& grid, ArrayParams params) {
  params.block_shape = grid.block_shape;
  params.block_shape_fixed_dims.reset();
  return Compact::create(std::move(blocks), std::move(params), grid.shape);
}

// Checks the magic and reads every header and the block table; `map` with
// the archive start gives mapped sections, none copied ones. `held` is how
// many bytes the source has from the archive's start on: no section may end
// past them.
Result<Compact> open_archive(BufferedReader& source, uint64_t len, uint64_t held,
                             std::optional<uint64_t> available, ArrayParams params, bool strict,
                             ArchiveSourceRef map, uint64_t start, InterruptPoll* interrupt) {
  VOQ_TRY(ArchiveReader reader,
          ArchiveReader::check_archive_magic(source, len, held, available, interrupt));
  VOQ_TRY(const BlockGrid grid, read_array_grid(reader));
  VOQ_TRY(CompressedBlocks blocks,
          map ? read_block_table_mapped(reader, std::move(map), start, strict)
              : read_block_table_heap(reader, strict));
  VOQ_TRY_STATUS(check_table_matches_grid(blocks, grid));
  return finish_open(std::move(blocks), grid, std::move(params));
}

}  // namespace

Result<Compact> open_archive_from_file(const std::string& path, uint64_t offset, uint64_t len,
                                       ArrayParams params, bool strict,
                                       InterruptPoll* interrupt) {
  VOQ_TRY(File file, File::open_read(path));
  // The file's size bounds what a copied section can need, so sections
  // that fit are read in one piece.
  VOQ_TRY(const uint64_t size, file.size());
  const uint64_t available = size - std::min(size, offset);
  BufferedReader reader(file);
  VOQ_TRY_STATUS(reader.seek_to(offset));
  return open_archive(reader, len, available, available, std::move(params), strict, nullptr, 0,
                      interrupt);
}

Result<Compact> open_archive_mapped(const std::string& path, uint64_t offset, uint64_t len,
                                    ArrayParams params, bool strict,
                                    InterruptPoll* interrupt) {
  VOQ_TRY(File file, File::open_read(path));
  VOQ_TRY(auto map, ArchiveSource::map_file(file));
  // The headers are read through the file; only the sections come from the
  // map.
  const uint64_t held = map->len() - std::min(map->len(), offset);
  BufferedReader reader(file);
  VOQ_TRY_STATUS(reader.seek_to(offset));
  return open_archive(reader, len, held, std::nullopt, std::move(params), strict, std::move(map),
                      offset, interrupt);
}

Result<Compact> open_archive_from_reader(BufferedReader& reader, std::optional<uint64_t> len,
                                         ArrayParams params, bool strict,
                                         InterruptPoll* interrupt) {
  VOQ_TRY(const uint64_t held, bytes_to_end(reader));
  return open_archive_from_stream(reader, len, held, std::move(params), strict, interrupt);
}

Result<Compact> open_archive_from_stream(BufferedReader& reader, std::optional<uint64_t> len,
                                         std::optional<uint64_t> held, ArrayParams params,
                                         bool strict, InterruptPoll* interrupt) {
  // The stream's end bounds the archive as a file's size does. Sections are
  // still read as their bytes arrive: a stream may claim an end it does not
  // reach.
  constexpr uint64_t UNKNOWN = std::numeric_limits<uint64_t>::max();
  Result<Compact> opened =
      open_archive(reader, len.value_or(held.value_or(UNKNOWN)), held.value_or(UNKNOWN),
                   std::nullopt, std::move(params), strict, nullptr, 0, interrupt);
  // A reader of unknown end was capped at the archive's end; what follows is
  // the caller's to read.
  reader.limit_source(std::nullopt);
  return opened;
}

IoResult<uint64_t> bytes_to_end(BufferedReader& reader) {
  VOQ_TRY(const uint64_t start, reader.seek(0, Whence::Current));
  VOQ_TRY(const uint64_t end, reader.seek(0, Whence::End));
  VOQ_TRY_STATUS(reader.seek_to(start));
  return end - std::min(end, start);
}

}  // namespace voq
