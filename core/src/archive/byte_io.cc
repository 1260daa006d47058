/*
 * Buffers reads from a byte source and writes to a byte sink, and turns errno values and interrupt
 * checks into I/O errors. The reader's logical position lags the source by the unread bytes
 * filled_ - pos_, while the writer's runs ahead of the sink by the len_ bytes still pending. Seeks
 * and position queries must settle that difference first: the reader adjusts or drops its buffer,
 * the writer writes its own out.
 */
#include "archive/byte_io.h"

#include <algorithm>
#include <cstring>

#include "panic.h"
#include "util/text.h"

namespace voq {

IoError os_error(int errnum) {
  char buf[256];
  // The GNU form returns the text, in `buf` or in static storage.
  const char* description = strerror_r(errnum, buf, sizeof buf);
  return IoError{IoErrorKind::Os, format("{} (os error {})", description, errnum), errnum};
}

// A null check means nothing to poll. A failed check keeps its message but is reported as
// Interrupted.
IoStatus check_interrupt(InterruptCheck check) {
  if (check == nullptr) return {};
  Status status = check();
  if (!status) return io_fail(IoErrorKind::Interrupted, status.error().message());
  return {};
}

// ---------------------------------------------------------------------------

BufferedReader::BufferedReader(ByteSource& source, size_t capacity)
    : source_(source),
      buffer_(std::make_unique_for_overwrite<std::byte[]>(capacity)),
      capacity_(capacity) {}

// May return fewer bytes than asked: with 3 unread bytes, a request for 10 gets those 3, and the
// next call goes to the source. For a non-empty dst, 0 means the end of the source or of its
// limit.
IoResult<size_t> BufferedReader::read(std::span<std::byte> dst) {
  if (dst.empty()) return 0;
  if (pos_ == filled_) {
    pos_ = filled_ = 0;
    // With nothing buffered, a request of at least the buffer's size skips the extra copy.
    if (dst.size() >= capacity_) return read_source(dst);
    VOQ_TRY(const size_t n, read_source({buffer_.get(), capacity_}));
    VOQ_ASSERT(n <= capacity_, "assertion failed: n <= buf.len()");
    filled_ = n;
  }
  const size_t n = std::min(dst.size(), filled_ - pos_);
  std::memcpy(dst.data(), buffer_.get() + pos_, n);
  pos_ += n;
  return n;
}

IoResult<size_t> BufferedReader::read_source(std::span<std::byte> dst) {
  if (!source_left_) return source_.read(dst);
  const auto asked = static_cast<size_t>(std::min<uint64_t>(dst.size(), *source_left_));
  // A spent limit reads as end of input, without touching the source.
  if (asked == 0) return 0;
  VOQ_TRY(const size_t n, source_.read(dst.first(asked)));
  VOQ_ASSERT(n <= asked, "assertion failed: n <= buf.len()");
  *source_left_ -= n;
  return n;
}

void BufferedReader::limit_source(std::optional<uint64_t> ahead) {
  if (!ahead) {
    source_left_.reset();
    return;
  }
  // The limit counts from the logical position, so bytes already buffered come off it: 100 ahead
  // with 30 unread leaves 70 to fetch. The min stops the subtraction from wrapping when more than
  // that is buffered.
  source_left_ = *ahead - std::min<uint64_t>(*ahead, filled_ - pos_);
}

IoStatus BufferedReader::read_exact(std::span<std::byte> dst) {
  while (!dst.empty()) {
    VOQ_TRY(const size_t n, read(dst));
    if (n == 0) return io_fail(IoErrorKind::UnexpectedEof, "failed to fill whole buffer");
    dst = dst.subspan(n);
  }
  return {};
}

// Moves inside the buffer leave the source alone, even back over consumed bytes: with pos_ 10 and
// filled_ 40, deltas from -10 to 30 stay in memory.
IoStatus BufferedReader::seek_relative(int64_t delta) {
  const auto buffered_ahead = static_cast<int64_t>(filled_ - pos_);
  const auto buffered_behind = static_cast<int64_t>(pos_);
  if (delta >= -buffered_behind && delta <= buffered_ahead) {
    pos_ = static_cast<size_t>(static_cast<int64_t>(pos_) + delta);
    return {};
  }
  VOQ_TRY_STATUS(seek(delta, Whence::Current));
  return {};
}

IoResult<uint64_t> BufferedReader::seek(int64_t offset, Whence whence) {
  if (whence == Whence::Current) {
    // Relative to the logical position, which lags the source by the
    // unread buffered bytes.
    const auto buffered_ahead = static_cast<int64_t>(filled_ - pos_);
    // Tests before subtracting, since offset - buffered_ahead could overflow a signed integer.
    if (offset < INT64_MIN + buffered_ahead) {
      return io_fail(IoErrorKind::InvalidInput, "invalid seek to a negative position");
    }
    offset -= buffered_ahead;
  }
  pos_ = filled_ = 0;
  return source_.seek(offset, whence);
}

IoResult<uint64_t> BufferedReader::seek_to(uint64_t position) {
  if (position > static_cast<uint64_t>(INT64_MAX)) {
    return io_fail(IoErrorKind::InvalidInput, "invalid seek to an overflowing position");
  }
  return seek(static_cast<int64_t>(position), Whence::Start);
}

// ---------------------------------------------------------------------------

BufferedWriter::BufferedWriter(ByteSink& sink, size_t capacity)
    : sink_(sink),
      buffer_(std::make_unique_for_overwrite<std::byte[]>(capacity)),
      capacity_(capacity) {}

BufferedWriter::~BufferedWriter() {
  try {
    (void)write_out_buffer();
  } catch (...) {
    // A destructor has nowhere to report to; the bytes are lost as with any
    // failed write-out.
  }
}

IoStatus BufferedWriter::write_to_sink(std::span<const std::byte> src) {
  while (!src.empty()) {
    VOQ_TRY(const size_t n, sink_.write(src));
    if (n == 0) return io_fail(IoErrorKind::WriteZero, "failed to write whole buffer");
    src = src.subspan(std::min(n, src.size()));
  }
  return {};
}

IoStatus BufferedWriter::write_out_buffer() {
  size_t written = 0;
  // The lambda lets the compaction below run on failure too: if 4 of 10 bytes were taken before an
  // error, the other 6 move to the front and len_ becomes 6.
  IoStatus status = [&]() -> IoStatus {
    while (written < len_) {
      VOQ_TRY(const size_t n, sink_.write({buffer_.get() + written, len_ - written}));
      if (n == 0) return io_fail(IoErrorKind::WriteZero, "failed to write the buffered data");
      written += std::min(n, len_ - written);
    }
    return {};
  }();
  // Keep what was not taken at the front, so that a later write-out retries it.
  std::memmove(buffer_.get(), buffer_.get() + written, len_ - written);
  len_ -= written;
  return status;
}

IoStatus BufferedWriter::write_all(std::span<const std::byte> src) {
  if (src.size() > capacity_ - len_) VOQ_TRY_STATUS(write_out_buffer());
  // The buffer is empty here whenever src is this large, because the check above has written out
  // anything pending, so a direct write keeps the byte order.
  if (src.size() >= capacity_) return write_to_sink(src);
  if (!src.empty()) std::memcpy(buffer_.get() + len_, src.data(), src.size());
  len_ += src.size();
  return {};
}

// Goes through write_all in pieces of up to 256 bytes: 600 zeros become 256, 256 and 88.
IoStatus BufferedWriter::write_zeros(uint64_t count) {
  static constexpr std::byte kZeros[256] = {};
  while (count > 0) {
    const size_t n = static_cast<size_t>(std::min<uint64_t>(count, sizeof kZeros));
    VOQ_TRY_STATUS(write_all({kZeros, n}));
    count -= n;
  }
  return {};
}

IoResult<uint64_t> BufferedWriter::position() {
  VOQ_TRY_STATUS(write_out_buffer());
  return sink_.seek(0, Whence::Current);
}

IoStatus BufferedWriter::seek_to(uint64_t position) {
  // Pending bytes belong at the old position, so they must reach the sink before it moves.
  VOQ_TRY_STATUS(write_out_buffer());
  if (position > static_cast<uint64_t>(INT64_MAX)) {
    return io_fail(IoErrorKind::InvalidInput, "invalid seek to an overflowing position");
  }
  VOQ_TRY_STATUS(sink_.seek(static_cast<int64_t>(position), Whence::Start));
  return {};
}

IoStatus BufferedWriter::flush() {
  VOQ_TRY_STATUS(write_out_buffer());
  return sink_.flush();
}

}  // namespace voq
