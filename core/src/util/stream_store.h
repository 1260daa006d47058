// Copies into memory that is written once and not read back soon: the bytes
// go to memory with non-temporal stores, which neither read the destination
// lines first nor evict the cache's working set.
#pragma once

#include <cstddef>
#include <cstdint>

namespace voq {

// Copies `bytes` bytes from `src` to `dst` (the ranges do not overlap; any
// alignment). Stores are weakly ordered until `stream_store_fence`.
void stream_store(std::byte* dst, const std::byte* src, uint64_t bytes);

// Orders every stream store before it ahead of any later store, so that the
// data are visible to whoever is handed the destination afterwards.
void stream_store_fence();

}  // namespace voq
