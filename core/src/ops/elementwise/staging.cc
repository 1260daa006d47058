/*
 * Decides which broadcast inputs get expanded into a scratch run, and fills that run on demand,
 * reusing it while the source address stays the same.
 */
#include "ops/elementwise/staging.h"

#include "dimension.h"
#include "panic.h"
#include "util/nd_copy.h"

namespace voq {

void plan_staging(std::span<bool> stage, std::span<const int64_t> inner_strides,
                  std::span<const bool> contiguous, uint64_t inner_extent) {
  VOQ_ASSERT(stage.size() == inner_strides.size() && stage.size() == contiguous.size(),
             "assertion failed: one staging entry per side");
  // Cleared up front so that each early return below means no staging at all.
  for (bool& flag : stage) flag = false;
  if (inner_extent < STAGING_MIN_RUN || stage.size() < 2 || !contiguous[0]) return;
  for (size_t k = 1; k < stage.size(); ++k) {
    if (inner_strides[k] != 0 && !contiguous[k]) return;
  }
  // With 64 elements, inner strides {4, 0, 4} and contiguous {true, false, true}, this gives
  // {false, true, false}.
  for (size_t k = 1; k < stage.size(); ++k) stage[k] = inner_strides[k] == 0;
}

StagingBuffer::StagingBuffer(BufPool& pool, uint64_t chunk, uint16_t itemsize, uint16_t alignment)
    : buf_(buf_pool_get(pool, checked_mul_or_panic(chunk, itemsize), alignment)),
      chunk_(chunk),
      itemsize_(itemsize) {}

const std::byte* StagingBuffer::run_for(const std::byte* source) {
  // Compares addresses, not element values, so the bytes at a source must not change between calls
  // that reuse the run.
  if (source != key_) {
    VOQ_ASSERT(source != nullptr, "assertion failed: staging source is not null");
    splat_fill(source, buf_.data(), chunk_, itemsize_);
    key_ = source;
  }
  return buf_.data();
}

}  // namespace voq
