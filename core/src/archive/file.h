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
  // For reading.
  static IoResult<File> open_read(const std::string& path);
  // For reading and writing; the file must not exist yet.
  static IoResult<File> create_new(const std::string& path);
  // For writing, created when missing, contents kept, positioned at its end.
  // Not opened in append mode: the archive writer seeks back to fill in its
  // section references.
  static IoResult<File> open_append(const std::string& path);
  // The same for a file that exists already (ENOENT otherwise).
  static IoResult<File> open_existing_at_end(const std::string& path);

  File(File&& other) noexcept;
  File& operator=(File&& other) noexcept;
  ~File() override;

  int fd() const { return fd_; }
  IoResult<uint64_t> size() const;

  IoResult<size_t> read(std::span<std::byte> dst) override;
  IoResult<size_t> write(std::span<const std::byte> src) override;
  IoResult<uint64_t> seek(int64_t offset, Whence whence) override;
  // Nothing is held in user space, so there is nothing to push.
  IoStatus flush() override { return {}; }

 private:
  explicit File(int fd) : fd_(fd) {}
  static IoResult<File> open_with(const std::string& path, int flags);
  void close_fd();

  int fd_ = -1;
};

// A write to a file-system path that either completes or leaves the file
// system as it was. A new file is written under a temporary name in the same
// folder and put in place by `commit` only when complete; an appended file is
// cut back to its length before the write unless the write is committed.
// Dropped without a commit (an error, or an exception unwinding), it undoes
// what it did: nothing that existed before is ever lost.
class PathWrite {
 public:
  // A new file at `path`; the path must not exist (EEXIST otherwise, checked
  // at once and again, without replacing anything, by the commit).
  static IoResult<PathWrite> create_new(const std::string& path);
  // The end of the file at `path`, or a new file when there is none.
  static IoResult<PathWrite> append(const std::string& path);

  PathWrite(PathWrite&& other) noexcept;
  PathWrite& operator=(PathWrite&&) = delete;
  ~PathWrite();

  File& file() { return file_; }
  // Makes the write final. For a new file that means linking it at its path,
  // which fails with EEXIST when something appeared there meanwhile (and the
  // write is then undone as if dropped).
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

}  // namespace voq
