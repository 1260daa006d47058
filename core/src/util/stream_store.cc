/*
 * Splits a copy into a memcpy head, 16-byte streaming stores and a memcpy tail.
 */
#include "util/stream_store.h"

#include <emmintrin.h>

#include <algorithm>
#include <cstring>

namespace voq {

void stream_store(std::byte* dst, const std::byte* src, uint64_t bytes) {
  const auto misalignment = reinterpret_cast<uintptr_t>(dst) & 15u;
  // `_mm_stream_si128` faults unless its destination is 16-byte aligned; at misalignment 5 the
  // head is 11 bytes, or `bytes` if fewer.
  const uint64_t head = misalignment == 0 ? 0 : std::min<uint64_t>(16 - misalignment, bytes);
  std::memcpy(dst, src, head);
  uint64_t pos = head;
  for (; pos + 16 <= bytes; pos += 16) {
    const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(src + pos));
    _mm_stream_si128(reinterpret_cast<__m128i*>(dst + pos), v);
  }
  std::memcpy(dst + pos, src + pos, bytes - pos);
}

void stream_store_fence() {
  _mm_sfence();
}

}  // namespace voq
