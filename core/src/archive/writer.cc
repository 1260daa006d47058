/*
 * Writes an archive front to back, then steps back once to fill in what was not known earlier.
 * write_array puts out the magic and metadata, then either copies blocks that are already
 * compressed or encodes them lazily; both paths write an array header and drive one
 * BlockTableWriter through begin, write_block and finish. Block locations gather in memory while
 * frames stream out, and finish writes them together with the section references. Those references
 * are relative to the archive's start, so an archive may begin at any position of the output.
 */
#include "archive/writer.h"

#include <limits>
#include <utility>

#include "archive/block_table.h"
#include "archive/dtype_header.h"
#include "block_encoding.h"
#include "dimension.h"
#include "panic.h"
#include "read_context.h"

namespace voq {

namespace {

// A view, not a copy: the buffer must stay unchanged until the write that uses it has returned.
std::span<const std::byte> frame_bytes(const wire::ByteBuf& buf) {
  return std::as_bytes(std::span(buf));
}

}  // namespace

IoResult<ArchiveWriter> ArchiveWriter::write_file_metadata(BufferedWriter& output,
                                                           v1::ArchiveType type) {
  // Taken before the magic is written, because finish subtracts this position from each section's
  // position.
  VOQ_TRY(const uint64_t start, output.position());
  ArchiveWriter writer(output, start);
  VOQ_TRY_STATUS(output.write_all(ARCHIVE_MAGIC));
  v1::encode_file_metadata({static_cast<int32_t>(type), v1::LIB_VERSION_SEMVER}, writer.scratch_);
  VOQ_TRY_STATUS(output.write_all(frame_bytes(writer.scratch_)));
  writer.scratch_.clear();
  return writer;
}

IoStatus ArchiveWriter::write_array_header(const v1::ArrayHeader& header) {
  scratch_.clear();
  v1::encode_array_header(header, scratch_);
  // The status is held rather than returned at once, so the shared buffer is emptied after a
  // failed write too.
  IoStatus status = output_.write_all(frame_bytes(scratch_));
  scratch_.clear();
  return status;
}

IoStatus ArchiveWriter::write_block_table_header(const v1::BlockTableHeader& header) {
  scratch_.clear();
  v1::encode_block_table_header(header, scratch_);
  IoStatus status = output_.write_all(frame_bytes(scratch_));
  scratch_.clear();
  return status;
}

// ---------------------------------------------------------------------------

BlockTableWriter::BlockTableWriter(ArchiveWriter& writer, uint64_t block_count,
                                   std::vector<BlockLocationPair> locations, uint64_t refs_pos,
                                   uint64_t locations_pos)
    : writer_(writer),
      locations_(std::move(locations)),
      block_count_(block_count),
      refs_pos_(refs_pos),
      locations_pos_(locations_pos),
      data_pos_(locations_pos +
                checked_mul_or_panic(ceil_div(block_count, 2), LOCATION_RECORD_SIZE)) {}

Result<BlockTableWriter> BlockTableWriter::begin(ArchiveWriter& writer, uint64_t block_count,
                                                 uint32_t block_size, const Dtype& dtype,
                                                 std::span<const Filter> filters,
                                                 ReadContext* ctx) {
  // The location table is held in memory until the finish; a count that
  // cannot be held is refused before anything of the table is written.
  VOQ_TRY(std::vector<BlockLocationPair> locations, new_location_table(block_count, ctx));
  v1::BlockTableHeader header;
  header.dtype = dtype_to_header(dtype);
  // Counts whole blocks, padding included: 3 items in blocks of 2 are recorded as 4. The array
  // header carries the true shape.
  header.nitems = checked_mul_or_panic(block_count, block_size);
  header.block_size = block_size;
  header.codec = v1::Codec{true};
  for (Filter filter : filters) header.filters.push_back(filter_to_header(filter));
  header.block_table = true;
  BufferedWriter& output = writer.output();
  VOQ_TRY_STATUS(writer.write_block_table_header(header));

  // Remembered so that finish can return here. Until then the section holds zeros, which is also
  // what a write that stops early leaves behind.
  VOQ_TRY(const uint64_t refs_pos, output.position());
  VOQ_TRY_STATUS(output.write_zeros(SECTION_REFS_SIZE));
  // The locations are used in place from a memory map, so they start at an
  // 8-aligned absolute file position, whatever S is.
  VOQ_TRY(const uint64_t after_refs, output.position());
  // If the references end at 77, then 77 % 8 = 5 and 3 bytes are added to reach 80. The outer
  // remainder turns 8 into 0 when the position is already aligned.
  const uint64_t padding = (8 - after_refs % 8) % 8;
  VOQ_TRY_STATUS(output.write_zeros(padding));

  // The constructor places the data after one record per two blocks, rounded up: three blocks take
  // two 24-byte records, so data starts 48 bytes past the locations. With no blocks both positions
  // coincide.
  BlockTableWriter table(writer, block_count, std::move(locations), refs_pos, after_refs + padding);
  // The locations area is filled in by the finish.
  VOQ_TRY_STATUS(output.seek_to(table.data_pos_));
  return table;
}

Status BlockTableWriter::write_block(uint64_t number, std::span<const std::byte> frame) {
  VOQ_ASSERT(number < block_count_, "assertion failed: block index < block count");
  // Lengths are stored in 32 bits, so this is refused before the frame reaches the output or the
  // bookkeeping changes.
  if (frame.size() > std::numeric_limits<uint32_t>::max()) {
    return fail(ErrorKind::InvalidArgument,
                "compressed block {} of {} bytes is too large: a block holds at most {} bytes",
                number, frame.size(), std::numeric_limits<uint32_t>::max());
  }
  VOQ_TRY_STATUS(writer_.output().write_all(frame));
  // Each record describes two blocks: block 5 is in record 2, slot 1.
  BlockLocationPair& pair = locations_[static_cast<size_t>(number / 2)];
  // Offsets count from the start of the data section, so the bytes written so far are this frame's
  // offset. Writing a number twice appends both frames and keeps the later location.
  pair.offsets[number % 2] = data_len_;
  pair.lengths[number % 2] = static_cast<uint32_t>(frame.size());
  data_len_ += frame.size();
  return {};
}

// Call once, after the last block: it empties locations_, which write_block indexes and whose size
// gives the recorded section length.
Status BlockTableWriter::finish() {
  BufferedWriter& output = writer_.output();
  const uint64_t start = writer_.start();
  const uint64_t locations_len = locations_.size() * LOCATION_RECORD_SIZE;
  // An output that puts every write at its end (a stream opened for
  // appending) would leave these in the wrong place: where the output says
  // each ended is checked.
  const auto write_at = [&](uint64_t position, std::span<const std::byte> bytes) -> IoStatus {
    VOQ_TRY_STATUS(output.seek_to(position));
    VOQ_TRY_STATUS(output.write_all(bytes));
    VOQ_TRY(const uint64_t end, output.position());
    if (end != position + bytes.size()) {
      return io_fail(IoErrorKind::Other,
                     format("{} bytes written at position {} ended at {}: the output does not "
                            "write where it was sought to (is it opened for appending?)",
                            bytes.size(), position, end));
    }
    return {};
  };
  // Grouping the steps in a lambda lets a failure in one of them still pass through the release of
  // the table below. The references come after the locations, so they are not filled in if writing
  // the locations reports an error.
  IoStatus status = [&]() -> IoStatus {
    VOQ_TRY_STATUS(write_at(locations_pos_, std::as_bytes(std::span(locations_))));
    // Positions become distances from the archive's start: with a start of 3, locations at 80 and
    // one block, the first three values are 77, 24 and 101.
    const uint64_t refs[4] = {locations_pos_ - start, locations_len, data_pos_ - start, data_len_};
    VOQ_TRY_STATUS(write_at(refs_pos_, std::as_bytes(std::span(refs))));
    // Returns to the end of the data, so whatever is written next follows the archive instead of
    // overwriting its blocks.
    return output.seek_to(data_pos_ + data_len_);
  }();
  // The table is dropped whether or not it was written.
  locations_ = {};
  VOQ_TRY_STATUS(std::move(status));
  return {};
}

// ---------------------------------------------------------------------------

Status write_compact_body(const EncodedBlocks& encoded, ArchiveWriter& writer, ReadContext* ctx) {
  // Guards the division on the next line.
  VOQ_ASSERT(encoded.block_size > 0, "assertion failed: block_size > 0");
  const uint64_t block_count = encoded.nitems / encoded.block_size;
  VOQ_ASSERT(encoded.locations.size() >= ceil_div(block_count, 2),
             "assertion failed: locations.len() >= nblocks.div_ceil(2)");
  // Passing this check also keeps each subspan taken in the loop below inside the data.
  if (!block_locations_within(encoded.locations, block_count, encoded.data.size())) {
    return fail(ErrorKind::InvalidArchive,
                "invalid block location: an (offset, len) pair is out of bounds");
  }
  VOQ_TRY(BlockTableWriter table, BlockTableWriter::begin(writer, block_count, encoded.block_size,
                                                          encoded.dtype, encoded.filter_list(),
                                                          ctx));
  // Walking by block number drops gaps and any other storage order of the source; write_block
  // assigns fresh offsets, so the old ones serve only to find the frames.
  for (uint64_t d = 0; d < block_count; ++d) {
    if (ctx != nullptr) VOQ_TRY_STATUS(ctx->poll_interrupt());
    const BlockLocationPair& pair = encoded.locations[static_cast<size_t>(d / 2)];
    const auto frame =
        encoded.data.subspan(static_cast<size_t>(pair.offsets[d % 2]), pair.lengths[d % 2]);
    VOQ_TRY_STATUS(table.write_block(d, frame));
  }
  return table.finish();
}

namespace {

v1::ArrayHeader array_header(std::span<const uint64_t> shape,
                             std::span<const uint32_t> block_shape) {
  return v1::ArrayHeader{std::vector<uint64_t>(shape.begin(), shape.end()),
                         std::vector<uint64_t>(block_shape.begin(), block_shape.end())};
}

}  // namespace

Status write_lazy_array(const ArrayRef& array, ArrayParams& params, ReadContext& ctx,
                        ArchiveWriter& writer) {
  // Planning comes before the array header, so a block grid that is refused leaves only the magic
  // and metadata in the output.
  VOQ_TRY(BlockEncoding encoding, BlockEncoding::plan(array, params));
  const ArrayMeta& meta = array.meta();
  VOQ_TRY_STATUS(writer.write_array_header(array_header(meta.shape, encoding.block_shape())));
  VOQ_TRY(BlockTableWriter table,
          BlockTableWriter::begin(writer, encoding.block_count(), encoding.block_items(),
                                  meta.dtype, encoding.codec().filter_list(), &ctx));
  // Frames arrive region by region, not in numeric order, which is why each comes with its number
  // and is recorded under it.
  VOQ_TRY_STATUS(encoding.run(ctx, [&](uint64_t number, std::span<const std::byte> frame) {
    return table.write_block(number, frame);
  }));
  // Reached only when every block was written; an earlier error returns with the references still
  // zero.
  return table.finish();
}

Status write_array(const ArrayRef& array, BufferedWriter& output, ArrayParams& params,
                   ReadContext& ctx) {
  VOQ_TRY(ArchiveWriter writer,
          ArchiveWriter::write_file_metadata(output, v1::ArchiveType::ArrayV1));
  const std::optional<EncodedBlocks> encoded = array.as_storage().encoded_blocks();
  if (!encoded) {
    VOQ_TRY_STATUS(write_lazy_array(array, params, ctx, writer));
  } else {
    const v1::ArrayHeader header =
        array_header(array.meta().shape, encoded->params.hint.block_shape);
    VOQ_TRY_STATUS(writer.write_array_header(header));
    VOQ_TRY_STATUS(write_compact_body(*encoded, writer, &ctx));
  }
  // Comes last because what finish wrote may still be in the buffer, and a failure to deliver it
  // has to reach the caller.
  VOQ_TRY_STATUS(output.flush());
  return {};
}

}  // namespace voq
