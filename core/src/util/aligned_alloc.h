// The aligned heap allocation under `AlignedVec` and `BufPool`.
//
// Every aligned block of the library is allocated and freed here, so that one
// place applies the size limit, reports heap exhaustion, and lets tests
// observe exactly which blocks are allocated and freed.
//
// Heap exhaustion throws std::bad_alloc, as the standard containers do: block
// sizes come from archives and user shapes, so a request the heap cannot meet
// is the caller's failure (MemoryError in Python), never the end of the
// process. Every holder is RAII, so what a failed read took goes back while
// the exception unwinds.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace voq {

// Largest alignment the buffer pool accepts back on release.
inline constexpr uint64_t MAX_POOL_ALIGNMENT = 32768;

// Largest block that may be allocated at `alignment` (a power of two):
// 2^63 - alignment bytes.
constexpr uint64_t max_alloc_size(uint64_t alignment) {
  return (uint64_t{1} << 63) - alignment;
}

// Internal failure "capacity overflow" when `size` exceeds max_alloc_size.
void check_alloc_size(uint64_t size, uint64_t alignment);

// Allocates `size` bytes (not zeroed) at `alignment`, a power of two (else the
// internal failure "alignment ({}) is not a power of two."). A size above
// max_alloc_size is "capacity overflow"; heap exhaustion throws
// std::bad_alloc.
// `size` 0 is not allowed: callers represent empty blocks without memory.
std::byte* alloc_aligned(uint64_t size, uint64_t alignment);

// Frees a block of alloc_aligned with the same size and alignment.
void free_aligned(std::byte* ptr, uint64_t size, uint64_t alignment);

// Moves a block of `old_size` bytes to one of `new_size` bytes at the same
// alignment, keeping its first `keep` bytes; the old block is gone afterwards.
// On heap exhaustion (std::bad_alloc) the old block is kept as it was.
// For alignments the C heap gives anyway this is realloc, which can grow a
// large block without copying it.
std::byte* realloc_aligned(std::byte* ptr, uint64_t old_size, uint64_t new_size, uint64_t alignment,
                           uint64_t keep);

// One allocation or free seen by an AllocRecorder.
struct AllocEvent {
  enum class Kind : uint8_t { Alloc, Free };
  Kind kind;
  const void* ptr;
  uint64_t size;
  uint64_t alignment;
  friend bool operator==(const AllocEvent&, const AllocEvent&) = default;
};

// Test hook: while alive, records every alloc_aligned and free_aligned made on
// the thread that created it, in order. Recorders nest; the innermost one
// records. Must be destroyed on the thread that created it.
class AllocRecorder {
 public:
  AllocRecorder();
  ~AllocRecorder();
  AllocRecorder(const AllocRecorder&) = delete;
  AllocRecorder& operator=(const AllocRecorder&) = delete;

  const std::vector<AllocEvent>& events() const { return events_; }
  size_t alloc_count() const;
  size_t free_count() const;
  void clear() { events_.clear(); }

  // Called by the allocation layer.
  void record(const AllocEvent& event) { events_.push_back(event); }

 private:
  std::vector<AllocEvent> events_;
  AllocRecorder* previous_;
};

// Test hook: while alive, every alloc_aligned and realloc_aligned on the
// thread that created it asking for more than `max_bytes` fails as heap
// exhaustion does, so that tests and fuzz targets meet that path without
// asking the system for terabytes. Limits nest; the innermost one applies.
// Must be destroyed on the thread that created it.
class AllocLimit {
 public:
  explicit AllocLimit(uint64_t max_bytes);
  ~AllocLimit();
  AllocLimit(const AllocLimit&) = delete;
  AllocLimit& operator=(const AllocLimit&) = delete;

  uint64_t max_bytes() const { return max_bytes_; }

 private:
  uint64_t max_bytes_;
  AllocLimit* previous_;
};

}  // namespace voq
