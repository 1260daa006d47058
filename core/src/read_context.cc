#include "read_context.h"

#include <zstd.h>

#include <algorithm>
#include <atomic>
#include <mutex>

#include "array.h"
#include "panic.h"
#include "read_plan.h"
#include "util/text.h"

namespace voq {

namespace {

std::atomic<uint64_t> dctxs_created_count{0};
std::atomic<uint64_t> elements_computed_count{0};
std::atomic<uint64_t> blocks_decoded_count{0};

// Decompression contexts that no read context holds, kept for the next read
// that decodes. Making a context allocates and clears over 100 KB, which
// would dominate every read of a new array that decodes a few small blocks.
class IdleDCtxs {
 public:
  // More idle contexts than reads running at once are never needed again.
  static constexpr size_t kMaxIdle = 16;

  ZstdDCtx take() {
    std::lock_guard<std::mutex> lock(mutex_);
    if (idle_.empty()) return nullptr;
    ZstdDCtx dctx = std::move(idle_.back());
    idle_.pop_back();
    return dctx;
  }
  void give_back(ZstdDCtx dctx) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (idle_.size() < kMaxIdle) idle_.push_back(std::move(dctx));
    // else `dctx` is freed on return
  }

 private:
  std::mutex mutex_;
  std::vector<ZstdDCtx> idle_;
};

IdleDCtxs& idle_dctxs() {
  static IdleDCtxs idle;
  return idle;
}

ZstdDCtx new_dctx() {
  ZstdDCtx dctx(ZSTD_createDCtx());
  if (!dctx) panic("zstd returned null pointer when creating new context");
  size_t rc = ZSTD_DCtx_loadDictionary(dctx.get(), nullptr, 0);
  if (ZSTD_isError(rc)) {
    panic(format("failed to load an empty dictionary into a zstd context: {}",
                 ZSTD_getErrorName(rc)));
  }
  dctxs_created_count.fetch_add(1, std::memory_order_relaxed);
  return dctx;
}

}  // namespace

namespace read_context_detail {
void FreeDCtx::operator()(ZSTD_DCtx_s* dctx) const {
  ZSTD_freeDCtx(dctx);
}
}  // namespace read_context_detail

ReadContext::ReadContext() : pool_(std::make_unique<BufPool>()) {}

ZstdDCtx ReadContext::take_idle_dctx() {
  ZstdDCtx dctx = idle_dctxs().take();
  return dctx ? std::move(dctx) : new_dctx();
}

uint64_t ReadContext::dctxs_created() {
  return dctxs_created_count.load(std::memory_order_relaxed);
}

void ReadContext::count_computed(uint64_t elements) {
  elements_computed_count.fetch_add(elements, std::memory_order_relaxed);
}

void ReadContext::count_decoded() {
  blocks_decoded_count.fetch_add(1, std::memory_order_relaxed);
}

uint64_t ReadContext::elements_computed_total() {
  return elements_computed_count.load(std::memory_order_relaxed);
}

uint64_t ReadContext::blocks_decoded_total() {
  return blocks_decoded_count.load(std::memory_order_relaxed);
}

// The decompression context goes first (back to the idle ones; every use
// decodes a whole frame, so it carries no state over), then the pooled
// buffers.
ReadContext::~ReadContext() {
  if (dctx_) idle_dctxs().give_back(std::move(dctx_));
}

void ReadContext::observe_read(const Storage& storage, std::span<const Range> region) {
  if (observer_ != nullptr) observer_->computed(storage, region);
  // In-memory leaves and the views that keep their flag hand out views of
  // memory: they compute nothing.
  if ((storage.params().flags & STORAGE_FLAG_IN_MEMORY) != 0) return;
  uint64_t elements = 1;
  for (const Range& range : region) elements *= range.len();
  elements_computed_ += elements;
}

uint64_t ReadContext::thrash_budget() const {
  const uint64_t held = plan_ == nullptr ? 0 : plan_->held_bytes();
  return thrash_allowance_ - std::min(held, thrash_allowance_);
}

bool ReadContext::plan_computes(const Storage* storage) const {
  return plan_->computes(storage);
}

}  // namespace voq
