#include "util/aligned_alloc.h"

#include <algorithm>
#include <bit>
#include <cstdlib>
#include <cstring>
#include <new>

#include <sys/mman.h>

#include "panic.h"
#include "util/text.h"

namespace voq {
namespace {

thread_local AllocRecorder* active_recorder = nullptr;
thread_local AllocLimit* active_limit = nullptr;

void record(AllocEvent::Kind kind, const void* ptr, uint64_t size, uint64_t alignment) {
  if (active_recorder != nullptr) [[unlikely]] {
    active_recorder->record(AllocEvent{kind, ptr, size, alignment});
  }
}

// Alignments malloc already gives are served by the C heap, so that growing
// a large buffer can use realloc (which moves pages instead of copying).
constexpr bool served_by_malloc(uint64_t alignment) {
  return alignment <= alignof(std::max_align_t);
}

// Large buffers are written whole soon after they are taken, and the heap
// maps each afresh: backed by huge pages they fault a 512th as often.
void prefer_huge_pages(void* ptr, uint64_t size) {
  constexpr uint64_t kHuge = uint64_t{2} << 20;
  if (size < 2 * kHuge) return;
  const auto begin = (reinterpret_cast<uintptr_t>(ptr) + kHuge - 1) & ~(kHuge - 1);
  const auto end = (reinterpret_cast<uintptr_t>(ptr) + size) & ~(kHuge - 1);
  if (end > begin) ::madvise(reinterpret_cast<void*>(begin), end - begin, MADV_HUGEPAGE);
}

bool over_test_limit(uint64_t size) {
  return active_limit != nullptr && size > active_limit->max_bytes();
}

}  // namespace

void check_alloc_size(uint64_t size, uint64_t alignment) {
  if (size > max_alloc_size(alignment)) [[unlikely]]
    panic("capacity overflow");
}

std::byte* alloc_aligned(uint64_t size, uint64_t alignment) {
  if (!std::has_single_bit(alignment)) [[unlikely]] {
    panic(format("alignment ({}) is not a power of two.", alignment));
  }
  check_alloc_size(size, alignment);
  VOQ_ASSERT(size > 0, "assertion failed: size > 0");
  if (over_test_limit(size)) [[unlikely]]
    throw std::bad_alloc();
  void* ptr =
      served_by_malloc(alignment)
          ? std::malloc(static_cast<size_t>(size))
          : ::operator new(static_cast<size_t>(size), std::align_val_t{alignment}, std::nothrow);
  if (ptr == nullptr) [[unlikely]]
    throw std::bad_alloc();
  prefer_huge_pages(ptr, size);
  record(AllocEvent::Kind::Alloc, ptr, size, alignment);
  return static_cast<std::byte*>(ptr);
}

void free_aligned(std::byte* ptr, uint64_t size, uint64_t alignment) {
  record(AllocEvent::Kind::Free, ptr, size, alignment);
  if (served_by_malloc(alignment)) {
    std::free(ptr);
  } else {
    ::operator delete(ptr, static_cast<size_t>(size), std::align_val_t{alignment});
  }
}

std::byte* realloc_aligned(std::byte* ptr, uint64_t old_size, uint64_t new_size, uint64_t alignment,
                           uint64_t keep) {
  VOQ_ASSERT(keep <= old_size && keep <= new_size, "assertion failed: keep <= size");
  if (!served_by_malloc(alignment)) {
    std::byte* grown = alloc_aligned(new_size, alignment);
    if (keep != 0) std::memcpy(grown, ptr, static_cast<size_t>(keep));
    free_aligned(ptr, old_size, alignment);
    return grown;
  }
  check_alloc_size(new_size, alignment);
  VOQ_ASSERT(new_size > 0, "assertion failed: size > 0");
  if (over_test_limit(new_size)) [[unlikely]]
    throw std::bad_alloc();
  // A failed realloc leaves the old block in place, still owned by the caller.
  void* grown = std::realloc(ptr, static_cast<size_t>(new_size));
  if (grown == nullptr) [[unlikely]]
    throw std::bad_alloc();
  record(AllocEvent::Kind::Alloc, grown, new_size, alignment);
  // The test hook keeps the old address as a value; it is never dereferenced.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wuse-after-free"
  record(AllocEvent::Kind::Free, ptr, old_size, alignment);
#pragma GCC diagnostic pop
  return static_cast<std::byte*>(grown);
}

AllocRecorder::AllocRecorder() : previous_(active_recorder) {
  active_recorder = this;
}

AllocRecorder::~AllocRecorder() {
  active_recorder = previous_;
}

AllocLimit::AllocLimit(uint64_t max_bytes) : max_bytes_(max_bytes), previous_(active_limit) {
  active_limit = this;
}

AllocLimit::~AllocLimit() {
  active_limit = previous_;
}

size_t AllocRecorder::alloc_count() const {
  return static_cast<size_t>(std::count_if(events_.begin(), events_.end(), [](const AllocEvent& e) {
    return e.kind == AllocEvent::Kind::Alloc;
  }));
}

size_t AllocRecorder::free_count() const {
  return events_.size() - alloc_count();
}

}  // namespace voq
