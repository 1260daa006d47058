#include "storage/block.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <limits>

#include "panic.h"
#include "read_context.h"
#include "util/buf_pool.h"
#include "util/iter/block.h"
#include "util/iter/strides.h"
#include "util/nd_copy.h"

namespace voq {

namespace {

// The rank parameter of the generic member: any count from 0 to NDIM_MAX,
// known only at run time.
inline constexpr size_t ANY_RANK = std::numeric_limits<size_t>::max();

// Per-dimension lists: fixed arrays for a known rank, inline vectors for the
// generic member.
template <size_t N>
struct RankLists {
  using Unsigned = std::array<uint64_t, N>;
  using Signed = std::array<int64_t, N>;
  static constexpr size_t ndim(size_t) { return N; }
  static Unsigned unsigned_list(size_t) { return {}; }
  static Signed signed_list(size_t) { return {}; }
};
template <>
struct RankLists<ANY_RANK> {
  using Unsigned = Dims;
  using Signed = Strides;
  static size_t ndim(size_t n) { return n; }
  static Unsigned unsigned_list(size_t n) { return Dims::with_len(n); }
  static Signed signed_list(size_t n) { return Strides::with_len(n); }
};

// The bytes from `offset` on. A negative offset (a view with a negative
// stride) starts before the span, in memory the view's maker vouches for.
std::span<std::byte> bytes_from(std::span<std::byte> bytes, int64_t offset) {
  VOQ_ASSERT(offset < 0 || static_cast<uint64_t>(offset) <= bytes.size(),
             "assertion failed: offset <= len");
  const size_t len = static_cast<size_t>(bytes.size() - static_cast<uint64_t>(offset));
  return {bytes.data() + offset, len};
}

// Row-major byte strides of `extents` with item size `itemsize`; nothing when
// a stride does not fit (no buffer could then be laid out that way).
template <class L>
bool row_major_byte_strides(const typename L::Unsigned& extents, uint64_t itemsize, size_t n,
                            typename L::Signed& out) {
  uint64_t running = itemsize;
  // The list's own rank where it is fixed, so that the bound is known.
  for (size_t d = L::ndim(n); d-- > 0;) {
    if (running > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) return false;
    out[d] = static_cast<int64_t>(running);
    if (d > 0 && __builtin_mul_overflow(running, extents[d], &running)) return false;
  }
  return true;
}

template <size_t N>
Status read_blocks_rank(const BlockReadEnv& env, std::span<const Range> region, StridedBuf& view,
                        ReadContext& ctx, std::optional<uint64_t> single_block) {
  using L = RankLists<N>;
  if constexpr (N == ANY_RANK) {
    VOQ_ASSERT(region.size() <= NDIM_MAX, "assertion failed: ndim <= NDIM_MAX");
  } else if (region.size() != N) [[unlikely]] {
    panic(format("ndim {} does not match expected {} for this dimension type", region.size(), N));
  }
  const size_t n = L::ndim(region.size());
  VOQ_ASSERT(env.block_shape.size() == n, "assertion failed: block_shape.len() == ndim");
  VOQ_ASSERT(env.shape.size() == n, "assertion failed: shape.len() == ndim");
  VOQ_ASSERT(view.ndim() == n, "assertion failed: out.ndim() == ndim");

  const uint64_t itemsize = env.dtype.itemsize();
  typename L::Unsigned begin = L::unsigned_list(n), end = L::unsigned_list(n);
  typename L::Unsigned extents = L::unsigned_list(n), block = L::unsigned_list(n);
  typename L::Unsigned grid_steps = L::unsigned_list(n);
  typename L::Signed block_strides = L::signed_list(n), view_strides = L::signed_list(n);
  for (size_t d = 0; d < n; ++d) {
    begin[d] = region[d].begin;
    end[d] = region[d].end;
    extents[d] = end[d] - begin[d];
    block[d] = env.block_shape[d];
    VOQ_ASSERT(block[d] != 0, "assertion failed: block_shape[dim] != 0");
    view_strides[d] = view.strides()[d];
  }
  for (size_t d = 0; d < n; ++d) {
    if (extents[d] == 0) return {};  // an empty region touches no block
  }
  // Block numbers count row-major over the whole grid; the storage has made
  // sure that the grid's block count fits in 64 bits.
  uint64_t step = 1;
  for (size_t d = n; d-- > 0;) {
    grid_steps[d] = step;
    step *= env.shape[d] / block[d] + (env.shape[d] % block[d] != 0);
  }
  uint64_t block_bytes = itemsize;
  for (size_t d = 0; d < n; ++d) block_bytes = checked_mul_or_panic(block_bytes, block[d]);
  // A decoded block is row-major; its byte strides fit because its size does.
  const bool block_strides_fit = row_major_byte_strides<L>(block, itemsize, n, block_strides);
  VOQ_ASSERT(block_strides_fit, "assertion failed: block strides fit in i64");

  std::span<std::byte> bytes = view.data_mut();
  const NdCopyRoutine copy = nd_copy_routine_for(env.dtype);
  // The scratch block is taken when a block first needs it, after that
  // block's stored form has been checked: a block's size comes from the
  // archive, and a stored block that cannot fill it must fail before the
  // memory is asked for.
  std::optional<PooledBuf> scratch;
  std::span<std::byte> scratch_block;
  auto take_scratch = [&](uint64_t number) -> Status {
    if (scratch.has_value()) return {};
    VOQ_TRY_STATUS(env.decode.check(number, block_bytes));
    scratch.emplace(buf_pool_get(ctx.pool(), block_bytes, env.dtype.alignment()));
    scratch_block = scratch->bytes().first(static_cast<size_t>(block_bytes));
    return {};
  };

  // Block k's bytes for copying a piece of length l out of it: from the cache,
  // else decoded into the cache when the piece leaves part of the block's
  // elements (in the array) unread, else decoded into the scratch block.
  // The cache may hold as many bytes as the outermost loop of the read
  // produces at this storage's item size: a read whose pieces each take a
  // part of every block (a flatten of a transpose) then decodes each block
  // once.
  DecodedBlockCache& cache = ctx.block_cache();
  const bool caching = env.cache_source != 0 && block_bytes > 0;
  uint64_t read_budget = 0;
  if (__builtin_mul_overflow(ctx.read_volume(), itemsize, &read_budget)) {
    read_budget = std::numeric_limits<uint64_t>::max();
  }
  const uint64_t thrash_budget = ctx.thrash_budget();
  // (A walk that comes back to its blocks at every step keeps them from the
  // start.)
  read_budget = std::max(read_budget, std::min(ctx.keep_waiting(), thrash_budget));
  auto decoded_block = [&](uint64_t number, const auto& k,
                           const auto& l) -> Result<std::span<const std::byte>> {
    if (caching) {
      uint64_t taken = 1;
      uint64_t in_array = 1;
      for (size_t d = 0; d < n; ++d) {
        taken *= l[d];
        in_array *= std::min(block[d], env.shape[d] - k[d] * block[d]);
      }
      std::span<const std::byte> hit = cache.find(env.cache_source, number, taken);
      if (!hit.empty()) return hit;
      if (taken != in_array || env.reread) {
        VOQ_TRY_STATUS(env.decode.check(number, block_bytes));
        const DecodedBlockCache::Slot slot =
            cache.reserve(block_bytes, env.dtype.alignment(), read_budget, thrash_budget);
        VOQ_TRY_STATUS(env.decode(number, slot.bytes));
        cache.commit(slot, env.cache_source, number, in_array, taken);
        return std::span<const std::byte>(slot.bytes);
      }
    }
    VOQ_TRY_STATUS(take_scratch(number));
    VOQ_TRY_STATUS(env.decode(number, scratch_block));
    return std::span<const std::byte>(scratch_block);
  };

  if (single_block.has_value()) {
    typename L::Unsigned k = L::unsigned_list(n);
    uint64_t src_offset = 0;
    for (size_t d = 0; d < n; ++d) {
      k[d] = begin[d] / block[d];
      src_offset += static_cast<uint64_t>(block_strides[d]) * (begin[d] % block[d]);
    }
    VOQ_TRY(std::span<const std::byte> decoded, decoded_block(*single_block, k, extents));
    copy(NdCopyRequest{decoded.subspan(src_offset), bytes, extents, block_strides, view_strides,
                       item_layout(env.dtype)});
    return {};
  }

  // Whole blocks may land straight in the view when the view is row-major
  // over the region (dimensions of extent 1 excepted: their stride is never
  // used) and, after the first dimension whose block extent exceeds 1, the
  // region spans exactly one block: such a block is then one contiguous run
  // of the view with the block's own strides.
  typename L::Signed region_strides = L::signed_list(n);
  bool straight = row_major_byte_strides<L>(extents, itemsize, n, region_strides);
  for (size_t d = 0; straight && d < n; ++d) {
    straight = extents[d] == 1 || view_strides[d] == region_strides[d];
  }
  bool past_first_long = false;
  for (size_t d = 0; straight && d < n; ++d) {
    if (past_first_long) straight = extents[d] == block[d];
    past_first_long = past_first_long || block[d] > 1;
  }

  const ItemLayout item = item_layout(env.dtype);
  // One block k with its part of the region: offset p and length l in each
  // dimension, in items from the block's start.
  auto visit = [&](const auto& k, const auto& p, const auto& l) -> Status {
    // A region of many blocks may be a whole read (a chain of views is read
    // in one call): it answers Ctrl-C as it goes.
    VOQ_TRY_STATUS(ctx.poll_interrupt());
    uint64_t number = 0;
    int64_t offset = 0;
    bool whole = true;
    bool empty = false;
    uint64_t src_offset = 0;
    for (size_t d = 0; d < n; ++d) {
      number += k[d] * grid_steps[d];
      const uint64_t position = k[d] * block[d] + p[d] - begin[d];  // inside the region
      offset = wrapping_add(offset, wrapping_mul(view_strides[d], position));
      whole = whole && l[d] == block[d];
      empty = empty || l[d] == 0;
      src_offset += static_cast<uint64_t>(block_strides[d]) * p[d];
    }
    if (straight && whole && !(caching && env.reread) &&
        (!caching || !cache.holds(env.cache_source, number))) {
      VOQ_ASSERT(offset >= 0 && static_cast<uint64_t>(offset) <= bytes.size() &&
                     block_bytes <= bytes.size() - static_cast<uint64_t>(offset),
                 "assertion failed: offset + block bytes <= out len");
      return env.decode(
          number, bytes.subspan(static_cast<size_t>(offset), static_cast<size_t>(block_bytes)));
    }
    VOQ_TRY(std::span<const std::byte> decoded, decoded_block(number, k, l));
    if (empty) return {};
    copy(NdCopyRequest{decoded.subspan(src_offset), bytes_from(bytes, offset), l, block_strides,
                       view_strides, item});
    return {};
  };

  if constexpr (N == ANY_RANK) {
    for (auto blocks = make_block_iter(begin, end, block); !blocks.done(); blocks.advance()) {
      const BlockIter& part = blocks.extension();
      VOQ_TRY_STATUS(visit(blocks.index(), part.offset(), part.len()));
    }
  } else {
    // The touched blocks k, first[d] <= k[d] < last[d], last dimension fastest.
    typename L::Unsigned first, last, k, p, l;
    for (size_t d = 0; d < N; ++d) {
      first[d] = begin[d] / block[d];
      last[d] = end[d] / block[d] + (end[d] % block[d] != 0);
    }
    k = first;
    for (;;) {
      for (size_t d = 0; d < N; ++d) {
        const uint64_t start = k[d] * block[d];
        p[d] = std::max(begin[d], start) - start;
        l[d] = std::min(end[d] - start, block[d]) - p[d];
      }
      VOQ_TRY_STATUS(visit(k, p, l));
      size_t d = N;
      while (d > 0 && ++k[d - 1] == last[d - 1]) {
        k[d - 1] = first[d - 1];
        --d;
      }
      if (d == 0) break;
    }
  }
  return {};
}

}  // namespace

Status read_blocks(const BlockReadEnv& env, std::span<const Range> region, StridedBuf& view,
                   ReadContext& ctx, std::optional<uint64_t> single_block) {
  switch (region.size()) {
    case 1:
      return read_blocks_rank<1>(env, region, view, ctx, single_block);
    case 2:
      return read_blocks_rank<2>(env, region, view, ctx, single_block);
    case 3:
      return read_blocks_rank<3>(env, region, view, ctx, single_block);
    case 4:
      return read_blocks_rank<4>(env, region, view, ctx, single_block);
    default:
      return read_blocks_rank<ANY_RANK>(env, region, view, ctx, single_block);
  }
}

Result<StridedBuf> read_region_by_blocks(const BlockReadEnv& env,
                                         std::span<const uint8_t> dim_order,
                                         std::span<const Range> region, ReadContext& ctx,
                                         StridedBuf* out) {
  const size_t n = env.shape.size();
  VOQ_TRY_STATUS(check_region(region, env.shape));
  VOQ_TRY_STATUS(check_out_buffer(out, n));
  const Dims extents = region_extents(region);
  const uint64_t itemsize = env.dtype.itemsize();
  if (out != nullptr) VOQ_TRY_STATUS(check_out_covers_region(*out, extents, itemsize));

  Result<uint64_t> region_bytes = shape_byte_size(extents, itemsize);
  StridedBuf view = output_view_for_region(out, ctx.pool(), extents, env.dtype.itemsize(),
                                           env.dtype.alignment(), dim_order);
  for (uint64_t extent : extents) {
    if (extent == 0) return view;
  }

  VOQ_ASSERT(env.block_shape.size() == n, "assertion failed: block_shape.len() == ndim");
  // The view is row-major over the region, dimensions of extent 1 included.
  // A region whose byte size does not fit in 64 bits cannot be laid out so.
  bool contiguous = region_bytes.has_value() && view.ndim() == n;
  uint64_t running = itemsize;
  for (size_t d = n; contiguous && d-- > 0;) {
    contiguous = view.strides()[d] >= 0 && static_cast<uint64_t>(view.strides()[d]) == running;
    running *= extents[d];  // a suffix product of the region's byte size
  }

  bool single = true;
  bool aligned = true;
  uint64_t number = 0;
  for (size_t d = 0; d < n; ++d) {
    const uint64_t block = env.block_shape[d];
    const uint64_t first = region[d].begin / block;
    const uint64_t last = region[d].end / block + (region[d].end % block != 0);
    single = single && last == first + 1;
    aligned = aligned && region[d].begin % block == 0 && region[d].end % block == 0;
    const uint64_t blocks_in_dim = env.shape[d] / block + (env.shape[d] % block != 0);
    number = number * blocks_in_dim + first;
  }

  Status status;
  if (single && contiguous && aligned && !(env.reread && env.cache_source != 0)) {
    // Exactly one whole block of a row-major view (a 0-d array included).
    std::span<std::byte> bytes = view.data_mut();
    VOQ_ASSERT(*region_bytes <= bytes.size(), "assertion failed: out len >= region bytes");
    std::span<const std::byte> cached;
    if (env.cache_source != 0) {
      cached = ctx.block_cache().find(env.cache_source, number,
                                       itemsize == 0 ? 0 : *region_bytes / itemsize);
    }
    if (cached.size() == *region_bytes) {
      std::memcpy(bytes.data(), cached.data(), cached.size());
    } else {
      status = env.decode(number, bytes.first(static_cast<size_t>(*region_bytes)));
    }
  } else {
    status = read_blocks(env, region, view, ctx,
                         single ? std::optional<uint64_t>(number) : std::nullopt);
  }
  // On failure a pooled view goes back to the pool as it is dropped here.
  VOQ_TRY_STATUS(std::move(status));
  return view;
}

}  // namespace voq
