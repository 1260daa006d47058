#include "archive/file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <utility>

namespace voq {

IoResult<File> File::open_with(const std::string& path, int flags) {
  int fd;
  do {
    fd = ::open(path.c_str(), flags | O_CLOEXEC, 0666);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return std::unexpected(os_error(errno));
  return File(fd);
}

IoResult<File> File::open_read(const std::string& path) {
  return open_with(path, O_RDONLY);
}

IoResult<File> File::create_new(const std::string& path) {
  return open_with(path, O_RDWR | O_CREAT | O_EXCL);
}

IoResult<File> File::open_append(const std::string& path) {
  VOQ_TRY(File file, open_with(path, O_WRONLY | O_CREAT));
  VOQ_TRY_STATUS(file.seek(0, Whence::End));
  return file;
}

File::File(File&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}

File& File::operator=(File&& other) noexcept {
  if (this != &other) {
    close_fd();
    fd_ = std::exchange(other.fd_, -1);
  }
  return *this;
}

File::~File() {
  close_fd();
}

void File::close_fd() {
  // The descriptor is released even when close reports an error, so it is
  // never retried.
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

IoResult<uint64_t> File::size() const {
  struct stat st;
  if (::fstat(fd_, &st) != 0) return std::unexpected(os_error(errno));
  return static_cast<uint64_t>(st.st_size);
}

IoResult<size_t> File::read(std::span<std::byte> dst) {
  // One call moves at most SSIZE_MAX bytes.
  const size_t n = std::min<size_t>(dst.size(), SSIZE_MAX);
  for (;;) {
    const ssize_t got = ::read(fd_, dst.data(), n);
    if (got >= 0) return static_cast<size_t>(got);
    if (errno != EINTR) return std::unexpected(os_error(errno));
  }
}

IoResult<size_t> File::write(std::span<const std::byte> src) {
  const size_t n = std::min<size_t>(src.size(), SSIZE_MAX);
  for (;;) {
    const ssize_t put = ::write(fd_, src.data(), n);
    if (put >= 0) return static_cast<size_t>(put);
    if (errno != EINTR) return std::unexpected(os_error(errno));
  }
}

IoResult<uint64_t> File::seek(int64_t offset, Whence whence) {
  const int how = whence == Whence::Start     ? SEEK_SET
                  : whence == Whence::Current ? SEEK_CUR
                                              : SEEK_END;
  const off_t pos = ::lseek(fd_, static_cast<off_t>(offset), how);
  if (pos < 0) return std::unexpected(os_error(errno));
  return static_cast<uint64_t>(pos);
}

}  // namespace voq
