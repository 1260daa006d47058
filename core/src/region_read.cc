#include "region_read.h"

#include <algorithm>
#include <limits>
#include <optional>
#include <vector>

#include "ops/shape_ops/concatenate.h"
#include "ops/shape_ops/insert_dim.h"
#include "ops/shape_ops/permute_dims.h"
#include "ops/shape_ops/remove_dim.h"
#include "ops/shape_ops/reshape.h"
#include "ops/shape_ops/roll.h"
#include "ops/shape_ops/stack.h"
#include "ops/shape_ops/tile.h"
#include "panic.h"
#include "read_context.h"
#include "read_plan.h"
#include "storage/block_shape.h"

namespace voq {

namespace {

// The dim of more than one index along which the destination's elements
// lie closest; extents.size() when there is none.
size_t innermost_dim(std::span<const uint64_t> extents, std::span<const int64_t> dest_strides) {
  const size_t ndim = extents.size();
  auto magnitude = [](int64_t stride) {
    return stride < 0 ? 0 - static_cast<uint64_t>(stride) : static_cast<uint64_t>(stride);
  };
  size_t inner = ndim;
  for (size_t d = 0; d < ndim; ++d) {
    if (extents[d] < 2) continue;
    if (inner == ndim || magnitude(dest_strides[d]) < magnitude(dest_strides[inner])) inner = d;
  }
  return inner;
}

// A root dimension of full weight repeats every element of its input along it
// (a broadcast): a piece as long as the region along it reads no more of the
// input. When it is also the destination's innermost dimension, a piece cut
// short along it would fill the destination in short runs, one memory page
// per row apart; so it gets the whole region (within the read size `max`)
// and the other dimensions, lightest first, give up the room.
void widen_along_repeated_runs(Dims& read_shape, std::span<const uint64_t> extents,
                               std::span<const uint64_t> array_extents,
                               std::span<const int64_t> dest_strides, const LayoutHint& hint,
                               uint64_t max) {
  constexpr uint16_t kFullWeight = 65535;
  const size_t ndim = extents.size();
  const size_t inner = innermost_dim(extents, dest_strides);
  if (inner == ndim || hint.dim_weights.size() <= inner || hint.dim_weights[inner] != kFullWeight) {
    return;
  }
  const uint64_t wide = std::min(extents[inner], max);
  if (read_shape[inner] >= wide) return;
  read_shape[inner] = wide == extents[inner] ? std::max<uint64_t>(array_extents[inner], 1) : wide;
  // Items of a piece: a read extent beyond the region's counts as the region's.
  auto piece_items = [&] {
    Dims piece = Dims::with_len(ndim);
    for (size_t d = 0; d < ndim; ++d) piece[d] = std::min(read_shape[d], extents[d]);
    return saturating_item_count(piece.span());
  };
  uint64_t product = piece_items();
  for (uint8_t d : hint.weight_order) {
    if (product <= max) break;
    if (d == inner || d >= ndim) continue;
    const uint64_t rest = std::max<uint64_t>(product / std::min(read_shape[d], extents[d]), 1);
    read_shape[d] = std::max<uint64_t>(1, std::min(read_shape[d], max / rest));
    product = piece_items();
  }
}

// Leaf blocks up to this size are read by pieces of whole blocks; larger
// ones are read by pieces within them.
constexpr uint64_t kLargestPieceBytes = uint64_t{4} << 20;
// The fewest elements a piece takes along the destination's innermost dim,
// where the blocks let it: shorter runs fill it (and compute) slowly.
constexpr uint64_t kMinRun = 256;

// The read shape of a chunked read of elementwise operations and views that
// move boxes over compressed leaves of one block shape. The layout hint of
// a node merges the block shapes of its operands, and that of a broadcast
// scalar can make pieces that cut every block (rows of a leaf in column
// blocks, plus a number): each piece then takes a part of every block it
// meets, from the decoded-block cache while the blocks fit what it may
// hold, else decoding them all again. Pieces then follow the leaves'
// blocks, scaled as usual, never smaller than a block that is not large,
// and a few blocks wide along the destination's innermost dim, so that they
// fill it (and compute) in runs that are not a few elements long.
void align_to_leaf_blocks(Dims& read_shape, const ArrayRef& array,
                          std::span<const uint64_t> extents, std::span<const int64_t> dest_strides,
                          uint64_t min, uint64_t max) {
  // (Widened, a piece stays within a core's cache.)
  constexpr uint64_t kWidenedPieceBytes = uint64_t{1} << 20;
  const ArrayMeta& meta = array.meta();
  const size_t ndim = extents.size();
  const std::optional<ArrayObject::LeafBlocks>& blocks = array.object().leaf_blocks();
  if (!blocks || blocks->shape.size() != ndim || blocks->bytes > kLargestPieceBytes) return;
  const Dims& block = blocks->shape;
  bool splits = false;
  for (size_t d = 0; d < ndim; ++d) {
    splits |= read_shape[d] < meta.shape[d] && read_shape[d] % block[d] != 0;
  }
  if (!splits) return;
  const uint64_t block_items = saturating_item_count(block.span());
  Dims aligned = block;
  scale_block_shape(aligned.span(), extents, meta.shape, min, std::max(max, block_items),
                    meta.params.hint.dim_weights, meta.params.hint.weight_order);
  const size_t inner = innermost_dim(extents, dest_strides);
  if (inner < ndim && aligned[inner] < std::min(kMinRun, extents[inner])) {
    // (Whole blocks along it: each is still decoded once.)
    const uint64_t piece_bytes =
        std::max<uint64_t>(saturating_item_count(aligned.span()) * blocks->bytes / block_items, 1);
    const uint64_t room = std::max<uint64_t>(kWidenedPieceBytes / piece_bytes, 1);
    const uint64_t want = (std::min(kMinRun, extents[inner]) + aligned[inner] - 1) / aligned[inner];
    aligned[inner] *= std::min(want, room);
  }
  read_shape = aligned;
}

}  // namespace

bool every_path_below(const Storage& root, const std::function<bool(const Storage&)>& passes,
                      const std::function<bool(const Storage&)>& leaf_ok) {
  constexpr size_t kMaxStorages = 64;
  InlineVec<const Storage*, kMaxStorages> pending;
  pending.push_back(&root);
  size_t seen = 0;
  while (!pending.empty()) {
    const Storage* storage = pending.back();
    pending.resize(pending.size() - 1);
    if (const auto* ref = dynamic_cast<const ArrayRef*>(storage)) storage = &ref->as_storage();
    const StorageDescription description = storage->describe();
    if (description.name == "IntoType") {  // a typed handle: its array reads
      pending.push_back(description.inputs.front());
      continue;
    }
    if (description.inputs.empty()) {
      if (seen == 0 || !leaf_ok(*storage)) return false;  // (seen 0: the root itself)
      continue;
    }
    if (!passes(*storage)) return false;
    seen += description.inputs.size();
    if (seen >= kMaxStorages) return false;
    for (const Storage* input : description.inputs) pending.push_back(input);
  }
  return true;
}

namespace {

// The blocks of the block-compressed `leaf` as dims of a root of `ndim`
// dims see them (`perm`: through a transpose); none for any other leaf.
std::optional<StripLeaf> strip_leaf_seen(const Storage& leaf, std::span<const uint8_t> perm,
                                         size_t ndim) {
  const StorageParamsView params = leaf.params();
  const std::span<const uint32_t> block = params.hint.block_shape.span();
  if ((params.flags & STORAGE_FLAG_COMPRESSED) == 0 || block.size() != ndim) return std::nullopt;
  StripLeaf strip{Dims::with_len(block.size()), leaf.dtype().itemsize()};
  for (size_t d = 0; d < block.size(); ++d) strip.block[d] = block[perm.empty() ? d : perm[d]];
  return strip;
}

}  // namespace

std::optional<StripLeaf> own_strip_leaf(const Storage& root) {
  const Storage* leaf = &root;
  for (;;) {
    if (const auto* ref = dynamic_cast<const ArrayRef*>(leaf)) leaf = &ref->as_storage();
    const StorageDescription description = leaf->describe();
    if (description.inputs.empty()) break;
    if (description.name != "IntoType") return std::nullopt;
    leaf = description.inputs.front();
  }
  return strip_leaf_seen(*leaf, {}, root.shape().size());
}

std::optional<std::vector<StripLeaf>> elementwise_strip_leaves(const Storage& root,
                                                               bool strips_only) {
  const std::span<const uint64_t> shape = root.shape();
  if (shape.empty()) return std::nullopt;
  std::vector<StripLeaf> strips;
  std::vector<std::pair<const Storage*, Dims>> leaves;
  // A leaf's blocks, as the root's dims see them (`perm`: a transpose's).
  const auto add = [&](const Storage& leaf, std::span<const uint8_t> perm) {
    const std::optional<StripLeaf> strip = strip_leaf_seen(leaf, perm, shape.size());
    if (!strip || (strips_only && strip->block.back() >= shape.back()) ||
        std::ranges::find(leaves, std::pair{&leaf, strip->block}) != leaves.end()) {
      return;
    }
    leaves.emplace_back(&leaf, strip->block);
    strips.push_back(*strip);
  };
  const auto of_shape = [&](const Storage& storage) {
    return std::ranges::equal(storage.shape(), shape);
  };
  // (Where all leaves are asked for, one seen through a transpose counts
  // with its blocks turned: the planes of a plane's transpose times a plane
  // are folded block by block as well.)
  std::vector<const Storage*> turned;  // such leaves, until the walk meets them
  const bool elementwise = every_path_below(
      root,
      [&](const Storage& storage) {
        if (const auto* permute = dynamic_cast<const PermuteDims*>(&storage);
            permute != nullptr && !strips_only && of_shape(storage)) {
          const Storage& leaf = permute->input().as_storage();
          if (!leaf.describe().inputs.empty()) return false;
          add(leaf, permute->perm());
          turned.push_back(&leaf);
          return true;
        }
        return !storage.maps_input_regions() && of_shape(storage);
      },
      [&](const Storage& leaf) {
        if (const auto it = std::ranges::find(turned, &leaf); it != turned.end()) {
          turned.erase(it);
          return true;
        }
        if (!of_shape(leaf)) return false;
        add(leaf, {});
        return true;
      });
  if (!elementwise || strips.empty()) return std::nullopt;
  return strips;
}

StripsWaiting strip_blocks_waiting(std::span<const StripLeaf> leaves, std::span<const Range> whole,
                                   size_t along, uint64_t step) {
  StripsWaiting waiting;
  for (const StripLeaf& leaf : leaves) {
    const Dims& block = leaf.block;
    if (block.size() != whole.size() || step >= block[along]) continue;
    waiting.narrowest = std::min<uint64_t>(waiting.narrowest, block.back());
    waiting.widest = std::max<uint64_t>(waiting.widest, block.back());
    waiting.itemsize = std::max(waiting.itemsize, leaf.itemsize);
    waiting.block_bytes =
        std::max(waiting.block_bytes,
                 saturating_mul(saturating_item_count(block.span()), leaf.itemsize));
    // The blocks every other dim meets, each one step ahead along `along`.
    uint64_t bytes = leaf.itemsize * block[along];
    for (size_t d = 0; d < whole.size(); ++d) {
      if (d == along) continue;
      const uint64_t met = (whole[d].end + block[d] - 1) / block[d] - whole[d].begin / block[d];
      bytes = saturating_mul(bytes, met * block[d]);
    }
    waiting.bytes = saturating_add(waiting.bytes, bytes);
  }
  return waiting;
}

namespace {

// How many blocks of `block` (of an array of `shape`) `piece`, a part of
// `box`, asks for part of, not all of what `box` asks of them: the blocks
// that wait for the box's other pieces. (Those the box cuts alike wait for
// a read beyond it, however it is cut.)
uint64_t blocks_cut_within(std::span<const Range> piece, std::span<const Range> box,
                           std::span<const uint64_t> shape, std::span<const uint32_t> block) {
  uint64_t met = 1;
  uint64_t alike = 1;  // of those met, the ones the piece takes as the box does
  for (size_t d = 0; d < piece.size(); ++d) {
    if (piece[d].len() == 0) return 0;
    const uint64_t first = piece[d].begin / block[d];
    const uint64_t last = (piece[d].end - 1) / block[d];
    uint64_t same = 0;
    for (const uint64_t k : {first, last}) {
      const uint64_t begin = k * block[d];
      const uint64_t end = std::min<uint64_t>(begin + block[d], shape[d]);
      same += std::max(piece[d].begin, begin) == std::max(box[d].begin, begin) &&
              std::min(piece[d].end, end) == std::min(box[d].end, end);
      if (first == last) break;
    }
    const uint64_t inner = last - first + 1 - std::min<uint64_t>(last - first + 1, 2);
    met = saturating_mul(met, last - first + 1);
    alike = saturating_mul(alike, same + inner);
  }
  return met - alike;
}

// How many blocks of `block` (of an array of `shape`) `box` asks for part
// of, not all of.
uint64_t blocks_cut(std::span<const Range> box, std::span<const uint64_t> shape,
                    std::span<const uint32_t> block) {
  return blocks_cut_within(box, full_region(shape).span(), shape, block);
}

// Visits `root` and the storages below it through views, joins and
// elementwise storages (not below a reduction: it reads its input its own
// way; but, when `through_root_fold`, below `root` itself or one that the
// root reaches through storages of one input, a slice of a reduction: read
// piece by piece, each piece reads its own part of the input), each with
// the region a read of `region` of `root` asks of it, as
// `visit(storage, region, leaf, parent_items)` (`parent_items`: the
// elements asked of the storage that asks this one, none for the root);
// array handles are seen through. With `apart`, a storage that names far
// apart parts of its input and reads them apart (a roll across its wrap)
// has each part visited on its own, where otherwise the box around them
// stands for them. With `through_every_fold`, below every reduction too,
// each asked for what its part of the output folds. False once `visit`
// returns false, or past a few dozen storages.
template <typename Visit>
bool walk_input_regions(const Storage& root, std::span<const Range> region, const Visit& visit,
                        bool through_root_fold = false, bool apart = false,
                        bool through_every_fold = false) {
  constexpr size_t kMaxStorages = 64;
  struct Pending {
    const Storage* storage;
    Region region;
    std::optional<uint64_t> parent_items;
    bool top;  // the root, or reached from it through storages of one input
  };
  std::vector<Pending> pending{{&root, Region::from(region), std::nullopt, true}};
  for (size_t seen = 0; !pending.empty(); ++seen) {
    if (seen >= kMaxStorages) return false;
    Pending next = std::move(pending.back());
    pending.pop_back();
    const Storage* storage = next.storage;
    if (const auto* ref = dynamic_cast<const ArrayRef*>(storage)) storage = &ref->as_storage();
    const StorageDescription description = storage->describe();
    const bool leaf = description.inputs.empty();
    if (!visit(*storage, next.region, leaf, next.parent_items)) return false;
    if (leaf ||
        (storage->folds_its_input() && !through_every_fold && !(through_root_fold && next.top))) {
      continue;
    }
    const uint64_t items = saturating_item_count(region_extents(next.region.span()).span());
    const bool top =
        next.top && description.inputs.size() == 1 && !storage->folds_its_input();
    for (size_t i = 0; i < description.inputs.size(); ++i) {
      const Storage* input = description.inputs[i];
      // (A reshape reads the box around its parts where it holds little
      // more than them.)
      if (apart && storage->names_parts_apart() &&
          dynamic_cast<const Reshape*>(storage) == nullptr) {
        for (Region& part : storage->input_boxes(i, input->shape(), next.region.span())) {
          pending.push_back(Pending{input, std::move(part), items, top});
        }
        continue;
      }
      std::optional<Region> box = storage->input_region(i, input->shape(), next.region.span());
      if (box) pending.push_back(Pending{input, std::move(*box), items, top});
    }
  }
  return true;
}

// The compressed leaves under `root` that a read of `region` asks for parts
// of (those a read of `root` itself asks for only where `root_leaf_waits`),
// each once, with the first region asked of it, as
// `visit(leaf, region, block)`. False where the graph is too large to walk.
template <typename Visit>
bool walk_compressed_leaves(const Storage& root, std::span<const Range> region,
                            bool through_root_fold, bool root_leaf_waits, const Visit& visit,
                            bool through_every_fold = false) {
  std::vector<const Storage*> leaves;
  return walk_input_regions(
      root, region,
      [&](const Storage& storage, const Region& asked, bool leaf, std::optional<uint64_t> parent) {
        // (A leaf read by itself keeps its own blocks.)
        if (!leaf || (!parent && !root_leaf_waits)) return true;
        const StorageParamsView params = storage.params();
        const std::span<const uint32_t> block = params.hint.block_shape.span();
        if ((params.flags & STORAGE_FLAG_COMPRESSED) == 0 ||
            block.size() != storage.shape().size() ||
            std::ranges::find(leaves, &storage) != leaves.end()) {
          return true;
        }
        leaves.push_back(&storage);
        visit(storage, asked, block);
        return true;
      },
      through_root_fold, /*apart=*/true, through_every_fold);
}

// The bytes of `block`-shaped blocks of `leaf`.
uint64_t block_bytes_of(const Storage& leaf, std::span<const uint32_t> block) {
  uint64_t bytes = leaf.dtype().itemsize();
  for (const uint32_t extent : block) bytes = saturating_mul(bytes, extent);
  return bytes;
}

}  // namespace

uint64_t blocks_met_bytes(const Storage& root, std::span<const Range> region) {
  uint64_t bytes = 0;
  const bool walked = walk_compressed_leaves(
      root, region, false, true,
      [&](const Storage& leaf, const Region& asked, std::span<const uint32_t> block) {
        uint64_t met = block_bytes_of(leaf, block);
        for (size_t d = 0; d < block.size(); ++d) {
          if (asked[d].len() == 0) return;
          met = saturating_mul(met, (asked[d].end - 1) / block[d] - asked[d].begin / block[d] + 1);
        }
        bytes = saturating_add(bytes, met);
      });
  return walked ? bytes : UINT64_MAX;
}

StripsWaiting piece_blocks_waiting(const Storage& root, std::span<const Range> box,
                                   std::span<const Range> piece, bool through_root_fold,
                                   bool through_every_fold) {
  StripsWaiting waiting;
  waiting.bytes = UINT64_MAX;
  std::vector<std::pair<const Storage*, Region>> boxes;
  if (!walk_compressed_leaves(
          root, box, through_root_fold, false,
          [&](const Storage& leaf, const Region& asked, std::span<const uint32_t>) {
            boxes.emplace_back(&leaf, asked);
          },
          through_every_fold)) {
    return waiting;
  }
  waiting.bytes = 0;
  const bool walked = walk_compressed_leaves(
      root, piece, through_root_fold, false,
      [&](const Storage& leaf, const Region& asked, std::span<const uint32_t> block) {
        const std::span<const uint64_t> shape = leaf.shape();
        auto in_box = std::ranges::find(boxes, &leaf, &std::pair<const Storage*, Region>::first);
        const uint64_t cut =
            in_box != boxes.end() && region_contains(in_box->second.span(), asked.span())
                ? blocks_cut_within(asked.span(), in_box->second.span(), shape, block)
                : blocks_cut(asked.span(), shape, block);
        if (cut == 0) return;
        const uint64_t bytes = block_bytes_of(leaf, block);
        waiting.bytes = saturating_add(waiting.bytes, saturating_mul(bytes, cut));
        waiting.itemsize = std::max<uint64_t>(waiting.itemsize, leaf.dtype().itemsize());
        waiting.block_bytes = std::max(waiting.block_bytes, bytes);
      },
      through_every_fold);
  if (!walked) waiting.bytes = UINT64_MAX;
  return waiting;
}

StripsWaiting step_blocks_waiting(const Storage& root, std::span<const Range> whole, size_t along,
                                  uint64_t step, bool through_root_fold, bool root_leaf_waits) {
  StripsWaiting waiting;
  Region first = Region::from(whole);
  first[along].end = std::min(whole[along].end, whole[along].begin + step);
  // (A roll across its wrap is seen to ask for its two parts apart: the box
  // around them would cut no block where the parts cut them.)
  const bool walked = walk_compressed_leaves(
      root, first.span(), through_root_fold, root_leaf_waits,
      [&](const Storage& leaf, const Region& region, std::span<const uint32_t> block) {
        const uint64_t cut = blocks_cut(region.span(), leaf.shape(), block);
        if (cut == 0) return;
        const uint64_t bytes = block_bytes_of(leaf, block);
        waiting.bytes = saturating_add(waiting.bytes, saturating_mul(bytes, cut));
        waiting.itemsize = std::max<uint64_t>(waiting.itemsize, leaf.dtype().itemsize());
        waiting.block_bytes = std::max(waiting.block_bytes, bytes);
      });
  return walked ? waiting : StripsWaiting{};
}

uint64_t StripsWaiting::read_keeps(uint64_t read_bytes, const ReadContext& ctx) const {
  return std::max({read_bytes, saturating_mul(ctx.read_volume(), itemsize),
                   DecodedBlockCache::kBudgetBytes,
                   saturating_mul(block_bytes, DecodedBlockCache::kMinBlocks)});
}

uint64_t StripsWaiting::cache_keeps(uint64_t read_bytes, const ReadContext& ctx) const {
  return std::max({read_bytes, saturating_mul(ctx.read_volume(), itemsize), kept_beside_read(ctx)});
}

uint64_t StripsWaiting::kept_beside_read(const ReadContext& ctx) const {
  return std::max({DecodedBlockCache::kBudgetBytes,
                   saturating_mul(block_bytes, DecodedBlockCache::kMinBlocks),
                   ctx.thrash_allowance()});
}

namespace {

// Whether `bytes` are well past `kept`: half as many again.
bool well_past(uint64_t bytes, uint64_t kept) {
  return bytes != 0 && bytes > saturating_add(kept, kept / 2);
}

}  // namespace

bool StripsWaiting::thrash_cache(uint64_t read_bytes, const ReadContext& ctx) const {
  return well_past(bytes, cache_keeps(read_bytes, ctx));
}

bool StripsWaiting::outgrow_read(uint64_t read_bytes, const ReadContext& ctx) const {
  return well_past(bytes, read_keeps(read_bytes, ctx));
}

bool StripsWaiting::overflow_cache(uint64_t read_bytes, const ReadContext& ctx) const {
  return bytes != 0 && bytes > cache_keeps(read_bytes, ctx);
}

namespace {

// The elements each storage under `root` is asked for over a read of
// `region` (through views, joins and elementwise storages, as
// `walk_input_regions` goes, each storage once with all it is asked for);
// none for graphs too large to walk.
using ItemsAsked = std::vector<std::pair<const Storage*, uint64_t>>;
std::optional<ItemsAsked> items_asked_below(const Storage& root, std::span<const Range> region,
                                            bool through_root_fold) {
  ItemsAsked asked;
  const bool walked = walk_input_regions(
      root, region,
      [&](const Storage& storage, const Region& box, bool, std::optional<uint64_t> parent) {
        if (!parent) return true;
        const uint64_t items = saturating_item_count(region_extents(box.span()).span());
        auto seen = std::ranges::find(asked, &storage, &ItemsAsked::value_type::first);
        if (seen == asked.end()) {
          asked.emplace_back(&storage, items);
        } else {
          seen->second = saturating_add(seen->second, items);
        }
        return true;
      },
      through_root_fold, /*apart=*/true);
  return walked ? std::optional<ItemsAsked>(std::move(asked)) : std::nullopt;
}

// The bytes of a piece of `region` of `root` that asks about `piece_bytes`
// of what lies below: a reduction's pieces fold the elements their output
// stands for, and are sized by those (a piece of a sum over 16 planes as
// large as a piece of anything else would have its read hold 16 times as
// much, and be cut again across the blocks it takes whole); so are the
// pieces of views of one input over a reduction.
uint64_t folding_piece_bytes(const Storage& root, std::span<const Range> region,
                             uint64_t piece_bytes) {
  constexpr int kMostViews = 16;
  const uint64_t count = saturating_item_count(region_extents(region).span());
  const Storage* node = &root;
  Region at = Region::from(region);
  for (int views = 0; count != 0; ++views) {
    const StorageDescription description = node->describe();
    if (description.inputs.size() != 1 || views > kMostViews) break;
    const Storage& input = *description.inputs[0];
    const std::optional<Region> asked = node->input_region(0, input.shape(), at.span());
    if (!asked) break;
    if (node->folds_its_input()) {
      const uint64_t folded = std::max<uint64_t>(
          saturating_item_count(region_extents(asked->span()).span()) / count, 1);
      return std::max(piece_bytes / folded, std::max<uint64_t>(root.dtype().itemsize(), 1));
    }
    node = &input;
    at = *asked;
  }
  return piece_bytes;
}

}  // namespace

PieceCut fewest_waiting_cut(const Storage& storage, std::span<const Range> box,
                            uint64_t piece_bytes, bool through_root_fold, uint64_t kept) {
  const Dims extents = region_extents(box);
  const uint64_t itemsize = std::max<uint64_t>(storage.dtype().itemsize(), 1);
  const uint64_t count = saturating_item_count(extents.span());
  const uint64_t bytes = saturating_mul(count, itemsize);
  const bool folds = through_root_fold && storage.folds_its_input();
  if (through_root_fold) piece_bytes = folding_piece_bytes(storage, box, piece_bytes);
  PieceCut best{0, box.empty() ? 0 : box[0].end};
  uint64_t fewest = UINT64_MAX;
  // Pieces that ask a storage below for more per element than the box
  // does (columns of a view that joins input rows each take every other
  // row of a column of the input, where the whole box takes whole rows
  // once) are no cut to take.
  std::optional<std::optional<ItemsAsked>> box_asks;
  const auto asks_more_than_the_box = [&](std::span<const Range> piece) {
    if (!box_asks) box_asks = items_asked_below(storage, box, through_root_fold);
    const std::optional<ItemsAsked> asked = items_asked_below(storage, piece, through_root_fold);
    if (!*box_asks || !asked) return false;
    const double piece_count =
        static_cast<double>(saturating_item_count(region_extents(piece).span()));
    for (const auto& [below, items] : *asked) {
      auto whole = std::ranges::find(**box_asks, below, &ItemsAsked::value_type::first);
      if (whole == (*box_asks)->end()) continue;
      // items / piece_count > 1.25 * whole items / count
      if (static_cast<double>(items) * static_cast<double>(count) * 4 >
          static_cast<double>(whole->second) * piece_count * 5) {
        return true;
      }
    }
    return false;
  };
  // Along each dim, the blocks of compressed leaves asked there for the
  // box's own range wherever they are met (elementwise below it, no view
  // shifting them along that dim): pieces that end where their blocks end
  // leave none of them waiting, where pieces of about `piece_bytes` would
  // cut some. (0: none such.)
  Dims leaf_block = Dims::with_len(extents.size());
  std::vector<bool> shifted(extents.size(), false);
  const bool walked = walk_input_regions(
      storage, box,
      [&](const Storage& leaf, const Region& asked, bool is_leaf, std::optional<uint64_t> parent) {
        const StorageParamsView params = leaf.params();
        const std::span<const uint32_t> block = params.hint.block_shape.span();
        if (!is_leaf || !parent || (params.flags & STORAGE_FLAG_COMPRESSED) == 0) return true;
        if (block.size() != extents.size()) return false;
        for (size_t d = 0; d < block.size(); ++d) {
          shifted[d] = shifted[d] || asked[d] != box[d];
          leaf_block[d] = std::max<uint64_t>(leaf_block[d], block[d]);
        }
        return true;
      },
      through_root_fold, /*apart=*/true);
  for (size_t d = 0; d < extents.size(); ++d) {
    if (!walked || shifted[d]) leaf_block[d] = 0;
  }
  for (size_t d = 0; d < extents.size(); ++d) {
    if (extents[d] <= 1) continue;
    const uint64_t line = std::max<uint64_t>(bytes / extents[d], 1);
    uint64_t width = std::max<uint64_t>(piece_bytes / line, 1);
    if (const uint64_t block = leaf_block[d]; block != 0 && block < extents[d]) {
      // (Whole blocks, or a whole block in equal parts: no larger.)
      width = block > width ? block / ((block - 1) / width + 1) : width / block * block;
    }
    if (width >= extents[d]) return {d, box[d].end};  // one piece
    if (asks_more_than_the_box(first_piece(box, {d, width}).span())) continue;
    const uint64_t waiting = step_blocks_waiting(storage, box, d, width, through_root_fold).bytes;
    if (waiting < fewest) {
      fewest = waiting;
      best = {d, width};
    }
  }
  // A reduction read at once folds its input band by band across all of
  // it: there only the blocks that wait for the box's other pieces count,
  // not those the box itself cuts (every block of column strips under a
  // slab of rows), which wait for a later box however the box is cut.
  // Other storages read at once go in pieces of their own.
  // (Nor is a reduction cut for what the cache keeps of blocks its pieces
  // come back to: each piece folds its own part of the input.)
  if (folds ? fewest > bytes &&
                  piece_blocks_waiting(storage, box, first_piece(box, best).span(), true).bytes >
                      bytes
            : fewest > std::max(bytes, kept)) {
    best.width = box[best.dim].end;
  }
  return best;
}

Region first_piece(std::span<const Range> box, PieceCut cut) {
  Region piece = Region::from(box);
  piece[cut.dim].end =
      std::min(box[cut.dim].end, (box[cut.dim].begin / cut.width + 1) * cut.width);
  return piece;
}

bool asks_about_its_region(const Storage& root, std::span<const Range> region,
                           bool through_root_fold) {
  if (through_root_fold && root.folds_its_input()) {
    // A reduction asks its input for the reduced dims whole: what must stay
    // near the region is what each storage below asks of its own.
    const StorageDescription description = root.describe();
    for (size_t i = 0; i < description.inputs.size(); ++i) {
      const Storage& input = *description.inputs[i];
      const std::optional<Region> asked = root.input_region(i, input.shape(), region);
      if (!asked || !asks_about_its_region(input, asked->span())) return false;
    }
    return true;
  }
  return walk_input_regions(
      root, region,
      [](const Storage&, const Region& asked, bool, std::optional<uint64_t> parent) {
        const uint64_t items = saturating_item_count(region_extents(asked.span()).span());
        return !parent || items <= saturating_add(*parent, *parent);
      },
      /*through_root_fold=*/false, /*apart=*/true);
}

std::optional<PieceCut> waiting_cut(const Storage& storage, std::span<const Range> box,
                                    uint64_t piece_bytes, bool through_root_fold, uint64_t kept) {
  const PieceCut cut = fewest_waiting_cut(storage, box, piece_bytes, through_root_fold, kept);
  if (!through_root_fold || !storage.folds_its_input()) {
    if (cut.width >= box[cut.dim].end && !asks_about_its_region(storage, box)) return std::nullopt;
    return cut;
  }
  if (cut.width >= box[cut.dim].end ||
      !asks_about_its_region(storage, first_piece(box, cut).span(), /*through_root_fold=*/true)) {
    return std::nullopt;
  }
  return cut;
}

Status read_cut(const Storage& storage, std::span<const Range> box, PieceCut cut, ReadContext& ctx,
                StridedBuf& out) {
  return read_cut(box, cut, ctx, out,
                  [&](std::span<const Range> piece, StridedBuf& window) -> Status {
                    VOQ_TRY_STATUS(storage.read(piece, ctx, &window));
                    return {};
                  });
}

Status read_cut(std::span<const Range> box, PieceCut cut, ReadContext& ctx, StridedBuf& out,
                const PieceReader& read_piece) {
  const size_t dim = cut.dim;
  VOQ_ASSERT(dim < box.size() && cut.width > 0 && out.strides()[dim] >= 0,
             "assertion failed: a cut of the box along a dim of its destination");
  Region piece = Region::from(box);
  for (uint64_t begin = box[dim].begin; begin < box[dim].end;) {
    const uint64_t end = std::min(box[dim].end, (begin / cut.width + 1) * cut.width);
    piece[dim] = Range{begin, end};
    const uint64_t offset = (begin - box[dim].begin) * static_cast<uint64_t>(out.strides()[dim]);
    StridedBuf window = StridedBuf::writable_borrow(
        out.data_mut().subspan(static_cast<size_t>(offset)), out.strides().span());
    VOQ_TRY_STATUS(ctx.poll_interrupt());
    VOQ_TRY_STATUS(read_piece(piece.span(), window));
    begin = end;
  }
  return {};
}

bool reads_through_windows_only(const Storage& root) {
  return every_path_below(
      root,
      [](const Storage& storage) {
        return dynamic_cast<const Reshape*>(&storage) != nullptr ||
               dynamic_cast<const PermuteDims*>(&storage) != nullptr ||
               dynamic_cast<const InsertDim*>(&storage) != nullptr ||
               dynamic_cast<const RemoveDim*>(&storage) != nullptr ||
               dynamic_cast<const Concatenate*>(&storage) != nullptr ||
               dynamic_cast<const Stack*>(&storage) != nullptr;
      },
      // A leaf whose reads do not poll for Ctrl-C block by block (in-memory
      // data are cheap to read in pieces anyway) ends no such chain.
      [](const Storage& leaf) { return (leaf.params().flags & STORAGE_FLAG_COMPRESSED) != 0; });
}

namespace {

// Calls `fn` with each cell of the grid of cell shape `grid` (anchored at
// index 0) that meets the non-empty `box`, clipped to it, in row-major
// order of the cells; the first that fails ends the walk with its error.
template <typename Fn>
Status for_each_cell(std::span<const Range> box, std::span<const uint64_t> grid, const Fn& fn) {
  const size_t ndim = box.size();
  Dims first = Dims::with_len(ndim);
  Dims last = Dims::with_len(ndim);
  for (size_t d = 0; d < ndim; ++d) {
    VOQ_ASSERT(grid[d] > 0, "assertion failed: read_shape[dim] > 0");
    first[d] = box[d].begin / grid[d];
    last[d] = (box[d].end - 1) / grid[d];
  }
  Dims cell = first;
  Region piece = Region::with_len(ndim);
  while (true) {
    for (size_t d = 0; d < ndim; ++d) {
      // cell * grid <= end - 1, so neither bound can overflow.
      const uint64_t start = cell[d] * grid[d];
      piece[d] = Range{std::max(box[d].begin, start),
                       box[d].end - start <= grid[d] ? box[d].end : start + grid[d]};
    }
    VOQ_TRY_STATUS(fn(piece.span()));
    size_t d = ndim;
    while (d > 0) {
      --d;
      if (cell[d] < last[d]) {
        ++cell[d];
        break;
      }
      cell[d] = first[d];
      if (d == 0) return {};
    }
    if (ndim == 0) return {};
  }
}

}  // namespace

Result<StridedBuf> read_region_chunked(const ArrayRef& array, std::span<const Range> region,
                                       ReadContext& ctx, StridedBuf* out) {
  const ArrayMeta& meta = array.meta();
  const size_t ndim = meta.shape.size();
  VOQ_ASSERT(region.size() == ndim, "assertion failed: region.len() == ndim");
  const uint16_t itemsize = meta.dtype.itemsize();
  VOQ_ASSERT(itemsize > 0, "assertion failed: itemsize > 0");

  Dims extents = Dims::with_len(ndim);
  bool empty = false;
  for (size_t d = 0; d < ndim; ++d) {
    VOQ_ASSERT(region[d].begin <= region[d].end, "assertion failed: begin[dim] <= end[dim]");
    extents[d] = region[d].len();
    empty |= extents[d] == 0;
  }
  const StorageParams& params = meta.params;
  StridedBuf dest = output_view_for_region(out, ctx.pool(), extents, itemsize,
                                           meta.dtype.alignment(), params.hint.dim_order);
  if (empty) return dest;
  VOQ_ASSERT(dest.ndim() == ndim, "assertion failed: out.strides().len() == ndim");

  Dims read_shape =
      block_shape_from_dims(*params.shared, params.hint, extents, meta.shape, itemsize);
  align_to_leaf_blocks(read_shape, array, extents, dest.strides().span(),
                       std::max<uint64_t>(params.shared->read_size.min / itemsize, 1),
                       std::max<uint64_t>(params.shared->read_size.max / itemsize, 1));
  widen_along_repeated_runs(read_shape, extents, meta.shape, dest.strides().span(), params.hint,
                            std::max<uint64_t>(params.shared->read_size.max / itemsize, 1));
  // Leaf blocks larger than a piece are cut by the pieces: a row of pieces
  // across the region takes a part of each block it meets, and comes back
  // for the next part only after all of them, which the decoded-block cache
  // may not hold. Pieces then go block by block, each within one block, so
  // each block is decoded once and only one block of each leaf is held.
  // (Even where a block is narrower than a run along the destination's
  // innermost dim: pieces spanning a few such blocks would hold a few
  // blocks of each leaf at once, which the cache need not keep either.)
  Dims group;  // the grid whose cells the pieces go through one by one
  if (const std::optional<ArrayObject::LeafBlocks>& blocks = array.object().leaf_blocks();
      blocks && blocks->shape.size() == ndim && blocks->bytes > kLargestPieceBytes) {
    group = blocks->shape;
    const size_t inner = innermost_dim(extents, dest.strides().span());
    const uint64_t before = saturating_item_count(read_shape.span());
    for (size_t d = 0; d < ndim; ++d) read_shape[d] = std::min(read_shape[d], group[d]);
    // (Pieces as large as before, grown within the block.)
    for (size_t d = ndim; d-- > 0;) {
      if (d == inner) continue;
      const uint64_t now = saturating_item_count(read_shape.span());
      read_shape[d] =
          std::min(group[d], saturating_mul(read_shape[d], std::max<uint64_t>(before / now, 1)));
    }
  }

  const Storage& storage = array.as_storage();
  // Rows of pieces that cut the blocks of compressed leaves below (a view
  // that maps rows of pieces to rows of leaves in column strips) each take
  // a sliver of every block they meet, and come back for the next sliver
  // only after all of them: past what the decoded-block cache keeps, each
  // row of pieces would decode them all again. The region is then cut
  // along the dim whose pieces leave the fewest blocks waiting, or read at
  // once where every cut would leave more than the region waiting (see
  // waiting_cut).
  if (group.empty()) {
    size_t along = 0;
    while (along < ndim && read_shape[along] >= extents[along]) ++along;
    const uint64_t region_bytes = saturating_mul(saturating_item_count(extents.span()), itemsize);
    // (A reduction's pieces each read their part of its input: a row of
    // them takes a sliver of every strip below as well; so do the pieces of
    // views of one, but read at once, such a view would have it fold its
    // part across every strip, where its pieces fold theirs.)
    const bool folds = storage.folds_its_input();
    StripsWaiting waiting = along < ndim ? step_blocks_waiting(storage, region, along,
                                                               read_shape[along], folds)
                                         : StripsWaiting{};
    bool under_views = false;
    if (!folds && along < ndim && !waiting.overflow_cache(region_bytes, ctx)) {
      const StripsWaiting below = step_blocks_waiting(storage, region, along, read_shape[along],
                                                      /*through_root_fold=*/true);
      under_views = below.overflow_cache(region_bytes, ctx);
      if (under_views) waiting = below;
    }
    if (waiting.overflow_cache(region_bytes, ctx)) {
      // (The cache keeps its allowance of blocks the pieces come back to.)
      const std::optional<PieceCut> cut = waiting_cut(storage, region, kLargestPieceBytes,
                                                      folds || under_views, ctx.thrash_allowance());
      if (cut && dest.strides()[cut->dim] >= 0 &&
          !(under_views && cut->width >= region[cut->dim].end)) {
        VOQ_TRY_STATUS(read_cut(storage, region, *cut, ctx, dest));
        return dest;
      }
      // A reduction that no cut spares (blocks that span the region along
      // every dim: planes in blocks of one plane, summed over the planes),
      // or views of one, folds its input at once, each block once: each
      // piece of the region would take a sliver of every block.
      const bool one_piece = cut && cut->width >= region[cut->dim].end;
      if ((folds && !cut && asks_about_its_region(storage, region, /*through_root_fold=*/true)) ||
          (under_views && one_piece)) {
        VOQ_TRY_STATUS(storage.read(region, ctx, &dest));
        return dest;
      }
    }
  }
  const std::span<std::byte> bytes = dest.data_mut();
  const StridedBuf::StrideList strides = dest.strides();
  const auto read_piece = [&](std::span<const Range> piece) -> Status {
    __int128 offset = 0;
    for (size_t d = 0; d < ndim; ++d) {
      offset += static_cast<__int128>(strides[d]) * (piece[d].begin - region[d].begin);
    }
    VOQ_ASSERT(offset >= 0 && offset <= static_cast<__int128>(bytes.size()),
               "assertion failed: offset <= out.len()");
    StridedBuf piece_out =
        StridedBuf::writable_borrow(bytes.subspan(static_cast<size_t>(offset)), strides);
    VOQ_TRY_STATUS(ctx.poll_interrupt());
    // The data are in `piece_out`; the view the storage returns is dropped.
    VOQ_TRY_STATUS(storage.read(piece, ctx, &piece_out));
    return {};
  };
  if (group.empty()) {
    VOQ_TRY_STATUS(for_each_cell(region, read_shape.span(), read_piece));
  } else {
    VOQ_TRY_STATUS(for_each_cell(region, group.span(), [&](std::span<const Range> box) {
      return for_each_cell(box, read_shape.span(), read_piece);
    }));
  }
  return dest;
}

DimList band_cut_order(std::span<const Range> region, std::span<const int64_t> strides) {
  DimList cut_order;
  for (size_t d = 0; d < region.size(); ++d) {
    if (region[d].len() > 1 && strides[d] >= 0) cut_order.push_back(static_cast<uint8_t>(d));
  }
  std::stable_sort(cut_order.begin(), cut_order.end(),
                   [&](uint8_t a, uint8_t b) { return strides[a] > strides[b]; });
  return cut_order;
}

namespace {

// Reads `region` through `plan` in the bands plan_band_shape finds.
Status read_planned_bands_uncut(ReadPlan& plan, std::span<const Range> region, ReadContext& ctx,
                                StridedBuf& out, bool whole_if_nested = false) {
  const Dims extents = region_extents(region);
  // Bands are windows of the destination.
  const DimList cut_order = band_cut_order(region, out.strides().span());
  plan.prepare(cut_order.span());
  // (A root reduction that reads its input through plans of its own holds
  // little beside its output: asked to, it reads the region in one band.)
  const bool whole = cut_order.empty() || (whole_if_nested && plan.nests(&plan.root()));
  const Dims band = whole ? extents : plan_band_shape(plan, region, cut_order.span());
  if (std::equal(band.begin(), band.end(), extents.begin(), extents.end())) {
    VOQ_TRY_STATUS(plan.run_band(region, ctx));
    VOQ_TRY_STATUS(plan.read_root(region, ctx, out));
    plan.end_band();
    return {};
  }
  // The cells of the band grid, the first dim of `cut_order` outermost.
  Dims cell = Dims::with_len(region.size());
  Region piece = Region::from(region);
  const std::span<std::byte> bytes = out.data_mut();
  while (true) {
    uint64_t offset = 0;
    for (const uint8_t d : cut_order) {
      const uint64_t begin = region[d].begin + cell[d] * band[d];
      piece[d] = Range{begin, std::min(begin + band[d], region[d].end)};
      offset += (begin - region[d].begin) * static_cast<uint64_t>(out.strides()[d]);
    }
    StridedBuf window =
        StridedBuf::writable_borrow(bytes.subspan(static_cast<size_t>(offset)), out.strides());
    VOQ_TRY_STATUS(plan.run_band(piece.span(), ctx));
    VOQ_TRY_STATUS(plan.read_root(piece.span(), ctx, window));
    plan.end_band();
    size_t k = cut_order.size();
    while (k > 0) {
      const uint8_t d = cut_order[--k];
      if (region[d].begin + (cell[d] + 1) * band[d] < region[d].end) {
        ++cell[d];
        break;
      }
      cell[d] = 0;
      if (k == 0) return {};
    }
  }
}

}  // namespace

Status read_planned_bands(ReadPlan& plan, std::span<const Range> region, ReadContext& ctx,
                          StridedBuf& out) {
  if (const std::optional<PieceCut> cut = planned_fold_cut(plan.root(), region, out, ctx)) {
    // A reduction no cut spares (blocks that span the region along every
    // dim: planes in blocks of one plane, summed over the planes) folds its
    // input in one band, each block once: each band of rows would take a
    // sliver of every block.
    if (cut->width >= region[cut->dim].end) {
      return read_planned_bands_uncut(plan, region, ctx, out, /*whole_if_nested=*/true);
    }
    return read_cut(region, *cut, ctx, out, [&](std::span<const Range> piece, StridedBuf& window) {
      return read_planned_bands_uncut(plan, piece, ctx, window);
    });
  }
  return read_planned_bands_uncut(plan, region, ctx, out);
}

std::optional<PieceCut> planned_fold_cut(const Storage& root, std::span<const Range> region,
                                         const StridedBuf& out, const ReadContext& ctx) {
  if (!root.folds_its_input()) return std::nullopt;
  const Dims extents = region_extents(region);
  // (The dim planned bands cut first: the widest stride of the destination.)
  size_t outer = extents.size();
  for (size_t d = 0; d < extents.size(); ++d) {
    if (extents[d] < 2 || out.strides()[d] < 0) continue;
    if (outer == extents.size() || out.strides()[d] > out.strides()[outer]) outer = d;
  }
  if (outer == extents.size()) return std::nullopt;
  const uint64_t itemsize = std::max<uint64_t>(root.dtype().itemsize(), 1);
  const uint64_t bytes = saturating_mul(saturating_item_count(extents.span()), itemsize);
  const uint64_t piece_bytes = folding_piece_bytes(root, region, kLargestPieceBytes);
  const uint64_t line = std::max<uint64_t>(bytes / extents[outer], 1);
  const uint64_t rows = std::max<uint64_t>(piece_bytes / line, 1);
  if (rows >= extents[outer] ||
      !step_blocks_waiting(root, region, outer, rows, /*through_root_fold=*/true)
           .overflow_cache(bytes, ctx)) {
    return std::nullopt;
  }
  const PieceCut cut =
      fewest_waiting_cut(root, region, kLargestPieceBytes, /*through_root_fold=*/true);
  if (!asks_about_its_region(root, first_piece(region, cut).span(), /*through_root_fold=*/true)) {
    return std::nullopt;
  }
  if (cut.width >= region[cut.dim].end) return cut;
  if (cut.dim == outer || out.strides()[cut.dim] < 0) return std::nullopt;
  return cut;
}

Status read_array_region(const ArrayRef& array, std::span<const Range> region, ReadContext& ctx,
                         StridedBuf& out) {
  const ArrayMeta& meta = array.meta();
  const size_t ndim = meta.shape.size();
  VOQ_TRY_STATUS(check_region(region, meta.shape));
  VOQ_TRY_STATUS(check_out_buffer(&out, ndim));
  const Dims extents = region_extents(region);
  const uint16_t itemsize = meta.dtype.itemsize();
  // Op storages hand `out` on without looking at it; refuse a destination
  // that cannot hold the region before any storage writes into it.
  VOQ_TRY_STATUS(check_out_covers_region(out, extents, itemsize));

  if (const auto* tile = dynamic_cast<const Tile*>(&array.as_storage())) {
    if (const std::optional<uint64_t> copy = tile->whole_copy_in(region)) {
      // The input is read once, as any array is (in pieces), into one whole
      // copy of the destination; the other copies are copied from it.
      Region input_region = Region::from(region);
      input_region[tile->dim()] = Range{0, tile->input().meta().shape[tile->dim()]};
      StridedBuf window = output_window(out, tile->dim(), *copy);
      VOQ_TRY_STATUS(read_array_region(tile->input(), input_region.span(), ctx, window));
      tile->fill_from_copy(region, *copy, out);
      return {};
    }
  }
  ctx.set_read_graph(array.object());
  const ReadVolumeScope volume(ctx, saturating_item_count(extents), &array.as_storage(), region);
  if (ctx.read_plan() == nullptr && ReadPlan::needed(array.object()) && itemsize > 0 &&
      !dims_any_zero(extents.span())) {
    // A graph with reductions plans within the larger working budget: a
    // reduction's input that the budget holds is read once.
    const bool reduces = array.object().read_graph().any_folds;
    const auto read_planned = [&](std::span<const Range> part, StridedBuf& dest) -> Status {
      const uint64_t bytes =
          shape_byte_size(region_extents(part), itemsize).value_or(UINT64_MAX);
      ReadPlan plan(array.object(), part,
                    ReadPlan::budget_for(ctx, bytes, /*working=*/false, reduces));
      plan.set_thrash_allowance(ctx.thrash_allowance());
      const PlanScope scope(ctx, plan);
      return read_planned_bands(plan, part, ctx, dest);
    };
    if (const std::optional<PieceCut> cut = planned_fold_cut(array.as_storage(), region, out, ctx);
        cut && cut->width < region[cut->dim].end) {
      return read_cut(region, *cut, ctx, out, read_planned);
    }
    return read_planned(region, out);
  }
  const StorageParams& params = meta.params;
  bool one_call = (params.flags & STORAGE_FLAG_IN_MEMORY) != 0 || itemsize == 0;
  if (!one_call) {
    const uint64_t min_items = std::max<uint64_t>(params.shared->read_size.min / itemsize, 1);
    one_call = saturating_item_count(extents) <= min_items;
  }
  one_call = one_call || reads_through_windows_only(array.as_storage());
  if (one_call) {
    VOQ_TRY_STATUS(array.as_storage().read(region, ctx, &out));
  } else {
    VOQ_TRY_STATUS(read_region_chunked(array, region, ctx, &out));
  }
  return {};
}

}  // namespace voq
