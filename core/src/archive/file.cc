#include "archive/file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <random>
#include <utility>

#include "util/text.h"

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

IoResult<File> File::open_existing_at_end(const std::string& path) {
  VOQ_TRY(File file, open_with(path, O_WRONLY));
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

// ---------------------------------------------------------------------------

namespace {

// Whether something (a file, a folder, a link even when dangling) is at `path`.
IoResult<bool> path_taken(const std::string& path) {
  struct stat st;
  if (::lstat(path.c_str(), &st) == 0) return true;
  if (errno == ENOENT) return false;
  return std::unexpected(os_error(errno));
}

// A new file under a free temporary name in the folder of `path`: hidden,
// unlikely to be taken, and short enough for any file name limit.
IoResult<std::pair<File, std::string>> create_temporary_beside(const std::string& path) {
  const size_t slash = path.rfind('/');
  const std::string folder = slash == std::string::npos ? "" : path.substr(0, slash + 1);
  std::random_device entropy;
  for (int attempt = 0;; ++attempt) {
    const uint64_t tag = (static_cast<uint64_t>(entropy()) << 32) ^ entropy();
    std::string temporary = format("{}.voq-{}.tmp", folder, tag);
    IoResult<File> file = File::create_new(temporary);
    if (file) return std::pair{*std::move(file), std::move(temporary)};
    if (file.error().os_code != EEXIST || attempt == 100) return std::unexpected(file.error());
  }
}

bool hard_links_unsupported(int errnum) {
  return errnum == EPERM || errnum == EOPNOTSUPP || errnum == ENOTSUP || errnum == ENOSYS;
}

// Gives the complete file at `temporary` the name `path` without ever
// replacing what is there: a hard link where the file system has them, an
// exclusive rename where it has that, and as a last resort a rename after a
// check (which only a file appearing between the two could lose to).
IoStatus publish(const std::string& temporary, const std::string& path) {
  if (::link(temporary.c_str(), path.c_str()) == 0) {
    ::unlink(temporary.c_str());
    return {};
  }
  if (!hard_links_unsupported(errno)) return std::unexpected(os_error(errno));
  if (::renameat2(AT_FDCWD, temporary.c_str(), AT_FDCWD, path.c_str(), RENAME_NOREPLACE) == 0) {
    return {};
  }
  if (errno != EINVAL && errno != ENOSYS) return std::unexpected(os_error(errno));
  VOQ_TRY(const bool taken, path_taken(path));
  if (taken) return std::unexpected(os_error(EEXIST));
  if (::rename(temporary.c_str(), path.c_str()) != 0) return std::unexpected(os_error(errno));
  return {};
}

}  // namespace

IoResult<PathWrite> PathWrite::create_new(const std::string& path) {
  // Refused at once, as an exclusive create would, before any work is done.
  VOQ_TRY(const bool taken, path_taken(path));
  if (taken) return std::unexpected(os_error(EEXIST));
  VOQ_TRY(auto created, create_temporary_beside(path));
  return PathWrite(std::move(created.first), path, std::move(created.second), std::nullopt);
}

IoResult<PathWrite> PathWrite::append(const std::string& path) {
  IoResult<File> file = File::open_existing_at_end(path);
  if (!file && file.error().os_code == ENOENT) return create_new(path);
  if (!file) return std::unexpected(file.error());
  VOQ_TRY(const uint64_t length, file->size());
  return PathWrite(*std::move(file), path, {}, length);
}

PathWrite::PathWrite(PathWrite&& other) noexcept
    : file_(std::move(other.file_)),
      path_(std::move(other.path_)),
      temporary_(std::move(other.temporary_)),
      appended_to_(other.appended_to_),
      done_(std::exchange(other.done_, true)) {}

PathWrite::~PathWrite() {
  if (!done_) undo();
}

void PathWrite::undo() {
  done_ = true;
  if (appended_to_) {
    // Failures are ignored: the write's own error is the one reported, and a
    // file that cannot be cut (a device) had nothing appended to keep.
    while (::ftruncate(file_.fd(), static_cast<off_t>(*appended_to_)) != 0 && errno == EINTR) {
    }
  } else {
    ::unlink(temporary_.c_str());
  }
}

IoStatus PathWrite::commit() {
  if (appended_to_) {
    done_ = true;
    return {};
  }
  IoStatus published = publish(temporary_, path_);
  if (!published) {
    undo();
    return published;
  }
  done_ = true;
  return {};
}

}  // namespace voq
