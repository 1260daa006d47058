/*
 * Checks how the aligned vector grows, which blocks it takes and frees, what it keeps when the
 * heap is exhausted, and how moves hand over its block. Recorders and limits act on the current
 * thread while in scope, so where they are declared decides which calls they see or refuse.
 */
#include "util/aligned_vec.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <new>
#include <string>
#include <vector>

#include "panic_testing.h"
#include "util/aligned_alloc.h"

namespace voq {
namespace {

using testing::panic_text;

TEST(AlignedVec, GrowthFollowsRequestedTotalDoublingAndMinimum) {
  struct Case {
    uint64_t first_reserve;  // from capacity 0
    uint64_t len;
    uint64_t reserve;
    uint64_t capacity_after;
  };
  const Case cases[] = {
      {0, 0, 3, 8},      // no storage yet: at least 8
      {0, 0, 20, 20},    // no storage yet: the requested total
      {8, 8, 1, 16},     // doubling
      {8, 8, 100, 108},  // the requested total beats doubling
      {16, 4, 12, 16},   // fits: no growth
      {16, 10, 7, 32},   // 17 needed, doubling gives 32
  };
  for (const Case& c : cases) {
    AlignedVec v(64);
    // Starting from no storage, a first reserve of 8 or 16 gives exactly that capacity, so each
    // case begins from a known state.
    v.reserve(c.first_reserve);
    v.set_len(c.len);
    // In the {16, 4, 12} case exactly 12 bytes are free, which is enough to return early.
    v.reserve(c.reserve);
    EXPECT_EQ(v.capacity(), c.capacity_after)
        << c.first_reserve << " " << c.len << " " << c.reserve;
  }
}

TEST(AlignedVec, GrowthKeepsBytesAndAlignmentAndFreesTheOldBlock) {
  for (uint64_t alignment : {uint64_t{1}, uint64_t{128}, uint64_t{4096}}) {
    // Declared outside the inner scope so that it outlives the vector and also sees the final
    // free.
    AllocRecorder recorder;
    {
      AlignedVec v(alignment);
      std::vector<std::byte> bytes;
      for (int i = 0; i < 8; ++i) bytes.push_back(std::byte(i + 1));
      v.append(bytes);
      // Kept only to compare with the recorded addresses: the next append gives this block up.
      const std::byte* first = v.data();
      v.append(bytes);  // 8 -> 16
      EXPECT_EQ(v.len(), 16u);
      EXPECT_EQ(v.capacity(), 16u);
      EXPECT_EQ(reinterpret_cast<uintptr_t>(v.data()) % alignment, 0u);
      for (int i = 0; i < 16; ++i) EXPECT_EQ(v.bytes()[i], std::byte(i % 8 + 1));
      // The new block is recorded before the old one is freed, on both the realloc and the copying
      // path.
      const std::vector<AllocEvent> expected = {
          {AllocEvent::Kind::Alloc, first, 8, alignment},
          {AllocEvent::Kind::Alloc, v.data(), 16, alignment},
          {AllocEvent::Kind::Free, first, 8, alignment},
      };
      EXPECT_EQ(recorder.events(), expected);
    }
    EXPECT_EQ(recorder.alloc_count(), 2u);
    EXPECT_EQ(recorder.free_count(), 2u);
  }
}

TEST(AlignedVec, HeapExhaustionThrowsBadAllocAndKeepsTheBytes) {
  // Alignment 1 grows through realloc, 4096 through a new block and a copy.
  for (uint64_t alignment : {uint64_t{1}, uint64_t{4096}}) {
    AlignedVec v(alignment);
    const std::vector<std::byte> bytes(8, std::byte{7});
    v.append(bytes);
    const std::byte* before = v.data();
    // Started after the first append, so an empty log means the failed growth neither took nor
    // freed a block.
    AllocRecorder recorder;
    {
      AllocLimit limit(100);
      // The request becomes max(8 + 200, 16, 8) = 208 bytes, which is over the limit of 100.
      EXPECT_THROW(v.reserve(200), std::bad_alloc);
    }
    EXPECT_TRUE(recorder.events().empty());
    EXPECT_EQ(v.data(), before);
    EXPECT_EQ(v.capacity(), 8u);
    EXPECT_EQ(std::vector<std::byte>(v.bytes().begin(), v.bytes().end()), bytes);
  }
}

TEST(AlignedVec, ClearKeepsStorageAndMoveTransfersIt) {
  AllocRecorder recorder;
  AlignedVec v(128);
  v.reserve(100);
  v.set_len(100);
  const std::byte* ptr = v.data();
  v.clear();
  // With the length back at 0 the kept 100 bytes suffice; at length 100 this would have grown to
  // 200.
  v.reserve(100);
  EXPECT_EQ(v.len(), 0u);
  EXPECT_EQ(v.capacity(), 100u);
  EXPECT_EQ(v.data(), ptr);

  AlignedVec moved(std::move(v));
  EXPECT_EQ(moved.data(), ptr);
  EXPECT_EQ(v.capacity(), 0u);
  EXPECT_EQ(v.data(), nullptr);
  AlignedVec assigned(1);
  // The alignment must travel with the block, which has to be freed at 128 and not at the target's
  // initial 1.
  assigned = std::move(moved);
  EXPECT_EQ(assigned.data(), ptr);
  EXPECT_EQ(assigned.alignment(), 128u);
  EXPECT_EQ(recorder.alloc_count(), 1u);
  EXPECT_EQ(recorder.free_count(), 0u);
}

TEST(AlignedVec, InternalFailures) {
  // Zero has no bit set, while 3 and 96 (64 + 32) have two each.
  for (uint64_t alignment : {0, 3, 96}) {
    EXPECT_EQ(panic_text([&] { AlignedVec v(alignment); }),
              "alignment (" + std::to_string(alignment) + ") is not a power of two.");
  }
  AllocRecorder recorder;
  AlignedVec v(128);
  // Beyond 2^63 - alignment, from no storage and from some.
  EXPECT_EQ(panic_text([&] { v.reserve((uint64_t{1} << 63) - 127); }), "capacity overflow");
  v.reserve(8);
  v.set_len(8);
  EXPECT_EQ(panic_text([&] { v.reserve(UINT64_MAX); }), "capacity overflow");  // len + additional
  // Here 8 + 2^63 - 128 fits in 64 bits, so the size limit rejects it and not the addition check.
  EXPECT_EQ(panic_text([&] { v.reserve((uint64_t{1} << 63) - 128); }), "capacity overflow");
  EXPECT_EQ(panic_text([&] { v.set_len(9); }), "assertion failed: new_len <= self.capacity()");
  EXPECT_EQ(v.capacity(), 8u);
  EXPECT_EQ(recorder.alloc_count(), 1u);
}

}  // namespace
}  // namespace voq
