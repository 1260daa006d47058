// Reads of a region of an array into a caller's destination: in one storage
// read when that is cheap, otherwise cut into pieces of about the array's
// read size, so that no storage of the chain ever works on more than a
// bounded slab at once.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <vector>

#include "array.h"
#include "dimension.h"
#include "error.h"
#include "storage/buf.h"

namespace voq {

class ReadContext;
class ReadPlan;

// Whether every storage of the chain under `root` hands each region it reads
// to its inputs as a window of its own destination (a reshape, a permute, a
// dimension added or removed, a join), down to block-compressed leaves. Such
// a chain needs no pieces to bound a read's memory, and small pieces cost it
// dearly: a piece of a flatten of a transposed array takes a sliver of every
// block, so a read in pieces visits every block once per piece. Views that
// copy through a buffer of the region's size (flips, rolls, stepped slices,
// tiles) are not such chains; nor are a leaf alone, chains over leaves that
// are not block-compressed, and chains of more than a few dozen storages.
bool reads_through_windows_only(const Storage& root);

// Whether every storage on the paths from `root` (not a leaf itself) down to
// its leaves is one `passes` lets through, and every leaf one `leaf_ok`
// takes (typed handles are seen through). False for graphs of more than a
// few dozen storages.
bool every_path_below(const Storage& root, const std::function<bool(const Storage&)>& passes,
                      const std::function<bool(const Storage&)>& leaf_ok);

// A block-compressed leaf whose blocks are column strips (narrower than the
// leaf along its last dim): its block shape and item size.
struct StripLeaf {
  Dims block;
  uint64_t itemsize = 0;
};

// The strip leaves below `root` through elementwise storages alone (each
// input of the storage's shape, read over the region itself), each leaf
// once; none when a path meets anything else (a view, a reduction) or no
// leaf is so blocked. With `strips_only` false, every compressed leaf of
// the root's shape so met, whatever its blocks, and those met through a
// transpose, their blocks turned with it.
std::optional<std::vector<StripLeaf>> elementwise_strip_leaves(const Storage& root,
                                                               bool strips_only = true);
// The blocks of `root` itself where it is a block-compressed leaf (through
// its typed handle), whatever their shape: `elementwise_strip_leaves` leaves
// out a root leaf, whose own reads keep its blocks.
std::optional<StripLeaf> own_strip_leaf(const Storage& root);

// What a walk of `whole` of the leaves' shape leaves decoded between two of
// its steps when it cuts `along` (not the last dim) in steps of `step` and
// goes across every other dim between them: each strip block a step ends
// within along `along` waits for the next.
struct StripsWaiting {
  uint64_t bytes = 0;              // of the blocks waiting
  uint64_t narrowest = UINT64_MAX;  // their extents along the last dim (none waiting: MAX, 0)
  uint64_t widest = 0;
  uint64_t itemsize = 0;  // the largest of their leaves'
  // The largest of their blocks (0: not counted): the cache keeps at
  // least a few blocks of the size it decodes, whatever the read.
  uint64_t block_bytes = 0;
  // Whether the decoded-block cache falls well short of them in a read of
  // `read_bytes` (or of the context's read volume, when larger): it keeps
  // the bytes of what the read makes, or what it may hold once blocks come
  // back, whichever is more; short of the blocks, it decodes them again at
  // nearly every step.
  bool thrash_cache(uint64_t read_bytes, const ReadContext& ctx) const;
  // Whether they are well past what it keeps before a read comes back to a
  // block it let go (read_keeps). Until then it lets them go, and decodes
  // them again.
  bool outgrow_read(uint64_t read_bytes, const ReadContext& ctx) const;
  // Whether they are more than it keeps at all: past the blocks it keeps,
  // a walk that comes back for every block at each step decodes the rest
  // again at each step.
  bool overflow_cache(uint64_t read_bytes, const ReadContext& ctx) const;
  // What the cache keeps in such a read.
  uint64_t cache_keeps(uint64_t read_bytes, const ReadContext& ctx) const;
  // What it keeps of them whatever the read's own size: its few MiB, a few
  // blocks, or its allowance for returns.
  uint64_t kept_beside_read(const ReadContext& ctx) const;
  // What it keeps of them before the read comes back to a block it let go
  // (then up to its allowance): the read's own bytes, or a few blocks.
  uint64_t read_keeps(uint64_t read_bytes, const ReadContext& ctx) const;
};
StripsWaiting strip_blocks_waiting(std::span<const StripLeaf> leaves, std::span<const Range> whole,
                                   size_t along, uint64_t step);

// The same for a walk of `whole` of `root`, an array computed from
// compressed leaves through views, joins and elementwise storages (the
// reductions below read their inputs their own way and count for nothing):
// the blocks that the walk's first step asks for part of, each leaf's once.
// Nothing waits when `root` is a leaf itself (its reads keep its blocks),
// unless `root_leaf_waits` (a walk in many reads of it), or when its graph
// is too large to walk. With `through_root_fold`, a reduction at `root`
// counts the blocks its input's part of the step asks for (a reduction
// read piece by piece).
StripsWaiting step_blocks_waiting(const Storage& root, std::span<const Range> whole, size_t along,
                                  uint64_t step, bool through_root_fold = false,
                                  bool root_leaf_waits = false);

// The bytes of the leaf blocks (compressed leaves under `root`, as for
// `step_blocks_waiting`, a leaf `root` itself included) that a read of
// `region` of `root` meets; UINT64_MAX for graphs too large to walk.
uint64_t blocks_met_bytes(const Storage& root, std::span<const Range> region);

// The bytes of the leaf blocks (compressed leaves under `root`, as for
// `step_blocks_waiting`) that a read of `piece` of `root`, the first piece
// of `box`, leaves waiting for the box's other pieces: those it asks for
// part of, not all of what the box asks of them; with `through_every_fold`,
// those below every reduction too, each asked for what its part of the
// output folds (the leaves a reduction's read decodes again for each part
// of it), with the largest of those blocks and item size. UINT64_MAX bytes
// for graphs too large to walk.
StripsWaiting piece_blocks_waiting(const Storage& root, std::span<const Range> box,
                                   std::span<const Range> piece, bool through_root_fold,
                                   bool through_every_fold = false);

// A cut of a box into pieces along one dim: `width` indices each, on a grid
// anchored at index 0 of that dim.
struct PieceCut {
  size_t dim = 0;
  uint64_t width = 0;
};

// The cut of `box` of `storage` (computed from compressed leaves, as for
// `step_blocks_waiting`) into pieces of about `piece_bytes` that leave the
// fewest blocks waiting from one piece to the next, each piece whole along
// every other dim; the box in one piece (a width reaching the box's end)
// where each cut would leave more waiting (of blocks the box does not cut
// alike) than both the box's bytes (the cache keeps what the read makes)
// and `kept`, what the cache is known to keep of blocks a read comes back
// to. Through a reduction at the root, or views of one input over one,
// a piece's bytes count what it folds (a piece of a sum over 16 planes
// stands for 16 times its bytes).
PieceCut fewest_waiting_cut(const Storage& storage, std::span<const Range> box,
                            uint64_t piece_bytes, bool through_root_fold = false,
                            uint64_t kept = 0);

// The piece of `box` that `cut` begins with.
Region first_piece(std::span<const Range> box, PieceCut cut);

// Whether each storage under `root` (through views, joins and elementwise
// storages, down to leaves and reductions) asks its inputs for at most
// twice the elements it is asked for over `region`: a read of all of
// `region` at once then works on about the region, where a view that asks
// for the box around rows cut short (a part of a reshape that joins rows)
// would take far more. False for graphs too large to walk. Through a
// reduction at the root (see `step_blocks_waiting`), whether the storages
// below it do so over what it asks of them.
bool asks_about_its_region(const Storage& root, std::span<const Range> region,
                           bool through_root_fold = false);

// The cut `fewest_waiting_cut` finds, but none where it is one piece and
// some storage below would ask its inputs for more than twice what it is
// asked for (a part of a reshape that joins rows asks for the whole rows
// around it): read at once, such a box would take far more than itself.
// Through a reduction at the root (see `step_blocks_waiting`), none where
// it is one piece either, nor where the first piece does not ask about its
// region (see `asks_about_its_region`).
std::optional<PieceCut> waiting_cut(const Storage& storage, std::span<const Range> box,
                                    uint64_t piece_bytes, bool through_root_fold = false,
                                    uint64_t kept = 0);

// Reads `box` of `storage` into `out` (whose strides along `cut.dim` are not
// negative) piece by piece as `cut` cuts it, each piece through the
// storage's `read` with a writable borrow of `out` at its place.
Status read_cut(const Storage& storage, std::span<const Range> box, PieceCut cut, ReadContext& ctx,
                StridedBuf& out);
// The same, each piece read into its window by `read_piece`.
using PieceReader = std::function<Status(std::span<const Range> piece, StridedBuf& window)>;
Status read_cut(std::span<const Range> box, PieceCut cut, ReadContext& ctx, StridedBuf& out,
                const PieceReader& read_piece);

// Where a reduction at the root of a planned read has its output read in
// bands of the destination's outer dim, each band reducing its own part of
// the input, and those bands would each take a sliver of every block of
// compressed leaves below (pair sums of rows over column strips): the cut
// of the region that leaves the fewest blocks waiting, each piece read
// through a plan of its own; the region in one piece where every cut
// leaves as many waiting. None where bands along the outer dim leave no
// more waiting than the cache keeps, or the cut goes along it anyway.
std::optional<PieceCut> planned_fold_cut(const Storage& root, std::span<const Range> region,
                                         const StridedBuf& out, const ReadContext& ctx);

// Reads `region` of `array` piece by piece. The pieces are the cells of a
// grid anchored at index 0 whose cell shape is the array's block shape scaled
// toward its read size, clipped to the region; they are read in row-major
// order of their cells (the last dimension fastest), each through the array
// storage's `read` with a writable borrow of the destination at the piece's
// position. The first piece that fails ends the read with its error; the
// pieces before it stay written and no later piece is requested.
//
// With `out` the data land in it (with out's own strides) and a writable
// borrow of it is returned; without, in a buffer from ctx's pool laid out
// along the hint's dimension order. A region with an extent of 0 reads
// nothing.
//
// The caller has checked the region against the array's shape and `out` with
// `check_out_buffer`; a region or destination that breaks those checks, or a
// destination too small for the region under its strides, is an internal
// failure.
Result<StridedBuf> read_region_chunked(const ArrayRef& array, std::span<const Range> region,
                                       ReadContext& ctx, StridedBuf* out);

// Reads `region` of the array whose plan `plan` is (installed in ctx) into
// `out` in bands along the destination's outermost dim, as many as
// `plan_band_shape` finds worth it: each band's plan is run, the plan
// reads the root over the band into its window of `out`, and the band ends.
// A reduction at the root is first cut as `planned_fold_cut` finds, each
// piece so read; one that no cut spares, and that reads its input through
// plans of its own, is read in one band.
Status read_planned_bands(ReadPlan& plan, std::span<const Range> region, ReadContext& ctx,
                          StridedBuf& out);

// The dims that planned bands of `region` read into a destination of
// `strides` are cut along, outermost (widest stride) first: those it steps
// forward along, of more than one index.
DimList band_cut_order(std::span<const Range> region, std::span<const int64_t> strides);

// The read of a region into a caller's destination, as the module's reads
// call it. Checks the region against the array's shape (InvalidIndex) and
// `out` with `check_out_buffer` and `check_out_covers_region`
// (InvalidArgument), then reads in one storage `read` when the array's data
// lie in memory (flag STORAGE_FLAG_IN_MEMORY) or the region holds at most
// max(read_size.min / itemsize, 1) items, and in pieces otherwise.
Status read_array_region(const ArrayRef& array, std::span<const Range> region, ReadContext& ctx,
                         StridedBuf& out);

}  // namespace voq
