#include "util/buf_pool.h"

#include <algorithm>
#include <bit>
#include <cstdio>
#include <new>
#include <utility>

#include "error.h"
#include "panic.h"
#include "util/aligned_alloc.h"
#include "util/text.h"

namespace voq {
namespace {

constexpr uint64_t SMALL_ALIGNMENT = 128;
// The free blocks of a list that a get looks at, most recent first.
constexpr size_t kSearchedBlocks = 64;

std::byte* placeholder_for(uint64_t alignment) {
  return reinterpret_cast<std::byte*>(static_cast<uintptr_t>(alignment));
}

void free_block(const FreeBlock& block) {
  if (block.capacity != 0) free_aligned(block.ptr, block.capacity, block.alignment);
}

}  // namespace

PooledBuf::PooledBuf(BufPool* pool, std::byte* ptr, uint64_t capacity, uint64_t alignment)
    : ptr_(ptr), capacity_(capacity), alignment_(alignment), pool_(pool) {
  ++pool->outstanding_;
}

PooledBuf::PooledBuf(PooledBuf&& other) noexcept
    : ptr_(std::exchange(other.ptr_, nullptr)),
      capacity_(std::exchange(other.capacity_, 0)),
      alignment_(other.alignment_),
      pool_(std::exchange(other.pool_, nullptr)) {}

PooledBuf& PooledBuf::operator=(PooledBuf&& other) {
  if (this != &other) {
    release_to_pool();
    ptr_ = std::exchange(other.ptr_, nullptr);
    capacity_ = std::exchange(other.capacity_, 0);
    alignment_ = other.alignment_;
    pool_ = std::exchange(other.pool_, nullptr);
  }
  return *this;
}

PooledBuf PooledBuf::from_raw_parts(BufPool& pool, std::byte* ptr, uint64_t capacity,
                                    uint64_t alignment) {
  return PooledBuf(&pool, ptr, capacity, alignment);
}

void PooledBuf::release_to_pool() {
  BufPool* pool = std::exchange(pool_, nullptr);
  if (pool == nullptr) return;
  --pool->outstanding_;
  const uint64_t a = alignment_;
  if (a > MAX_POOL_ALIGNMENT || !std::has_single_bit(a)) [[unlikely]] {
    // Such a block cannot be freed correctly either; it is left alone.
    const Error error = Error::format(
        ErrorKind::InvalidArgument,
        "invalid alignment {}: must be a non-zero power of two, and less than or equal to 32768",
        a);
    panic(error.message());
  }
  FreeListRef target = buf_pool_list_for_alignment(*pool, static_cast<uint16_t>(a));
  // A list grows no longer than the blocks a get looks at, and a few more:
  // the oldest block beyond them is freed.
  if (target.list.size() >= 2 * kSearchedBlocks) {
    free_block(target.list.front());
    target.list.erase(target.list.begin());
  }
  target.list.push_back(FreeBlock{ptr_, capacity_, a});
  ptr_ = nullptr;
  capacity_ = 0;
}

BufPool::~BufPool() {
  if (outstanding_ != 0) [[unlikely]] {
    // A buffer still out would later be released into freed memory.
    std::fprintf(stderr, "BufPool destroyed while %llu of its buffers are still out\n",
                 static_cast<unsigned long long>(outstanding_));
    std::abort();
  }
  free_all();
}

BufPool& BufPool::movable(BufPool& pool) {
  VOQ_ASSERT(pool.outstanding_ == 0, "assertion failed: no buffer of a moved BufPool is out");
  return pool;
}

BufPool::BufPool(BufPool&& other)
    : small_(std::move(movable(other).small_)), table_(std::move(other.table_)) {
  other.small_.clear();
  other.table_.clear();
}

BufPool& BufPool::operator=(BufPool&& other) {
  if (this != &other) {
    movable(*this);
    movable(other);
    free_all();
    small_ = std::move(other.small_);
    table_ = std::move(other.table_);
    other.small_.clear();
    other.table_.clear();
  }
  return *this;
}

void BufPool::free_all() {
  for (const FreeBlock& block : small_) free_block(block);
  small_.clear();
  for (const AlignmentList& entry : table_) {
    for (const FreeBlock& block : entry.list) free_block(block);
  }
  table_.clear();
}

FreeListRef buf_pool_list_for_alignment(BufPool& pool, uint16_t alignment) {
  if (alignment <= SMALL_ALIGNMENT) return FreeListRef{pool.small_, SMALL_ALIGNMENT};
  auto& table = pool.table_;
  auto it = table.begin();
  while (it != table.end() && it->alignment < alignment) ++it;
  if (it == table.end() || it->alignment != alignment) {
    it = table.insert(it, BufPool::AlignmentList{alignment, {}});
  }
  return FreeListRef{it->list, alignment};
}

PooledBuf buf_pool_get(BufPool& pool, uint64_t len, uint16_t alignment) {
  if (alignment > SMALL_ALIGNMENT && !std::has_single_bit(alignment)) [[unlikely]] {
    panic(format("alignment ({}) is not a power of two.", alignment));
  }
  FreeListRef source = buf_pool_list_for_alignment(pool, alignment);
  const uint64_t effective = source.alignment;
  // The most recent free block that holds `len` without wasting most of
  // itself: a small request never takes the large block a later large
  // request needs (it is cheap to make anew), and a large block parked
  // behind the small ones a loop used since is taken again rather than a
  // new one made beside it. The lists hold the few sizes a read uses.
  const uint64_t roomy = len < (uint64_t{1} << 16) ? len * 4 + (uint64_t{1} << 12) : len * 2;
  // Only the most recent blocks are looked at: a read that keeps thousands
  // of small outputs gives them all back at once.
  size_t fit = source.list.size();
  const size_t oldest = source.list.size() - std::min(source.list.size(), kSearchedBlocks);
  for (size_t k = source.list.size(); len > 0 && fit == source.list.size() && k-- > oldest;) {
    const uint64_t capacity = source.list[k].capacity;
    if (capacity >= len && capacity <= roomy) fit = k;
  }
  if (fit != source.list.size()) {
    const FreeBlock found = source.list[fit];
    source.list.erase(source.list.begin() + static_cast<std::ptrdiff_t>(fit));
    return PooledBuf(&pool, found.ptr, found.capacity, found.alignment);
  }
  // The most recent block, when it is too small, gives its place to the new
  // one (a loop that grows its requests keeps one block, not one per size).
  FreeBlock too_small{nullptr, 0, effective};
  const bool popped = !source.list.empty() && source.list.back().capacity < len;
  if (popped) {
    too_small = source.list.back();
    source.list.pop_back();
  }
  if (len == 0) return PooledBuf(&pool, placeholder_for(effective), 0, effective);
  if (len > max_alloc_size(effective)) [[unlikely]] {
    free_block(too_small);
    panic("capacity overflow");
  }
  std::byte* ptr;
  try {
    ptr = alloc_aligned(len, effective);
  } catch (const std::bad_alloc&) {
    // The pool keeps what it had: the popped block goes back to its list.
    if (popped) source.list.push_back(too_small);
    throw;
  }
  free_block(too_small);
  return PooledBuf(&pool, ptr, len, effective);
}

void buf_pool_release(PooledBuf buf) {
  buf.release_to_pool();
}

}  // namespace voq
