#include "ops/reduction/reduce_engine.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <cstring>
#include <limits>
#include <map>
#include <optional>
#include <unordered_map>
#include <utility>
#include <vector>

#include "panic.h"
#include "read_plan.h"
#include "region_read.h"
#include "storage/block_shape.h"
#include "storage/layout_hint.h"
#include "util/iter/block.h"
#include "util/nd_iter_unordered.h"

namespace voq {
namespace {

using Offsets = InlineVec<int64_t, NDIM_MAX>;

bool fits_alignment(const std::byte* data, std::span<const int64_t> strides, uint16_t alignment) {
  if (reinterpret_cast<uintptr_t>(data) % alignment != 0) return false;
  return std::all_of(strides.begin(), strides.end(),
                     [&](int64_t s) { return s % static_cast<int64_t>(alignment) == 0; });
}

// The begin of the current block of a block walk, in the walk's coordinates.
Dims block_begin(const NdRangeIter<BlockIter>& blocks) {
  const BlockIter& part = blocks.extension();
  const Dims& shape = part.block_shape();
  Dims begin = Dims::with_len(shape.size());
  for (size_t d = 0; d < shape.size(); ++d) {
    begin[d] = blocks.index()[d] * shape[d] + part.offset()[d];
  }
  return begin;
}

// `dims` in the order `order` lists them, and back.
Dims permuted(const Dims& dims, const DimList& order) {
  Dims out = Dims::with_len(dims.size());
  for (size_t k = 0; k < order.size(); ++k) out[k] = dims[order[k]];
  return out;
}
Dims unpermuted(const Dims& walked, const DimList& order) {
  Dims out = Dims::with_len(walked.size());
  for (size_t k = 0; k < order.size(); ++k) out[order[k]] = walked[k];
  return out;
}

// The accumulator bytes a chunk may span: a second-level cache holds them
// while the chunk's rows pass through.
constexpr uint64_t CHUNK_ACC_BYTES = 512 * 1024;

// Widens a chunk along its kept dims, innermost first, by whole blocks while
// its accumulators fit CHUNK_ACC_BYTES, so that the chunks do not cut every
// input row into strips that each need a pass of their own. The block grid
// does not move and each accumulator still takes the same blocks in the same
// order, so no result changes by a bit.
void widen_chunk(Dims& chunk, const Dims& block, const Dims& region, const ReducedDims& reduced,
                 uint16_t acc_size) {
  const uint64_t room = std::max<uint64_t>(CHUNK_ACC_BYTES / acc_size, 1);
  uint64_t accs = 1;
  for (size_t d = 0; d < chunk.size(); ++d) {
    if (!reduced[d]) accs *= chunk[d];
  }
  for (size_t d = chunk.size(); d-- > 0;) {
    if (reduced[d]) continue;
    const uint64_t blocks = (region[d] + block[d] - 1) / block[d];
    const uint64_t factor = std::clamp<uint64_t>(room / std::max<uint64_t>(accs, 1), 1, blocks);
    chunk[d] = block[d] * factor;
    accs *= factor;
    if (factor < blocks) break;
  }
}

// Kept dims inside every reduced dim in memory whose extents multiply to
// less than this are walked outside the reduced ones instead: a row of so
// few accumulators would fold the input one element per accumulator at a
// time, slowly and rounding once per element, where strided runs along the
// reduced dims are summed pairwise.
constexpr uint64_t MIN_ROW_ACCUMULATORS = 12;

// The order in which a fold walks every block of an input, outermost first,
// and the kept dims it keeps at extent 1 (bit d for dim d), from the input
// alone: its dims in memory order (`dim_order`), but kept dims inside every
// reduced dim that make a short row moved outermost; and every kept dim the
// input spans, since dropping one where a region narrows it to one index
// would turn a row of accumulators into one run summed another way, or join
// two reduced dims into one run.
struct FoldDims {
  DimList order;
  uint8_t keep = 0;
};
FoldDims fold_dims_of(std::span<const uint8_t> dim_order, std::span<const uint64_t> extents,
                      const ReducedDims& reduced) {
  const size_t ndim = extents.size();
  DimList memory;
  uint32_t seen = 0;
  for (uint8_t d : dim_order) {
    if (d < ndim && (seen >> d & 1u) == 0) {
      seen |= 1u << d;
      memory.push_back(d);
    }
  }
  if (memory.size() != ndim) {
    memory.clear();
    for (size_t d = 0; d < ndim; ++d) memory.push_back(static_cast<uint8_t>(d));
  }
  // The kept dims after the innermost reduced dim the input spans.
  size_t inner = ndim;
  for (size_t k = 0; k < ndim; ++k) {
    if (reduced[memory[k]] && extents[memory[k]] > 1) inner = k;
  }
  uint64_t row = 1;
  for (size_t k = inner + 1; k < ndim && inner < ndim; ++k) row *= extents[memory[k]];
  FoldDims fold;
  if (inner < ndim && row < MIN_ROW_ACCUMULATORS) {
    for (size_t k = inner + 1; k < ndim; ++k) fold.order.push_back(memory[k]);
    for (size_t k = 0; k <= inner; ++k) fold.order.push_back(memory[k]);
  } else {
    fold.order = memory;
  }
  for (size_t d = 0; d < ndim; ++d) {
    if (!reduced[d] && extents[d] > 1) fold.keep |= static_cast<uint8_t>(1u << d);
  }
  return fold;
}

// The strides of a block laid out contiguously in the fold's order (the
// input's memory order), when a fold of the block at `strides` would merge
// its dims into other runs than at those, or when `contiguous_runs` asks
// for runs in one piece and the fold's innermost dim is strided; none when
// it merges them the same.
std::optional<Strides> canonical_block_strides(std::span<const uint64_t> extents,
                                               std::span<const int64_t> strides,
                                               std::span<const uint8_t> fold_dims,
                                               std::span<const int64_t> acc_strides,
                                               std::span<const int64_t> index_strides, uint8_t keep,
                                               uint16_t itemsize, bool contiguous_runs = false) {
  Strides layout = Strides::with_len(extents.size());
  int64_t running = itemsize;
  for (size_t k = fold_dims.size(); k-- > 0;) {
    layout[fold_dims[k]] = running;
    running *= static_cast<int64_t>(std::max<uint64_t>(extents[fold_dims[k]], 1));
  }
  if (std::equal(layout.begin(), layout.end(), strides.begin(), strides.end())) return std::nullopt;
  if (contiguous_runs) {
    for (size_t k = fold_dims.size(); k-- > 0;) {
      if (extents[fold_dims[k]] <= 1) continue;
      if (strides[fold_dims[k]] != itemsize) return layout;
      break;
    }
  }
  const ItemLayout item{itemsize, 1};
  const ItemLayout one{1, 1};
  const FixedOrder order{fold_dims, keep};
  const NdIterPlan<3> actual = nd_iter_unordered_plan(
      extents, {strides, acc_strides, index_strides}, {item, one, one}, {true, true, false}, order);
  const NdIterPlan<3> wanted = nd_iter_unordered_plan(
      extents, {layout.span(), acc_strides, index_strides}, {item, one, one}, {true, true, false},
      order);
  if (actual.shape == wanted.shape) return std::nullopt;
  return layout;
}

std::atomic<uint64_t> elements_folded{0};

// The most a fold copies at once to lay a block's runs out in one piece.
constexpr uint64_t kRunCopyBytes = uint64_t{1} << 20;

}  // namespace

uint64_t reduce_elements_folded() {
  return elements_folded.load(std::memory_order_relaxed);
}

namespace {

thread_local FoldRunMemo* open_fold_memo = nullptr;

// A band's fold that notes what its runs give (see ReduceFold::BandResults).
struct RunRecorder {
  ReduceFold::BandResults* results;
  const std::byte* acc_base;  // the band's first accumulator
  uint64_t index_base;        // and its first position of the reduced index
};
thread_local RunRecorder* recording_runs = nullptr;

// Accumulators larger than this are folded without the memo.
constexpr size_t kMaxMemoAcc = 64;
// Past this many states a memo records no more (a band whose parts share
// little holds one per run), nor past this many without a run taken from it
// where its runs come in more than kFewRunShapes shapes (parts that overlap
// without sharing runs: columns cut to lengths of their own, bands each at
// a place of its own). Runs of a few shapes at different rows may first
// meet far on: suffixes of an input, each a band a step, meet the runs of
// the next one's first band once they have folded every band before it.
constexpr size_t kMaxMemoStates = size_t{1} << 14;
constexpr size_t kMostStatesUntaken = 1024;
constexpr size_t kFewRunShapes = 4;

}  // namespace

struct FoldRunMemo::State {
  struct Key {
    void (*kernel)(const void*, const ReduceRunArgs&);
    uint64_t param_bits;
    uintptr_t input;  // its offset in its band, or in its row
    uint32_t band;    // the band (or the layout of its rows) it lies in
    uint64_t row;     // the row of the array, where the band's rows tell runs apart
    uint64_t count;
    int64_t input_stride;
    int64_t index_step;  // 0 where the kernel's results merge
    uint64_t index_base;
    std::array<std::byte, kMaxMemoAcc> before;  // zeros on a first fold, or where results merge
    friend bool operator==(const Key&, const Key&) = default;
  };
  struct KeyHash {
    size_t operator()(const Key& key) const {
      uint64_t h = reinterpret_cast<uintptr_t>(key.kernel) ^ key.param_bits;
      auto mix = [&](uint64_t v) { h = (h ^ v) * 0x9E3779B97F4A7C15ull; };
      mix(key.input);
      mix(key.band);
      mix(key.row);
      mix(key.count);
      mix(static_cast<uint64_t>(key.input_stride));
      mix(static_cast<uint64_t>(key.index_step));
      mix(key.index_base);
      // The bytes past the accumulator are zeros: its first two words tell
      // states apart well enough.
      for (size_t i = 0; i < 16; i += 8) {
        uint64_t word = 0;
        std::memcpy(&word, key.before.data() + i, 8);
        mix(word);
      }
      return static_cast<size_t>(h >> 16);
    }
  };
  std::span<const std::byte> band;  // the open band
  uint32_t band_id = 0;
  uint64_t row_stride = 0;  // bytes, where runs are known by their row
  uint64_t first_row = 0;   // the band's, in the array
  // The bands met, by where they lie and how they are laid out.
  std::map<std::vector<int64_t>, uint32_t> bands;
  std::unordered_map<Key, std::array<std::byte, kMaxMemoAcc>, KeyHash> after;
  bool taken = false;

  // The shapes of the runs recorded (place in the row or band, length,
  // step, band), while there are few.
  std::vector<std::array<uint64_t, 4>> shapes;
  bool many_shapes = false;

  // Whether runs are looked up no more (see kMostStatesUntaken).
  bool given_up() const {
    return !taken && after.size() >= (many_shapes ? kMostStatesUntaken : kMaxMemoStates);
  }
  void record(const Key& key, const std::array<std::byte, kMaxMemoAcc>& value) {
    if (after.size() >= kMaxMemoStates) return;
    after.emplace(key, value);
    if (many_shapes) return;
    const std::array<uint64_t, 4> shape{key.input, key.count,
                                        static_cast<uint64_t>(key.input_stride), key.band};
    if (std::find(shapes.begin(), shapes.end(), shape) == shapes.end()) {
      shapes.push_back(shape);
      many_shapes = shapes.size() > kFewRunShapes;
    }
  }
};

FoldRunMemo::FoldRunMemo() : state_(std::make_unique<State>()) {}

FoldRunMemo::~FoldRunMemo() = default;

FoldRunMemo::Band::Band(FoldRunMemo& memo, std::span<const std::byte> band,
                        std::span<const Range> region, std::span<const int64_t> strides)
    : memo_(memo), outer_(open_fold_memo) {
  State& state = *memo.state_;
  open_fold_memo = &memo;
  // A memo that gave up folds the band's runs as they come.
  state.band = {};
  if (state.given_up()) return;
  // Where each row of the first dim holds its own stretch of the band, a
  // run is known by its row in the array and its place in the row, so that
  // bands of other rows (each member's a step from where it starts) know it
  // too; otherwise by its place in a band at one place in the array.
  bool rows = !region.empty() && strides[0] > 0;
  int64_t row_reach = 0;
  for (size_t d = 1; rows && d < region.size(); ++d) {
    rows = strides[d] >= 0;
    row_reach +=
        static_cast<int64_t>(region[d].len() - std::min<uint64_t>(region[d].len(), 1)) * strides[d];
  }
  rows = rows && row_reach < strides[0];
  std::vector<int64_t> where;
  where.reserve(3 * region.size());
  for (size_t d = rows ? 1 : 0; d < region.size(); ++d) {
    where.push_back(static_cast<int64_t>(region[d].begin));
    where.push_back(static_cast<int64_t>(region[d].end));
  }
  where.insert(where.end(), strides.begin(), strides.end());
  where.push_back(rows ? 1 : 0);
  // Nor does one that knows as many bands as it may hold runs come to know
  // more (bands that each lie somewhere of their own would grow it a band
  // at a time).
  auto known = state.bands.find(where);
  if (known == state.bands.end()) {
    if (state.bands.size() >= kMaxMemoStates) return;
    known =
        state.bands.emplace(std::move(where), static_cast<uint32_t>(state.bands.size() + 1)).first;
  }
  state.band = band;
  state.band_id = known->second;
  state.row_stride = rows ? static_cast<uint64_t>(strides[0]) : 0;
  state.first_row = rows ? region[0].begin : 0;
}

FoldRunMemo::Band::~Band() {
  memo_.state_->band = {};
  open_fold_memo = outer_;
}

void FoldRunMemo::note_results_taken() {
  if (open_fold_memo != nullptr) open_fold_memo->state_->taken = true;
}

void FoldRunMemo::fold_whole_run(ReduceKernel kernel, ReduceMerge merge, const void* params,
                                 uint64_t param_bits, const ReduceRunArgs& run, uint16_t acc_size) {
  FoldRunMemo* memo = open_fold_memo;
  RunRecorder* const recorder = recording_runs;
  // Only a run whose own result is merged after its accumulator is noted.
  const auto unrecorded = [&] {
    if (recorder != nullptr) recorder->results->whole = false;
  };
  const auto record = [&](const std::byte* result) {
    if (recorder == nullptr) return;
    ReduceFold::BandResults& results = *recorder->results;
    if (results.merge != nullptr && results.merge != merge) results.whole = false;
    results.merge = merge;
    ReduceFold::BandResults::Run& noted = results.runs.emplace_back();
    noted.acc_offset = run.acc - recorder->acc_base;
    noted.index_offset =
        static_cast<int64_t>(run.index_base) - static_cast<int64_t>(recorder->index_base);
    std::memcpy(noted.result.data(), result, acc_size);
    results.elements += run.count;
  };
  if (memo == nullptr || acc_size > kMaxMemoAcc || run.count < kMinRun) {
    unrecorded();
    return kernel(params, run);
  }
  State& state = *memo->state_;
  if (state.given_up()) {
    unrecorded();
    return kernel(params, run);
  }
  // Only runs whose bytes the band holds: anything else (a block copied
  // to a pooled buffer) may hold other bytes at the same address later.
  const auto begin = reinterpret_cast<uintptr_t>(state.band.data());
  const auto inside = [&](uintptr_t at) { return at - begin < state.band.size(); };
  const auto first = reinterpret_cast<uintptr_t>(run.input);
  const uintptr_t last = first + static_cast<uintptr_t>(static_cast<int64_t>(run.count - 1) *
                                                        run.input_stride);
  if (!inside(first) || !inside(last)) {
    unrecorded();
    return kernel(params, run);
  }
  State::Key key{
      kernel, param_bits, first - begin, state.band_id, 0, run.count, run.input_stride, 0, 0, {}};
  if (state.row_stride != 0) {
    key.row = state.first_row + key.input / state.row_stride;
    key.input %= state.row_stride;
  }
  // A run's own result, merged after the accumulator: what the kernel
  // itself does once the run is folded.
  const auto take = [&](const std::byte* result) {
    if (run.index_base == 0) {
      std::memcpy(run.acc, result, acc_size);
    } else {
      merge(run.acc, result);
    }
  };
  if (merge == nullptr) {
    key.index_step = run.index_step;
    key.index_base = run.index_base;
    if (run.index_base != 0) std::memcpy(key.before.data(), run.acc, acc_size);
  }
  auto& after = state.after;
  if (const auto it = after.find(key); it != after.end()) {
    if (merge == nullptr) {
      unrecorded();
      std::memcpy(run.acc, it->second.data(), acc_size);
    } else {
      take(it->second.data());
      record(it->second.data());
    }
    state.taken = true;
    // (Counted as folded with its block, which it was not.)
    elements_folded.fetch_sub(run.count, std::memory_order_relaxed);
    return;
  }
  if (merge == nullptr) {
    unrecorded();
    kernel(params, run);
    std::array<std::byte, kMaxMemoAcc> left{};
    std::memcpy(left.data(), run.acc, acc_size);
    state.record(key, left);
    return;
  }
  // The run alone, into an accumulator of its own (a first fold reads none).
  alignas(16) std::array<std::byte, kMaxMemoAcc> own{};
  ReduceRunArgs alone = run;
  alone.acc = own.data();
  alone.acc_len = acc_size;
  alone.index_base = 0;
  kernel(params, alone);
  take(own.data());
  record(own.data());
  state.record(key, own);
}

ReducedBlocking reduced_blocking_of(const Storage& input, const ReducedDims& reduced) {
  const StorageParamsView params = input.params();
  const std::span<const uint64_t> extents = input.shape();
  ReducedBlocking out;
  out.block = block_shape_from_dims(*params.shared, params.hint, extents, extents,
                                    input.dtype().itemsize());
  for (size_t d = 0; d < extents.size(); ++d) {
    if (!reduced[d]) out.block[d] = 0;
  }
  const FoldDims fold = fold_dims_of(params.hint.dim_order, extents, reduced);
  out.fold_dims = fold.order;
  out.keep = fold.keep;
  return out;
}

Status ReduceFold::start(const Storage& input, std::span<const uint64_t> out_extents,
                         const Dtype& out_dtype, uint16_t acc_size, uint16_t acc_alignment,
                         const ReducedDims& reduced, bool finish_in_place,
                         const ReductionClosures& closures, std::span<const Range> region,
                         ReadContext& ctx, StridedBuf* out, std::span<const uint8_t> dim_order,
                         uint16_t chunk_acc_size, std::shared_ptr<const void> env_owner,
                         const ReducedBlocking* blocking) {
  input_ = &input;
  // A fold over strips side by side may walk each strip's runs across the
  // rows of the hull, an element a cache line: such a block is folded from
  // a copy in the fold's order, where each run lies in one piece.
  contiguous_runs_ = blocking != nullptr;
  closures_ = closures;
  env_owner_ = std::move(env_owner);
  out_dtype_ = &out_dtype;
  acc_size_ = acc_size;
  acc_alignment_ = acc_alignment;
  finish_in_place_ = finish_in_place;
  const size_t out_ndim = out_extents.size();
  VOQ_TRY_STATUS(check_region(region, out_extents));
  VOQ_TRY_STATUS(check_out_buffer(out, out_ndim));
  VOQ_ASSERT(out_ndim <= NDIM_MAX, "assertion failed: ndim <= NDIM_MAX");
  const Dims extents = region_extents(region);
  // The folds write wherever the caller's strides lead: a buffer too short
  // for the region is refused before anything is read.
  if (out != nullptr) {
    VOQ_TRY_STATUS(check_out_covers_region(*out, extents.span(), out_dtype.itemsize()));
  }

  view_.emplace(output_view_for_region(out, ctx.pool(), extents.span(),
                                             out_dtype.itemsize(), out_dtype.alignment(),
                                             dim_order));
  StridedBuf& view = *view_;
  extents_ = extents;
  uint64_t out_count = 1;
  for (uint64_t e : extents) out_count *= e;
  if (out_count == 0) {
    done_ = true;
    return {};
  }

  // The input region: the output ranges on the kept dims, whole reduced dims.
  const std::span<const uint64_t> in_extents = input.shape();
  const size_t in_ndim = in_extents.size();
  VOQ_ASSERT(in_ndim <= NDIM_MAX, "assertion failed: ndim <= NDIM_MAX");
  VOQ_ASSERT(reduced.size() == in_ndim, "assertion failed: reduced dims cover the input");
  Dims in_begin = Dims::with_len(in_ndim);
  Dims in_end = Dims::with_len(in_ndim);
  size_t kept = 0;
  for (size_t d = 0; d < in_ndim; ++d) {
    if (reduced[d]) {
      in_end[d] = in_extents[d];
    } else {
      VOQ_ASSERT(kept < out_ndim, "assertion failed: kept dims match the output");
      in_begin[d] = region[kept].begin;
      in_end[d] = region[kept].end;
      ++kept;
    }
  }
  VOQ_ASSERT(kept == out_ndim, "assertion failed: kept dims match the output");
  Dims in_region = Dims::with_len(in_ndim);
  Region in_ranges = Region::with_len(in_ndim);
  for (size_t d = 0; d < in_ndim; ++d) {
    in_region[d] = in_end[d] - in_begin[d];
    in_ranges[d] = Range{in_begin[d], in_end[d]};
  }
  in_begin_ = in_begin;
  in_ranges_ = in_ranges;
  in_volume_ =
      shape_byte_size(in_region.span(), 1).value_or(std::numeric_limits<uint64_t>::max());
  // Read blocks B; chunks B' span every reduced dim whole, so each
  // accumulator is fed by the blocks of exactly one chunk. Along the kept
  // dims B is sized for the region; along the reduced dims it is what a
  // read of the whole input takes, whatever the region, so that every
  // accumulator folds the same blocks in every read.
  const StorageParamsView params = input.params();
  const uint16_t in_itemsize = input.dtype().itemsize();
  Dims block =
      block_shape_from_dims(*params.shared, params.hint, in_region.span(), in_extents, in_itemsize);
  if (blocking != nullptr) {
    for (size_t d = 0; d < in_ndim; ++d) {
      if (reduced[d]) block[d] = blocking->block[d];
    }
  } else if (!std::equal(in_region.begin(), in_region.end(), in_extents.begin(),
                         in_extents.end())) {
    const Dims whole_block =
        block_shape_from_dims(*params.shared, params.hint, in_extents, in_extents, in_itemsize);
    for (size_t d = 0; d < in_ndim; ++d) {
      if (reduced[d]) block[d] = whole_block[d];
    }
  }
  const FoldDims fold = blocking != nullptr
                            ? FoldDims{blocking->fold_dims, blocking->keep}
                            : fold_dims_of(params.hint.dim_order, in_extents, reduced);
  const DimList& fold_dims = fold.order;
  Dims chunk = block;
  for (size_t d = 0; d < in_ndim; ++d) {
    VOQ_ASSERT(block[d] != 0, "assertion failed: read block extent > 0");
    if (reduced[d]) chunk[d] = std::max<uint64_t>(in_extents[d], 1);
  }
  widen_chunk(chunk, block, in_region, reduced, std::max(acc_size, chunk_acc_size));
  // The blocks of a chunk are walked with the reduced dims outermost, so a
  // chunk as wide as a row of the input reads each row whole, once.
  DimList walk_order;
  for (size_t d = 0; d < in_ndim; ++d) {
    if (reduced[d]) walk_order.push_back(static_cast<uint8_t>(d));
  }
  for (size_t d = 0; d < in_ndim; ++d) {
    if (!reduced[d]) walk_order.push_back(static_cast<uint8_t>(d));
  }

  // n and the flat-index strides: row-major over the reduced dims taken in
  // the fold's order, so that reduced dims adjacent in memory merge into one
  // run (a Fortran-ordered input is summed in long runs, as a C-ordered one
  // is). Only the arg reductions read the index, and they reduce one dim.
  uint64_t n = 1;
  Offsets index_strides = Offsets::with_len(in_ndim);
  for (size_t k = in_ndim; k-- > 0;) {
    const uint8_t d = fold_dims[k];
    if (reduced[d]) {
      index_strides[d] = static_cast<int64_t>(n);
      n *= in_region[d];
    }
  }

  // The accumulators: the output elements themselves when one fits one
  // output element exactly, else a row-major scratch area.
  std::byte* const out_base = view.data_mut().data();
  const bool in_place = acc_size == out_dtype.itemsize() &&
                        out_dtype.alignment() >= acc_alignment &&
                        fits_alignment(out_base, view.strides().span(), out_dtype.alignment());
  std::optional<PooledBuf>& scratch = scratch_;
  std::byte* acc_base = out_base;
  uint64_t acc_len = view.data().size();
  Offsets area_strides;
  if (in_place) {
    area_strides = Offsets::from(view.strides().span());
  } else {
    acc_len = checked_mul_or_panic(out_count, acc_size);
    scratch.emplace(buf_pool_get(ctx.pool(), acc_len, acc_alignment));
    acc_base = scratch->data();
    area_strides = Offsets::with_len(out_ndim);
    int64_t stride = acc_size;
    for (size_t d = out_ndim; d-- > 0;) {
      area_strides[d] = stride;
      stride *= static_cast<int64_t>(extents[d]);
    }
  }
  Offsets acc_strides = Offsets::with_len(in_ndim);
  for (size_t d = 0, k = 0; d < in_ndim; ++d) {
    if (reduced[d]) continue;
    // A caller's buffer may give a dim of one index the stride 0; any other
    // value addresses the same accumulators and keeps the dim from merging
    // with a reduced one.
    acc_strides[d] = area_strides[k] == 0 && extents[k] == 1 ? acc_size : area_strides[k];
    ++k;
  }

  // Only a read of more than one block can be banded (see chunk_by; the
  // test walks the input's graph: small reads skip it).
  const bool banded = in_ndim > 0 &&
                      saturating_item_count(in_region) > saturating_item_count(block) &&
                      reads_through_windows_only(input);
  n_ = n;
  acc_base_ = acc_base;
  acc_len_ = acc_len;
  area_strides_ = area_strides;
  acc_strides_ = acc_strides;
  index_strides_ = index_strides;
  fold_dims_ = fold_dims;
  keep_ = fold.keep;
  walk_order_ = walk_order;
  read_block_ = block;
  banded_ = banded;
  reduced_ = reduced;
  chunk_by(chunk);
  return {};
}

void ReduceFold::chunk_by(const Dims& chunk) {
  // A chain of views over compressed leaves costs a read what the blocks it
  // meets cost, however little of each it takes (a block of a flatten of a
  // transposed array takes a sliver of every block of some columns): such an
  // input is read in bands of consecutive blocks in the walk's order, up to
  // band_limit_ (the inner walk dims whole across the chunk, the outermost of
  // the band cut), and each block is folded from its band in that order, so
  // the bits are those of block-by-block reads.
  const size_t in_ndim = walk_order_.size();
  // (Blocks no wider than a chunk along the kept dims, where they are
  // sized for the region alone.)
  Dims block = read_block_;
  for (size_t d = 0; d < in_ndim; ++d) {
    if (!reduced_[d]) block[d] = std::min(block[d], chunk[d]);
  }
  walk_block_ = permuted(block, walk_order_);
  Dims walk_band = walk_block_;
  if (banded_) {
    const Dims walk_chunk = permuted(chunk, walk_order_);
    uint64_t band_bytes =
        saturating_item_count(walk_block_) * std::max<uint64_t>(input_->dtype().itemsize(), 1);
    for (size_t k = in_ndim; k-- > 0;) {
      const uint64_t blocks = (walk_chunk[k] + walk_block_[k] - 1) / walk_block_[k];
      const uint64_t room = std::max<uint64_t>(band_limit_ / std::max<uint64_t>(band_bytes, 1), 1);
      if (blocks > room) {
        walk_band[k] = walk_block_[k] * room;
        break;
      }
      walk_band[k] = walk_block_[k] * blocks;
      band_bytes *= blocks;  // at most band_limit_: blocks <= room
    }
  }
  walk_band_ = walk_band;
  kept_chunk_ = chunk;
  Dims in_end = in_begin_;
  for (size_t d = 0; d < in_ndim; ++d) {
    in_end[d] = in_ranges_[d].end;
    if (reduced_[d]) kept_chunk_[d] = 0;
  }
  chunks_.emplace(make_block_iter(in_begin_.span(), in_end.span(), chunk.span()));
}

void ReduceFold::band_blocks_together(uint64_t bytes) {
  VOQ_ASSERT(!bands_ && !done_, "assertion failed: a fold is banded anew before its first band");
  banded_ = true;
  band_limit_ = bytes;
  rechunk(Dims(kept_chunk_));
}

void ReduceFold::rechunk(const Dims& kept) {
  VOQ_ASSERT(!bands_ && !done_, "assertion failed: a fold is chunked anew before its first band");
  Dims chunk = Dims::with_len(kept_chunk_.size());
  for (size_t d = 0; d < chunk.size(); ++d) {
    chunk[d] = reduced_[d] ? std::max<uint64_t>(input_->shape()[d], 1) : kept[d];
  }
  chunk_by(chunk);
}

bool ReduceFold::at_band() {
  while (!done_) {
    if (bands_ && !bands_->done()) return true;
    if (bands_) {
      chunks_->advance();
      bands_.reset();
    }
    if (chunks_->done()) {
      done_ = true;
      break;
    }
    const Dims chunk_begin = block_begin(*chunks_);
    Dims chunk_end = chunk_begin;
    for (size_t d = 0; d < chunk_begin.size(); ++d) chunk_end[d] += chunks_->extension().len()[d];
    const Dims walk_begin = permuted(chunk_begin, walk_order_);
    const Dims walk_end = permuted(chunk_end, walk_order_);
    bands_.emplace(make_block_iter(walk_begin.span(), walk_end.span(), walk_band_.span()));
  }
  return false;
}

std::optional<Region> ReduceFold::next_band() {
  if (!at_band()) return std::nullopt;
  const Dims band_begin = unpermuted(block_begin(*bands_), walk_order_);
  const Dims band_len = unpermuted(bands_->extension().len(), walk_order_);
  Region band_region = Region::with_len(band_begin.size());
  for (size_t d = 0; d < band_begin.size(); ++d) {
    band_region[d] = {band_begin[d], band_begin[d] + band_len[d]};
  }
  return band_region;
}

DimList ReduceFold::advance_dims() const {
  DimList order;
  for (size_t k = walk_order_.size(); k-- > 0;) {
    const uint8_t d = walk_order_[k];
    const uint64_t len = in_ranges_[d].len();
    const uint64_t chunk = kept_chunk_[d] != 0 ? std::min(kept_chunk_[d], len) : len;
    if (chunk > walk_band_[k]) order.push_back(d);
  }
  for (size_t d = walk_order_.size(); d-- > 0;) {
    if (std::find(order.begin(), order.end(), d) == order.end()) {
      order.push_back(static_cast<uint8_t>(d));
    }
  }
  return order;
}

Dims ReduceFold::band_shape() const { return unpermuted(walk_band_, walk_order_); }

Dims ReduceFold::block_shape() const { return unpermuted(walk_block_, walk_order_); }

std::pair<int64_t, uint64_t> ReduceFold::offsets_at(const Dims& begin) const {
  int64_t acc_offset = 0;
  uint64_t index_base = 0;
  for (size_t d = 0; d < begin.size(); ++d) {
    const uint64_t from_start = begin[d] - in_begin_[d];
    acc_offset += static_cast<int64_t>(from_start) * acc_strides_[d];
    index_base += from_start * static_cast<uint64_t>(index_strides_[d]);
  }
  return {acc_offset, index_base};
}

void ReduceFold::fold_band(const StridedBuf& band, ReadContext& ctx, BandResults* record) {
  VOQ_ASSERT(bands_ && !bands_->done(), "assertion failed: a band is folded once it is named");
  const size_t in_ndim = walk_order_.size();
  const Dims band_walk_begin = block_begin(*bands_);
  Dims band_walk_end = band_walk_begin;
  for (size_t d = 0; d < in_ndim; ++d) band_walk_end[d] += bands_->extension().len()[d];
  const Dims band_begin = unpermuted(band_walk_begin, walk_order_);
  const Dims band_len = unpermuted(bands_->extension().len(), walk_order_);
  std::optional<RunRecorder> recorder;
  struct Recording {
    RunRecorder* outer;
    ~Recording() { recording_runs = outer; }
  };
  const Recording restore{recording_runs};
  if (record != nullptr) {
    record->runs.clear();
    record->band = band_len;
    record->elements = 0;
    record->whole = true;
    record->merge = nullptr;
    const auto [acc_offset, index_base] = offsets_at(band_begin);
    recorder.emplace(RunRecorder{record, acc_base_ + acc_offset, index_base});
  }
  // (A fold nested in this band's reads notes nothing here.)
  recording_runs = recorder ? &*recorder : nullptr;
  const uint16_t in_itemsize = input_->dtype().itemsize();
  const FixedOrder fold_order{fold_dims_.span(), keep_};
  // Folds the block of the band at `begin` (input coordinates) and `len`.
  auto fold_piece = [&](const Dims& begin, const Dims& len) {
    const auto [acc_offset, index_base] = offsets_at(begin);
    uint64_t band_offset = 0;
    for (size_t d = 0; d < in_ndim; ++d) {
      band_offset += (begin[d] - band_begin[d]) * static_cast<uint64_t>(band.strides()[d]);
    }
    StridedBuf read = StridedBuf::read_only_view(
        band.data().subspan(static_cast<size_t>(band_offset)), band.strides().span());
    // The runs a fold sums (its dims merged where memory lets it) must
    // not depend on how the input's read laid the block out: one read
    // of a region may return it in the input's memory order and another
    // in another. A block whose strides would merge otherwise than the
    // input's own layout does is folded from a copy in that layout.
    std::optional<PooledBuf> canonical;
    if (const std::optional<Strides> layout = canonical_block_strides(
            len.span(), read.strides().span(), fold_dims_.span(), acc_strides_.span(),
            index_strides_.span(), keep_, in_itemsize, contiguous_runs_)) {
      canonical.emplace(buf_pool_get(ctx.pool(),
                                     checked_mul_or_panic(saturating_item_count(len), in_itemsize),
                                     input_->dtype().alignment()));
      StridedBuf copy = StridedBuf::writable_borrow(canonical->bytes(), *layout);
      strided_buf_copy_from(copy, read.data(), read.strides().span(), len.span(), input_->dtype());
      read = StridedBuf::read_only_view(canonical->bytes(), layout->span());
    }
    elements_folded.fetch_add(saturating_item_count(len), std::memory_order_relaxed);
    closures_.fold(closures_.env,
                   ReduceBlockArgs{len.span(), read, acc_base_ + acc_offset,
                                   acc_len_ - static_cast<uint64_t>(acc_offset),
                                   acc_strides_.span(), index_strides_.span(), index_base,
                                   fold_order});
  };
  // A block that is copied into the fold's order for runs in one piece is
  // copied and folded a cache-sized piece at a time along a kept dim, where
  // the pieces change no element's runs: a block as large as a whole plain
  // input would otherwise be copied whole.
  auto fold_block = [&](const Dims& begin, const Dims& len) {
    const uint64_t bytes = saturating_item_count(len) * in_itemsize;
    size_t split = in_ndim;
    if (contiguous_runs_ && bytes > kRunCopyBytes) {
      for (size_t d = 0; d < in_ndim; ++d) {
        if (kept_chunk_[d] != 0 && len[d] > 1 && (split == in_ndim || len[d] > len[split])) {
          split = d;
        }
      }
    }
    if (split == in_ndim) {
      fold_piece(begin, len);
      return;
    }
    const uint64_t pieces = std::min<uint64_t>(len[split], (bytes - 1) / kRunCopyBytes + 1);
    const uint64_t step = (len[split] - 1) / pieces + 1;
    Dims piece_begin = begin;
    Dims piece_len = len;
    for (uint64_t at = 0; at < len[split]; at += step) {
      piece_begin[split] = begin[split] + at;
      piece_len[split] = std::min(step, len[split] - at);
      fold_piece(piece_begin, piece_len);
    }
  };
  if (!banded_) {
    fold_block(band_begin, band_len);
  } else {
    for (auto blocks = make_block_iter(band_walk_begin.span(), band_walk_end.span(),
                                       walk_block_.span());
         !blocks.done(); blocks.advance()) {
      fold_block(unpermuted(block_begin(blocks), walk_order_),
                 unpermuted(blocks.extension().len(), walk_order_));
    }
  }
  if (record != nullptr) {
    record->whole = record->whole && record->merge != nullptr &&
                    record->elements == saturating_item_count(band_len);
  }
  bands_->advance();
}

bool ReduceFold::folds_runs_like(const ReduceFold& other) const {
  return !banded_ && !other.banded_ && contiguous_runs_ == other.contiguous_runs_ &&
         folds_like(other);
}

bool ReduceFold::can_fold_band_from(const BandResults& results) const {
  return results.whole && bands_ && !bands_->done() &&
         unpermuted(bands_->extension().len(), walk_order_) == results.band;
}

void ReduceFold::fold_band_from(const BandResults& results) {
  VOQ_ASSERT(bands_ && !bands_->done(), "assertion failed: a band is folded once it is named");
  FoldRunMemo::note_results_taken();
  const auto [acc_offset, index_base] = offsets_at(unpermuted(block_begin(*bands_), walk_order_));
  for (const BandResults::Run& run : results.runs) {
    std::byte* const acc = acc_base_ + acc_offset + run.acc_offset;
    if (static_cast<int64_t>(index_base) + run.index_offset == 0) {
      std::memcpy(acc, run.result.data(), acc_size_);
    } else {
      results.merge(acc, run.result.data());
    }
  }
  bands_->advance();
}

bool ReduceFold::folds_into_one() const {
  return saturating_item_count(extents_) == 1;
}

void ReduceFold::fold_bands_from(std::span<const std::byte> results, ReduceMerge merge,
                                 uint64_t bands) {
  VOQ_ASSERT(folds_into_one() && acc_base_ != nullptr && acc_size_ <= 64 &&
                 results.size() % acc_size_ == 0,
             "assertion failed: bands are folded from results into one accumulator");
  alignas(16) std::array<std::byte, 64> result;
  for (size_t at = 0; at < results.size(); at += acc_size_) {
    std::memcpy(result.data(), results.data() + at, acc_size_);
    merge(acc_base_, result.data());
  }
  skip_bands(bands);
}

bool ReduceFold::folds_like(const ReduceFold& other) const {
  return closures_.fold_key != nullptr && closures_.fold == other.closures_.fold &&
         closures_.fold_key == other.closures_.fold_key &&
         closures_.fold_key_bits == other.closures_.fold_key_bits &&
         input_->dtype() == other.input_->dtype() && acc_size_ == other.acc_size_ &&
         acc_alignment_ == other.acc_alignment_ && acc_base_ != nullptr &&
         other.acc_base_ != nullptr && acc_len_ == other.acc_len_ && extents_ == other.extents_ &&
         in_begin_ == other.in_begin_ && area_strides_ == other.area_strides_ &&
         acc_strides_ == other.acc_strides_ && index_strides_ == other.index_strides_ &&
         fold_dims_ == other.fold_dims_ && keep_ == other.keep_ &&
         walk_order_ == other.walk_order_ && walk_band_ == other.walk_band_ &&
         walk_block_ == other.walk_block_ && kept_chunk_ == other.kept_chunk_ &&
         banded_ == other.banded_;
}

void ReduceFold::skip_bands(uint64_t count) {
  for (; count > 0; --count) {
    VOQ_ASSERT(at_band(), "assertion failed: a fold passes over bands it has");
    bands_->advance();
  }
}

void ReduceFold::take_accumulators(const ReduceFold& other) {
  VOQ_ASSERT(folds_like(other), "assertion failed: accumulators are taken from a fold alike");
  std::memcpy(acc_base_, other.acc_base_, static_cast<size_t>(acc_len_));
}

StridedBuf ReduceFold::finish() && {
  VOQ_ASSERT(done_, "assertion failed: a fold finishes after its last band");
  if (acc_base_ == nullptr) return std::move(*view_);
  nd_iter_unordered_finish(
      extents_.span(), area_strides_.span(), view_->strides().span(), acc_base_,
      view_->data_mut().data(), n_, ItemLayout{acc_size_, acc_alignment_}, item_layout(*out_dtype_),
      finish_in_place_,
      [&](const ReduceFinishArgs& run) { closures_.finish(closures_.env, run); },
      [&](std::byte* first, uint64_t count, int64_t stride) {
        closures_.fill_empty(closures_.env, first, count, stride);
      });
  return std::move(*view_);
}

namespace {

// The bands of a fold over an elementwise graph of compressed leaves whose
// blocks are column strips, where each band is a few rows of the strips'
// blocks (the input's own blocks, by its layout, span whole rows, or the
// strips' blocks are larger than a read): a band takes a sliver of each
// block it meets, and the fold comes back for the next sliver only after
// its bands have gone across every strip, so read band by band, each block
// would be decoded once a band unless the blocks of all strips stayed
// decoded at once. The bands are read instead in slabs: the fold's region
// whole but along `along` (the outermost dim of its walk that the bands
// cut), there as many lines as `slab_bytes` holds, each slab read strip by
// strip. A block is decoded once a slab, and what is held is the slab and
// one strip's blocks. The bands are handed out of the slab as they were
// named, so the fold's bits stay. Where the fold's chunks cut the region
// along other dims (its accumulators would not fit a core's cache), a slab
// spans its chunk there: the fold takes every band of a chunk before the
// next. Through views of such leaves (a slice, a transpose), whose bands
// cut the blocks alike, the strips are not the input's own (`strip` 0): a
// slab is read in pieces of a few MiB along the dim whose pieces leave the
// fewest blocks waiting (see fewest_waiting_cut), each asking the leaves
// for its part at once, or in one read. An input whose graph shares nodes
// (no reductions) reads each piece through its plan: band by band, its
// bands would cut every strip alike.
class StripSlabs {
 public:
  StripSlabs(const Storage& input, const Storage& below, std::span<const Range> whole,
             const Dims& chunk, uint64_t strip, uint8_t along, uint64_t slab_bytes,
             NestedInputReads* planned)
      : input_(input), below_(below), whole_(Region::from(whole)), chunk_(chunk), strip_(strip),
        along_(along), slab_bytes_(slab_bytes), planned_(planned) {}

  // The part within `whole` of the cell of the fold's chunk grid (anchored
  // at index 0, as the fold's walk is) that holds `at`'s begin: the fold
  // takes every band of it before the next, so a slab within it holds the
  // bands that come one after another. A chunk extent of 0, or one that
  // `whole` fits, spans the dim: the slab then holds the bands of the one
  // or two chunks the dim meets.
  static Region chunk_of(std::span<const Range> whole, const Dims& chunk,
                         std::span<const Range> at) {
    Region cell = Region::from(whole);
    for (size_t d = 0; d < cell.size(); ++d) {
      if (chunk[d] == 0 || chunk[d] >= whole[d].len()) continue;
      const uint64_t begin = at[d].begin / chunk[d] * chunk[d];
      cell[d] = Range{std::max(whole[d].begin, begin),
                      std::min(whole[d].end, saturating_add(begin, chunk[d]))};
    }
    return cell;
  }

  // A chunk as large as any of `whole`'s, from its begin: the one that
  // stands for them all (the first may be cut short by the grid).
  static Region full_chunk(std::span<const Range> whole, const Dims& chunk) {
    Region cell = Region::from(whole);
    for (size_t d = 0; d < cell.size(); ++d) {
      if (chunk[d] != 0) {
        cell[d].end = std::min(whole[d].end, saturating_add(whole[d].begin, chunk[d]));
      }
    }
    return cell;
  }

  // The bytes of one line of `box` along `along`: all of it but one index
  // along that dim.
  static uint64_t line_bytes(std::span<const Range> box, size_t along, uint64_t itemsize) {
    return saturating_mul(saturating_item_count(region_extents(box).span()) /
                              std::max<uint64_t>(box[along].len(), 1),
                          itemsize);
  }

  // The slab of `cell` (a chunk's part of the whole) from `from`, the band
  // lines along `along` it begins with: as many of their kind as
  // `slab_bytes` holds, all of `cell` along every other dim; the slabs the
  // rest of the cell needs share it out alike (a last slab of a few lines
  // would be read as a thin band of the strips, each strip decoded for it).
  static Region slab_in(Region cell, size_t along, Range from, uint64_t slab_bytes,
                        uint64_t itemsize) {
    const uint64_t line = line_bytes(cell.span(), along, itemsize);
    const uint64_t step = std::max<uint64_t>(from.len(), 1);
    const uint64_t most = std::max(slab_bytes / std::max<uint64_t>(line, 1) / step, uint64_t{1});
    const uint64_t left = (cell[along].end - std::min(from.begin, cell[along].end) - 1) / step + 1;
    const uint64_t slabs = (left - 1) / most + 1;
    const uint64_t lines = ((left - 1) / slabs + 1) * step;
    cell[along] = Range{from.begin, std::min(cell[along].end, from.begin + lines)};
    return cell;
  }

  Result<StridedBuf> read(std::span<const Range> band, ReadContext& ctx) {
    if (!slab_ || !region_contains(box_.span(), band)) VOQ_TRY_STATUS(read_slab(band, ctx));
    VOQ_ASSERT(region_contains(box_.span(), band), "assertion failed: a slab holds its band");
    uint64_t offset = 0;
    for (size_t d = 0; d < band.size(); ++d) {
      offset += (band[d].begin - box_[d].begin) * static_cast<uint64_t>(slab_->strides()[d]);
    }
    return StridedBuf::read_only_view(slab_->data().subspan(static_cast<size_t>(offset)),
                                      slab_->strides().span());
  }

 private:
  Status read_slab(std::span<const Range> band, ReadContext& ctx) {
    const bool again = slab_.has_value();
    slab_.reset();
    // The band's chunk along every other dim, from the band's lines on along
    // `along_`: the bands of those lines come one after another.
    box_ = slab_in(chunk_of(whole_.span(), chunk_, band), along_, band[along_], slab_bytes_,
                   std::max<uint64_t>(input_.dtype().itemsize(), 1));
    const Dims extents = region_extents(box_.span());
    const Dtype& dtype = input_.dtype();
    // Row-major: each strip is a window of whole lines of the slab.
    DimList row_major;
    for (size_t d = 0; d < extents.size(); ++d) row_major.push_back(static_cast<uint8_t>(d));
    slab_.emplace(output_view_for_region(nullptr, ctx.pool(), extents.span(), dtype.itemsize(),
                                         dtype.alignment(), row_major.span()));
    const PieceCut cut = strip_ != 0 ? PieceCut{box_.size() - 1, strip_}
                                     : fewest_waiting_cut(below_, box_.span(),
                                                          ReadPlan::kNodePieceBytes,
                                                          below_.folds_its_input());
    // Pieces of a reduction across the strips go over the blocks the slab
    // before went over, each piece done with its own (as far as this slab's
    // lines go) in bands that come back to them: the blocks the slab before
    // left are no sign of a read that keeps coming back, for which the
    // cache would keep old blocks at the cost of the piece's own.
    if (again && below_.folds_its_input() && cut.dim != along_ &&
        cut.width < box_[cut.dim].end) {
      ctx.block_cache().new_sweep();
    }
    if (planned_ == nullptr) return read_cut(input_, box_.span(), cut, ctx, *slab_);
    return read_cut(box_.span(), cut, ctx, *slab_,
                    [&](std::span<const Range> piece, StridedBuf& window) {
                      return planned_->read_into(piece, window);
                    });
  }

  const Storage& input_;
  const Storage& below_;  // where the walks start (see BandWalk)
  Region whole_;
  Dims chunk_;
  uint64_t strip_;
  uint8_t along_;
  uint64_t slab_bytes_;
  NestedInputReads* planned_;  // the plan the input is read through, if any
  Region box_;
  std::optional<StridedBuf> slab_;
};

// How a fold's bands go over its input: the outermost dim of its walk that
// they cut (between two bands along it come the bands of all the other
// dims), the first chunk of the walk (a whole one, standing for them all),
// and the blocks of compressed leaves below that wait decoded from one band
// along that dim to the next. `below` is the storage the walks start at:
// a reduction under the input's handle (it reads its own part of its input
// for each band, so the walks go below it), else the input itself.
struct BandWalk {
  size_t along;
  Region first;
  std::optional<std::vector<StripLeaf>> leaves;  // the input's own strips
  StripsWaiting waiting;
};

std::optional<BandWalk> band_walk(const Storage& input, const Storage& below,
                                  const ReduceFold& fold) {
  const std::span<const Range> whole = fold.input_region();
  const Dims band = fold.band_shape();
  // (A fold with nothing to write names no band.)
  if (band.empty() || band.size() != whole.size()) return std::nullopt;
  size_t along = band.size();
  for (const uint8_t d : fold.walk_order()) {
    if (band[d] < whole[d].len()) {
      along = d;
      break;
    }
  }
  if (along == band.size()) return std::nullopt;
  BandWalk walk{along, StripSlabs::full_chunk(whole, fold.chunk_shape()),
                elementwise_strip_leaves(input), {}};
  // (Where views lie between, the strips met are not the input's.)
  walk.waiting = walk.leaves ? strip_blocks_waiting(*walk.leaves, walk.first.span(), along,
                                                    band[along])
                             : step_blocks_waiting(below, walk.first.span(), along, band[along],
                                                   below.folds_its_input());
  return walk;
}

// The strip slabs a fold over `input` reads its bands through, when its
// bands cut column strips of compressed leaves below it (see StripSlabs).
std::optional<StripSlabs> strip_slabs_for(const Storage& input, const Storage& below,
                                          const ReduceFold& fold, const BandWalk& walk,
                                          const ReadContext& ctx, uint64_t budget,
                                          NestedInputReads* planned) {
  const std::span<const Range> whole = fold.input_region();
  const Dims band = fold.band_shape();
  const size_t along = walk.along;
  const Region& first = walk.first;
  // No slabs where one would hold only a few bands along it: each block is
  // then decoded about as often, the bands copied once more.
  const uint64_t input_bytes =
      saturating_mul(saturating_item_count(region_extents(whole).span()), input.dtype().itemsize());
  // (A planned input's slabs are as large as they would be unplanned: its
  // pieces are read through the plan, a few MiB at a time, within the
  // plan's budget.)
  const uint64_t working = ReadPlan::budget_for(ctx, input_bytes, /*working=*/true, true);
  uint64_t slab_budget = budget == 0 ? working : budget;
  if (planned != nullptr) slab_budget = std::max(slab_budget, working);
  const uint64_t slab_bytes = slab_budget / 2;
  const uint64_t line_bytes = StripSlabs::line_bytes(first.span(), along, input.dtype().itemsize());
  if (slab_bytes / std::max<uint64_t>(line_bytes, 1) < 4 * band[along]) return std::nullopt;
  // The blocks the bands end within along it wait decoded from one band
  // along it to the next. Slabs cost a copy of the input: they are taken
  // where the cache falls short, since every band would then decode again
  // what it does not keep, a whole block for each sliver.
  if (walk.leaves && along == band.size() - 1) return std::nullopt;
  if (!walk.waiting.overflow_cache(input_bytes, ctx)) return std::nullopt;
  const bool through_fold = below.folds_its_input();
  if ((planned != nullptr || through_fold) && !walk.leaves) {
    // Pieces of a slab read through a plan, or of a reduction, each compute
    // what the views below ask for them: none where they ask for far more
    // than a piece (a column of a regrouping of rows asks for the whole
    // rows), each piece computing those again.
    const Range lines{first[along].begin, first[along].begin + band[along]};
    const Region box = StripSlabs::slab_in(first, along, lines, slab_bytes,
                                           std::max<uint64_t>(input.dtype().itemsize(), 1));
    const PieceCut cut =
        fewest_waiting_cut(below, box.span(), ReadPlan::kNodePieceBytes, through_fold);
    if (!asks_about_its_region(below, first_piece(box.span(), cut).span(), through_fold)) {
      return std::nullopt;
    }
  }
  // Chunks that cut the region along the slabs' own dim alone come in the
  // order its bands would unchunked: a slab may span several of them (within
  // a chunk of a few lines, each slab would take a sliver of every strip).
  Dims chunk = fold.chunk_shape();
  bool along_only = true;
  for (size_t d = 0; d < chunk.size(); ++d) {
    along_only &= d == along || chunk[d] == 0 || chunk[d] >= whole[d].len();
  }
  if (along_only) chunk[along] = 0;
  return StripSlabs(input, below, whole, chunk, walk.leaves ? walk.waiting.narrowest : 0,
                    static_cast<uint8_t>(along), slab_bytes, planned);
}

// The blocks of `leaves` that `region` meets, all waiting for the next
// region: their bytes, and the largest block and item size among them.
StripsWaiting blocks_met(std::span<const StripLeaf> leaves, std::span<const Range> region) {
  StripsWaiting met;
  for (const StripLeaf& leaf : leaves) {
    uint64_t bytes = leaf.itemsize;
    for (size_t d = 0; d < region.size(); ++d) {
      const uint64_t block = leaf.block[d];
      const uint64_t blocks = (region[d].end + block - 1) / block - region[d].begin / block;
      bytes = saturating_mul(bytes, saturating_mul(blocks, block));
    }
    met.bytes = saturating_add(met.bytes, bytes);
    met.itemsize = std::max(met.itemsize, leaf.itemsize);
    met.block_bytes = std::max(
        met.block_bytes, saturating_mul(saturating_item_count(leaf.block.span()), leaf.itemsize));
  }
  return met;
}

// The fewest elements along a kept dim a chunk narrowed for memory takes,
// where its strips are narrower (see fit_chunks_to_blocks).
constexpr uint64_t kNarrowestChunk = 64;

// A fold's chunks cut its input along the kept dims the walk goes over
// inside `along`, the outermost dim its bands cut. Where the leaves' blocks
// (through elementwise storages) are narrower than a chunk there and the
// bands go across every one of them between two steps along `along` (a sum
// over the rows of planes in blocks of every plane and a few columns, two
// planes a band), past what the cache keeps, each step decodes them all
// again: the chunks are narrowed to the blocks. Where the blocks are wider,
// each chunk takes a part of every block it meets and the next chunk comes
// back for the rest (planes in blocks of one whole plane, summed over the
// planes a few rows at a time): well past what the cache keeps for a read,
// each chunk decodes them all again; the chunks are widened to the blocks
// (a transpose's blocks turned with it). Short of that the cache holds them
// the while, and chunks whose accumulators stay in a core's cache fold
// faster (a transpose of planes in small blocks). Either way a chunk's
// bands then step through its own blocks and are done with them. The
// blocks then waiting from step to step, once the chunks follow them; none
// where the fold stays as it is.
std::optional<StripsWaiting> fit_chunks_to_blocks(ReduceFold& fold, const Storage& input,
                                                  const BandWalk& walk, const ReadContext& ctx) {
  const std::span<const Range> whole = fold.input_region();
  const uint64_t input_bytes =
      saturating_mul(saturating_item_count(region_extents(whole).span()), fold.input_itemsize());
  std::optional<std::vector<StripLeaf>> leaves =
      walk.leaves ? walk.leaves : elementwise_strip_leaves(input, /*strips_only=*/false);
  // The cache keeps the blocks a fold's bands come back to, as many as the
  // fold reads (column sums over strips of every row: the whole input,
  // where the sums are one row). Past its allowance for returns, that is
  // memory held for the input alone: the chunks are narrowed to the
  // blocks, each strip then walked down once and let go. (No bit changes:
  // each sum takes its rows in the same order.) So for a compressed leaf
  // folded by itself, whose reads otherwise keep its blocks.
  const auto past_allowance = [&](const StripsWaiting& waiting) {
    return waiting.bytes > waiting.kept_beside_read(ctx);
  };
  const bool own_leaf = !leaves;
  if (own_leaf) {
    const std::optional<StripLeaf> own = own_strip_leaf(input);
    if (!own || !past_allowance(walk.waiting)) return std::nullopt;
    leaves.emplace(1, *own);
  }
  const StripsWaiting steps = walk.leaves
                                  ? walk.waiting
                                  : strip_blocks_waiting(*leaves, walk.first.span(), walk.along,
                                                         fold.band_shape()[walk.along]);
  const StripsWaiting met = blocks_met(*leaves, walk.first.span());
  const bool overflow =
      walk.waiting.overflow_cache(input_bytes, ctx) || steps.overflow_cache(input_bytes, ctx);
  const bool held = past_allowance(walk.waiting) || past_allowance(steps);
  const bool narrow = overflow || held;
  const bool widen = !own_leaf && met.outgrow_read(input_bytes, ctx);
  // Just at what the cache keeps, the waiting blocks leave no room for the
  // one a step decodes beside them, and each step lets one of them go: the
  // chunks are narrowed there too, where that costs the walk nothing (its
  // bands are no wider than the narrowed chunks). Narrower bands would
  // each pay their fixed costs for what the cache mostly keeps.
  const auto beside_a_block = [&](StripsWaiting waiting) {
    waiting.bytes = saturating_add(waiting.bytes, waiting.block_bytes);
    return waiting.overflow_cache(input_bytes, ctx);
  };
  const bool at_edge = !narrow && (beside_a_block(walk.waiting) || beside_a_block(steps));
  if (!narrow && !widen && !at_edge) return std::nullopt;
  const Dims before = fold.chunk_shape();
  const Dims block = fold.block_shape();
  const Dims band = fold.band_shape();
  Dims kept = before;
  bool changed = false;
  bool inside = false;
  for (const uint8_t d : fold.walk_order()) {
    if (d == walk.along) {
      inside = true;
      continue;
    }
    if (!inside || before[d] == 0) continue;
    uint64_t extent = 0;
    for (const StripLeaf& leaf : *leaves) extent = std::max(extent, leaf.block[d]);
    const uint64_t now = std::min(before[d], whole[d].len());
    // (Whole blocks of the fold's, or one block narrowed to the leaves'.)
    extent = std::max<uint64_t>(extent, 1);
    uint64_t chunk = extent <= block[d] ? extent : (extent + block[d] - 1) / block[d] * block[d];
    if (narrow && !own_leaf && chunk < now) {
      // A narrowed chunk of a computed input takes as many strips as make
      // rows of kNarrowestChunk elements, within one of the fold's blocks
      // and half the allowance: over strips a few columns wide, each band
      // would compute and fold a few elements a row, paying its fixed costs
      // for each. (A leaf's strip is read down in one run.)
      const uint64_t per_strip =
          std::max<uint64_t>(walk.waiting.bytes / std::max<uint64_t>(now / chunk, 1), 1);
      const uint64_t most = std::min(
          {walk.waiting.kept_beside_read(ctx) / 2 / per_strip, block[d] / chunk, now / chunk});
      chunk *= std::clamp<uint64_t>((kNarrowestChunk + chunk - 1) / chunk, 1,
                                    std::max<uint64_t>(most, 1));
    }
    if (chunk >= whole[d].len() && now >= whole[d].len()) continue;
    if (chunk < now ? narrow || (at_edge && band[d] <= chunk) : chunk > now && widen) {
      kept[d] = chunk;
      changed = true;
    }
  }
  // Chunks lie on a grid of their own size: one as long as the region but
  // not aligned with it (planes 4 to 12 in chunks of 8) parts it in two,
  // and the walk goes over every inner chunk, and the blocks there, twice.
  // Where the leaves' blocks hold the region's extent in one, the chunk
  // takes theirs.
  for (size_t d = 0; d < kept.size(); ++d) {
    const Range range = whole[d];
    if (kept[d] == 0 || range.len() == 0 || range.begin / kept[d] == (range.end - 1) / kept[d]) {
      continue;
    }
    uint64_t widest = 0;
    for (const StripLeaf& leaf : *leaves) widest = std::max(widest, leaf.block[d]);
    if (widest > kept[d] && range.begin / widest == (range.end - 1) / widest) {
      kept[d] = widest;
      changed = true;
    }
  }
  if (!changed) return std::nullopt;
  const uint64_t band_items = saturating_item_count(band);
  fold.rechunk(kept);
  // Narrowed, the chunks take bands of several of the fold's blocks down
  // the rows, as large as the bands were (the blocks were sized for rows as
  // wide as the chunks: a narrow chunk would fold a few rows of a strip a
  // band, each band paying its fixed costs).
  if (narrow && saturating_item_count(fold.band_shape()) < band_items) {
    fold.band_blocks_together(saturating_mul(band_items, fold.input_itemsize()));
  }
  const Region first = StripSlabs::full_chunk(whole, fold.chunk_shape());
  const StripsWaiting waiting =
      strip_blocks_waiting(*leaves, first.span(), walk.along, fold.band_shape()[walk.along]);
  if (waiting.overflow_cache(input_bytes, ctx)) {
    fold.rechunk(before);
    return std::nullopt;
  }
  return waiting;
}

}  // namespace

Result<StridedBuf> reduce_read_blocks(const Storage& input, std::span<const uint64_t> out_extents,
                                      const Dtype& out_dtype, uint16_t acc_size,
                                      uint16_t acc_alignment, const ReducedDims& reduced,
                                      bool finish_in_place, const ReductionClosures& closures,
                                      std::span<const Range> region, ReadContext& ctx,
                                      StridedBuf* out, std::span<const uint8_t> dim_order,
                                      const Storage* input_node, const NestedFoldInput* nested) {
  ReduceFold fold;
  VOQ_TRY_STATUS(fold.start(input, out_extents, out_dtype, acc_size, acc_alignment, reduced,
                            finish_in_place, closures, region, ctx, out, dim_order));
  // The blocks below read this many elements of the input, this region of
  // it: nodes they ask for in parts may compute that region once, or their
  // whole output when it costs no more.
  const ReadVolumeScope volume(ctx, fold.input_volume(),
                               input_node != nullptr ? input_node : &input, fold.input_region());
  std::optional<NestedInputReads> planned;
  if (nested != nullptr) {
    planned.emplace(*nested->input, fold.input_region(), ctx, nested->budget);
    planned->follow(fold.advance_dims(), fold.chunk_shape(), fold.band_shape());
  }
  // (An input nested without a plan of its own is read band by band too;
  // one whose plan only shares nodes, or reduces only at its root, reads
  // the pieces of its slabs through it. A plan with reductions further
  // below reads its bands in slabs of its own: pieces of slabs across its
  // reductions' rows would have its bands compute those rows once for the
  // reductions and again for themselves.)
  // (The walks start at a reduction under the input's handle, to go below
  // it; else at the handle, under which a leaf read alone is still a leaf
  // read for the fold.)
  // (No walk at all where neither slabs nor the blocks kept below follow
  // from it.)
  const Storage* node = input_node != nullptr ? input_node : &input;
  const Storage& below = node->folds_its_input() ? *node : input;
  std::optional<BandWalk> walk =
      !planned || !planned->plans_folds_below_root() ? band_walk(input, below, fold) : std::nullopt;
  // Chunks fitted to the blocks first: slabs, a copy of the input, are
  // taken only where the fitted walk still leaves more waiting than the
  // cache keeps (a slab of the planes of a few columns across strips of
  // every plane and row takes a sliver of every block, where chunks of
  // those columns take each block whole).
  if (walk) {
    if (const std::optional<StripsWaiting> waiting =
            fit_chunks_to_blocks(fold, input, *walk, ctx)) {
      walk->waiting = *waiting;
      if (planned) planned->follow(fold.advance_dims(), fold.chunk_shape(), fold.band_shape());
    }
  }
  std::optional<StripSlabs> slabs =
      walk ? strip_slabs_for(input, below, fold, *walk, ctx, nested != nullptr ? nested->budget : 0,
                             planned && planned->plans() ? &*planned : nullptr)
           : std::nullopt;
  // Bands read one by one come back to the blocks they wait on for every
  // band: those are kept decoded from the first band on, within the
  // cache's allowance, which would otherwise let all but the read's own
  // bytes of them go in the first round and decode them again in the next.
  // (A planned input is read in slabs of bands of its own.)
  const bool one_by_one = walk && !slabs && !(planned && planned->plans());
  const KeepWaitingScope keep(ctx, one_by_one ? walk->waiting.bytes : 0);
  while (const std::optional<Region> band = fold.next_band()) {
    VOQ_TRY_STATUS(ctx.poll_interrupt());
    VOQ_TRY(const StridedBuf data, slabs     ? slabs->read(band->span(), ctx)
                                   : planned ? planned->read(band->span())
                                             : input.read(band->span(), ctx, nullptr));
    fold.fold_band(data, ctx);
    // `data` goes back to the pool here, before the next band is read.
  }
  return std::move(fold).finish();
}

}  // namespace voq
