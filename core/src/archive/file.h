// An operating-system file as a byte source and sink: the descriptor is
// closed by the destructor.
#pragma once

#include <cstdint>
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

}  // namespace voq
