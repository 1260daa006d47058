// The user's array params and their resolution against an array's shape and
// dtype into the records a storage keeps.
//
// Every field of `ArrayParams` is optional. A writer that re-encodes an array
// first fills the unset fields from the source (`inherit_params`);
// `resolve_params` completes the rest from defaults and the array's shape and
// dtype; `resolve_leaf_params` resolves and splits the result into the shared
// settings and the layout hint of a leaf storage.
#pragma once

#include <algorithm>
#include <cstdint>
#include <optional>
#include <span>

#include "codec/codec_config.h"
#include "dtype.h"
#include "error.h"
#include "storage/layout_hint.h"
#include "storage/storage_params.h"
#include "util/bitmap.h"

namespace voq {

// Fixed stand-ins for the first- and second-level data cache sizes; nothing
// is measured at run time.
struct DefaultSizes {
  uint64_t level1 = 32768;
  uint64_t level2 = 262144;

  uint64_t block_size() const { return level1; }
  uint64_t read_size_floor() const { return std::max(level2 >> 4, level1 >> 1); }
  uint64_t read_size_ceiling() const { return level2 >> 1; }
};
// Built once per process, on first use.
const DefaultSizes& default_sizes();

struct ArrayParams {
  std::optional<uint64_t> block_size;  // bytes; the budget of one block
  std::optional<ReadSize> read_size;   // 1 <= min <= max as `set_read_size` stores it
  std::optional<BlockShape> block_shape;
  // Flag d pins the block extent of dimension d: derivation keeps it as given.
  std::optional<Bitmap> block_shape_fixed_dims;
  std::optional<CodecConfig> codec;

  friend bool operator==(const ArrayParams&, const ArrayParams&) = default;
};

// Setters for the params-dictionary parser. Each writes one field, or returns
// an `Error` and leaves the params unchanged (the codec setters leave the
// codec settings present).
Status params_set_block_shape(ArrayParams& params, std::span<const uint32_t> extents);
Status params_set_fixed_dims(ArrayParams& params, std::span<const bool> flags);
// Stores (m, max(max, m)) with m = max(min, 1).
void set_read_size(ArrayParams& params, uint64_t min, uint64_t max);
// Sets the default codec settings if there are none.
void params_ensure_codec(ArrayParams& params);
Status params_set_codec_level(ArrayParams& params, int32_t level);
Status params_set_filters(ArrayParams& params, std::span<const Filter> filters);

// Fills the unset fields from a source storage's params. A block shape taken
// from the source brings the source's pinned dimensions with it.
void inherit_params(ArrayParams& params, const StorageParamsView& source);

// Completes `params` for an array of `shape` and `dtype`: afterwards block
// size, read size, block shape (one extent in 1..max(extent, 1) per
// dimension) and pinned dimensions are all present; the codec settings are
// not touched. On error `params` is unchanged.
Status resolve_params(ArrayParams& params, std::span<const uint64_t> shape, const Dtype& dtype);

// Resolves and builds the params of a leaf storage: a new shared record and
// a leaf hint (total weight 1, weights 0, identity dimension order), with
// `flags` stored unchanged.
Result<StorageParams> resolve_leaf_params(ArrayParams params, std::span<const uint64_t> shape,
                                          const Dtype& dtype, uint8_t flags);

}  // namespace voq
