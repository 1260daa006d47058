#include "archive/archive_reader.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <limits>

#include "util/text.h"

namespace voq {

namespace {

// Sections and header bodies are read in pieces that at most double what
// has arrived so far, starting from this many bytes.
constexpr uint64_t FIRST_READ_PIECE = 64 * 1024;
// Large sections are read (and their memory first touched) this many bytes
// at a time, with an interrupt poll after each chunk.
constexpr uint64_t READ_CHUNK = 8 << 20;

uint64_t next_piece(uint64_t have, uint64_t want, uint64_t first) {
  return std::min(want - have, std::max(have, first));
}

uint64_t load_u64(const std::byte* p) {
  uint64_t v;
  std::memcpy(&v, p, sizeof v);
  return v;
}

}  // namespace

Result<ArchiveReader> ArchiveReader::check_archive_magic(BufferedReader& source, uint64_t len,
                                                         uint64_t held,
                                                         std::optional<uint64_t> available,
                                                         InterruptPoll* interrupt) {
  if (len < ARCHIVE_MAGIC.size()) {
    return fail(ErrorKind::InvalidArchive, "voq file too short: length={}", len);
  }
  ArchiveReader reader(source, len, held, available, interrupt);
  std::array<std::byte, 4> magic;
  VOQ_TRY_STATUS(reader.read_exact_limited(magic));
  if (magic != ARCHIVE_MAGIC) {
    std::array<uint8_t, 4> values;
    std::memcpy(values.data(), magic.data(), 4);
    return fail(ErrorKind::InvalidArchive, "invalid voq file: invalid header magic {}", values);
  }
  return reader;
}

IoResult<size_t> ArchiveReader::read_limited(std::span<std::byte> dst) {
  if (left_ == 0) return 0;
  const size_t n = static_cast<size_t>(std::min<uint64_t>(dst.size(), left_));
  if (read_exactly_) source_.limit_source(n);
  VOQ_TRY(const size_t got, source_.read(dst.first(n)));
  left_ -= got;
  pos_ += got;
  return got;
}

IoStatus ArchiveReader::read_exact_limited(std::span<std::byte> dst) {
  while (!dst.empty()) {
    VOQ_TRY(const size_t n, read_limited(dst));
    if (n == 0) return io_fail(IoErrorKind::UnexpectedEof, "failed to fill whole buffer");
    dst = dst.subspan(n);
  }
  return {};
}

IoResult<std::span<const uint8_t>> ArchiveReader::read_frame() {
  // The length prefix, one byte at a time from the buffer. At most ten bytes
  // carry 64 bits; anything longer is refused rather than shifted further.
  uint64_t len = 0;
  for (unsigned count = 0;; ++count) {
    std::byte byte[1];
    VOQ_TRY(const size_t got, read_limited(byte));
    if (got == 0) {
      return io_fail(
          IoErrorKind::UnexpectedEof,
          count == 0 ? "unexpected end of file while reading message" : "unexpected end of file");
    }
    const auto b = static_cast<uint8_t>(byte[0]);
    if (count == 9 && b > 1) return io_fail(IoErrorKind::InvalidData, "invalid varint");
    len |= uint64_t{b & 0x7Fu} << (7 * count);
    if (b < 0x80) break;
  }

  // Never reserve more than the archive still allows, nor more than twice
  // what has arrived: a stream's length may claim bytes it does not hold.
  scratch_.clear();
  if (len > left_) return io_fail(IoErrorKind::UnexpectedEof, "failed to fill whole buffer");
  while (scratch_.size() < len) {
    const size_t have = scratch_.size();
    const size_t piece = static_cast<size_t>(next_piece(have, len, FIRST_READ_PIECE));
    scratch_.resize(have + piece);
    VOQ_TRY_STATUS(read_exact_limited(std::as_writable_bytes(std::span(scratch_)).subspan(have)));
  }
  return std::span<const uint8_t>(scratch_);
}

namespace {

template <class M>
IoResult<M> decoded(wire::DecodeResult<M> result) {
  if (!result) return io_fail(IoErrorKind::InvalidData, result.error().text());
  return std::move(*result);
}

}  // namespace

IoResult<v1::FileMetadata> ArchiveReader::read_file_metadata() {
  VOQ_TRY(std::span<const uint8_t> body, read_frame());
  return decoded(v1::decode_file_metadata(body));
}

IoResult<v1::ArrayHeader> ArchiveReader::read_array_header() {
  VOQ_TRY(std::span<const uint8_t> body, read_frame());
  return decoded(v1::decode_array_header(body));
}

IoResult<v1::BlockTableHeader> ArchiveReader::read_block_table_header() {
  VOQ_TRY(std::span<const uint8_t> body, read_frame());
  return decoded(v1::decode_block_table_header(body));
}

IoResult<std::array<SectionRef, 2>> ArchiveReader::read_section_refs() {
  std::array<std::byte, SECTION_REFS_SIZE> raw;
  VOQ_TRY_STATUS(read_exact_limited(raw));
  const std::array<SectionRef, 2> refs{SectionRef{load_u64(&raw[0]), load_u64(&raw[8])},
                                       SectionRef{load_u64(&raw[16]), load_u64(&raw[24])}};
  if (read_exactly_) {
    // The archive ends where its furthest section does. A section whose end
    // wraps is refused by its bounds check, so L stands in for it here.
    uint64_t end = pos_;
    for (const SectionRef& section : refs) {
      uint64_t section_end;
      if (__builtin_add_overflow(section.offset, section.len, &section_end)) section_end = len_;
      end = std::max(end, section_end);
    }
    end = std::min(end, len_);
    source_.limit_source(end - std::min(end, pos_));
    read_exactly_ = false;
  }
  return refs;
}

Status ArchiveReader::check_section_bounds(const SectionRef& section) const {
  uint64_t end;
  if (section.offset > static_cast<uint64_t>(std::numeric_limits<int64_t>::max()) ||
      __builtin_add_overflow(section.offset, section.len, &end) || end > section_limit_) {
    return fail(ErrorKind::InvalidArchive, "section is out of archive bounds");
  }
  return {};
}

Status ArchiveReader::seek_to_offset(uint64_t offset) {
  if (!end_known_ && offset > pos_) {
    std::array<std::byte, IO_BUFFER_SIZE> skipped;
    while (pos_ < offset) {
      const auto n = static_cast<size_t>(std::min<uint64_t>(offset - pos_, skipped.size()));
      VOQ_TRY_STATUS(source_.read_exact(std::span(skipped).first(n)));
      pos_ += n;
      VOQ_TRY_STATUS(poll_interrupt());
    }
    return {};
  }
  // Both are at most 2^63 - 1 (bounds-checked offsets, positions inside the
  // archive), so the difference fits.
  const int64_t delta = static_cast<int64_t>(offset) - static_cast<int64_t>(pos_);
  VOQ_TRY_STATUS(source_.seek_relative(delta));
  pos_ = offset;
  return {};
}

uint64_t ArchiveReader::first_piece(uint64_t offset, uint64_t len) const {
  // Bounds-checked sections do not wrap.
  if (available_ && offset + len <= *available_) return len;
  return FIRST_READ_PIECE;
}

template <class Room, class Extend>
Status ArchiveReader::read_growing(uint64_t count, uint64_t item_size, uint64_t first, Room room,
                                   Extend extend) {
  const uint64_t chunk = std::max<uint64_t>(READ_CHUNK / item_size, 1);
  uint64_t have = 0;
  while (have < count) {
    const uint64_t piece_end = have + next_piece(have, count, first);
    room(piece_end);
    while (have < piece_end) {
      const uint64_t n = std::min(piece_end - have, chunk);
      VOQ_TRY_STATUS(source_.read_exact(extend(have, n)));
      pos_ += n * item_size;
      have += n;
      VOQ_TRY_STATUS(poll_interrupt());
    }
  }
  return {};
}

Result<AlignedVec> ArchiveReader::read_data_section(const SectionRef& section) {
  VOQ_TRY_STATUS(seek_to_offset(section.offset));
  AlignedVec data(8);
  VOQ_TRY_STATUS(read_growing(
      section.len, 1, first_piece(section.offset, section.len),
      [&](uint64_t total) { data.reserve(total - data.len()); },
      [&](uint64_t have, uint64_t n) {
        data.set_len(have + n);
        return data.bytes().subspan(static_cast<size_t>(have));
      }));
  return data;
}

Result<std::vector<BlockLocationPair>> ArchiveReader::read_locations_section(
    const SectionRef& section) {
  VOQ_TRY_STATUS(seek_to_offset(section.offset));
  std::vector<BlockLocationPair> locations;
  const uint64_t first = first_piece(section.offset, section.len) / LOCATION_RECORD_SIZE;
  // Stored little-endian exactly as the records lie in memory.
  VOQ_TRY_STATUS(read_growing(
      section.len / LOCATION_RECORD_SIZE, LOCATION_RECORD_SIZE, std::max<uint64_t>(first, 1),
      [&](uint64_t total) { locations.reserve(static_cast<size_t>(total)); },
      [&](uint64_t have, uint64_t n) {
        locations.resize(static_cast<size_t>(have + n));
        return std::as_writable_bytes(std::span(locations).subspan(static_cast<size_t>(have)));
      }));
  return locations;
}

}  // namespace voq
