#include "util/stack_bounds.h"

#include <gtest/gtest.h>

#include <sys/resource.h>

#include <cstddef>
#include <string>

#include "util/thread_stack_testing.h"

namespace voq {
namespace {

// Recurses in frames of at least 1 KiB until fewer than `keep` bytes are
// left, checking that each frame finds less left than its caller; returns
// the depth reached.
size_t descend(size_t keep, size_t caller_left) {
  volatile char frame[1024];
  frame[0] = 1;
  const size_t left = stack_bytes_left();
  EXPECT_LT(left, caller_left);
  // Read after the call, so the frame lives through it.
  const size_t below = left < keep ? 0 : descend(keep, left);
  return below + frame[0];
}

// Each thread finds its own stack, the main thread's as deep as its limit
// allows, and all of it but the last few KiB can be used: a bound below the
// real stack would fault here, one above it would leave a thread less than
// it has.
// ThreadSanitizer's runtime takes much of a small thread's stack for itself.
#if defined(__SANITIZE_THREAD__)
constexpr size_t THREAD_SHARE_LEFT = 8;
#elif defined(__has_feature)
constexpr size_t THREAD_SHARE_LEFT = __has_feature(thread_sanitizer) ? 8 : 2;
#else
constexpr size_t THREAD_SHARE_LEFT = 2;
#endif

TEST(StackBounds, EachThreadFindsTheStackItHas) {
  rlimit limit{};
  ASSERT_EQ(getrlimit(RLIMIT_STACK, &limit), 0);
  constexpr size_t KiB = 1024;
  for (const size_t bytes : {size_t{0}, 256 * KiB, 1024 * KiB, 8192 * KiB}) {
    SCOPED_TRACE("stack of " + std::to_string(bytes / KiB) + " KiB (0: main thread)");
    testing::run_with_stack(bytes, [&] {
      const size_t left = stack_bytes_left();
      if (bytes != 0) {
        EXPECT_LE(left, bytes);
        EXPECT_GT(left, bytes / THREAD_SHARE_LEFT);
      } else if (limit.rlim_cur != RLIM_INFINITY) {
        EXPECT_LE(left, limit.rlim_cur);
        EXPECT_GT(left, limit.rlim_cur / 2);
      }
      const size_t keep = 16 * KiB;
      EXPECT_GE(descend(keep, left), (left - keep) / (4 * KiB));
    });
  }
}

// The main thread's stack grows only as far as the limit in force allows: a
// limit lowered after the bounds were first taken, or raised again, is seen
// once they are refreshed. Another thread's stack keeps its size.
TEST(StackBounds, TheMainThreadSeesTheStackLimitInForce) {
  rlimit original{};
  ASSERT_EQ(getrlimit(RLIMIT_STACK, &original), 0);
  if (original.rlim_cur == RLIM_INFINITY || original.rlim_cur < (4u << 20)) {
    GTEST_SKIP() << "the test wants a finite stack limit of 4 MiB at least";
  }
  constexpr size_t KiB = 1024;
  const size_t first = stack_bytes_left();  // the bounds are taken here
  for (const size_t limit : {size_t{1024} * KiB, size_t{2048} * KiB, size_t{original.rlim_cur}}) {
    SCOPED_TRACE("limit of " + std::to_string(limit / KiB) + " KiB");
    rlimit changed = original;
    changed.rlim_cur = limit;
    ASSERT_EQ(setrlimit(RLIMIT_STACK, &changed), 0);
    refresh_stack_limit();
    const size_t left = stack_bytes_left();
    EXPECT_LE(left, limit);
    EXPECT_GT(left, limit / 2);
    testing::run_with_stack(4096 * KiB, [] {
      refresh_stack_limit();
      EXPECT_GT(stack_bytes_left(), 4096 * KiB / THREAD_SHARE_LEFT);
    });
  }
  ASSERT_EQ(setrlimit(RLIMIT_STACK, &original), 0);
  refresh_stack_limit();
  EXPECT_EQ(stack_bytes_left(), first);
}

}  // namespace
}  // namespace voq
