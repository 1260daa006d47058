// Byte sources and sinks for the archive reader and writer, and the 8 KiB
// buffers in front of them.
//
// The archive code reads through `BufferedReader` and writes through
// `BufferedWriter`; under them sits any `ByteSource` / `ByteSink`: a `File`,
// or an adapter over a Python file-like object. Failures travel as `IoError`
// values and become `Error` kind Io ("IO error: {}") at the archive's
// boundary.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <string>

#include "error.h"

namespace voq {

enum class IoErrorKind : uint8_t {
  Os,             // a system call failed; `os_code` holds errno
  UnexpectedEof,  // the input ended too early
  InvalidData,    // bytes that do not decode
  InvalidInput,   // a request that cannot be served (a seek out of range)
  WriteZero,      // a sink accepted no bytes
  Other,          // any other text, such as a Python exception
  Interrupted,    // an interrupt check stopped the call; `text` is its message
};

struct IoError {
  IoErrorKind kind = IoErrorKind::Other;
  std::string text;
  int os_code = 0;

  // An I/O failure travels on as the core's Io error, so `VOQ_TRY` passes it
  // up from an I/O result into any `Result`.
  operator Error() const;  // NOLINT(google-explicit-constructor)
};

template <class T>
using IoResult = std::expected<T, IoError>;
using IoStatus = IoResult<void>;

inline std::unexpected<IoError> io_fail(IoErrorKind kind, std::string text) {
  return std::unexpected(IoError{kind, std::move(text), 0});
}
// The system's description of `errnum`, with the code: "No such file or
// directory (os error 2)".
IoError os_error(int errnum);
// Kind Io, "IO error: {text}"; an interruption stays kind Interrupted.
inline Error to_error(const IoError& error) {
  if (error.kind == IoErrorKind::Interrupted) return Error(ErrorKind::Interrupted, error.text);
  return error_from_io(error.text);
}
// Runs `check` (when there is one) and passes on its error as Interrupted.
IoStatus check_interrupt(InterruptCheck check);
inline IoError::operator Error() const {
  return to_error(*this);
}

enum class Whence : uint8_t {
  Start = 0,
  Current = 1,
  End = 2,
};

class ByteSource {
 public:
  virtual ~ByteSource() = default;
  // Reads up to dst.size() bytes; 0 means the end of the stream.
  virtual IoResult<size_t> read(std::span<std::byte> dst) = 0;
  // Returns the new position from the start.
  virtual IoResult<uint64_t> seek(int64_t offset, Whence whence) = 0;
};

class ByteSink {
 public:
  virtual ~ByteSink() = default;
  // Writes some of `src` and returns how many bytes were taken.
  virtual IoResult<size_t> write(std::span<const std::byte> src) = 0;
  // Returns the new position from the start.
  virtual IoResult<uint64_t> seek(int64_t offset, Whence whence) = 0;
  // Pushes out whatever the sink holds itself (a Python writer's `flush`).
  virtual IoStatus flush() = 0;
};

inline constexpr size_t IO_BUFFER_SIZE = 8192;

// Reads through a buffer in front of a borrowed source. A read that finds
// the buffer empty and asks for at least its size goes to the source
// directly.
//
// A source that cannot go back (a pipe) loses whatever the buffer took past
// the bytes its caller wanted: `limit_source` caps what is taken, so that
// the bytes after an archive stay in the source for the next reader.
class BufferedReader {
 public:
  explicit BufferedReader(ByteSource& source, size_t capacity = IO_BUFFER_SIZE);
  BufferedReader(const BufferedReader&) = delete;
  BufferedReader& operator=(const BufferedReader&) = delete;

  IoResult<size_t> read(std::span<std::byte> dst);
  // "failed to fill whole buffer" (UnexpectedEof) when the stream ends first;
  // the bytes read before stay consumed.
  IoStatus read_exact(std::span<std::byte> dst);
  // Moves by `delta` from the current logical position; inside the buffered
  // bytes only the cursor moves.
  IoStatus seek_relative(int64_t delta);
  // Seeks the source and empties the buffer; returns the new position.
  IoResult<uint64_t> seek(int64_t offset, Whence whence);
  // Seeks to an absolute position (InvalidInput above 2^63 - 1).
  IoResult<uint64_t> seek_to(uint64_t position);

  // From here on, takes from the source no bytes beyond the `ahead` that
  // follow the logical position (those already buffered count); reads find
  // the end there; std::nullopt lifts the cap. It counts the bytes taken
  // from the source, so a seek of the source leaves it as it is.
  void limit_source(std::optional<uint64_t> ahead);

 private:
  // One read of the source, within the cap.
  IoResult<size_t> read_source(std::span<std::byte> dst);

  ByteSource& source_;
  std::unique_ptr<std::byte[]> buffer_;
  size_t capacity_;
  size_t pos_ = 0;     // next unread byte of the buffer
  size_t filled_ = 0;  // bytes of the buffer that hold data
  std::optional<uint64_t> source_left_;  // what the cap still lets the source give
};

// Writes through a buffer in front of a borrowed sink. Writes that do not fit
// the free space write out the buffer first; a write at least as large as
// the buffer then goes to the sink directly.
class BufferedWriter {
 public:
  explicit BufferedWriter(ByteSink& sink, size_t capacity = IO_BUFFER_SIZE);
  // Writes out what is still buffered, ignoring failures.
  ~BufferedWriter();
  BufferedWriter(const BufferedWriter&) = delete;
  BufferedWriter& operator=(const BufferedWriter&) = delete;

  IoStatus write_all(std::span<const std::byte> src);
  IoStatus write_zeros(uint64_t count);
  // Writes out the buffer, then asks the sink for its position.
  IoResult<uint64_t> position();
  // Writes out the buffer, then seeks the sink to `position` from the start.
  IoStatus seek_to(uint64_t position);
  // Writes out the buffer, then flushes the sink.
  IoStatus flush();
  // Writes out the buffer only. A sink that takes 0 bytes fails with
  // "failed to write the buffered data" (WriteZero).
  IoStatus write_out_buffer();

  size_t buffered() const { return len_; }
  // Drops what is still buffered without writing it: after a failed write,
  // nothing more goes to the sink.
  void discard() { len_ = 0; }

 private:
  IoStatus write_to_sink(std::span<const std::byte> src);

  ByteSink& sink_;
  std::unique_ptr<std::byte[]> buffer_;
  size_t capacity_;
  size_t len_ = 0;
};

}  // namespace voq
