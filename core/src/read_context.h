// The working state of one read, passed down through every storage's read.
#pragma once

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <memory>
#include <span>
#include <utility>

#include "decoded_block_cache.h"
#include "error.h"
#include "node_output_memo.h"
#include "util/buf_pool.h"
#include "util/interrupt_poll.h"
#include "util/stack_bounds.h"

struct ZSTD_DCtx_s;

namespace voq {

class ReadPlan;
class Storage;

namespace read_context_detail {
struct FreeDCtx {
  void operator()(ZSTD_DCtx_s* dctx) const;
};
}  // namespace read_context_detail

using ZstdDCtx = std::unique_ptr<ZSTD_DCtx_s, read_context_detail::FreeDCtx>;

// The working state of one read: the pool every scratch and output buffer of
// the read comes from, a decompression context (taken when the read first
// decodes a block), and the blocks and node outputs the read has
// computed and may need again. Serves one read at a time; kept between reads
// so its pooled blocks are reused (what the read kept is not: `end_read`).
class ReadContext {
 public:
  ReadContext();
  ReadContext(ReadContext&&) = default;
  ReadContext& operator=(ReadContext&&) = default;
  ~ReadContext();

  BufPool& pool() { return *pool_; }
  // The decompression context, taken on first use from the process's idle
  // ones (made only when none is idle: making one costs far more than a small
  // read) and given back when this context is destroyed. Zstandard failing to
  // make one is an internal failure.
  ZSTD_DCtx_s* dctx() {
    if (!dctx_) dctx_ = take_idle_dctx();
    return dctx_.get();
  }
  // Decompression contexts made by the process since it started (for tests
  // that check small reads make none).
  static uint64_t dctxs_created();
  DecodedBlockCache& block_cache() { return block_cache_; }
  NodeOutputMemo& node_outputs() { return node_outputs_; }

  // Whoever lends the context to a read calls this when the read is over: it
  // forgets the decoded blocks and frees their memory but one block's, and
  // lets the kept node outputs go, so an idle context holds
  // only its pool and that one block.
  void end_read() {
    count_computed(std::exchange(elements_computed_, 0));
    block_cache_.forget_all();
    node_outputs_.clear();
    reread_ = {};
    read_volume_ = 0;
    loop_storage_ = nullptr;
    loop_region_ = {};
    interrupt_.restart();
    streamed_ = {};
    stack_limit_seen_ = false;
  }

  // Asked between pieces of a long read whether it should stop (a pending
  // Ctrl-C); its error ends the read. Null: never asked.
  using InterruptCheck = voq::InterruptCheck;
  void set_interrupt_check(InterruptCheck check) { interrupt_.set_check(check); }
  // A check whose work runs only near the read's top: at polls outside any
  // read through a handle, or within TOP_STACK_ALLOWANCE of where the
  // outermost one began. A deeper poll may ask the read to unwind to the
  // outermost handle read, which does the work there and reads again.
  void set_interrupt_check(std::unique_ptr<DeferringInterruptCheck> check) {
    interrupt_.set_check(std::move(check));
  }
  // Called by the read loops once per piece, block or region (see
  // InterruptPoll; each read starts its own interval).
  Status poll_interrupt() { return interrupt_.poll(outermost_stack_left_); }
  static constexpr std::chrono::milliseconds INTERRUPT_CHECK_INTERVAL = InterruptPoll::INTERVAL;
  // For tests: checks as often as every `interval`.
  void set_interrupt_interval(std::chrono::nanoseconds interval) {
    interrupt_.set_interval(interval);
  }

  // The outermost read through a handle (`ArrayRef::read`) of the read in
  // progress: while it lives, the context knows how much stack was left
  // where it began.
  class OutermostHandleRead {
   public:
    explicit OutermostHandleRead(ReadContext& ctx) : ctx_(ctx) {
      ctx.outermost_stack_left_ = std::max<size_t>(stack_bytes_left(), 1);
    }
    ~OutermostHandleRead() { ctx_.outermost_stack_left_ = 0; }
    OutermostHandleRead(const OutermostHandleRead&) = delete;
    OutermostHandleRead& operator=(const OutermostHandleRead&) = delete;

   private:
    ReadContext& ctx_;
  };
  bool in_handle_read() const { return outermost_stack_left_ != 0; }
  // The stack left where the outermost handle read in progress began.
  size_t outermost_stack_left() const { return outermost_stack_left_; }
  // Whether the read in progress may look at the thread's stack limit (the
  // first time it asks): a read looks once.
  bool take_stack_limit_look() { return !std::exchange(stack_limit_seen_, true); }
  // Whether a deep poll has asked the read to unwind to its top (see
  // `set_interrupt_check`); `answer_interrupt` then does the waiting work.
  bool interrupt_unwinding() const { return interrupt_.unwinding(); }
  Status answer_interrupt() { return interrupt_.answer_at_top(); }

  // The leaf storages the read of `root`'s graph reaches along more than
  // one path (`a` in `(a - b) * (a + b)`), set by whoever starts the read.
  // Such a leaf keeps the blocks it decodes for other pieces in the block
  // cache, so that its reads of other regions decode nothing again. The list
  // is borrowed: it lives as long as the array being read.
  void set_read_graph(const ArrayObject& root) { reread_ = root.leaves_read_more_than_once(); }
  // A leaf that the read's plan computes once per band is read once per band.
  bool reads_more_than_once(const Storage* storage) const {
    return std::binary_search(reread_.begin(), reread_.end(), storage) &&
           (plan_ == nullptr || !plan_computes(storage));
  }

  // The plan of the read in progress, when its graph has one (see
  // ReadPlan, PlanScope): reads of the nodes it computes are served from it.
  ReadPlan* read_plan() const { return plan_; }
  void set_read_plan(ReadPlan* plan) { plan_ = plan; }
  // The bytes of decoded blocks a read that keeps coming back to blocks it
  // let go may hold (see DecodedBlockCache): what the read's plan does not
  // hold of the cache's allowance.
  uint64_t thrash_budget() const;
  // The bytes of blocks that a walk in progress comes back to at every step
  // and that the cache may keep decoded from the first step on, within its
  // allowance (see KeepWaitingScope).
  uint64_t keep_waiting() const { return keep_waiting_; }
  // That allowance, smaller for tests that reach it with small arrays.
  uint64_t thrash_allowance() const { return thrash_allowance_; }
  void set_thrash_allowance(uint64_t bytes) { thrash_allowance_ = bytes; }
  // The budget of the plans of this context's reads, for tests that reach
  // the plan's thresholds with small arrays; 0 (the default): each read's
  // own (see ReadPlan::budget_for).
  uint64_t plan_budget() const { return plan_budget_; }
  void set_plan_budget(uint64_t bytes) { plan_budget_ = bytes; }
  // The most bytes of kept node outputs a plan of this context has held at
  // once since the context was made (for tests of a read's memory).
  uint64_t planned_peak_bytes() const { return planned_peak_bytes_; }
  void note_planned_peak_bytes(uint64_t bytes) {
    planned_peak_bytes_ = std::max(planned_peak_bytes_, bytes);
  }

  // The number of elements the outermost loop in progress writes: the
  // region of the read, or of a reduction's input that the read reduces.
  // A node that many requests of that loop may ask for in parts (a
  // reduction under a broadcast, under a reshape, ...) can afford to compute
  // its whole output at once when that reads no more elements than this:
  // the read costs at most that much more, never a multiple of its pieces.
  uint64_t read_volume() const { return read_volume_; }
  // The storage that the innermost loop in progress reads in pieces, and the
  // region it reads of it (none outside a loop): the part of that storage
  // the loop demands, which a node may compute once for all its pieces.
  const Storage* read_loop_storage() const { return loop_storage_; }
  std::span<const Range> read_loop_region() const { return loop_region_; }

  // The caller's own destination of the current read (a NumPy `out`), set by
  // whoever starts the read. When it holds at least STREAMED_DESTINATION_MIN
  // bytes, the caller is taken not to read it back soon, and kernels whose
  // output lands inside it may store around the cache (see stream_store).
  static constexpr uint64_t STREAMED_DESTINATION_MIN = uint64_t{1} << 23;
  void set_streamed_destination(std::span<const std::byte> bytes) { streamed_ = bytes; }
  bool streams_into(std::span<const std::byte> bytes) const {
    if (streamed_.size() < STREAMED_DESTINATION_MIN) return false;
    const auto begin = reinterpret_cast<uintptr_t>(streamed_.data());
    const auto inner = reinterpret_cast<uintptr_t>(bytes.data());
    return inner >= begin && inner - begin <= streamed_.size() &&
           bytes.size() <= streamed_.size() - (inner - begin);
  }

  // Told of what a read computes, for tests that count a read's work: every
  // storage read that computes its region (a read that kept outputs serve
  // is not one), and every block a leaf decodes.
  class ReadObserver {
   public:
    virtual ~ReadObserver() = default;
    virtual void computed(const Storage& storage, std::span<const Range> region) = 0;
    virtual void decoded(const Storage& leaf, uint64_t block) = 0;
  };
  void set_read_observer(ReadObserver* observer) { observer_ = observer; }
  void observe_read(const Storage& storage, std::span<const Range> region);
  // The elements that storage reads have computed, reads of in-memory
  // leaves and of the views that keep their flag (views of memory) left out
  // (counted for the whole process when each read ends), and the blocks
  // leaves have decoded since the process started, on every thread (what
  // `observe_read` and `count_block_decoded` saw): for tests of the module,
  // which cannot set an observer.
  static uint64_t elements_computed_total();
  static uint64_t blocks_decoded_total();

  // Blocks decoded through this context since it was made (for tests and
  // benchmarks that check how often a read decodes).
  uint64_t blocks_decoded() const { return blocks_decoded_; }
  void count_block_decoded(const Storage& leaf, uint64_t block) {
    ++blocks_decoded_;
    count_decoded();
    if (observer_ != nullptr) observer_->decoded(leaf, block);
  }
  // Concatenations a read has stepped onto since the context was made, nested
  // ones included (for tests that check a chain of joins costs its parts).
  uint64_t joins_visited() const { return joins_visited_; }
  void count_join_visited() { ++joins_visited_; }

 private:
  static ZstdDCtx take_idle_dctx();
  bool plan_computes(const Storage* storage) const;
  static void count_computed(uint64_t elements);
  static void count_decoded();

  // The pool is heap-held so that pooled buffers keep a stable pool reference
  // when the context moves.
  std::unique_ptr<BufPool> pool_;
  ZstdDCtx dctx_;
  DecodedBlockCache block_cache_;
  NodeOutputMemo node_outputs_;
  uint64_t blocks_decoded_ = 0;
  ReadObserver* observer_ = nullptr;
  uint64_t elements_computed_ = 0;  // by the read in progress
  uint64_t joins_visited_ = 0;
  std::span<const Storage* const> reread_;
  uint64_t read_volume_ = 0;
  const Storage* loop_storage_ = nullptr;
  std::span<const Range> loop_region_;
  InterruptPoll interrupt_;
  size_t outermost_stack_left_ = 0;  // 0: no handle read in progress
  bool stack_limit_seen_ = false;
  std::span<const std::byte> streamed_;
  ReadPlan* plan_ = nullptr;
  uint64_t plan_budget_ = 0;
  uint64_t thrash_allowance_ = DecodedBlockCache::kThrashBudgetBytes;
  uint64_t keep_waiting_ = 0;
  uint64_t planned_peak_bytes_ = 0;

  friend class ReadVolumeScope;
  friend class KeepWaitingScope;
};

// A loop that reads `region` of `storage` in pieces, `volume` elements in
// all: while it lives the context's read volume is at least `volume` and
// the loop's storage and region are the context's (`region` is borrowed for
// as long); restored after.
class ReadVolumeScope {
 public:
  ReadVolumeScope(ReadContext& ctx, uint64_t volume, const Storage* storage,
                  std::span<const Range> region)
      : ctx_(ctx),
        saved_(ctx.read_volume_),
        saved_storage_(ctx.loop_storage_),
        saved_region_(ctx.loop_region_) {
    ctx.read_volume_ = std::max(saved_, volume);
    ctx.loop_storage_ = storage;
    ctx.loop_region_ = region;
  }
  ~ReadVolumeScope() {
    ctx_.read_volume_ = saved_;
    ctx_.loop_storage_ = saved_storage_;
    ctx_.loop_region_ = saved_region_;
  }
  ReadVolumeScope(const ReadVolumeScope&) = delete;
  ReadVolumeScope& operator=(const ReadVolumeScope&) = delete;

 private:
  ReadContext& ctx_;
  uint64_t saved_;
  const Storage* saved_storage_;
  std::span<const Range> saved_region_;
};

// A walk that comes back to `bytes` of decoded blocks at every step (bands
// of a few rows over column strips): while it lives the cache keeps that
// much of them from the first step on (at least; within the thrash
// allowance), as it would only once it had decoded one of them again.
class KeepWaitingScope {
 public:
  KeepWaitingScope(ReadContext& ctx, uint64_t bytes) : ctx_(ctx), saved_(ctx.keep_waiting_) {
    ctx.keep_waiting_ = std::max(saved_, bytes);
  }
  ~KeepWaitingScope() { ctx_.keep_waiting_ = saved_; }
  KeepWaitingScope(const KeepWaitingScope&) = delete;
  KeepWaitingScope& operator=(const KeepWaitingScope&) = delete;

 private:
  ReadContext& ctx_;
  uint64_t saved_;
};

}  // namespace voq
