#include "archive/file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdio>
#include <random>
#include <thread>
#include <utility>

#include "util/text.h"

namespace voq {

IoError not_regular_file_error() {
  return IoError{IoErrorKind::Os,
                 "Not a regular file: an archive is read and written with seeks, which a pipe, "
                 "socket or device cannot take",
                 ESPIPE};
}

IoResult<File> File::open_with(const std::string& path, int flags, InterruptCheck check) {
  int fd;
  // Non-blocking, so that a pipe without its other end is refused below
  // instead of waited for.
  while ((fd = ::open(path.c_str(), flags | O_CLOEXEC | O_NONBLOCK, 0666)) < 0) {
    const int errnum = errno;
    if (errnum == ENXIO) {
      // A pipe opened for writing with no reader, a socket, a device that is
      // not there.
      struct stat st;
      if (::stat(path.c_str(), &st) == 0 && !S_ISREG(st.st_mode)) {
        return std::unexpected(not_regular_file_error());
      }
    }
    if (errnum != EINTR) return std::unexpected(os_error(errnum));
    VOQ_TRY_STATUS(check_interrupt(check));
  }
  File file(fd, check);
  struct stat st;
  if (::fstat(fd, &st) != 0) return std::unexpected(os_error(errno));
  if (S_ISDIR(st.st_mode)) return std::unexpected(os_error(EISDIR));
  if (!S_ISREG(st.st_mode)) return std::unexpected(not_regular_file_error());
  const int status_flags = ::fcntl(fd, F_GETFL);
  if (status_flags < 0 || ::fcntl(fd, F_SETFL, status_flags & ~O_NONBLOCK) != 0) {
    return std::unexpected(os_error(errno));
  }
  return file;
}

IoResult<File> File::open_read(const std::string& path, InterruptCheck check) {
  return open_with(path, O_RDONLY, check);
}

IoResult<File> File::create_new(const std::string& path, InterruptCheck check) {
  return open_with(path, O_RDWR | O_CREAT | O_EXCL, check);
}

IoResult<File> File::open_append(const std::string& path) {
  VOQ_TRY(File file, open_with(path, O_WRONLY | O_CREAT, nullptr));
  VOQ_TRY_STATUS(file.seek(0, Whence::End));
  return file;
}

IoResult<File> File::open_existing(const std::string& path, InterruptCheck check) {
  return open_with(path, O_WRONLY, check);
}

File::File(File&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)), check_(other.check_) {}

File& File::operator=(File&& other) noexcept {
  if (this != &other) {
    close_fd();
    fd_ = std::exchange(other.fd_, -1);
    check_ = other.check_;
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

IoResult<bool> File::is_at(const std::string& path) const {
  struct stat mine, named;
  if (::fstat(fd_, &mine) != 0) return std::unexpected(os_error(errno));
  if (::stat(path.c_str(), &named) != 0) {
    if (errno == ENOENT) return false;
    return std::unexpected(os_error(errno));
  }
  return mine.st_dev == named.st_dev && mine.st_ino == named.st_ino;
}

IoStatus File::lock_exclusive() {
  struct flock whole = {};
  whole.l_type = F_WRLCK;
  whole.l_whence = SEEK_SET;  // from the start, l_len 0: to any end
  auto wait = std::chrono::milliseconds(1);
  // Tried without blocking, so that a wait answers the interrupt check.
  while (::fcntl(fd_, F_OFD_SETLK, &whole) != 0) {
    const int errnum = errno;
    // No such locks here (an old kernel, a file system without them): the
    // append goes on unlocked rather than not at all.
    if (errnum == EINVAL || errnum == ENOLCK || errnum == EOPNOTSUPP || errnum == ENOSYS) {
      return {};
    }
    if (errnum != EAGAIN && errnum != EACCES && errnum != EINTR) {
      return std::unexpected(os_error(errnum));
    }
    VOQ_TRY_STATUS(check_interrupt(check_));
    std::this_thread::sleep_for(wait);
    wait = std::min(wait * 2, std::chrono::milliseconds(16));
  }
  return {};
}

IoResult<size_t> File::read(std::span<std::byte> dst) {
  // One call moves at most SSIZE_MAX bytes.
  const size_t n = std::min<size_t>(dst.size(), SSIZE_MAX);
  for (;;) {
    const ssize_t got = ::read(fd_, dst.data(), n);
    if (got >= 0) return static_cast<size_t>(got);
    if (errno != EINTR) return std::unexpected(os_error(errno));
    VOQ_TRY_STATUS(check_interrupt(check_));
  }
}

IoResult<size_t> File::write(std::span<const std::byte> src) {
  const size_t n = std::min<size_t>(src.size(), SSIZE_MAX);
  for (;;) {
    const ssize_t put = ::write(fd_, src.data(), n);
    if (put >= 0) return static_cast<size_t>(put);
    if (errno != EINTR) return std::unexpected(os_error(errno));
    VOQ_TRY_STATUS(check_interrupt(check_));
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

// The folder part of `path` with its slash ("" for a bare name).
std::string folder_of(const std::string& path) {
  const size_t slash = path.rfind('/');
  return slash == std::string::npos ? "" : path.substr(0, slash + 1);
}

// Where an open of `path` with O_CREAT creates the file: `path` itself, or
// the target of the last of a chain of links that ends at nothing.
IoResult<std::string> creation_target(std::string path) {
  for (int depth = 0; depth < 40; ++depth) {
    struct stat st;
    if (::lstat(path.c_str(), &st) != 0) {
      if (errno == ENOENT) return path;
      return std::unexpected(os_error(errno));
    }
    if (!S_ISLNK(st.st_mode)) return path;
    char target[PATH_MAX];
    const ssize_t n = ::readlink(path.c_str(), target, sizeof target);
    if (n < 0) return std::unexpected(os_error(errno));
    if (static_cast<size_t>(n) == sizeof target) return std::unexpected(os_error(ENAMETOOLONG));
    std::string next(target, static_cast<size_t>(n));
    path = next.starts_with('/') ? std::move(next) : folder_of(path) + next;
  }
  return std::unexpected(os_error(ELOOP));
}

// A new file under a free temporary name in the folder of `path`: hidden,
// unlikely to be taken, and short enough for any file name limit.
IoResult<std::pair<File, std::string>> create_temporary_beside(const std::string& path,
                                                               InterruptCheck check) {
  const std::string folder = folder_of(path);
  std::random_device entropy;
  for (int attempt = 0;; ++attempt) {
    const uint64_t tag = (static_cast<uint64_t>(entropy()) << 32) ^ entropy();
    std::string temporary = format("{}.voq-{}.tmp", folder, tag);
    IoResult<File> file = File::create_new(temporary, check);
    if (file) return std::pair{*std::move(file), std::move(temporary)};
    if (file.error().os_code != EEXIST || attempt == 100) return std::unexpected(file.error());
  }
}

bool hard_links_unsupported(int errnum) {
  return errnum == EPERM || errnum == EOPNOTSUPP || errnum == ENOTSUP || errnum == ENOSYS;
}

std::atomic<int> simulated_missing_publish_calls{0};

// Whether `call` returned 0; for tests, the failure `errnum` of a file system
// that lacks the call instead.
template <class Call>
bool call_succeeds(bool simulate_missing, int errnum, Call call) {
  if (simulate_missing) {
    errno = errnum;
    return false;
  }
  return call() == 0;
}

// Gives the complete file at `temporary` the name `path` without ever
// replacing what is there: a hard link where the file system has them, an
// exclusive rename where it has that, and as a last resort an exclusive
// create that reserves the name, then a rename over that reservation: of
// writers racing for one name, exactly one gets it.
IoStatus publish(const std::string& temporary, const std::string& path) {
  const int missing = simulated_missing_publish_calls.load(std::memory_order_relaxed);
  if (call_succeeds(missing >= 1, EPERM, [&] { return ::link(temporary.c_str(), path.c_str()); })) {
    ::unlink(temporary.c_str());
    return {};
  }
  if (!hard_links_unsupported(errno)) return std::unexpected(os_error(errno));
  if (call_succeeds(missing >= 2, EINVAL, [&] {
        return ::renameat2(AT_FDCWD, temporary.c_str(), AT_FDCWD, path.c_str(), RENAME_NOREPLACE);
      })) {
    return {};
  }
  if (errno != EINVAL && errno != ENOSYS) return std::unexpected(os_error(errno));
  VOQ_TRY_STATUS(File::create_new(path));
  if (::rename(temporary.c_str(), path.c_str()) != 0) {
    const int errnum = errno;
    ::unlink(path.c_str());
    return std::unexpected(os_error(errnum));
  }
  return {};
}

}  // namespace

void simulate_missing_publish_calls_for_testing(int level) {
  simulated_missing_publish_calls.store(level, std::memory_order_relaxed);
}

IoResult<PathWrite> PathWrite::create_new(const std::string& path, InterruptCheck check) {
  // Refused at once, as an exclusive create would, before any work is done.
  if (path.ends_with('/')) {
    // Only a folder can be named so: the exclusive create gives the system's
    // refusal (EISDIR, ENOTDIR, ENOENT) and creates nothing.
    VOQ_TRY_STATUS(File::create_new(path, check));
    return std::unexpected(os_error(EISDIR));
  }
  VOQ_TRY(const bool taken, path_taken(path));
  if (taken) return std::unexpected(os_error(EEXIST));
  VOQ_TRY(auto created, create_temporary_beside(path, check));
  return PathWrite(std::move(created.first), path, std::move(created.second), std::nullopt);
}

IoResult<PathWrite> PathWrite::append(const std::string& path, InterruptCheck check) {
  for (;;) {
    IoResult<File> file = File::open_existing(path, check);
    if (!file && file.error().os_code == ENOENT) {
      VOQ_TRY(const std::string target, creation_target(path));
      IoResult<PathWrite> created = create_new(target, check);
      // Created by another writer since the open: appended to instead.
      if (!created && created.error().os_code == EEXIST) continue;
      return created;
    }
    if (!file) return std::unexpected(file.error());
    VOQ_TRY_STATUS(file->lock_exclusive());
    // A file removed or replaced while this writer waited is not the one at
    // the path any more.
    VOQ_TRY(const bool current, file->is_at(path));
    if (!current) continue;
    VOQ_TRY(const uint64_t length, file->size());
    VOQ_TRY_STATUS(file->seek(0, Whence::End));
    return PathWrite(*std::move(file), path, {}, length);
  }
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
    // Failures are ignored: the write's own error is the one reported. The
    // file is still locked, so the bytes cut off are this write's own.
    while (::ftruncate(file_.fd(), static_cast<off_t>(*appended_to_)) != 0 && errno == EINTR) {
    }
  } else {
    ::unlink(temporary_.c_str());
  }
}

IoStatus PathWrite::commit() {
  if (IoStatus go_on = check_interrupt(file_.interrupt_check()); !go_on) {
    undo();
    return go_on;
  }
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
