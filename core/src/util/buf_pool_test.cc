/*
 * Exercises the buffer pool through its public calls: buffers are taken, released or dropped, and
 * the free lists are then inspected. Where allocator traffic matters, a recorder declared ahead of
 * the pool logs allocations and frees in order, so a test can tell reuse, replacement and freeing
 * apart. Most such tests clear the log after setup so that the expected list covers one step only.
 * Pools are declared before the buffers taken from them, because locals are destroyed in reverse
 * order and a buffer must go back before its pool dies.
 */
#include "util/buf_pool.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <new>
#include <optional>
#include <string>
#include <vector>

#include "panic_testing.h"
#include "util/aligned_alloc.h"

namespace voq {
namespace {

using Kind = AllocEvent::Kind;

using testing::panic_text;

// Reads the buffer's current fields, so call it while the buffer still holds its block; a
// moved-from buffer no longer describes it.
AllocEvent alloc_of(const PooledBuf& buf) {
  return {Kind::Alloc, buf.data(), buf.capacity(), buf.alignment()};
}
// Takes a saved pointer because the holder is gone by the time its block is freed. The default of
// 128 is the alignment small-list blocks carry, whatever alignment was requested.
AllocEvent free_of(const void* ptr, uint64_t size, uint64_t alignment = 128) {
  return {Kind::Free, ptr, size, alignment};
}

TEST(BufPool, ZeroLengthFromEmptyPoolIsAnUnownedPlaceholder) {
  AllocRecorder recorder;
  BufPool pool;
  PooledBuf empty = buf_pool_get(pool, 0, 8);
  EXPECT_EQ(empty.capacity(), 0u);
  EXPECT_EQ(empty.alignment(), 128u);
  EXPECT_EQ(reinterpret_cast<uintptr_t>(empty.data()), 128u);
  buf_pool_release(std::move(empty));
  ASSERT_EQ(pool.small_list().size(), 1u);
  EXPECT_EQ(pool.small_list()[0].capacity, 0u);

  // The placeholder is removed, found too small, and not freed.
  std::optional<PooledBuf> buf = buf_pool_get(pool, 100, 0);
  EXPECT_EQ(buf->capacity(), 100u);
  EXPECT_TRUE(pool.small_list().empty());
  // One event in total: neither handing out the placeholder nor dropping it reached the allocator.
  EXPECT_EQ(recorder.events(), std::vector<AllocEvent>{alloc_of(*buf)});
  buf.reset();  // back to the pool
  EXPECT_EQ(recorder.events().size(), 1u);
}

TEST(BufPool, ReusesOnlyTheLastReleasedBlockAndAllocatesBeforeFreeing) {
  AllocRecorder recorder;
  BufPool pool;

  // Large then small: the same block, whole.
  std::optional<PooledBuf> a = buf_pool_get(pool, 1000, 0);
  const std::byte* a_ptr = a->data();
  // The reset must come before the next get. In a plain assignment the get would run while the
  // 1000-byte block was still out, find an empty list and allocate a second block.
  a.reset();
  a = buf_pool_get(pool, 10, 0);
  EXPECT_EQ(a->data(), a_ptr);
  EXPECT_EQ(a->capacity(), 1000u);
  EXPECT_EQ(recorder.events().size(), 1u);
  buf_pool_release(std::move(*a));
  recorder.clear();

  // Small then large: the new block is allocated first, then the small freed,
  // and the pool stays empty until the new block comes back.
  BufPool pool2;
  std::optional<PooledBuf> s = buf_pool_get(pool2, 10, 0);
  // Saved for comparison only; the block is freed inside the next get, so the pointer must not be
  // dereferenced after that.
  const std::byte* s_ptr = s->data();
  s.reset();
  recorder.clear();
  PooledBuf big = buf_pool_get(pool2, 1000, 0);
  EXPECT_EQ(big.capacity(), 1000u);
  EXPECT_EQ(recorder.events(), (std::vector<AllocEvent>{alloc_of(big), free_of(s_ptr, 10)}));
  EXPECT_TRUE(pool2.small_list().empty());
  buf_pool_release(std::move(big));
  EXPECT_EQ(pool2.small_list().size(), 1u);
}

TEST(BufPool, LastInFirstOutExaminesOneEntry) {
  AllocRecorder recorder;
  BufPool pool;
  PooledBuf b64 = buf_pool_get(pool, 64, 0);
  PooledBuf b4096 = buf_pool_get(pool, 4096, 0);
  const std::byte* p64 = b64.data();
  const std::byte* p4096 = b4096.data();
  // Release order sets the list order: 64 goes in first, so 4096 ends up last and is tried first.
  buf_pool_release(std::move(b64));
  buf_pool_release(std::move(b4096));
  recorder.clear();

  PooledBuf first = buf_pool_get(pool, 100, 0);
  EXPECT_EQ(first.data(), p4096);
  EXPECT_EQ(first.capacity(), 4096u);
  EXPECT_TRUE(recorder.events().empty());

  // The 64-byte block is now the last entry. 64 < 100, so it is replaced by a block of exactly 100
  // bytes.
  PooledBuf second = buf_pool_get(pool, 100, 0);
  EXPECT_EQ(second.capacity(), 100u);
  EXPECT_EQ(recorder.events(), (std::vector<AllocEvent>{alloc_of(second), free_of(p64, 64)}));
  EXPECT_TRUE(pool.small_list().empty());
}

TEST(BufPool, SmallAlignmentsShareThe128List) {
  BufPool pool;
  // The lengths come to 24, 25, 32, 40 and 152, each above the capacity before it, so every take
  // after the first replaces the pooled block.
  for (uint16_t alignment : {0, 1, 8, 16, 128}) {
    PooledBuf buf = buf_pool_get(pool, 24 + alignment, alignment);
    EXPECT_EQ(buf.alignment(), 128u);
    EXPECT_EQ(reinterpret_cast<uintptr_t>(buf.data()) % 128, 0u);
  }
  EXPECT_TRUE(pool.alignment_table().empty());
  EXPECT_EQ(pool.small_list().size(), 1u);  // each take reused or replaced the one block
}

TEST(BufPool, AlignmentTableStaysSortedWithOneEntryPerAlignment) {
  BufPool pool;
  // Creating the smallest and largest entries first forces 4096, and later 512, to be inserted
  // between existing ones.
  buf_pool_list_for_alignment(pool, 256);
  buf_pool_list_for_alignment(pool, 32768);
  PooledBuf buf = buf_pool_get(pool, 10, 4096);
  EXPECT_EQ(buf.alignment(), 4096u);
  EXPECT_EQ(reinterpret_cast<uintptr_t>(buf.data()) % 4096, 0u);
  buf_pool_release(std::move(buf));
  // `ref.list` refers into the table's vector, so it is read before the next call inserts 512,
  // which may move the entries.
  FreeListRef ref = buf_pool_list_for_alignment(pool, 4096);
  EXPECT_EQ(ref.alignment, 4096u);
  EXPECT_EQ(ref.list.size(), 1u);
  buf_pool_list_for_alignment(pool, 512);

  std::vector<uint16_t> alignments;
  for (const auto& entry : pool.alignment_table()) alignments.push_back(entry.alignment);
  EXPECT_EQ(alignments, (std::vector<uint16_t>{256, 512, 4096, 32768}));
  // Index 2 is 4096 once 512 has been inserted before it; the released block moved along with its
  // entry.
  EXPECT_EQ(pool.alignment_table()[2].list.size(), 1u);
}

TEST(BufPool, ReleaseRefusesInvalidAlignments) {
  BufPool pool;
  // One value per rule: zero, not a power of two, and a power of two above 32768. They are 64-bit
  // because 65536 does not fit in uint16_t.
  for (uint64_t alignment : {uint64_t{0}, uint64_t{3}, uint64_t{65536}}) {
    std::byte* placeholder = reinterpret_cast<std::byte*>(uintptr_t{4096});
    PooledBuf buf = PooledBuf::from_raw_parts(pool, placeholder, 0, alignment);
    // The by-value parameter takes the block before the check fails, so `buf` is already empty and
    // its destructor does not attempt a second release.
    EXPECT_EQ(panic_text([&] { buf_pool_release(std::move(buf)); }),
              "invalid alignment " + std::to_string(alignment) +
                  ": must be a non-zero power of two, and less than or equal to 32768");
  }
  EXPECT_EQ(pool.outstanding(), 0u);
  EXPECT_TRUE(pool.small_list().empty());
  EXPECT_TRUE(pool.alignment_table().empty());
  // The largest valid alignment goes to its own list.
  PooledBuf top =
      PooledBuf::from_raw_parts(pool, reinterpret_cast<std::byte*>(uintptr_t{32768}), 0, 32768);
  buf_pool_release(std::move(top));
  ASSERT_EQ(pool.alignment_table().size(), 1u);
  EXPECT_EQ(pool.alignment_table()[0].alignment, 32768);
}

TEST(BufPool, CapacityOverflowFreesTheRemovedBlock) {
  AllocRecorder recorder;
  BufPool pool;
  // Each length is one past its limit: 2^63 - 128 for the small list, and 2^63 - 4096 for
  // alignment 4096.
  EXPECT_EQ(panic_text([&] { buf_pool_get(pool, (uint64_t{1} << 63) - 127, 0); }),
            "capacity overflow");
  EXPECT_EQ(panic_text([&] { buf_pool_get(pool, (uint64_t{1} << 63) - 4095, 4096); }),
            "capacity overflow");
  EXPECT_TRUE(recorder.events().empty());

  buf_pool_release(buf_pool_get(pool, 10, 0));
  const std::byte* ptr = pool.small_list()[0].ptr;
  recorder.clear();
  EXPECT_EQ(panic_text([&] { buf_pool_get(pool, UINT64_MAX, 0); }), "capacity overflow");
  // Unlike heap exhaustion, an overflow does not put the removed block back: it is freed and the
  // list is left empty.
  EXPECT_EQ(recorder.events(), std::vector<AllocEvent>{free_of(ptr, 10)});
  EXPECT_EQ(pool.outstanding(), 0u);
}

TEST(BufPool, HeapExhaustionThrowsBadAllocAndLeavesTheListsAsTheyWere) {
  AllocRecorder recorder;
  BufPool pool;
  buf_pool_release(buf_pool_get(pool, 10, 0));
  // A copy rather than a reference, so it keeps the earlier state. Copying a FreeBlock copies
  // plain fields and does not duplicate ownership.
  const FreeList small_before = pool.small_list();
  recorder.clear();
  {
    AllocLimit limit(1000);
    // A too-small block is popped and must come back; an empty list stays so.
    EXPECT_THROW(buf_pool_get(pool, 1001, 0), std::bad_alloc);
    EXPECT_THROW(buf_pool_get(pool, 1001, 4096), std::bad_alloc);
  }
  EXPECT_TRUE(recorder.events().empty());
  EXPECT_EQ(pool.small_list(), small_before);
  // The failed get had already created the 4096 entry, and table entries are never removed, so it
  // remains with an empty list.
  ASSERT_EQ(pool.alignment_table().size(), 1u);
  EXPECT_TRUE(pool.alignment_table()[0].list.empty());
  EXPECT_EQ(pool.outstanding(), 0u);
#if !defined(VOQ_SANITIZER_BUILD)
  // The real heap (the sanitizer's allocator would report such a request
  // instead of failing it): 2^62 bytes is more than any machine has.
  EXPECT_THROW(buf_pool_get(pool, uint64_t{1} << 62, 0), std::bad_alloc);
  EXPECT_EQ(pool.small_list(), small_before);
#endif
}

TEST(BufPool, DestructionFreesEveryRealBlockOnce) {
  AllocRecorder recorder;
  {
    BufPool pool;
    PooledBuf a = buf_pool_get(pool, 0, 0);  // placeholder
    PooledBuf b = buf_pool_get(pool, 300, 16);
    PooledBuf c = buf_pool_get(pool, 50, 1024);
    PooledBuf d = buf_pool_get(pool, 0, 2048);  // placeholder in the table
    {
      PooledBuf moved = std::move(c);  // ownership moves; released once below
    }
  }
  // Four buffers but two allocations: the zero-length ones own no memory, so they add neither an
  // allocation nor a free.
  ASSERT_EQ(recorder.alloc_count(), 2u);
  ASSERT_EQ(recorder.free_count(), 2u);
  for (const AllocEvent& e : recorder.events()) {
    if (e.kind == Kind::Free) continue;
    const AllocEvent freed{Kind::Free, e.ptr, e.size, e.alignment};
    // Matching pointer, size and alignment gives 0 for a leaked block and 2 for one freed twice.
    // Both blocks are live together, so their addresses differ.
    EXPECT_EQ(std::count(recorder.events().begin(), recorder.events().end(), freed), 1);
  }
}

TEST(BufPool, MovingAPoolWithBuffersOutIsRefused) {
  BufPool pool;
  {
    PooledBuf out = buf_pool_get(pool, 10, 0);
    // The refused move must leave `pool` intact, since `out` still returns its block there when
    // this scope ends.
    EXPECT_THROW(BufPool moved(std::move(pool)), InternalError);
  }
  BufPool moved(std::move(pool));
  EXPECT_EQ(moved.small_list().size(), 1u);
  EXPECT_TRUE(pool.small_list().empty());
}

}  // namespace
}  // namespace voq
