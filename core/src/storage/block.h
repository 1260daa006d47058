// Region reads of a block-compressed array: only the blocks that meet the
// region are decoded, each exactly once, either straight into the output
// (whole blocks of a suitably laid out output) or into one scratch block from
// which the overlapping part is copied.
#pragma once

#include <concepts>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <type_traits>

#include "dimension.h"
#include "dtype.h"
#include "error.h"
#include "read_context.h"
#include "storage/buf.h"

namespace voq {

// A borrowed callable that decodes block i (row-major number in the whole
// block grid) into `dst`, exactly one block's bytes. It refers to the callable
// it was made from, which must outlive it. A callable may also have
// `Status check(uint64_t i, uint64_t block_bytes)`, which judges block i's
// stored form without decoding it; reads call it before they take memory for
// a block, so that a stored block that cannot fill one fails first.
class BlockDecodeFn {
 public:
  template <class F>
    requires(!std::same_as<std::remove_cvref_t<F>, BlockDecodeFn> &&
             std::is_invocable_r_v<Status, F&, uint64_t, std::span<std::byte>>)
  BlockDecodeFn(F& fn)  // implicit, as a reference wrapper is
      : object_(&fn),
        call_([](void* object, uint64_t i, std::span<std::byte> dst) -> Status {
          return (*static_cast<F*>(object))(i, dst);
        }),
        check_([](void* object, uint64_t i, uint64_t block_bytes) -> Status {
          if constexpr (requires(F& f) { f.check(i, block_bytes); }) {
            return static_cast<F*>(object)->check(i, block_bytes);
          } else {
            return {};
          }
        }) {}

  Status operator()(uint64_t i, std::span<std::byte> dst) const { return call_(object_, i, dst); }
  Status check(uint64_t i, uint64_t block_bytes) const { return check_(object_, i, block_bytes); }

 private:
  void* object_;
  Status (*call_)(void*, uint64_t, std::span<std::byte>);
  Status (*check_)(void*, uint64_t, uint64_t);
};

// What a block-wise read needs of its storage: borrowed for one read.
struct BlockReadEnv {
  std::span<const uint64_t> shape;
  const Dtype& dtype;
  // One extent (>= 1) per dimension; a decoded block is these items row-major.
  std::span<const uint32_t> block_shape;
  BlockDecodeFn decode;
  // The storage's name in the read's decoded-block cache
  // (`DecodedBlockCache::new_source_id`); 0 keeps its blocks out of the cache.
  uint64_t cache_source = 0;
  // The read reaches this storage more than once (along paths that may ask
  // for other regions of it): every block it decodes goes through the
  // cache, so that the later reads copy it.
  bool reread = false;
};

// Reads `region` of the array described by `env`: checks the region
// (InvalidIndex), `out` (check_out_buffer, then
// check_out_covers_region), then fills `out` or, without it, a pooled
// buffer laid out along `dim_order`. A region with an extent of 0 decodes
// nothing. On a decode error the error is returned, a pooled output has gone
// back to the pool, and a caller's buffer keeps what earlier blocks wrote.
Result<StridedBuf> read_region_by_blocks(const BlockReadEnv& env,
                                         std::span<const uint8_t> dim_order,
                                         std::span<const Range> region, ReadContext& ctx,
                                         StridedBuf* out);

// The block-wise part: decodes every block that meets `region` (or only
// `single_block`, which must then hold the whole region) and places its part
// of the region in `view`, using at most one scratch block from ctx's pool.
// With a cache source, a block found in ctx's decoded-block cache is copied
// from there instead of decoded, and a block of which the region takes only a
// part is kept there: the rest of the read is likely to ask for the rest.
// Fixed-rank code serves 1 to 4 dimensions, a generic walk the others. The
// region must be checked against the shape and `view` must hold it; an empty
// region decodes nothing.
Status read_blocks(const BlockReadEnv& env, std::span<const Range> region, StridedBuf& view,
                   ReadContext& ctx, std::optional<uint64_t> single_block);

}  // namespace voq
