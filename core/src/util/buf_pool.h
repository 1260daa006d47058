// The scratch-memory pool of one read.
//
// Every buffer a read needs comes from the `BufPool` of its read context and
// goes back to it when its holder is destroyed. Free blocks are kept in one
// last-in-first-out list per alignment, so a region loop that asks for the
// same sizes again and again reuses one warm block without calling the
// allocator. The pool has no lock: it serves one read at a time.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

namespace voq {

class BufPool;

// An owned aligned heap block waiting in a free list. A block of capacity 0
// owns no memory: its pointer is a non-null placeholder equal to its alignment
// and it is never passed to the deallocator.
struct FreeBlock {
  std::byte* ptr;
  uint64_t capacity;
  uint64_t alignment;
  friend bool operator==(const FreeBlock&, const FreeBlock&) = default;
};
using FreeList = std::vector<FreeBlock>;

// The free list serving an alignment, and the alignment of its blocks.
struct FreeListRef {
  FreeList& list;
  uint64_t alignment;
};

// A block taken from a pool. It owns the block while it is out and gives it
// back to its pool when destroyed (or passed to buf_pool_release). The pool
// reference is non-owning: the buffer must be released before its pool is
// destroyed or moved. Move-only; a moved-from buffer holds nothing.
class PooledBuf {
 public:
  ~PooledBuf() { release_to_pool(); }
  PooledBuf(PooledBuf&& other) noexcept;
  PooledBuf& operator=(PooledBuf&& other);
  PooledBuf(const PooledBuf&) = delete;
  PooledBuf& operator=(const PooledBuf&) = delete;

  // Adopts a block as if it had been taken from `pool`; it is released there.
  // For tests and for blocks allocated with alloc_aligned(capacity, alignment)
  // by the caller. A capacity of 0 means no memory is owned.
  static PooledBuf from_raw_parts(BufPool& pool, std::byte* ptr, uint64_t capacity,
                                  uint64_t alignment);

  std::byte* data() { return ptr_; }
  const std::byte* data() const { return ptr_; }
  uint64_t capacity() const { return capacity_; }
  uint64_t alignment() const { return alignment_; }
  // The whole block (its full capacity, which may exceed the requested length).
  std::span<std::byte> bytes() { return {ptr_, static_cast<size_t>(capacity_)}; }
  std::span<const std::byte> bytes() const { return {ptr_, static_cast<size_t>(capacity_)}; }
  // The pool it returns to; null once moved from or released.
  const BufPool* pool() const { return pool_; }

 private:
  friend PooledBuf buf_pool_get(BufPool& pool, uint64_t len, uint16_t alignment);
  friend void buf_pool_release(PooledBuf buf);

  PooledBuf(BufPool* pool, std::byte* ptr, uint64_t capacity, uint64_t alignment);
  void release_to_pool();

  std::byte* ptr_;
  uint64_t capacity_;
  uint64_t alignment_;
  BufPool* pool_;
};

// Free lists: the small list serves every alignment up to 128 (its blocks are
// 128-aligned); the alignment table holds one list per larger alignment,
// sorted ascending, each created on first use and never removed. There is no
// limit on the number or size of free blocks; destruction frees them all.
class BufPool {
 public:
  struct AlignmentList {
    uint16_t alignment;
    FreeList list;
  };

  BufPool() = default;
  ~BufPool();
  // Moving is allowed only while no buffer taken from the pool is out (an
  // internal failure otherwise), since those buffers refer to its address.
  BufPool(BufPool&& other);
  BufPool& operator=(BufPool&& other);
  BufPool(const BufPool&) = delete;
  BufPool& operator=(const BufPool&) = delete;

  const FreeList& small_list() const { return small_; }
  const std::vector<AlignmentList>& alignment_table() const { return table_; }
  // Number of buffers taken from this pool and not yet released.
  uint64_t outstanding() const { return outstanding_; }

 private:
  friend FreeListRef buf_pool_list_for_alignment(BufPool& pool, uint16_t alignment);
  friend class PooledBuf;
  friend PooledBuf buf_pool_get(BufPool& pool, uint64_t len, uint16_t alignment);

  void free_all();
  // `pool`, once checked to have no buffer out.
  static BufPool& movable(BufPool& pool);

  FreeList small_;
  std::vector<AlignmentList> table_;
  uint64_t outstanding_ = 0;
};

// Alignments up to 128 (0 included) map to the small list with alignment 128;
// a larger one to its table entry, inserted in sorted position if missing.
FreeListRef buf_pool_list_for_alignment(BufPool& pool, uint16_t alignment);

// A block of at least `len` bytes at a multiple of max(alignment, 128);
// `alignment` is 0 or a power of two. Only the most recently released block of
// the list is tried; when it is too small a new block of exactly `len` bytes
// is allocated first and the old one freed after. A `len` above
// 2^63 - max(alignment, 128) is the internal failure "capacity overflow";
// heap exhaustion throws std::bad_alloc with the pool's lists as they were.
// The memory is never cleared.
PooledBuf buf_pool_get(BufPool& pool, uint64_t len, uint16_t alignment);

// Gives the block back to its pool's list for its alignment. An alignment of
// 0, above 32768 or not a power of two is an internal failure carrying the
// InvalidArgument message "invalid alignment {}: must be a non-zero power of
// two, and less than or equal to 32768".
void buf_pool_release(PooledBuf buf);

}  // namespace voq
