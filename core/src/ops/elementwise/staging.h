// Staging of broadcast inputs: an input that does not move along the
// innermost run is expanded into a contiguous scratch run of copies of its
// element, so that the fully contiguous kernel variant can run.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <span>

#include "util/buf_pool.h"

namespace voq {

// Runs shorter than this are never staged.
inline constexpr uint64_t STAGING_MIN_RUN = 64;

// A staged run is filled once per read and then serves every piece, so its
// length is a fixed cost of each read: pieces that read a staged input are
// cut to at most this many bytes of it (and never below STAGING_MIN_RUN
// elements), a run that stays in the first-level cache.
inline constexpr uint64_t STAGING_RUN_BYTES = 4096;

// The most elements per piece when an input of `itemsize` bytes is staged.
constexpr uint64_t staged_chunk(uint64_t itemsize) {
  return std::max(STAGING_MIN_RUN, STAGING_RUN_BYTES / std::max<uint64_t>(itemsize, 1));
}

// Which sides to stage (side 0 is the output, the rest the inputs in order;
// `stage`, `inner_strides` and `contiguous` have one entry per side). Inputs
// of inner stride 0 are staged only when that makes every side contiguous:
// the run has at least STAGING_MIN_RUN elements, the output is contiguous and
// every other input is contiguous. The output is never staged.
void plan_staging(std::span<bool> stage, std::span<const int64_t> inner_strides,
                  std::span<const bool> contiguous, uint64_t inner_extent);

// The scratch run of one staged input: `chunk` copies of the element at
// `key`, refilled only when the source element changes.
class StagingBuffer {
 public:
  // Takes chunk x itemsize bytes at `alignment` from `pool`.
  StagingBuffer(BufPool& pool, uint64_t chunk, uint16_t itemsize, uint16_t alignment);

  // The run for source element `source`: filled with `chunk` copies unless it
  // already holds that element. A null source is an internal failure.
  const std::byte* run_for(const std::byte* source);

 private:
  PooledBuf buf_;
  uint64_t chunk_;
  uint16_t itemsize_;
  const std::byte* key_ = nullptr;
};

}  // namespace voq
