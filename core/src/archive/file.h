// An operating-system file as a byte source and sink: the descriptor is
// closed by the destructor.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "archive/byte_io.h"

namespace voq {

class File final : public ByteSource, public ByteSink {
 public:
  // Every opening refuses anything but a regular file at once, without
  // waiting for the other end of a pipe: a folder with EISDIR, anything else
  // with `not_regular_file_error`. `check` runs whenever a system call of the
  // file is interrupted (EINTR): its error stops the call, otherwise the call
  // is retried.

  // For reading.
  static IoResult<File> open_read(const std::string& path, InterruptCheck check = nullptr);
  // For reading and writing; the file must not exist yet.
  static IoResult<File> create_new(const std::string& path, InterruptCheck check = nullptr);
  // For writing, created when missing, contents kept, positioned at its end.
  // Not opened in append mode: the archive writer seeks back to fill in its
  // section references.
  static IoResult<File> open_append(const std::string& path);
  // For writing a file that exists already (ENOENT otherwise), at its start.
  static IoResult<File> open_existing(const std::string& path, InterruptCheck check = nullptr);

  File(File&& other) noexcept;
  File& operator=(File&& other) noexcept;
  ~File() override;

  int fd() const { return fd_; }
  InterruptCheck interrupt_check() const { return check_; }
  IoResult<uint64_t> size() const;
  // Whether `path` names this file (not once it was removed, or replaced).
  IoResult<bool> is_at(const std::string& path) const;
  // Waits for the exclusive advisory lock of the whole file, running the
  // interrupt check between tries; held until the file is closed. A record
  // lock of the open file description (so threads of one process exclude
  // each other too, and programs using `lockf` take part); a file system
  // without locks returns at once, unlocked.
  IoStatus lock_exclusive();

  IoResult<size_t> read(std::span<std::byte> dst) override;
  IoResult<size_t> write(std::span<const std::byte> src) override;
  IoResult<uint64_t> seek(int64_t offset, Whence whence) override;
  // Nothing is held in user space, so there is nothing to push.
  IoStatus flush() override { return {}; }

 private:
  File(int fd, InterruptCheck check) : fd_(fd), check_(check) {}
  static IoResult<File> open_with(const std::string& path, int flags, InterruptCheck check);
  void close_fd();

  int fd_ = -1;
  InterruptCheck check_ = nullptr;
};

// The error for a path that is not a regular file (a pipe, a socket, a
// device): an archive is written and read with seeks.
IoError not_regular_file_error();

// A write to a file-system path that either completes or leaves the file
// system as it was. A new file is written under a temporary name in the same
// folder and put in place by `commit` only when complete; an appended file is
// cut back to its length before the write unless the write is committed.
// Dropped without a commit (an error, or an exception unwinding), it undoes
// what it did: nothing that existed before is ever lost.
class PathWrite {
 public:
  // A new file at `path`; the path must not exist (EEXIST otherwise, checked
  // at once and again, without replacing anything, by the commit). `check`:
  // see `File`; the commit runs it once more.
  static IoResult<PathWrite> create_new(const std::string& path, InterruptCheck check = nullptr);
  // The end of the file at `path`, locked (`File::lock_exclusive`) from
  // before its length is read until the write is committed or undone, so
  // that appends from any threads and processes follow one another and an
  // undone one cuts off only its own bytes. When there is no file, a new one
  // as `create_new` makes it, at the path or, for a link to nothing, at the
  // link's target (as an open with O_CREAT would). Its commit fails with
  // EEXIST when another writer created the file meanwhile: the write is then
  // to be made again as an append to that file.
  static IoResult<PathWrite> append(const std::string& path, InterruptCheck check = nullptr);

  PathWrite(PathWrite&& other) noexcept;
  PathWrite& operator=(PathWrite&&) = delete;
  ~PathWrite();

  File& file() { return file_; }
  // Makes the write final. It runs the interrupt check first: an interrupt
  // that came during the write stops it here, undone, while a write that is
  // in place is reported as done. For a new file the commit then links it at
  // its path, which fails with EEXIST when something appeared there
  // meanwhile (and the write is then undone as if dropped).
  IoStatus commit();

 private:
  PathWrite(File file, std::string path, std::string temporary, std::optional<uint64_t> length)
      : file_(std::move(file)),
        path_(std::move(path)),
        temporary_(std::move(temporary)),
        appended_to_(length) {}
  void undo();

  File file_;
  std::string path_;
  std::string temporary_;                 // the new file's name until the commit
  std::optional<uint64_t> appended_to_;   // the appended file's length before the write
  bool done_ = false;
};

// Tests only: publishing a new file acts as on a file system without hard
// links (`level` 1), and without RENAME_NOREPLACE as well (2); 0 restores the
// real calls.
void simulate_missing_publish_calls_for_testing(int level);

}  // namespace voq
