// Writing one array as one `.voq` archive at the current position of a
// buffered output (a file, or any sink such as a Python writer).
//
// A storage that has compressed blocks of its own (`encoded_blocks`) is
// copied block for block without decompressing anything; any other array is
// encoded block by block while its chain is read, and every block goes to the
// output as soon as it is compressed. The section references are written as
// zeros first and filled in once the last block is out, so an archive cut
// short is refused by readers.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "archive/byte_io.h"
#include "archive/format.h"
#include "archive/header.h"
#include "array.h"
#include "codec/codec_config.h"
#include "dtype.h"
#include "error.h"
#include "storage/encoded_blocks.h"
#include "storage/params.h"

namespace voq {

class ReadContext;

// The writing state of one archive.
class ArchiveWriter {
 public:
  // Takes the output's position as the archive start S and writes the magic
  // and the FileMetadata frame.
  static IoResult<ArchiveWriter> write_file_metadata(BufferedWriter& output, v1::ArchiveType type);

  BufferedWriter& output() { return output_; }
  uint64_t start() const { return start_; }

  IoStatus write_array_header(const v1::ArrayHeader& header);
  IoStatus write_block_table_header(const v1::BlockTableHeader& header);

 private:
  ArchiveWriter(BufferedWriter& output, uint64_t start) : output_(output), start_(start) {}

  wire::ByteBuf scratch_;  // one frame at a time
  BufferedWriter& output_;
  uint64_t start_;
};

// The block table from its header to its finish: blocks are appended to the
// data section in any order, each recorded under its number.
class BlockTableWriter {
 public:
  // Writes the BlockTableHeader, zero section references and the padding up
  // to an 8-aligned absolute position, then skips the locations area.
  // `ctx`: see `new_location_table`.
  static Result<BlockTableWriter> begin(ArchiveWriter& writer, uint64_t block_count,
                                        uint32_t block_size, const Dtype& dtype,
                                        std::span<const Filter> filters,
                                        ReadContext* ctx = nullptr);

  // Appends block `number`'s frame (one write) and records where it went. A
  // frame of 2^32 bytes or more cannot be recorded and is refused.
  Status write_block(uint64_t number, std::span<const std::byte> frame);
  // Writes the locations and the section references and leaves the output
  // at the archive's end.
  Status finish();

 private:
  BlockTableWriter(ArchiveWriter& writer, uint64_t block_count,
                   std::vector<BlockLocationPair> locations, uint64_t refs_pos,
                   uint64_t locations_pos);

  ArchiveWriter& writer_;
  std::vector<BlockLocationPair> locations_;
  uint64_t block_count_;
  uint64_t refs_pos_;
  uint64_t locations_pos_;
  uint64_t data_pos_;
  uint64_t data_len_ = 0;
};

// Copies the compressed blocks of `encoded` into a block table of `writer`,
// in block order and back to back. Every location is checked against the
// data bytes first: a body opened without the strict scan may point outside
// them, which is InvalidArchive "invalid block location: an (offset, len)
// pair is out of bounds" before any block is written. With `ctx`, its
// interrupt check is polled between blocks (and its error returned).
Status write_compact_body(const EncodedBlocks& encoded, ArchiveWriter& writer,
                          ReadContext* ctx = nullptr);

// Encodes `array` block by block into the rest of the archive (array header,
// block table, blocks), with `params` completed from the source.
Status write_lazy_array(const ArrayRef& array, ArrayParams& params, ReadContext& ctx,
                        ArchiveWriter& writer);

// The whole archive for `array` at the output's position, then a flush of
// the output. `params` serve only an array without compressed blocks of its
// own and are completed in place. Output failures are Io "IO error: {}".
Status write_array(const ArrayRef& array, BufferedWriter& output, ArrayParams& params,
                   ReadContext& ctx);

}  // namespace voq
