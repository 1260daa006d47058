// The block-wise reduction engine: fills one region of a reduction's output
// by reading the input that feeds it one read block at a time and folding
// each block into the accumulators of the output elements it feeds.
//
// The engine knows no operation and no dtype: the fold, finish and
// fill-empty closures and the accumulator's size and alignment carry them.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "array.h"
#include "dimension.h"
#include "dtype.h"
#include "error.h"
#include "ops/reduction/reduction_storage.h"
#include "read_context.h"
#include "storage/buf.h"
#include "util/buf_pool.h"
#include "util/iter/block.h"
#include "util/iter/strides.h"
#include "util/nd_iter_unordered.h"

namespace voq {

// One read block as the fold closure receives it.
struct ReduceBlockArgs {
  std::span<const uint64_t> extents;       // the block's shape, one extent per input dim
  const StridedBuf& input;                 // the block's elements as the input's read returned them
  std::byte* acc;                          // the accumulator of the block's first element
  uint64_t acc_len;                        // accumulator bytes from `acc` to the end of the area
  std::span<const int64_t> acc_strides;    // per input dim; 0 on the reduced dims
  std::span<const int64_t> index_strides;  // per input dim; 0 on the kept dims
  uint64_t index_base;  // flat index of the block's first element in the reduced dims
  // The order in which the fold walks the block's dims, the same for every
  // block of the input whatever region is read (see reduce_read_blocks).
  FixedOrder fold_order;
};

// The three operation-specific steps, each a function with an environment
// the caller lends for the length of one engine call. None can fail.
struct ReductionClosures {
  const void* env;
  // Folds every element of a block into its accumulator; the run holding
  // flat index 0 of an accumulator initialises it without reading it.
  void (*fold)(const void* env, const ReduceBlockArgs& block);
  // Turns `count` accumulators into output elements (n >= 1).
  void (*finish)(const void* env, const ReduceFinishArgs& run);
  // Writes the value of an empty reduction (n == 0) into `count` elements.
  void (*fill_empty)(const void* env, std::byte* out, uint64_t count, int64_t stride);
  // Folds whose closures carry the same non-null key and key bits fold a
  // block alike (the same kernels and parameters); null: like no other.
  const void* fold_key;
  uint64_t fold_key_bits;
};

// Reads `region` of the output (one range per output dim) into `out` or a
// pooled buffer laid out along `dim_order`. The input region is the output
// region on the kept dims and the whole extent on the reduced ones; it is
// cut into chunks that span the reduced dims whole, and each chunk into read
// blocks of the input's read shape, read and folded in row-major order.
// Accumulators live in the output elements when they fit exactly (size,
// alignment and every stride), otherwise in one pooled buffer.
//
// One value per element: each output element takes the same input elements
// in the same blocks and the same order whatever region is read, so any
// region holds the bits of that region of a whole read. The read blocks'
// extents along the reduced dims, and the order in which a fold walks a
// block, follow from the input alone (its shape, layout hint and read
// size), never from the region.
//
// Errors: InvalidIndex for a region of another ndim or out of bounds (first
// offending dim), InvalidArgument for a refused `out` (another ndim,
// read-only, too short for the region), and the input's read errors
// unchanged. Every pooled buffer the engine took is back in the pool on
// every error path.
//
// `input_node` is the storage that `input` reads through, when `input` only
// forwards to it (a typed handle): named as the storage the block loop reads
// (see ReadContext::read_loop_storage). Null: `input` itself.
//
// With `nested`, each band of the input is read as a planned read of the
// graph of `nested->input` (the array `input` reads), within
// `nested->budget` (see NestedInputReads).
struct NestedFoldInput {
  const ArrayRef* input = nullptr;
  uint64_t budget = 0;
};
Result<StridedBuf> reduce_read_blocks(const Storage& input, std::span<const uint64_t> out_extents,
                                      const Dtype& out_dtype, uint16_t acc_size,
                                      uint16_t acc_alignment, const ReducedDims& reduced,
                                      bool finish_in_place, const ReductionClosures& closures,
                                      std::span<const Range> region, ReadContext& ctx,
                                      StridedBuf* out, std::span<const uint8_t> dim_order,
                                      const Storage* input_node = nullptr,
                                      const NestedFoldInput* nested = nullptr);

// What fixes the bits of each output element of a fold besides its
// closures: the read blocks' extents along the reduced dims (the others
// are left 0) and the order in which the fold walks a block. Both follow
// from the input alone (see reduce_read_blocks).
struct ReducedBlocking {
  Dims block;
  DimList fold_dims;
  uint8_t keep = 0;
  friend bool operator==(const ReducedBlocking&, const ReducedBlocking&) = default;
};
ReducedBlocking reduced_blocking_of(const Storage& input, const ReducedDims& reduced);

// `reduce_read_blocks` in steps, for a caller that reads the input itself:
// one fold of a region of a reduction's output, which names the bands of
// the input to read one at a time (`next_band`) and folds each band read
// (`fold_band`), then finishes the output (`finish`). Several folds of one
// input can so be fed the same bands: folds of the same input region whose
// chunks are widened for the same accumulator size name the same bands.
// `chunk_acc_size` (when larger than `acc_size`) is the accumulator size
// chunks are widened for, which changes no bit of the result.
class ReduceFold {
 public:
  ReduceFold() = default;
  ReduceFold(ReduceFold&&) = default;
  ReduceFold& operator=(ReduceFold&&) = default;

  // Starts the fold in place (a fold is large: it is never moved on the way
  // of a small read). Checks as `reduce_read_blocks` does; reads nothing.
  Status start(const Storage& input, std::span<const uint64_t> out_extents,
               const Dtype& out_dtype, uint16_t acc_size, uint16_t acc_alignment,
               const ReducedDims& reduced, bool finish_in_place, const ReductionClosures& closures,
               std::span<const Range> region, ReadContext& ctx, StridedBuf* out,
               std::span<const uint8_t> dim_order, uint16_t chunk_acc_size = 0,
               std::shared_ptr<const void> env_owner = nullptr,
               const ReducedBlocking* blocking = nullptr);
  // With `blocking`, the fold takes those reduced-dim block extents and that
  // fold order instead of its input's own: a fold over an input that holds
  // several others side by side along the kept dims (column strips of one
  // array) then gives each of their output elements the bits a fold of its
  // own input gives it, since each element's accumulator sees the same runs.

  // The elements of the input the fold reads, and their region.
  uint64_t input_volume() const { return in_volume_; }
  std::span<const Range> input_region() const { return in_ranges_.span(); }
  uint64_t input_itemsize() const { return input_->dtype().itemsize(); }
  // The next band of the input to read and fold; none once all are folded.
  std::optional<Region> next_band();
  // The input's dims in the order the bands advance along them, the
  // fastest first: within a chunk, the walk's dims along which it holds
  // more than one band, innermost first; then the others, as the chunks
  // follow one another.
  DimList advance_dims() const;
  // The extents of a band (the last of each dim may be cut shorter), and
  // the order the bands of a chunk are walked in, outermost dim first.
  Dims band_shape() const;
  // The extents of the blocks the fold takes its bands in.
  Dims block_shape() const;
  const DimList& walk_order() const { return walk_order_; }
  // The extents of a chunk along the kept dims (0 along the reduced ones,
  // which every chunk spans whole).
  const Dims& chunk_shape() const { return kept_chunk_; }
  // Walks chunks of `kept` along the kept dims (multiples of the fold's
  // blocks there, or narrower than one block, which the blocks then take),
  // before the first band is named. Each accumulator still takes the same
  // blocks along the reduced dims in the same order: no bit of the result
  // changes.
  void rechunk(const Dims& kept);
  // Reads bands of several blocks along the walk, up to `bytes`, each
  // block still folded alone in the walk's order: no bit changes.
  void band_blocks_together(uint64_t bytes);
  // What folding a band did to the accumulators, run by run, where every
  // run's own result was merged after its accumulator (see FoldRunMemo).
  struct BandResults {
    struct Run {
      int64_t acc_offset;    // bytes from the band's first accumulator
      int64_t index_offset;  // from the band's first position of the reduced index
      alignas(16) std::array<std::byte, 64> result;
    };
    std::vector<Run> runs;
    Dims band;              // the band's extents
    uint64_t elements = 0;  // of the runs recorded
    bool whole = false;     // every run of the band recorded
    ReduceMerge merge = nullptr;
  };
  // Folds `band`, the input read over the region `next_band` named last;
  // with `record`, notes there what the band's runs gave.
  void fold_band(const StridedBuf& band, ReadContext& ctx, BandResults* record = nullptr);
  // Whether this fold takes the same runs of a band as `other` takes of a
  // band at the same place of the input: they fold alike, each band one
  // block.
  bool folds_runs_like(const ReduceFold& other) const;
  // Whether its runs may each fold into one accumulator (the innermost dim
  // of its walk is reduced), as only such runs are noted: columns summed
  // down the rows never are.
  bool folds_whole_runs() const { return !fold_dims_.empty() && reduced_[fold_dims_.back()]; }
  // Whether the band named now is as large as the one `results` hold,
  // which were noted whole.
  bool can_fold_band_from(const BandResults& results) const;
  // Folds the band named now, at the place of the input where a fold whose
  // runs this one's are like (folds_runs_like) noted `results`, as they
  // say: each run's result merged after its accumulator, as the kernel
  // would, bit for bit (or taken, as the first fold into it), without
  // reading the band again.
  void fold_band_from(const BandResults& results);
  // Whether the fold has one accumulator (an output of one element).
  bool folds_into_one() const;
  // The bytes of an accumulator.
  uint16_t acc_size() const { return acc_size_; }
  // Folds the next `bands` bands, past the first, as the run results
  // `results` (acc_size() bytes each, in order) of a fold whose runs this
  // one's are like, at the same bands, say (see fold_band_from): a fold
  // into one accumulator only.
  void fold_bands_from(std::span<const std::byte> results, ReduceMerge merge, uint64_t bands);

  // Whether this fold and `other` fold alike: their input regions start at
  // one place of their inputs (chunks and bands lie on grids anchored in
  // the input), with the same kernels, parameters, accumulators and walk
  // over one grid of chunks, bands and blocks. The bands of each are then
  // the cells of that grid that meet its region, in one order: while the
  // other's bands lie inside this one's region they are this one's too,
  // and folding them leaves the same accumulators.
  bool folds_like(const ReduceFold& other) const;
  // Passes over the next `count` bands, unfolded: a fold alike folds them.
  void skip_bands(uint64_t count);
  // Takes the accumulators of `other`, a fold alike, as they stand.
  void take_accumulators(const ReduceFold& other);
  // The output, once every band is folded.
  StridedBuf finish() &&;

 private:
  const Storage* input_ = nullptr;
  ReductionClosures closures_{};
  std::shared_ptr<const void> env_owner_;  // keeps the closures' environment alive
  const Dtype* out_dtype_ = nullptr;
  uint16_t acc_size_ = 0;
  uint16_t acc_alignment_ = 0;
  bool finish_in_place_ = false;
  bool done_ = false;
  std::optional<StridedBuf> view_;
  std::optional<PooledBuf> scratch_;
  Dims extents_;
  Dims in_begin_;
  Region in_ranges_;
  uint64_t in_volume_ = 0;
  uint64_t n_ = 0;
  std::byte* acc_base_ = nullptr;
  uint64_t acc_len_ = 0;
  Strides area_strides_;
  Strides acc_strides_;
  Strides index_strides_;
  // Moves to the next chunk while the current one has no band left; false
  // once every chunk is done.
  bool at_band();
  // The offset (bytes) of the accumulator of the input element at `begin`
  // and its position in the reduced index.
  std::pair<int64_t, uint64_t> offsets_at(const Dims& begin) const;
  // Takes `chunk` (whole along the reduced dims) for the walk's chunks and
  // sizes its bands within them.
  void chunk_by(const Dims& chunk);

  DimList fold_dims_;
  uint8_t keep_ = 0;
  DimList walk_order_;
  Dims walk_band_;
  Dims walk_block_;
  Dims read_block_;  // the blocks the fold was started with
  bool banded_ = false;
  uint64_t band_limit_ = uint64_t{4} << 20;  // the most a band of several blocks takes
  bool contiguous_runs_ = false;
  ReducedDims reduced_;
  Dims kept_chunk_;  // the chunk's extents along the kept dims, 0 along the reduced
  std::optional<NdRangeIter<BlockIter>> chunks_;
  std::optional<NdRangeIter<BlockIter>> bands_;
};

// The input elements the engine has folded since the process started, on
// every thread (for tests that check what a read computes).
uint64_t reduce_elements_folded();

// Reductions of overlapping parts of one input (sums of its prefixes or of
// its suffixes, say) fold the runs their parts share alike. A memo is kept
// over the bands of the input that their folds read, each read apart or
// for several together, and is open on a thread while a `Band` of it is. A
// run is known by where its band lies in the input, the band's layout and
// where the run lies in the band, so a run read again in another read is
// known again. A whole run (one accumulator) over memory inside the open
// band is folded once per kernel and parameter: later folds of it merge the
// run's result after their accumulator, as the kernel would, bit for bit. A
// kernel whose run result depends on where the run lies in the reduced index
// (no `merge`) is folded once per accumulator state instead: later folds
// from the same state take the state it left.
class FoldRunMemo {
 public:
  FoldRunMemo();
  ~FoldRunMemo();
  FoldRunMemo(const FoldRunMemo&) = delete;
  FoldRunMemo& operator=(const FoldRunMemo&) = delete;

  // Opens `memo` on the thread over `band`, which holds `region` of the
  // input laid out with `strides` (bytes), while it lives. `band` must hold
  // the same bytes the while.
  class Band {
   public:
    Band(FoldRunMemo& memo, std::span<const std::byte> band, std::span<const Range> region,
         std::span<const int64_t> strides);
    ~Band();
    Band(const Band&) = delete;
    Band& operator=(const Band&) = delete;

   private:
    FoldRunMemo& memo_;
    FoldRunMemo* outer_;
  };

  // Runs shorter than this fold in less time than a look in a memo takes:
  // they are folded as they come.
  static constexpr uint64_t kMinRun = 1024;

  // Folds `run` into its one accumulator of `acc_size` bytes with `kernel`
  // (`params` its parameters, which `param_bits` stand for; `merge` its
  // kernel set's `merge_after`), through the thread's open memo where there
  // is one.
  static void fold_whole_run(ReduceKernel kernel, ReduceMerge merge, const void* params,
                             uint64_t param_bits, const ReduceRunArgs& run, uint16_t acc_size);
  // Tells the thread's open memo, if any, that results of runs it serves
  // were taken from a fold's notes instead (see ReduceFold::fold_band_from):
  // the runs are shared, and the memo is kept on.
  static void note_results_taken();

 private:
  struct State;
  std::unique_ptr<State> state_;
};

}  // namespace voq
