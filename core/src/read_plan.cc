#include "read_plan.h"

#include <algorithm>

#include "ops/reduction/reduce_engine.h"
#include "read_context.h"

namespace voq {

namespace {

bool box_empty(std::span<const Range> box) {
  return std::any_of(box.begin(), box.end(), [](const Range& range) { return range.len() == 0; });
}

// `box` widened to hold `other` too (`other` itself when there is none).
void widen_to_hold(std::optional<Region>& box, std::span<const Range> other) {
  if (!box) {
    box = Region::from(other);
    return;
  }
  for (size_t d = 0; d < box->size(); ++d) {
    (*box)[d].begin = std::min((*box)[d].begin, other[d].begin);
    (*box)[d].end = std::max((*box)[d].end, other[d].end);
  }
}

// A read-only view of the part `region` of `data`, which holds `box` (around
// it) at nonnegative strides; it borrows data's bytes.
StridedBuf part_of(const StridedBuf& data, std::span<const Range> box,
                   std::span<const Range> region) {
  uint64_t offset = 0;
  for (size_t d = 0; d < region.size(); ++d) {
    offset += (region[d].begin - box[d].begin) * static_cast<uint64_t>(data.strides()[d]);
  }
  return StridedBuf::read_only_view(data.data().subspan(static_cast<size_t>(offset)),
                                    data.strides().span());
}

bool same_box(const std::optional<Region>& a, const std::optional<Region>& b) {
  return a && b && std::equal(a->begin(), a->end(), b->begin(), b->end());
}

}  // namespace

ReadPlan::ReadPlan(const ArrayObject& root, std::span<const Range> whole, uint64_t budget)
    : graph_(root.read_graph()), budget_(std::max(budget, kMinBudgetBytes)) {
  const size_t count = graph_.nodes.size();
  kept_.resize(count);
  for_read_.assign(count, false);
  pending_.assign(count, 0);
  carry_down(whole, whole_boxes_);
  for (size_t k = 0; k < count; ++k) {
    const ReadGraph::Node& node = graph_.nodes[k];
    if (!whole_boxes_[k] || (k != 0 && !node.materialized)) continue;
    const uint64_t bytes = box_bytes(static_cast<uint32_t>(k), *whole_boxes_[k]);
    const uint64_t held = k == 0 ? node.scratch_outputs * bytes : bytes;
    whole_bytes_bound_ = held > UINT64_MAX - whole_bytes_bound_ ? UINT64_MAX
                                                                : whole_bytes_bound_ + held;
  }
}

ReadPlan::~ReadPlan() = default;

uint32_t ReadPlan::node_of(const Storage* storage) const {
  const auto& nodes = graph_.materialized_by_storage;
  const auto it =
      std::lower_bound(nodes.begin(), nodes.end(), std::pair<const Storage*, uint32_t>{storage, 0});
  return it != nodes.end() && it->first == storage ? it->second : kNone;
}

void ReadPlan::carry_down(std::span<const Range> region,
                          std::vector<std::optional<Region>>& boxes) const {
  const size_t count = graph_.nodes.size();
  boxes.assign(count, std::nullopt);
  if (count == 0) return;
  boxes[0] = Region::from(region);
  for (size_t k = 0; k < count; ++k) {
    if (!boxes[k]) continue;
    if (box_empty(boxes[k]->span())) {
      boxes[k].reset();
      continue;
    }
    const ReadGraph::Node& node = graph_.nodes[k];
    const std::span<const uint32_t> inputs = graph_.inputs_of(node);
    if (node.same_regions) {
      for (const uint32_t input : inputs) widen_to_hold(boxes[input], boxes[k]->span());
      continue;
    }
    for (size_t j = 0; j < inputs.size(); ++j) {
      const std::span<const uint64_t> shape = graph_.nodes[inputs[j]].storage->shape();
      std::optional<Region> asked = node.storage->input_region(j, shape, boxes[k]->span());
      if (!asked) continue;
      VOQ_ASSERT(asked->size() == shape.size(), "assertion failed: an input box has its ndim");
      for (size_t d = 0; d < shape.size(); ++d) {
        (*asked)[d].end = std::min((*asked)[d].end, shape[d]);
        (*asked)[d].begin = std::min((*asked)[d].begin, (*asked)[d].end);
      }
      widen_to_hold(boxes[inputs[j]], asked->span());
    }
  }
}

const std::vector<std::optional<Region>>& ReadPlan::boxes_for(
    std::span<const Range> band, std::vector<std::optional<Region>>& scratch) const {
  if (const std::optional<Region>& whole = whole_boxes_[0];
      whole && std::equal(band.begin(), band.end(), whole->begin(), whole->end())) {
    return whole_boxes_;
  }
  carry_down(band, scratch);
  return scratch;
}

uint64_t ReadPlan::box_bytes(uint32_t node, const Region& box) const {
  const uint64_t items = saturating_item_count(region_extents(box.span()).span());
  const uint64_t itemsize = graph_.nodes[node].itemsize;
  uint64_t bytes = 0;
  return __builtin_mul_overflow(items, itemsize, &bytes) ? UINT64_MAX : bytes;
}

ReadPlan::BandCost ReadPlan::cost_of(std::span<const Range> band) const {
  std::vector<std::optional<Region>> scratch;
  const std::vector<std::optional<Region>>& boxes = boxes_for(band, scratch);
  const size_t count = graph_.nodes.size();
  BandCost cost;
  for (size_t k = 0; k < count; ++k) {
    if (!boxes[k] || graph_.nodes[k].through) continue;
    Dims extents = region_extents(boxes[k]->span());
    const Dims& block = graph_.nodes[k].leaf_block;
    for (size_t d = 0; d < block.size(); ++d) {
      if (block[d] == 0) continue;
      const Range range = (*boxes[k])[d];
      extents[d] = ((range.end + block[d] - 1) / block[d] - range.begin / block[d]) * block[d];
    }
    cost.elements += saturating_item_count(extents.span());
  }
  std::vector<uint32_t> pending(count, 0);
  std::vector<bool> computes(count, false);
  computes[0] = true;
  for (size_t k = 0; k < count; ++k) {
    if (!computes[k]) continue;
    for (const uint32_t feed : graph_.feeds_of(graph_.nodes[k])) {
      if (!boxes[feed]) continue;
      ++pending[feed];
      computes[feed] = box_bytes(feed, *boxes[feed]) <= budget_;
    }
  }
  uint64_t alive = 0;
  std::vector<uint64_t> held(count, 0);
  for (size_t k = count; k-- > 0;) {
    if (!computes[k]) continue;
    const ReadGraph::Node& node = graph_.nodes[k];
    const uint64_t bytes = box_bytes(static_cast<uint32_t>(k), *boxes[k]);
    // The root's own output is the caller's.
    held[k] = k == 0 ? 0 : bytes;
    alive += held[k];
    cost.peak_bytes = std::max(cost.peak_bytes, alive + node.scratch_outputs * bytes);
    for (const uint32_t feed : graph_.feeds_of(node)) {
      if (boxes[feed] && --pending[feed] == 0) alive -= held[feed];
    }
  }
  return cost;
}

Status ReadPlan::run_band(std::span<const Range> band, ReadContext& ctx) {
  boxes_ = &boxes_for(band, band_boxes_);
  const std::vector<std::optional<Region>>& boxes = *boxes_;
  const size_t count = graph_.nodes.size();
  // What the band computes, from the root down: a materialized node that
  // some computation of the band takes from, unless what it holds covers
  // the band's box (kept for the read from an earlier band) or its box does
  // not fit the budget (the whole input of a reduction of an array larger
  // than memory: its parents then read the parts they ask for, as they
  // would any node, and nothing grows with the array). Each output waits
  // for the computations that take from it; an output whose box is the
  // read's own and that a computation of a later band takes from again is
  // kept for the read.
  std::vector<bool>& computes = computes_;
  computes.assign(count, false);
  computes[0] = true;
  std::fill(pending_.begin(), pending_.end(), 0);
  for (size_t k = 0; k < count; ++k) {
    if (!computes[k]) continue;
    const bool again = k == 0 || !same_box(boxes[k], whole_boxes_[k]);
    for (const uint32_t feed : graph_.feeds_of(graph_.nodes[k])) {
      if (!boxes[feed]) continue;
      ++pending_[feed];
      if (again && same_box(boxes[feed], whole_boxes_[feed])) for_read_[feed] = true;
      const bool covered =
          kept_[feed] && region_contains(kept_[feed]->box.span(), boxes[feed]->span());
      computes[feed] = !covered && box_bytes(feed, *boxes[feed]) <= budget_;
    }
  }
  std::vector<bool>& computed = computed_;
  computed.assign(count, false);
  for (size_t k = count; k-- > 1;) {
    if (!computes[k]) continue;
    if (graph_.nodes[k].fold_group != ReadGraph::kNoGroup) {
      if (!computed[k]) {
        VOQ_TRY_STATUS(fold_group(static_cast<uint32_t>(k), computes, computed, ctx));
      }
    } else {
      VOQ_TRY_STATUS(compute(static_cast<uint32_t>(k), ctx));
    }
    for (const uint32_t feed : graph_.feeds_of(graph_.nodes[k])) {
      if (boxes[feed] && --pending_[feed] == 0 && !for_read_[feed]) release(feed);
    }
  }
  return {};
}

Status ReadPlan::compute(uint32_t k, ReadContext& ctx) {
  const std::vector<std::optional<Region>>& boxes = *boxes_;
  if (kept_[k]) release(k);
  const Storage& storage = *graph_.nodes[k].storage;
  const Region& box = *boxes[k];
  VOQ_TRY_STATUS(ctx.poll_interrupt());
  ctx.observe_read(storage, box.span());
  VOQ_TRY(StridedBuf output, storage.read(box.span(), ctx, nullptr));
  keep(k, std::move(output), ctx);
  return {};
}

Status ReadPlan::fold_group(uint32_t first, const std::vector<bool>& computes,
                            std::vector<bool>& computed, ReadContext& ctx) {
  const std::vector<std::optional<Region>>& boxes = *boxes_;
  // The members this band computes, from `first` (the deepest) on.
  const uint32_t group = graph_.nodes[first].fold_group;
  std::vector<uint32_t> members;
  uint16_t chunk_acc_size = 0;
  for (uint32_t k = first + 1; k-- > 1;) {
    if (graph_.nodes[k].fold_group != group || !computes[k]) continue;
    members.push_back(k);
    const auto* folds = dynamic_cast<const FoldsInput*>(graph_.nodes[k].storage);
    VOQ_ASSERT(folds != nullptr, "assertion failed: a fold group holds reductions");
    chunk_acc_size = std::max(chunk_acc_size, folds->fold_acc_size());
  }
  // Chunks widened alike name the same bands of one input region: each band
  // is read once and folded into every member that names it.
  std::vector<ReduceFold> folds(members.size());
  uint64_t volume = 0;
  for (size_t m = 0; m < members.size(); ++m) {
    const uint32_t k = members[m];
    if (kept_[k]) release(k);
    const auto& storage = dynamic_cast<const FoldsInput&>(*graph_.nodes[k].storage);
    ctx.observe_read(*graph_.nodes[k].storage, boxes[k]->span());
    VOQ_TRY_STATUS(storage.start_fold(folds[m], boxes[k]->span(), ctx, chunk_acc_size));
    volume = std::max(volume, folds[m].input_volume());
  }
  const Storage& input =
      dynamic_cast<const FoldsInput&>(*graph_.nodes[first].storage).fold_input();
  const ReadVolumeScope scope(ctx, volume, &input, folds.front().input_region());
  std::vector<std::optional<Region>> wanted(folds.size());
  while (true) {
    bool any = false;
    for (size_t m = 0; m < folds.size(); ++m) {
      wanted[m] = folds[m].next_band();
      any |= wanted[m].has_value();
    }
    if (!any) break;
    for (size_t m = 0; m < folds.size(); ++m) {
      if (!wanted[m]) continue;
      VOQ_TRY_STATUS(ctx.poll_interrupt());
      VOQ_TRY(const StridedBuf band, input.read(wanted[m]->span(), ctx, nullptr));
      folds[m].fold_band(band, ctx);
      for (size_t other = m + 1; other < folds.size(); ++other) {
        if (!wanted[other] || !region_contains(wanted[m]->span(), wanted[other]->span())) continue;
        folds[other].fold_band(part_of(band, wanted[m]->span(), wanted[other]->span()), ctx);
        wanted[other].reset();
      }
    }
  }
  for (size_t m = 0; m < folds.size(); ++m) {
    keep(members[m], std::move(folds[m]).finish(), ctx);
    computed[members[m]] = true;
  }
  return {};
}

void ReadPlan::keep(uint32_t k, StridedBuf output, ReadContext& ctx) {
  const std::vector<std::optional<Region>>& boxes = *boxes_;
  const Storage& storage = *graph_.nodes[k].storage;
  const Region& box = *boxes[k];
  bool nonnegative = true;
  for (const int64_t stride : output.strides()) nonnegative &= stride >= 0;
  if (!nonnegative) {
    // Parts of it are handed out as views, at offsets from its start.
    const Dims extents = region_extents(box.span());
    const Dtype& dtype = storage.dtype();
    StridedBuf copy = output_view_for_region(nullptr, ctx.pool(), extents.span(), dtype.itemsize(),
                                             dtype.alignment(), storage.params().hint.dim_order);
    strided_buf_copy_from(copy, output.data(), output.strides().span(), extents.span(), dtype);
    output = std::move(copy);
  }
  const uint64_t bytes = output.kind() == StridedBufKind::OwnedPooled ? box_bytes(k, box) : 0;
  kept_[k] = Kept{box, std::make_shared<const StridedBuf>(std::move(output)), bytes};
  held_bytes_ += bytes;
  peak_bytes_ = std::max(peak_bytes_, held_bytes_);
}

void ReadPlan::end_band() {
  // The root has read the band: what is not kept for the read goes.
  for (size_t k = 1; k < kept_.size(); ++k) {
    if (kept_[k] && !for_read_[k]) release(static_cast<uint32_t>(k));
  }
}

void ReadPlan::release(uint32_t node) {
  // A node the band did not compute (one beyond the budget) holds nothing.
  if (!kept_[node]) return;
  held_bytes_ -= kept_[node]->bytes;
  kept_[node].reset();
}

std::optional<StridedBuf> ReadPlan::take(const Storage* storage,
                                         std::span<const Range> region) const {
  const uint32_t node = node_of(storage);
  if (node == kNone || !kept_[node]) return std::nullopt;
  const Kept& kept = *kept_[node];
  if (!region_contains(kept.box.span(), region)) return std::nullopt;
  const StridedBuf part = part_of(*kept.output, kept.box.span(), region);
  return StridedBuf::shared_view(part.data(), part.strides().span(), kept.output);
}

uint64_t plan_band_count(const ReadPlan& plan, std::span<const Range> whole, size_t dim) {
  // What a band may keep alive and still work in a core's cache.
  constexpr uint64_t kCacheBytes = uint64_t{1} << 20;
  if (plan.whole_bytes_bound() <= kCacheBytes) return 1;
  const uint64_t extent = whole[dim].len();
  const ReadPlan::BandCost one = plan.cost_of(whole);
  uint64_t bands = 1;
  uint64_t peak = one.peak_bytes;
  Region band = Region::from(whole);
  while (bands < extent && peak > kCacheBytes) {
    const uint64_t more = std::min(bands * 2, extent);
    // A band in the middle: one at the edge computes less beyond itself.
    const uint64_t length = (extent + more - 1) / more;
    band[dim].begin = whole[dim].begin + std::min(more / 2 * length, extent - length);
    band[dim].end = band[dim].begin + length;
    const ReadPlan::BandCost next = plan.cost_of(band.span());
    // Halving the band no longer shrinks what is alive by a quarter: the
    // rest is the same in every band.
    if (next.peak_bytes / 3 > peak / 4) break;
    // Within the budget, smaller bands are worth it while what they compute
    // beyond themselves adds less than a tenth to the work.
    if (peak <= plan.budget() &&
        static_cast<double>(next.elements) * static_cast<double>(more) >
            1.1 * static_cast<double>(one.elements)) {
      break;
    }
    bands = more;
    peak = next.peak_bytes;
  }
  return bands;
}

PlanScope::PlanScope(ReadContext& ctx, ReadPlan& plan) : ctx_(ctx) {
  VOQ_ASSERT(ctx.read_plan() == nullptr, "assertion failed: one read plan at a time");
  ctx.set_read_plan(&plan);
}

PlanScope::~PlanScope() {
  ctx_.note_planned_peak_bytes(ctx_.read_plan()->peak_bytes());
  ctx_.set_read_plan(nullptr);
}

}  // namespace voq
