#include "util/stream_store.h"

#include <gtest/gtest.h>

#include <array>
#include <cstring>

namespace voq {
namespace {

// Every destination offset within a 16-byte group, lengths around the store
// width: the bytes land exactly, and nothing beside them is touched.
TEST(StreamStore, CopiesExactlyAtAnyAlignment) {
  std::array<std::byte, 160> source;
  for (size_t i = 0; i < source.size(); ++i) source[i] = std::byte(i * 7 + 3);
  for (uint64_t offset = 0; offset < 16; ++offset) {
    for (uint64_t len : {0, 1, 15, 16, 17, 31, 33, 128}) {
      alignas(16) std::array<std::byte, 192> dest;
      dest.fill(std::byte{0xEE});
      stream_store(dest.data() + offset, source.data(), len);
      stream_store_fence();
      EXPECT_EQ(std::memcmp(dest.data() + offset, source.data(), len), 0) << offset << " " << len;
      for (uint64_t i = 0; i < dest.size(); ++i) {
        if (i < offset || i >= offset + len) {
          ASSERT_EQ(dest[i], std::byte{0xEE}) << i;
        }
      }
    }
  }
}

}  // namespace
}  // namespace voq
