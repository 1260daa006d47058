// A read-only memory map of a whole archive file, shared by every section
// window into it: the map is released when the last holder drops it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>

#include "archive/byte_io.h"
#include "archive/file.h"

namespace voq {

class ArchiveSource;
// Atomically counted; storages on any thread may hold one.
using ArchiveSourceRef = std::shared_ptr<const ArchiveSource>;

class ArchiveSource {
  // Only map_file makes a source.
  struct Key {
    explicit Key() = default;
  };

 public:
  // Maps `file` from offset 0 over its current length. The base address is
  // page-aligned, so a position in the file is 8-aligned exactly when its
  // address is. An empty file gives an empty source without a map; a length
  // above 2^63 - 1 fails with "map length is too large".
  static IoResult<ArchiveSourceRef> map_file(const File& file);

  // One mapping; unmapped by its destructor.
  class Mapping {
   public:
    Mapping() = default;
    Mapping(const std::byte* base, size_t len) : base_(base), len_(len) {}
    Mapping(Mapping&& other) noexcept;
    Mapping& operator=(Mapping&&) = delete;
    ~Mapping();

    const std::byte* base() const { return base_; }
    size_t len() const { return len_; }

   private:
    const std::byte* base_ = nullptr;
    size_t len_ = 0;
  };

  ArchiveSource(Key, Mapping mapping) : mapping_(std::move(mapping)) {}
  ArchiveSource(const ArchiveSource&) = delete;
  ArchiveSource& operator=(const ArchiveSource&) = delete;

  std::span<const std::byte> bytes() const { return {mapping_.base(), mapping_.len()}; }
  uint64_t len() const { return mapping_.len(); }

 private:
  Mapping mapping_;
};

}  // namespace voq
