/*
 * Maps a whole file read-only and hands the mapping out as a shared, immutable source. The mapped
 * range passes by move from a local Mapping into the source, and the Mapping that still holds a
 * base address unmaps it on destruction.
 */
#include "archive/archive_source.h"

#include <sys/mman.h>

#include <cerrno>
#include <utility>

namespace voq {

IoResult<ArchiveSourceRef> ArchiveSource::map_file(const File& file) {
  VOQ_TRY(const uint64_t len, file.size());
  if (len > static_cast<uint64_t>(INT64_MAX)) {
    return io_fail(IoErrorKind::Other, "map length is too large");
  }
  if (len == 0) {
    // mmap refuses a length of 0; an empty file simply has no bytes.
    return std::make_shared<const ArchiveSource>(Key{}, Mapping());
  }
  void* base = ::mmap(nullptr, static_cast<size_t>(len), PROT_READ, MAP_PRIVATE, file.fd(), 0);
  if (base == MAP_FAILED) return std::unexpected(os_error(errno));
  Mapping mapping(static_cast<const std::byte*>(base), static_cast<size_t>(len));
  return std::make_shared<const ArchiveSource>(Key{}, std::move(mapping));
}

// Emptying the moved-from object leaves one owner of the range; otherwise both destructors would
// unmap it.
ArchiveSource::Mapping::Mapping(Mapping&& other) noexcept
    : base_(std::exchange(other.base_, nullptr)), len_(std::exchange(other.len_, 0)) {}

ArchiveSource::Mapping::~Mapping() {
  if (base_ != nullptr) ::munmap(const_cast<std::byte*>(base_), len_);
}

}  // namespace voq
