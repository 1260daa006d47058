// The params records every storage reports and every array meta keeps: the
// settings shared down an operation chain, and the array's own layout hint.
#pragma once

#include <cstdint>
#include <memory>

#include "codec/codec_config.h"
#include "storage/layout_hint.h"

namespace voq {

// Byte counts: a read shape is grown up to `min` and shrunk down to `max`.
struct ReadSize {
  uint64_t min = 0;
  uint64_t max = 0;
  friend bool operator==(const ReadSize&, const ReadSize&) = default;
};

// Immutable once built. Every array derived from a storage shares the
// storage's record through the handle (derived arrays take their first
// operand's).
struct SharedParams {
  ReadSize read_size;       // min > 0
  uint64_t block_size = 0;  // bytes, > 0
  CodecConfig codec;
};
using SharedParamsRef = std::shared_ptr<const SharedParams>;

// The defined values of the flags byte; every other bit is 0.
inline constexpr uint8_t STORAGE_FLAG_COMPRESSED = 1;
// The data lie uncompressed in memory: a region of any size is read in one
// call instead of in read-size pieces.
inline constexpr uint8_t STORAGE_FLAG_IN_MEMORY = 2;

// What a storage's `params` hands out: borrowed from the storage.
struct StorageParamsView {
  const SharedParamsRef& shared;
  const LayoutHint& hint;
  uint8_t flags;
};

// What a storage or an array meta owns.
struct StorageParams {
  SharedParamsRef shared;
  LayoutHint hint;
  uint8_t flags = 0;

  StorageParamsView view() const { return {shared, hint, flags}; }
};

// One more reference on the shared record, a copy of the hint and the flags.
StorageParams clone_params_hint(const StorageParamsView& params);

}  // namespace voq
