#include "util/aligned_alloc.h"

#include <algorithm>
#include <bit>
#include <cstdio>
#include <cstdlib>
#include <new>

#include "panic.h"
#include "util/text.h"

namespace voq {
namespace {

thread_local AllocRecorder* active_recorder = nullptr;

void record(AllocEvent::Kind kind, const void* ptr, uint64_t size, uint64_t alignment) {
  if (active_recorder != nullptr) [[unlikely]] {
    active_recorder->record(AllocEvent{kind, ptr, size, alignment});
  }
}

[[noreturn]] void out_of_memory(uint64_t size) {
  std::fprintf(stderr, "memory allocation of %llu bytes failed\n",
               static_cast<unsigned long long>(size));
  std::abort();
}

}  // namespace

void check_alloc_size(uint64_t size, uint64_t alignment) {
  if (size > max_alloc_size(alignment)) [[unlikely]] panic("capacity overflow");
}

std::byte* alloc_aligned(uint64_t size, uint64_t alignment) {
  if (!std::has_single_bit(alignment)) [[unlikely]] {
    panic(format("alignment ({}) is not a power of two.", alignment));
  }
  check_alloc_size(size, alignment);
  VOQ_ASSERT(size > 0, "assertion failed: size > 0");
  void* ptr = ::operator new(static_cast<size_t>(size), std::align_val_t{alignment}, std::nothrow);
  if (ptr == nullptr) [[unlikely]] out_of_memory(size);
  record(AllocEvent::Kind::Alloc, ptr, size, alignment);
  return static_cast<std::byte*>(ptr);
}

void free_aligned(std::byte* ptr, uint64_t size, uint64_t alignment) {
  record(AllocEvent::Kind::Free, ptr, size, alignment);
  ::operator delete(ptr, static_cast<size_t>(size), std::align_val_t{alignment});
}

AllocRecorder::AllocRecorder() : previous_(active_recorder) { active_recorder = this; }

AllocRecorder::~AllocRecorder() { active_recorder = previous_; }

size_t AllocRecorder::alloc_count() const {
  return static_cast<size_t>(std::count_if(events_.begin(), events_.end(), [](const AllocEvent& e) {
    return e.kind == AllocEvent::Kind::Alloc;
  }));
}

size_t AllocRecorder::free_count() const { return events_.size() - alloc_count(); }

}  // namespace voq
