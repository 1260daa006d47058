/*
 * Checks with counting release functions that moving, assigning, resetting and destroying
 * references releases each object once.
 */
#include "storage/external_ref.h"

#include <gtest/gtest.h>

#include <utility>

namespace voq {
namespace {

TEST(ExternalRef, EachReferenceIsReleasedExactlyOnce) {
  int a = 0;
  int b = 0;
  auto count = [](void* counter) { ++*static_cast<int*>(counter); };
  {
    ExternalRef first(&a, count);
    ExternalRef moved(std::move(first));
    EXPECT_TRUE(first.empty());
    EXPECT_EQ(moved.get(), &a);

    ExternalRef other(&b, count);
    other = std::move(moved);  // releases b, takes a over
    EXPECT_EQ(b, 1);
    EXPECT_EQ(a, 0);
    other.reset();
    EXPECT_EQ(a, 1);
    EXPECT_TRUE(other.empty());
  }
  // The scope has ended, so the destructors of the emptied handles have run without releasing
  // anything again.
  EXPECT_EQ(a, 1);
  EXPECT_EQ(b, 1);
}

}  // namespace
}  // namespace voq
