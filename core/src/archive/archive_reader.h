// The reading state of one archive: the magic check, the framed header
// messages, the section references and the reads of copied sections.
//
// Everything the headers occupy is read through a limit of L bytes (the
// archive length), so a header never reads past the archive's end. Section
// reads jump to their offset and read only after their bounds were checked
// against L.
//
// A source whose end is unknown may not go back (a pipe), so it is read
// exactly to the archive's end and never past L: the headers as each piece
// is needed, then through the end that the section references give. The
// bytes after the archive stay in the source for the next reader.
#pragma once

#include <algorithm>
#include <cstdint>
#include <limits>
#include <optional>
#include <span>
#include <vector>

#include "archive/byte_io.h"
#include "archive/format.h"
#include "archive/header.h"
#include "error.h"
#include "util/aligned_vec.h"
#include "util/interrupt_poll.h"

namespace voq {

class ArchiveReader {
 public:
  // Reads the magic at the source's position S. `len` is the archive length
  // L, `held` how many bytes the source says it has from S on (the largest
  // u64 when its end is unknown: such a source, a pipe say, may not seek, so
  // it skips ahead to a section by reading). InvalidArchive
  // "voq file too short: length={}" when L is below 4, Io when the magic
  // cannot be read, InvalidArchive "invalid voq file: invalid header magic
  // {}" when the four bytes are not the magic. `available`, when known, is
  // how many bytes the source surely holds from S on: sections within it are
  // read in one piece. `interrupt`, when given, is polled while large
  // sections are read and scanned, and its error ends the open.
  static Result<ArchiveReader> check_archive_magic(BufferedReader& source, uint64_t len,
                                                   uint64_t held,
                                                   std::optional<uint64_t> available = {},
                                                   InterruptPoll* interrupt = nullptr);

  ArchiveReader(ArchiveReader&&) = default;

  uint64_t len() const { return len_; }
  // Whether the source's end is known (see check_archive_magic).
  bool end_known() const { return end_known_; }
  // The interrupt poll of the open (see check_archive_magic).
  Status poll_interrupt() { return interrupt_ != nullptr ? interrupt_->poll() : Status{}; }

  // One length-prefixed header message; the reader stands after it.
  IoResult<v1::FileMetadata> read_file_metadata();
  IoResult<v1::ArrayHeader> read_array_header();
  IoResult<v1::BlockTableHeader> read_block_table_header();
  // The 32 bytes after the block-table header. When the source's end is
  // unknown, the source is from then on read no further than the furthest
  // section end (or L, when that comes first).
  IoResult<std::array<SectionRef, 2>> read_section_refs();

  // InvalidArchive "section is out of archive bounds" unless the offset,
  // read as a signed 64-bit number, is not negative and offset + len, without
  // wrapping, is at most L and at most `held`. So a section past the source's
  // end is refused whichever way the archive is opened, an empty one
  // included (reading nothing there would succeed).
  Status check_section_bounds(const SectionRef& section) const;

  // Copies of a bounds-checked section. Unless the source is known to hold
  // the section, memory grows with the bytes that arrive, so a section that
  // claims more than the stream holds fails with "failed to fill whole
  // buffer" without reserving its claimed length. Read in chunks with an
  // interrupt poll after each.
  Result<AlignedVec> read_data_section(const SectionRef& section);
  // The length must be a multiple of 24 (checked by the caller).
  Result<std::vector<BlockLocationPair>> read_locations_section(const SectionRef& section);

 private:
  ArchiveReader(BufferedReader& source, uint64_t len, uint64_t held,
                std::optional<uint64_t> available, InterruptPoll* interrupt)
      : source_(source),
        len_(len),
        left_(len),
        section_limit_(std::min(len, held)),
        end_known_(held != std::numeric_limits<uint64_t>::max()),
        read_exactly_(!end_known_),
        available_(available),
        interrupt_(interrupt) {}

  // The size of the first piece to read of a section of `len` bytes at
  // `offset`: all of it when the source is known to hold it.
  uint64_t first_piece(uint64_t offset, uint64_t len) const;

  // Reads through the archive limit: 0 once L bytes were read.
  IoResult<size_t> read_limited(std::span<std::byte> dst);
  IoStatus read_exact_limited(std::span<std::byte> dst);
  // The body of the next frame, in the scratch buffer.
  IoResult<std::span<const uint8_t>> read_frame();
  // Moves the source to `offset` from S (ahead by reading when its end is
  // unknown, so that one cut short fails with the short-read error).
  Status seek_to_offset(uint64_t offset);
  // Reads `count` items of `item_size` bytes at the source's position into a
  // container that grows as they arrive (see read_data_section): `room(n)`
  // makes room for n items without filling it, `extend(have, n)` makes the
  // items [have, have + n) part of the container and returns their bytes.
  template <class Room, class Extend>
  Status read_growing(uint64_t count, uint64_t item_size, uint64_t first, Room room,
                      Extend extend);

  BufferedReader& source_;
  uint64_t len_;
  uint64_t left_;           // bytes the limit still allows
  uint64_t section_limit_;  // where sections must end: L or the source's end
  bool end_known_;
  // Whether each header read takes from the source only the bytes it needs:
  // the source's end is unknown and the archive's end not yet.
  bool read_exactly_;
  std::optional<uint64_t> available_;
  InterruptPoll* interrupt_;
  uint64_t pos_ = 0;  // the source's position relative to S
  std::vector<uint8_t> scratch_;
};

}  // namespace voq
