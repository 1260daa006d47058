#include "read_plan.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <numeric>
#include <ranges>
#include <unordered_map>
#include <utility>

#include "decoded_block_cache.h"
#include "ops/reduction/reduce_engine.h"
#include "ops/reduction/reduction_storage.h"
#include "ops/shape_ops/slice.h"
#include "read_context.h"
#include "region_read.h"
#include "storage/block_shape.h"

namespace voq {

namespace {

bool box_empty(std::span<const Range> box) {
  return std::any_of(box.begin(), box.end(), [](const Range& range) { return range.len() == 0; });
}

double box_volume(const Region& box) {
  double volume = 1;
  for (const Range& range : box) volume *= static_cast<double>(range.len());
  return volume;
}

Region hull(const Region& a, const Region& b) {
  Region out = a;
  for (size_t d = 0; d < out.size(); ++d) {
    out[d].begin = std::min(a[d].begin, b[d].begin);
    out[d].end = std::max(a[d].end, b[d].end);
  }
  return out;
}

// The elements of the hull of `a` and `b`.
double hull_volume(const Region& a, const Region& b) {
  double volume = 1;
  for (size_t d = 0; d < a.size(); ++d) {
    volume *= static_cast<double>(std::max(a[d].end, b[d].end) - std::min(a[d].begin, b[d].begin));
  }
  return volume;
}

// A root reduction whose bands one index thick would do this many times the
// work of one band reads its input through plans of its own.
constexpr double kMaxRootBandWork = 8;

// The fewest elements of the runs a band asks of the inputs of the
// reductions below, where cutting is a choice: a reduction folds its input
// a chunk at a time, each a few rows of such runs, and each chunk pays a
// kernel's start and a read of the graph below it. Over leaves whose blocks
// are themselves strips (a few columns each), strips of the graph are
// decoded a block strip at a time and cost less than wide bands: there a
// run of a cache line is the least.
constexpr uint64_t kMinNodeRun = 256;
constexpr uint64_t kMinNodeRunOverStrips = 8;

// Boxes whose hull holds at most this many elements, and that lie side by
// side, are computed as one.
constexpr double kSmallBoxElements = 64;

// Whether the hull of `a` and `b` reaches no further than an index beyond
// the wider of the two along any dim (the arms of a stencil's cross).
bool adjacent(const Region& a, const Region& b) {
  for (size_t d = 0; d < a.size(); ++d) {
    const uint64_t wide =
        std::max(a[d].end, b[d].end) - std::min(a[d].begin, b[d].begin);
    if (wide > std::max(a[d].len(), b[d].len()) + 2) return false;
  }
  return true;
}

// What computing `b` with `a` as one box would add, in elements.
double hull_waste(const Region& a, const Region& b) {
  return hull_volume(a, b) - box_volume(a) - box_volume(b);
}

void remove_at(Demand& demand, size_t i) {
  demand[i] = demand.back();
  demand.resize(demand.size() - 1);
}

bool same_demand(const Demand& a, const Demand& b) {
  return a.size() == b.size() &&
         std::equal(a.begin(), a.end(), b.begin(), [](const Region& x, const Region& y) {
           return std::equal(x.begin(), x.end(), y.begin(), y.end());
         });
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

// A view of `region` of `data` (which holds `box`) that keeps it alive.
StridedBuf shared_part(const std::shared_ptr<const StridedBuf>& data, const Region& box,
                       std::span<const Range> region) {
  const StridedBuf part = part_of(*data, box.span(), region);
  return StridedBuf::shared_view(part.data(), part.strides().span(), data);
}

// The blocks of extent `block` along a dim that `range` meets.
Range blocks_met(Range range, uint64_t block) {
  return Range{range.begin / block, (range.end + block - 1) / block};
}

// The elements reading `box` of a node computes: a block-compressed leaf
// (blocks `block`, else empty) decodes the blocks the box meets whole.
uint64_t read_items(const Region& box, const Dims& block) {
  Dims extents = region_extents(box.span());
  for (size_t d = 0; d < block.size(); ++d) {
    if (block[d] != 0) extents[d] = blocks_met(box[d], block[d]).len() * block[d];
  }
  return saturating_item_count(extents.span());
}

// The elements of the longest runs that `box` of `storage` lies in, in the
// memory order of its output: the box's extents from the innermost dim out,
// up to the first the box does not span.
uint64_t run_of(const Region& box, const Storage& storage) {
  const std::span<const uint64_t> shape = storage.shape();
  uint64_t run = 1;
  const DimList& order = storage.params().hint.dim_order;
  for (size_t k = order.size(); k-- > 0;) {
    const uint8_t d = order[k];
    if (d >= box.size()) continue;
    run *= box[d].len();  // at most the storage's item count
    if (box[d].len() < shape[d]) break;
  }
  return run;
}

// Whether two boxes of `demand` share most of the blocks (of shape `block`)
// of the smaller: a read of the second comes back to the blocks of the first.
bool shares_blocks(const Demand& demand, const Dims& block) {
  if (block.empty()) return false;
  for (size_t a = 0; a < demand.size(); ++a) {
    for (size_t b = a + 1; b < demand.size(); ++b) {
      double shared = 1;
      double in_a = 1;
      double in_b = 1;
      for (size_t d = 0; d < block.size(); ++d) {
        if (block[d] == 0) continue;
        const Range x = blocks_met(demand[a][d], block[d]);
        const Range y = blocks_met(demand[b][d], block[d]);
        const uint64_t first = std::max(x.begin, y.begin);
        const uint64_t end = std::min(x.end, y.end);
        shared *= end > first ? static_cast<double>(end - first) : 0.0;
        in_a *= static_cast<double>(x.len());
        in_b *= static_cast<double>(y.len());
      }
      if (2 * shared >= std::min(in_a, in_b)) return true;
    }
  }
  return false;
}

}  // namespace

void add_to_demand(Demand& demand, const Region& box) {
  if (box_empty(box.span())) return;
  // Most nodes are asked for one box, or for one they already hold.
  if (demand.empty()) {
    demand.push_back(box);
    return;
  }
  for (const Region& held : demand) {
    if (region_contains(held.span(), box.span())) return;
  }
  Region merged = box;
  while (true) {
    // Two boxes are one where their hull holds little more than both, or
    // few elements at all, not many times both (a box costs a read of its
    // own; two far-apart parts stay apart).
    bool again = false;
    for (size_t i = 0; i < demand.size(); ++i) {
      const double joined = hull_volume(demand[i], merged);
      const double both = box_volume(demand[i]) + box_volume(merged);
      if (joined <= 1.25 * both || (joined <= kSmallBoxElements && adjacent(demand[i], merged))) {
        merged = hull(demand[i], merged);
        remove_at(demand, i);
        again = true;
        break;
      }
    }
    if (again) continue;
    if (demand.size() < kMaxDemandBoxes) break;
    size_t best = 0;
    for (size_t i = 1; i < demand.size(); ++i) {
      if (hull_waste(demand[i], merged) < hull_waste(demand[best], merged)) best = i;
    }
    merged = hull(demand[best], merged);
    remove_at(demand, best);
  }
  demand.push_back(merged);
}

uint64_t ReadPlan::budget_for(const ReadContext& ctx, uint64_t out_bytes, bool working,
                              bool reduces) {
  if (ctx.plan_budget() != 0) return ctx.plan_budget();
  const uint64_t twice = saturating_add(out_bytes, out_bytes);
  if (working) return std::clamp(twice, kMinWorkingBudgetBytes, kMaxWorkingBudgetBytes);
  return std::max(twice, reduces ? kMinWorkingBudgetBytes : kMinBudgetBytes);
}

ReadPlan::ReadPlan(const ArrayObject& root, std::span<const Range> whole, uint64_t budget,
                   const ReadPlan& outer)
    : ReadPlan(root, whole, budget) {
  reductions_ = outer.reductions_;
  thrash_allowance_ = outer.thrash_allowance_;
}

namespace {

// The whole region's demands of the last plan on this thread, kept for the
// next one: a graph of a few hundred nodes asks for a hundred KiB of them,
// which a small read would otherwise allocate and clear anew each time.
// (Those of a far larger graph are not kept.)
thread_local std::vector<Demand> spare_whole_demands;
constexpr size_t kMostSpareDemands = (size_t{1} << 20) / sizeof(Demand);

}  // namespace

thread_local std::vector<ReadPlan::KeptBoxes> ReadPlan::spare_kept_;

ReadPlan::ReadPlan(const ArrayObject& root, std::span<const Range> whole, uint64_t budget)
    : graph_(root.read_graph()),
      budget_(budget),
      whole_(Region::from(whole)),
      whole_demands_(std::exchange(spare_whole_demands, {})),
      kept_(std::exchange(spare_kept_, {})),
      reductions_(std::make_shared<ReductionOutputs>()) {
  const size_t count = graph_.nodes.size();
  for (Demand& demand : whole_demands_) demand.clear();
  kept_.resize(count);
  for_read_.assign(count, false);
  pending_.assign(count, 0);
  covered_.assign(count, false);
  // A reduction one element of whose output needs more than the budget
  // of the nodes below it held at once reads its input through plans of
  // its own (a fold streams the rest of its input, however large); the
  // reductions of one input fold it together, so all nest when one does.
  nested_.assign(count, false);
  feeds_bytes_.assign(count, 0);
  for (size_t k = 0; k < count; ++k) {
    const ReadGraph::Node& node = graph_.nodes[k];
    // What a reduction's read may hold of the nodes below at most: their
    // whole outputs (a read that holds less never nests it).
    if (node.folds) {
      for (const uint32_t feed : graph_.feeds_of(node)) {
        feeds_bytes_[k] = saturating_add(
            feeds_bytes_[k], box_bytes(feed, full_region(graph_.nodes[feed].storage->shape())));
      }
    }
    if (node.folds && node.unit_input_bytes > budget_ / 2) {
      const std::span<const uint64_t> shape = node.storage->shape();
      Region unit = Region::with_len(shape.size());
      for (size_t d = 0; d < shape.size(); ++d) unit[d] = Range{0, std::min<uint64_t>(shape[d], 1)};
      Demand demand;
      add_to_demand(demand, unit);
      nested_[k] = demand.empty() || fold_held_bytes(static_cast<uint32_t>(k), demand) > budget_ / 2;
    }
    for_read_[k] = node.folds;
    any_folds_ |= node.folds;
    folds_below_root_ |= node.folds && k > 0;
  }
  if (any_folds_) nest_groups_together();
}

std::shared_ptr<StridedBuf> ReadPlan::donated_for(uint32_t k, const Region& box) const {
  const uint32_t donor = graph_.nodes[k].donor;
  if (donor == kNone || box.empty() || box_empty(box.span()) || for_read_[donor] ||
      nested_[donor] || pending_[donor] != 1) {
    return nullptr;
  }
  const KeptBoxes& kept = kept_of(donor);
  if (kept.boxes.size() != 1 || !(kept.boxes.front().box == box)) return nullptr;
  const std::shared_ptr<StridedBuf>& output = kept.boxes.front().output;
  if (output.use_count() != 1 || output->kind() != StridedBufKind::OwnedPooled) return nullptr;
  // The layout k's output would take: dense, its dims in its own order.
  const Storage& storage = *graph_.nodes[k].storage;
  const std::span<const uint8_t> order = storage.params().hint.dim_order;
  const Dims extents = region_extents(box.span());
  int64_t stride = storage.dtype().itemsize();
  for (size_t i = order.size(); i-- > 0;) {
    const uint8_t d = order[i];
    if (extents[d] > 1 && output->strides()[d] != stride) return nullptr;
    stride *= static_cast<int64_t>(extents[d]);
  }
  return output;
}

void ReadPlan::nest_groups_together() {
  if (std::find(nested_.begin(), nested_.end(), true) == nested_.end()) return;
  const size_t count = graph_.nodes.size();
  std::vector<bool> group_nested(count, false);
  for (size_t k = 0; k < count; ++k) {
    const uint32_t group = graph_.nodes[k].fold_group;
    if (nested_[k] && group != ReadGraph::kNoGroup) group_nested[group] = true;
  }
  for (size_t k = 0; k < count; ++k) {
    const uint32_t group = graph_.nodes[k].fold_group;
    if (group != ReadGraph::kNoGroup && group_nested[group]) nested_[k] = true;
  }
}

void ReadPlan::prepare(std::span<const uint8_t> cut_order) {
  if (prepared_) return;
  prepared_ = true;
  // A reduction that asks more than half the budget of its input (what its
  // read holds of the nodes below) even in a band one index thick along the
  // dim cut first (or another, below) is one that cutting bands does not
  // help (it asks for the whole of its input in every band), and is
  // nested. One that does not in the whole region does not in any band of
  // it either: a small read looks no further.
  std::vector<bool> nesting;
  if (any_folds_) nesting.assign(graph_.nodes.size(), false);
  carry_down(whole_.span(), whole_demands_, nullptr, nullptr, any_folds_ ? &nesting : nullptr);
  const bool any_nesting = std::find(nesting.begin(), nesting.end(), true) != nesting.end();
  if (any_nesting) {
    std::vector<Demand> demands;
    const std::vector<bool> whole_nesting = std::move(nesting);
    const auto nesting_in = [&](size_t which) {
      std::vector<bool> found(graph_.nodes.size(), false);
      carry_down(thin_band(cut_order, which).span(), demands, nullptr, nullptr, &found);
      return found;
    };
    const auto nest = [&](const std::vector<bool>& found) {
      for (size_t k = 0; k < found.size(); ++k) nested_[k] = nested_[k] || found[k];
      nest_groups_together();
    };
    nesting = nesting_in(0);
    // Where a band thin along another dim nests none (the column means
    // below a read of a few rows ask for every row however few rows a band
    // holds, and for only their own columns), none nests, once the bands
    // the plan then cuts go along that dim, hold at most twice the budget,
    // as below, and decode each block once: nested, each would compute the
    // nodes below it whole, level by level, and decode their blocks again.
    // So too for a group of reductions whose parts a band reads apart (the
    // row sums of windows of the columns of an input in blocks of whole
    // rows): nested in bands of a few windows and every row, each band
    // decodes again every block the decoded-block cache let go. (Where one
    // band holds them all, or the cache keeps every block below them,
    // nothing is decoded again, and bands along the rows only add work.)
    // (Where it nests some, along dims that alternate, those would each
    // compute the rest again. Over leaves in memory a nested reduction
    // computes the levels below it again, but decodes nothing: bands along
    // the rows keep their runs. One with no reduction below it reads its
    // input once either way.)
    const bool decodes = std::ranges::any_of(
        graph_.nodes, [](const ReadGraph::Node& node) { return !node.leaf_block.empty(); });
    bool levels = false;
    bool groups_decode_again = false;
    for (size_t k = 0; k < nesting.size(); ++k) {
      const uint32_t group = graph_.nodes[k].fold_group;
      levels |= nesting[k] && graph_.nodes[k].folds_over_folds;
      groups_decode_again =
          groups_decode_again || (nesting[k] && group != ReadGraph::kNoGroup &&
                                  groups_read_apart()[group] && decoded_below_exceeds_cache(group));
    }
    // The bands the plan would cut with `found` nested (nested_ stays so,
    // for the caller to put back).
    const auto bands_nesting = [&](const std::vector<bool>& found) {
      nest(found);
      carry_down(whole_.span(), whole_demands_, nullptr, nullptr, nullptr);
      whole_bytes_bound_ = whole_bytes();
      return plan_band_shape(*this, whole_.span(), cut_order);
    };
    if (decodes && !levels && groups_decode_again && !cut_order.empty()) {
      const std::vector<bool> unprobed = nested_;
      const uint8_t first_dim = cut_order.front();
      levels = bands_nesting(nesting)[first_dim] < whole_[first_dim].len();
      nested_ = unprobed;
    }
    std::optional<std::vector<bool>> along_other;
    uint8_t other_dim = 0;
    for (size_t which = 1; decodes && levels && which < cut_order.size() && !along_other; ++which) {
      std::vector<bool> found = nesting_in(which);
      if (std::ranges::find(found, true) == found.end()) {
        along_other = std::move(found);
        other_dim = cut_order[which];
      }
    }
    if (along_other) {
      const std::vector<bool> unprobed = nested_;
      shrinking_cuts_ = true;
      const Dims band = bands_nesting(*along_other);
      Region first = whole_;
      for (size_t d = 0; d < first.size(); ++d) first[d].end = first[d].begin + band[d];
      // (Bands that do not cut that dim would compute those whole; bands
      // that cut the blocks below would each decode them again.)
      const BandCost each = cost_of(first.span());
      double bands = 1;
      for (size_t d = 0; d < band.size(); ++d) {
        bands *= static_cast<double>((whole_[d].len() + band[d] - 1) / band[d]);
      }
      const bool holds = band[other_dim] < whole_[other_dim].len() &&
                         each.peak_bytes <= saturating_add(budget_, budget_) &&
                         static_cast<double>(each.decoded) * bands <=
                             1.1 * static_cast<double>(cost_of(whole_.span()).decoded);
      nested_ = unprobed;
      shrinking_cuts_ = holds;
      if (holds) nesting = std::move(*along_other);
    }
    nest(nesting);
    // Reductions that nest apart over one compressed leaf (column sums of
    // scaled copies of it, some nested in the band probed, the others in
    // the bands beside it) would each decode it whole again. Where the
    // graph read whole holds at most twice the budget, none nests: the
    // bands compute them together over one decode of each block (a root
    // reduction that then no longer fits reads its input through plans of
    // its own, which cut that input into bands). A graph larger than that
    // keeps them nested, within its budget; so do reductions over leaves in
    // memory (a read decodes nothing) or over column strips of blocks (see
    // decoded_again_apart), and those with views or other reductions below
    // them.
    std::vector<uint32_t> apart;
    if (nested_apart_decode_one_leaf(whole_nesting, apart)) {
      const std::vector<bool> before = nested_;
      // (With the rest of their fold groups, which nest or not together.)
      std::vector<bool> groups(nested_.size(), false);
      for (const uint32_t k : apart) {
        nested_[k] = false;
        if (graph_.nodes[k].fold_group != ReadGraph::kNoGroup) {
          groups[graph_.nodes[k].fold_group] = true;
        }
      }
      for (size_t k = 0; k < nested_.size(); ++k) {
        const uint32_t group = graph_.nodes[k].fold_group;
        if (group != ReadGraph::kNoGroup && groups[group]) nested_[k] = false;
      }
      if (cost_of(whole_.span()).peak_bytes > saturating_add(budget_, budget_)) nested_ = before;
    }
    carry_down(whole_.span(), whole_demands_, nullptr, nullptr, nullptr);
  }
  whole_bytes_bound_ = whole_bytes();
  // A root reduction whose graph below does not fit the budget in one band,
  // and whose read cannot be cut into bands (a reduction to one value) or
  // only into bands that would each compute much the same (column sums of
  // rows that a reduction along them needs whole), reads its input through
  // plans of its own: they cut that input as a read of it alone would.
  // (What a read in one band holds at most bounds its peak: a small read
  // looks no further.)
  // A read that cannot be cut nests as soon as it would not fit a core's
  // cache: its nested plans cut the input into bands that do.
  const uint64_t cache = std::min(kCacheBytes, budget_);
  const uint64_t room = cut_order.empty() ? cache : budget_;
  if (!graph_.nodes.empty() && graph_.nodes[0].folds && !nested_[0] && whole_bytes_bound_ > cache) {
    const BandCost whole_cost = cost_of(whole_.span());
    bool nest = whole_bytes_bound_ > room && whole_cost.peak_bytes > room;
    if (nest && !cut_order.empty()) {
      // (Bands that each add a halo of a few indices are cut as usual.)
      nest = static_cast<double>(cost_of(thin_band(cut_order).span()).elements) *
                 static_cast<double>(whole_[cut_order.front()].len()) >
             kMaxRootBandWork * static_cast<double>(whole_cost.elements);
    }
    // One within the budget that is not cut for a cache's sake either (its
    // bands would be strips across the runs of the input: column sums of a
    // row-major graph) nests too, rather than compute each level below it
    // whole, out of the cache, when each band of its input costs its own
    // elements alone (see bands_cost_their_own).
    if (!nest && !cut_order.empty() && whole_cost.peak_bytes > cache &&
        whole_cost.peak_bytes <= budget_ && bands_cost_their_own()) {
      const Dims band = plan_band_shape(*this, whole_.span(), cut_order);
      const Dims extents = region_extents(whole_.span());
      nest = std::equal(band.begin(), band.end(), extents.begin(), extents.end());
    }
    if (nest) {
      nested_[0] = true;
      carry_down(whole_.span(), whole_demands_, nullptr, nullptr, nullptr);
      whole_bytes_bound_ = whole_bytes();
    }
  }
}

namespace {

// Whether `leaf` is compressed in column strips (blocks spanning every row,
// narrower than a row). Every band of rows takes a part of each of those, so
// the decoded-block cache keeps them for the read.
bool column_strip_blocks(const ReadGraph::Node& leaf) {
  const std::span<const uint64_t> shape = leaf.storage->shape();
  const size_t n = shape.size();
  return !leaf.leaf_block.empty() && n >= 2 && leaf.leaf_block[0] >= shape[0] &&
         leaf.leaf_block[n - 1] < shape[n - 1];
}

// Whether reductions of inputs of shape `input` computed from `leaf`
// elementwise, nested apart, would each decode its blocks again: a
// compressed leaf, unless its blocks are column strips (the reductions
// apart decode each once already).
bool decoded_again_apart(const ReadGraph::Node& leaf, std::span<const uint64_t> input) {
  if (leaf.leaf_block.empty() || !std::ranges::equal(leaf.storage->shape(), input)) return false;
  return !column_strip_blocks(leaf);
}

}  // namespace

bool ReadPlan::nested_apart_decode_one_leaf(const std::vector<bool>& whole_nesting,
                                            std::vector<uint32_t>& nested) const {
  const size_t count = graph_.nodes.size();
  // Each nested reduction's fold group (its own index when it has none):
  // the members of one group already fold one read of their input.
  auto group_of = [&](size_t k) {
    const uint32_t group = graph_.nodes[k].fold_group;
    return group == ReadGraph::kNoGroup ? static_cast<uint32_t>(k) : group;
  };
  // Those nested now and those the whole region nests (those the read
  // asks nothing of are nested whatever it asks).
  nested.clear();
  bool any_now = false;
  for (size_t k = 1; k < count; ++k) {
    if ((nested_[k] || whole_nesting[k]) && !whole_demands_[k].empty()) {
      nested.push_back(static_cast<uint32_t>(k));
      any_now |= nested_[k];
    }
  }
  if (!any_now || nested.size() < 2) return false;
  // Reductions along other dims of their input (column sums beside row
  // sums) would hold the whole input at once where apart each streams
  // through it in bands of its own: they stay apart.
  const auto* first = dynamic_cast<const FoldsInput*>(graph_.nodes[nested.front()].storage);
  if (first == nullptr) return false;
  for (const uint32_t k : nested) {
    const auto* folds = dynamic_cast<const FoldsInput*>(graph_.nodes[k].storage);
    if (folds == nullptr || !(folds->fold_reduced() == first->fold_reduced()) ||
        !std::ranges::equal(folds->fold_input().shape(), first->fold_input().shape())) {
      return false;
    }
  }
  // The group that last reached each node, and the first other group that
  // reached each compressed leaf; a walk stops at nodes its group reached.
  constexpr uint32_t kNobody = UINT32_MAX;
  std::vector<uint32_t> reached_by(count, kNobody);
  std::vector<uint32_t> leaf_first(count, kNobody);
  std::vector<uint32_t> stack;
  bool shared = false;
  bool several = false;
  for (const uint32_t from : nested) {
    const uint32_t group = group_of(from);
    several |= group != group_of(nested.front());
    stack.assign(1, from);
    while (!stack.empty()) {
      const uint32_t at = stack.back();
      stack.pop_back();
      if (reached_by[at] == group) continue;
      reached_by[at] = group;
      const ReadGraph::Node& node = graph_.nodes[at];
      // A reduction below another: computed together, the one below would
      // be asked for parts of it band by band. A view below one (a roll, a
      // flip, a slice) reads its input elsewhere than in place: the bands
      // that compute them together would ask it for more than each alone.
      if (at != from && (node.folds || (!node.leaf && !node.same_regions))) return false;
      if (node.leaf) {
        if (!decoded_again_apart(node, first->fold_input().shape())) continue;
        if (leaf_first[at] == kNobody) {
          leaf_first[at] = group;
        } else if (leaf_first[at] != group) {
          shared = true;
        }
        continue;
      }
      for (const uint32_t input : graph_.inputs_of(node)) stack.push_back(input);
    }
  }
  return several && shared;
}

bool ReadPlan::bands_cost_their_own() const {
  // The bands the root reduction's fold reads its input in: a node below
  // that reads its inputs elsewhere than in place (a view) would ask for
  // more in each (a halo, say), and a leaf whose blocks a band cuts would
  // decode them again in each.
  const auto* folds = dynamic_cast<const FoldsInput*>(graph_.nodes[0].storage);
  if (folds == nullptr) return false;
  const Storage& input = folds->fold_input_array().as_storage();
  const StorageParamsView params = input.params();
  const std::span<const uint64_t> shape = input.shape();
  const Dims band =
      block_shape_from_dims(*params.shared, params.hint, shape, shape, input.dtype().itemsize());
  auto own = [&](const ReadGraph::Node& node) {
    if (!node.leaf) return node.same_regions;
    for (size_t d = 0; d < node.leaf_block.size() && d < band.size(); ++d) {
      if (band[d] < shape[d] && band[d] % node.leaf_block[d] != 0) return false;
    }
    return true;
  };
  return std::all_of(graph_.nodes.begin() + 1, graph_.nodes.end(), own);
}

Region ReadPlan::thin_band(std::span<const uint8_t> cut_order, size_t which) const {
  Region band = whole_;
  if (which < cut_order.size()) {
    const uint8_t d = cut_order[which];
    band[d].begin += band[d].len() / 2;
    band[d].end = std::min(band[d].end, band[d].begin + 1);
  }
  return band;
}

uint64_t ReadPlan::whole_bytes() const {
  uint64_t bound = 0;
  for (size_t k = 0; k < whole_demands_.size(); ++k) {
    const ReadGraph::Node& node = graph_.nodes[k];
    if (k != 0 && !node.materialized) continue;
    const uint64_t bytes = demand_bytes(static_cast<uint32_t>(k), whole_demands_[k]);
    const uint64_t held = k != 0                     ? bytes
                          : node.scratch_outputs > 1 ? saturating_add(bytes, bytes)
                                                     : bytes * node.scratch_outputs;
    bound = saturating_add(bound, held);
  }
  return bound;
}

uint64_t ReadPlan::min_node_run() const {
  return graph_.narrowest_leaf_strip < kMinNodeRun ? kMinNodeRunOverStrips : kMinNodeRun;
}

ReadPlan::~ReadPlan() {
  // (A nested plan's, when its outer plan took the spare, goes.)
  if (whole_demands_.capacity() > spare_whole_demands.capacity() &&
      whole_demands_.capacity() <= kMostSpareDemands) {
    spare_whole_demands = std::move(whole_demands_);
  }
  if (kept_.capacity() > spare_kept_.capacity() && kept_.capacity() <= kMostSpareDemands) {
    for (KeptBoxes& kept : kept_) kept.clear();
    spare_kept_ = std::move(kept_);
  }
}

uint32_t ReadPlan::node_of(const Storage* storage) const {
  return graph_.materialized_node(storage);
}

bool ReadPlan::nests(const Storage* storage) const {
  if (graph_.nodes.empty()) return false;
  if (graph_.nodes[0].storage == storage) return nested_[0];
  const uint32_t node = node_of(storage);
  return node != kNone && nested_[node];
}

void ReadPlan::KeptBoxes::add(Kept kept) {
  hull = boxes.empty() ? kept.box : voq::hull(hull, kept.box);
  boxes.push_back(std::move(kept));
}

void ReadPlan::KeptBoxes::clear() {
  boxes.clear();
  hull.clear();
}

bool ReadPlan::covered_by_kept(uint32_t node, const Demand& demand) const {
  const KeptBoxes& kept = kept_of(node);
  if (kept.boxes.empty()) return false;
  std::vector<KeptPart> parts;
  return std::all_of(demand.begin(), demand.end(), [&](const Region& box) {
    if (!region_contains(kept.hull.span(), box.span())) return false;
    // (The newest box first: bands ask for what the last one kept.)
    return std::any_of(kept.boxes.rbegin(), kept.boxes.rend(),
                       [&](const Kept& held) {
                         return region_contains(held.box.span(), box.span());
                       }) ||
           split_over(kept, box.span(), parts);
  });
}

bool ReadPlan::split_over(const KeptBoxes& kept, std::span<const Range> region,
                          std::vector<KeptPart>& parts) {
  // The parts of `region` that kept boxes hold, when they hold all of it
  // without overlapping (the rows of a reduction kept band by band).
  parts.clear();
  if (kept.boxes.size() < 2 || box_empty(region) || !region_contains(kept.hull.span(), region)) {
    return false;
  }
  double covered = 0;
  for (const Kept& held : kept.boxes) {
    Region part = Region::from(region);
    for (size_t d = 0; d < part.size(); ++d) {
      part[d].begin = std::max(part[d].begin, held.box[d].begin);
      part[d].end = std::max(part[d].begin, std::min(part[d].end, held.box[d].end));
    }
    if (box_empty(part.span())) continue;
    for (const KeptPart& other : parts) {
      bool apart = false;
      for (size_t d = 0; d < part.size(); ++d) {
        apart |= part[d].end <= other.part[d].begin || other.part[d].end <= part[d].begin;
      }
      if (!apart) return false;
    }
    covered += box_volume(part);
    parts.push_back(KeptPart{&held, part});
  }
  return covered == box_volume(Region::from(region));
}

void ReadPlan::carry_down(std::span<const Range> region, std::vector<Demand>& demands,
                          const std::vector<bool>* covered, std::vector<bool>* kept_cover,
                          std::vector<bool>* nesting, bool through_nested) const {
  const size_t count = graph_.nodes.size();
  // Emptied in place: a demand is large (only entries beyond the vector's
  // old size are made anew).
  if (demands.size() > count) demands.resize(count);
  for (Demand& demand : demands) demand.clear();
  demands.resize(count);
  if (kept_cover != nullptr) kept_cover->assign(count, false);
  if (count == 0) return;
  add_to_demand(demands[0], Region::from(region));
  for (size_t k = 0; k < count; ++k) {
    if (demands[k].empty()) continue;
    // A node's demand is whole once its parents (all before it) are visited.
    if (kept_cover != nullptr && covered_by_kept(static_cast<uint32_t>(k), demands[k])) {
      (*kept_cover)[k] = true;
      continue;
    }
    if (nesting != nullptr && graph_.nodes[k].folds) {
      (*nesting)[k] = feeds_bytes_[k] > budget_ / 2 &&
                      fold_held_bytes(static_cast<uint32_t>(k), demands[k]) > budget_ / 2;
    }
    const bool through = through_nested && graph_.nodes[k].fold_group != ReadGraph::kNoGroup;
    if ((nesting != nullptr ? (*nesting)[k] : nested_[k] && !through) ||
        (covered != nullptr && (*covered)[k])) {
      continue;
    }
    // Its inputs come after it: adding to their demands leaves its own be.
    for (const Region& box : demands[k]) {
      ask_inputs(static_cast<uint32_t>(k), box,
                 [&](uint32_t input, const Region& asked) { add_to_demand(demands[input], asked); });
    }
  }
}

template <class Ask>
void ReadPlan::ask_inputs(uint32_t k, const Region& box, Ask&& ask) const {
  const ReadGraph::Node& node = graph_.nodes[k];
  const std::span<const uint32_t> inputs = graph_.inputs_of(node);
  if (node.same_regions) {
    for (const uint32_t input : inputs) ask(input, box);
    return;
  }
  for (size_t j = 0; j < inputs.size(); ++j) {
    const std::span<const uint64_t> shape = graph_.nodes[inputs[j]].storage->shape();
    auto clipped = [&](Region asked) {
      VOQ_ASSERT(asked.size() == shape.size(), "assertion failed: an input box has its ndim");
      for (size_t d = 0; d < shape.size(); ++d) {
        asked[d].end = std::min(asked[d].end, shape[d]);
        asked[d].begin = std::min(asked[d].begin, asked[d].end);
      }
      ask(inputs[j], asked);
    };
    if (node.parts_apart) {
      for (const Region& asked : node.storage->input_boxes(j, shape, box.span())) clipped(asked);
    } else if (std::optional<Region> asked = node.storage->input_region(j, shape, box.span())) {
      clipped(*asked);
    }
  }
}

uint64_t ReadPlan::fold_held_bytes(uint32_t node, const Demand& demand) const {
  // The nodes between a reduction and its feeds have one parent each: the
  // boxes carried down to each feed are what the fold's read asks of it.
  uint64_t bytes = 0;
  // Kept for their memory: a small read asks this of every reduction.
  std::vector<std::pair<uint32_t, Region>>& pending = held_pending_;
  std::vector<std::pair<uint32_t, Demand>>& feeds = held_feeds_;
  pending.clear();
  feeds.clear();
  for (const Region& box : demand) pending.push_back({node, box});
  while (!pending.empty()) {
    const auto [at, box] = pending.back();
    pending.pop_back();
    ask_inputs(at, box, [&](uint32_t input, const Region& asked) {
      if (box_empty(asked.span()) || graph_.nodes[input].through) return;
      if (graph_.nodes[input].materialized) {
        auto it = std::find_if(feeds.begin(), feeds.end(),
                               [&](const auto& feed) { return feed.first == input; });
        if (it == feeds.end()) it = feeds.insert(feeds.end(), {input, Demand{}});
        add_to_demand(it->second, asked);
      } else {
        pending.push_back({input, asked});
      }
    });
  }
  for (const auto& [feed, asked] : feeds) bytes = saturating_add(bytes, demand_bytes(feed, asked));
  return bytes;
}

uint64_t ReadPlan::box_bytes(uint32_t node, const Region& box) const {
  const uint64_t items = saturating_item_count(region_extents(box.span()).span());
  uint64_t bytes = 0;
  return __builtin_mul_overflow(items, uint64_t{graph_.nodes[node].itemsize}, &bytes) ? UINT64_MAX
                                                                                      : bytes;
}

uint64_t ReadPlan::demand_bytes(uint32_t node, const Demand& demand) const {
  uint64_t bytes = 0;
  for (const Region& box : demand) bytes = saturating_add(bytes, box_bytes(node, box));
  return bytes;
}

bool ReadPlan::steady_demands(std::span<const Range> band, std::span<const Range> other,
                              const std::vector<Demand>& first, std::vector<Demand>& steady,
                              std::vector<bool>* kept_out) const {
  if (other.empty() || !any_folds_) return false;
  std::vector<Demand> second;
  carry_down(other, second, nullptr, nullptr, nullptr);
  const size_t count = graph_.nodes.size();
  std::vector<bool> kept(count, false);
  bool any = false;
  for (size_t k = 0; k < count; ++k) {
    kept[k] = graph_.nodes[k].folds && !first[k].empty() && same_demand(first[k], second[k]);
    any |= kept[k];
  }
  if (!any) return false;
  carry_down(band, steady, &kept, nullptr, nullptr);
  if (kept_out != nullptr) *kept_out = std::move(kept);
  return true;
}

void ReadPlan::mark_computed_below(std::vector<bool>& marked) const {
  for (size_t k = 0; k < marked.size(); ++k) {
    if (!marked[k] || graph_.nodes[k].leaf) continue;
    for (const uint32_t input : graph_.inputs_of(graph_.nodes[k])) {
      if (!graph_.nodes[input].folds) marked[input] = true;
    }
  }
}

uint64_t ReadPlan::blocks_kept_bytes() const {
  return std::max(thrash_allowance_, DecodedBlockCache::kBudgetBytes);
}

bool ReadPlan::decoded_below_exceeds_cache(uint32_t k) const {
  const auto bytes_of = [](const ReadGraph::Node& node) {
    return node.leaf_block.empty()
               ? uint64_t{0}
               : saturating_mul(saturating_item_count(node.storage->shape()), node.itemsize);
  };
  const uint64_t keeps = blocks_kept_bytes();
  // (A leaf, asked of each member of a group over it, needs no walk.)
  if (graph_.nodes[k].leaf) return bytes_of(graph_.nodes[k]) >= keeps;
  std::vector<bool> below(graph_.nodes.size(), false);
  below[k] = true;
  mark_computed_below(below);
  uint64_t bytes = 0;
  for (size_t j = 0; j < below.size(); ++j) {
    if (below[j]) bytes = saturating_add(bytes, bytes_of(graph_.nodes[j]));
  }
  return bytes >= keeps;
}

const std::vector<bool>& ReadPlan::groups_read_apart() const {
  if (groups_apart_) return *groups_apart_;
  const size_t count = graph_.nodes.size();
  std::vector<bool>& apart = groups_apart_.emplace(count, false);
  std::vector<const Slice*> first_part(count, nullptr);
  // By group, whether its input is computed from a compressed leaf (found
  // once a group asks).
  std::vector<int8_t> compressed_below(count, -1);
  auto from_compressed = [&](uint32_t group) {
    if (compressed_below[group] < 0) {
      std::vector<bool> below(count, false);
      below[group] = true;
      mark_computed_below(below);
      compressed_below[group] = 0;
      for (size_t k = 0; k < count; ++k) {
        if (below[k] && !graph_.nodes[k].leaf_block.empty()) compressed_below[group] = 1;
      }
    }
    return compressed_below[group] == 1;
  };
  // By group, whether its members' parts end at columns of their own, and
  // whether every member sums along the rows of a matrix (chunks evened
  // along its rows then walk them together; see fold_group).
  std::vector<bool> column_ends_apart(count, false);
  std::vector<bool> all_row_sums(count, true);
  for (size_t k = 0; k < count; ++k) {
    const uint32_t group = graph_.nodes[k].fold_group;
    if (group == ReadGraph::kNoGroup || apart[group]) continue;
    // (A fold group is known by the input its members share.)
    const ReadGraph::Node& input = graph_.nodes[group];
    const auto* folds = dynamic_cast<const FoldsInput*>(graph_.nodes[k].storage);
    if (folds != nullptr) {
      const ReducedDims& reduced = folds->fold_reduced();
      all_row_sums[group] = all_row_sums[group] && reduced.size() == 2 && reduced[1] && !reduced[0];
    }
    const auto* part = folds == nullptr
                           ? nullptr
                           : dynamic_cast<const Slice*>(&folds->fold_input_array().as_storage());
    // (Bands that each hold some of the parts of a leaf in column strips
    // each decode again the strips the parts lie in, whatever rows they
    // start at, once the leaf is as large as what the decoded-block cache
    // keeps for the read. Below that, bands find the strips kept; a group of
    // all the parts, in step, would let strips go that later members come
    // back to.)
    const bool strips = column_strip_blocks(input);
    // (A computed input is read through plans of its own, and its parts
    // read it together only where each member follows the bands of the
    // largest: sums of prefixes of its rows, each within the next, folded
    // down its rows.)
    const bool computed = !input.leaf;
    if (part == nullptr || !part->unit_steps() || (input.leaf && input.leaf_block.empty()) ||
        input.folds || (strips && !decoded_below_exceeds_cache(group))) {
      apart[group] = true;
    } else if (first_part[group] == nullptr) {
      first_part[group] = part;
    } else if (computed) {
      // (Its folds walk its rows where those lie outermost in memory or its
      // blocks are thinner than its rows; else each member parts from the
      // largest at its first band. Row sums of parts of a matrix that end at
      // columns of their own walk its rows together once chunked alike, each
      // band one read of their hull, where the leaves below are compressed:
      // from memory, a part computed apart costs less than chunks that thin,
      // and column sums of such parts are chunked along the columns apart.
      // An input that joins reductions' outputs (prefix sums of prefix sums)
      // stays apart: the read keeps those, and one band that asks for all
      // its rows holds each level below whole.)
      const LayoutHint& hint = input.storage->params().hint;
      apart[group] = !hint.dim_order.empty() && hint.dim_order[0] != 0 &&
                     (hint.block_shape.empty() || hint.block_shape[0] >= input.storage->shape()[0]);
      for (const uint32_t below : graph_.inputs_of(input)) {
        apart[group] = apart[group] || graph_.nodes[below].folds;
      }
      const std::span<const SliceRange> ranges = part->ranges();
      const std::span<const SliceRange> first = first_part[group]->ranges();
      for (size_t d = 0; d < ranges.size(); ++d) {
        const bool ends_apart = d > 0 && ranges[d].end != first[d].end;
        apart[group] = apart[group] || ranges[d].begin != first[d].begin ||
                       (ends_apart && (ranges.size() != 2 || !from_compressed(group)));
        column_ends_apart[group] = column_ends_apart[group] || ends_apart;
      }
    } else {
      const std::span<const SliceRange> ranges = part->ranges();
      const std::span<const SliceRange> first = first_part[group]->ranges();
      const std::span<const uint64_t> extents = input.storage->shape();
      for (size_t d = 0; d < ranges.size(); ++d) {
        // (Parts that start or end at columns of their own within blocks
        // that span every column still take each block in one piece each,
        // walking the rows together; so do parts that start or end at rows
        // of their own within column strips.)
        const bool whole_blocks = d > 0 ? input.leaf_block[d] >= extents[d] : strips;
        apart[group] =
            apart[group] || (!whole_blocks && (ranges[d].begin != first[d].begin ||
                                               (d > 0 && ranges[d].end != first[d].end)));
      }
    }
  }
  for (size_t group = 0; group < count; ++group) {
    if (column_ends_apart[group] && !all_row_sums[group]) apart[group] = true;
  }
  return apart;
}

ReadPlan::BandCost ReadPlan::cost_of(std::span<const Range> band,
                                     std::span<const Range> other) const {
  std::vector<Demand>& demands = cost_demands_;
  const size_t count = graph_.nodes.size();
  // Nodes whose kept outputs already hold what the band asks (reductions an
  // earlier plan of the read computed) cost nothing.
  std::vector<bool> kept(count, false);
  carry_down(band, demands, nullptr, reductions_->outputs.empty() ? nullptr : &kept, nullptr);
  auto computed = [&](uint32_t k) { return !demands[k].empty() && !kept[k]; };
  BandCost cost;
  // The runs the band's reductions fold their inputs in: a fold walks its
  // input in blocks shaped for the whole input, which a strip cuts to its
  // width, each paying a block's start.
  for (size_t k = 0; k < count; ++k) {
    if (!graph_.nodes[k].folds || !computed(static_cast<uint32_t>(k)) || nested_[k]) continue;
    for (const Region& box : demands[k]) {
      ask_inputs(static_cast<uint32_t>(k), box, [&](uint32_t input, const Region& asked) {
        // (A box in one run is no strip, however small.)
        const uint64_t run = run_of(asked, *graph_.nodes[input].storage);
        if (static_cast<double>(run) < box_volume(asked)) {
          cost.shortest_run = std::min(cost.shortest_run, run);
        }
      });
    }
  }
  // The work of every band but the first, which computes the reductions
  // that later bands find kept.
  std::vector<Demand> steady;
  std::vector<bool> steady_kept;
  const bool is_steady = steady_demands(band, other, demands, steady, &steady_kept);
  const std::vector<Demand>& working = is_steady ? steady : demands;
  for (size_t k = 0; k < count; ++k) {
    if (graph_.nodes[k].through || kept[k]) continue;
    const Dims& block = graph_.nodes[k].leaf_block;
    for (const Region& box : working[k]) {
      const uint64_t items = read_items(box, block);
      cost.elements = saturating_add(cost.elements, items);
      if (block.empty()) continue;
      cost.decoded = saturating_add(cost.decoded, items);
      cost.decoded_bytes =
          saturating_add(cost.decoded_bytes, saturating_mul(items, graph_.nodes[k].itemsize));
      cost.decoded_asked = saturating_add(cost.decoded_asked,
                                          saturating_item_count(region_extents(box.span()).span()));
    }
  }
  // What the nested fold groups computed in the band read of the input
  // their members' parts lie in (a compressed leaf, or a computed node and
  // the nodes below it), where those read it together (see
  // groups_read_apart): one band reads the input once for them all, and
  // bands that each hold some of them read it again each. (Another nested
  // reduction reads its input through plans of its own, which cut it as a
  // read of it alone would, or is asked for all of it in the first band
  // that asks; see widen_nested_folds.)
  const std::vector<bool>& apart = groups_read_apart();
  std::vector<bool> covered(count, false);
  std::vector<bool> shared(count, false);
  bool nests = false;
  for (size_t k = 0; k < count; ++k) {
    covered[k] = kept[k] || (is_steady && steady_kept[k]);
    const uint32_t group = graph_.nodes[k].fold_group;
    if (nested_[k] && group != ReadGraph::kNoGroup && !apart[group] && !covered[k] &&
        !working[k].empty()) {
      shared[group] = true;
      nests = true;
    }
  }
  if (nests) {
    std::vector<Demand> through;
    carry_down(band, through, &covered, nullptr, nullptr, /*through_nested=*/true);
    // (Each band computes a computed input again from the nodes below it.)
    mark_computed_below(shared);
    for (size_t k = 0; k < count; ++k) {
      if (!shared[k] || graph_.nodes[k].through || kept[k]) continue;
      for (const Region& box : through[k]) {
        cost.shared_decoded =
            saturating_add(cost.shared_decoded, read_items(box, graph_.nodes[k].leaf_block));
      }
    }
  }
  // The materialized nodes computed bottom-up, each output alive until its
  // last taker is computed; a nested reduction takes from none of them.
  std::vector<uint32_t> pending(count, 0);
  std::vector<bool> computes(count, false);
  computes[0] = true;
  for (size_t k = 0; k < count; ++k) {
    if (!computes[k] || nested_[k]) continue;
    for (const uint32_t feed : graph_.feeds_of(graph_.nodes[k])) {
      if (!computed(feed)) continue;
      ++pending[feed];
      computes[feed] = true;
    }
  }
  uint64_t alive = 0;
  std::vector<uint64_t> held(count, 0);
  for (size_t k = count; k-- > 0;) {
    if (!computes[k]) continue;
    const ReadGraph::Node& node = graph_.nodes[k];
    const uint64_t bytes = demand_bytes(static_cast<uint32_t>(k), demands[k]);
    // The root's own output is the caller's.
    held[k] = k == 0 ? 0 : bytes;
    alive = saturating_add(alive, held[k]);
    const uint64_t scratch =
        node.scratch_outputs > 1 ? saturating_add(bytes, bytes) : node.scratch_outputs * bytes;
    cost.peak_bytes = std::max(cost.peak_bytes, saturating_add(alive, scratch));
    if (nested_[k]) continue;
    for (const uint32_t feed : graph_.feeds_of(node)) {
      if (computed(feed) && --pending[feed] == 0) alive -= std::min(alive, held[feed]);
    }
  }
  return cost;
}

void ReadPlan::choose_kept_for_read(std::span<const Range> band) {
  for_read_chosen_ = true;
  const size_t count = graph_.nodes.size();
  // The band's demands once the reductions asked for the same part in every
  // band are kept: a node asked then for its part of the whole read is
  // asked for it in every band.
  std::vector<Demand> first;
  carry_down(band, first, nullptr, nullptr, nullptr);
  // A band as large at the far end of the read: a reduction asked the
  // same there is asked it in every band.
  Region other = Region::from(band);
  for (size_t d = 0; d < other.size(); ++d) {
    other[d] = Range{whole_[d].end - band[d].len(), whole_[d].end};
  }
  std::vector<Demand> steady;
  const std::vector<Demand>& probe =
      steady_demands(band, other.span(), first, steady) ? steady : first;
  // Such a node would be computed whole in every band: held for the read,
  // it costs no more memory than one band's computation of it. So is a node
  // that the first band computes whole (the input of a reduction it
  // computes): later bands take their parts of it rather than compute them
  // again. All such nodes together hold no more than the first band holds
  // at its peak (half the budget at least): a chain of transposes computes
  // each of its nodes whole in the first band, but holds few of them at
  // once.
  const uint64_t room = std::max(budget_ / 2, cost_of(band).peak_bytes);
  uint64_t held = 0;
  std::vector<bool> whole_first(count, false);
  for (size_t k = 1; k < count; ++k) {
    const ReadGraph::Node& node = graph_.nodes[k];
    if (!node.materialized) continue;
    whole_first[k] = !first[k].empty() && same_demand(first[k], whole_demands_[k]);
    if (node.folds) {
      for_read_[k] = true;
      continue;
    }
    const bool every_band = !probe[k].empty() && same_demand(probe[k], whole_demands_[k]);
    const uint64_t bytes = demand_bytes(static_cast<uint32_t>(k), whole_demands_[k]);
    for_read_[k] = (whole_first[k] || every_band) && held + bytes <= room;
    if (for_read_[k]) held += bytes;
  }
  // A node whose every reader is computed whole in the first band and kept
  // for the read is asked nothing by later bands: it goes once they are
  // computed (and the last may take its memory). Readers come before the
  // nodes they read, so each is settled when its inputs are looked at.
  std::vector<std::vector<uint32_t>> readers(count);
  for (size_t k = 0; k < count; ++k) {
    for (const uint32_t feed : graph_.feeds_of(graph_.nodes[k])) {
      readers[feed].push_back(static_cast<uint32_t>(k));
    }
  }
  for (size_t k = 1; k < count; ++k) {
    if (!for_read_[k] || graph_.nodes[k].folds || readers[k].empty()) continue;
    for_read_[k] = !std::all_of(readers[k].begin(), readers[k].end(), [&](uint32_t reader) {
      return reader != 0 && for_read_[reader] && whole_first[reader];
    });
  }
}

Status ReadPlan::run_band(std::span<const Range> band, ReadContext& ctx) {
  prepare({});
  const bool whole = std::equal(band.begin(), band.end(), whole_.begin(), whole_.end());
  if (!whole && !for_read_chosen_) choose_kept_for_read(band);
  const size_t count = graph_.nodes.size();
  // What the band asks of each node, from the root down; a node whose kept
  // outputs hold what it is asked (a reduction computed in an earlier band)
  // asks nothing of its inputs.
  if (whole && !any_kept_ && reductions_->outputs.empty()) {
    demands_ = &whole_demands_;
    covered_.assign(count, false);
  } else {
    carry_down(band, band_demands_, nullptr, &covered_, nullptr);
    demands_ = &band_demands_;
    widen_nested_folds(ctx);
  }
  const std::vector<Demand>& demands = *demands_;
  // What the band computes, from the root down: every materialized node
  // that a computation of the band takes from, unless its kept outputs hold
  // what it is asked. Each output waits for the computations that take
  // from it.
  std::vector<bool>& computes = computes_;
  computes.assign(count, false);
  computes[0] = true;
  std::fill(pending_.begin(), pending_.end(), 0);
  for (size_t k = 0; k < count; ++k) {
    if (!computes[k] || nested_[k]) continue;
    for (const uint32_t feed : graph_.feeds_of(graph_.nodes[k])) {
      if (demands[feed].empty()) continue;
      ++pending_[feed];
      computes[feed] = !covered_[feed];
    }
  }
  leave_scattered_leaves(computes);
  std::vector<bool>& computed = computed_;
  computed.assign(count, false);
  for (size_t k = count; k-- > 1;) {
    if (!computes[k]) continue;
    if (graph_.nodes[k].fold_group != ReadGraph::kNoGroup && demands[k].size() == 1) {
      if (!computed[k]) {
        VOQ_TRY_STATUS(fold_group(static_cast<uint32_t>(k), computes, computed, ctx));
      }
    } else {
      VOQ_TRY_STATUS(compute(static_cast<uint32_t>(k), ctx));
    }
    if (nested_[k]) continue;
    for (const uint32_t feed : graph_.feeds_of(graph_.nodes[k])) {
      if (!demands[feed].empty() && --pending_[feed] == 0 && !for_read_[feed]) release(feed);
    }
  }
  return {};
}

void ReadPlan::widen_nested_folds(const ReadContext& ctx) {
  for (size_t k = 1; k < graph_.nodes.size(); ++k) {
    if (!nested_[k] || covered_[k] || band_demands_[k].size() != 1 ||
        whole_demands_[k].size() != 1) {
      continue;
    }
    const Region& part = band_demands_[k][0];
    const Region& all = whole_demands_[k][0];
    if (part == all || !region_contains(all.span(), part.span())) continue;
    const uint64_t bytes = demand_bytes(static_cast<uint32_t>(k), whole_demands_[k]);
    if (bytes > budget_ / 4) continue;
    size_t along = 0;
    while (along < part.size() && part[along] == all[along]) ++along;
    if (along == part.size() ||
        !step_blocks_waiting(*graph_.nodes[k].storage, all.span(), along, part[along].len(),
                             /*through_root_fold=*/true)
             .overflow_cache(bytes, ctx)) {
      continue;
    }
    band_demands_[k] = whole_demands_[k];
  }
}

void ReadPlan::leave_scattered_leaves(std::vector<bool>& computes) const {
  const std::vector<Demand>& demands = *demands_;
  const size_t count = graph_.nodes.size();
  bool any = false;
  for (size_t k = 1; k < count; ++k) any |= computes[k] && graph_.nodes[k].leaf;
  if (!any) return;
  // What the parents ask of each leaf, box by box before the boxes merge,
  // and what its demand reads, in the elements of the blocks they meet.
  std::vector<double>& asked = asked_;
  asked.assign(count, 0.0);
  auto asks_a_leaf = [&](size_t k) {
    for (const uint32_t input : graph_.inputs_of(graph_.nodes[k])) {
      if (computes[input] && graph_.nodes[input].leaf) return true;
    }
    return false;
  };
  for (size_t k = 0; k < count; ++k) {
    if (demands[k].empty() || nested_[k] || covered_[k] || !asks_a_leaf(k)) continue;
    for (const Region& box : demands[k]) {
      ask_inputs(static_cast<uint32_t>(k), box, [&](uint32_t input, const Region& part) {
        const ReadGraph::Node& leaf = graph_.nodes[input];
        if (leaf.leaf) asked[input] += static_cast<double>(read_items(part, leaf.leaf_block));
      });
    }
  }
  for (size_t k = 1; k < count; ++k) {
    const ReadGraph::Node& leaf = graph_.nodes[k];
    if (!computes[k] || !leaf.leaf) continue;
    double reads = 0;
    for (const Region& box : demands[k]) {
      reads += static_cast<double>(read_items(box, leaf.leaf_block));
    }
    if (reads > 2 * asked[k] + kSmallBoxElements) computes[k] = false;
  }
}

Status ReadPlan::read_in_pieces(const Storage& storage, std::span<const Range> box,
                                StridedBuf& output, ReadContext& ctx) {
  // A large box of an elementwise node is computed into its output piece by
  // piece, so that what computing it reads and makes on the way (its
  // inputs' reads, the nodes it computes unkept) is the size of a piece, not
  // of the box. (A view hands out its input's memory as it is.)
  const Dims extents = region_extents(box);
  const uint64_t bytes = shape_byte_size(extents.span(), storage.dtype().itemsize())
                             .value_or(std::numeric_limits<uint64_t>::max());
  bool forward = true;
  for (const int64_t stride : output.strides()) forward &= stride >= 0;
  if (box.empty() || bytes <= kNodePieceBytes || !forward) {
    VOQ_TRY_STATUS(storage.read(box, ctx, &output));
    return {};
  }
  size_t dim = 0;
  for (size_t d = 1; d < box.size(); ++d) {
    if (extents[d] > 1 && (extents[dim] <= 1 || output.strides()[d] > output.strides()[dim])) {
      dim = d;
    }
  }
  // Pieces are `lines` along `dim`, within groups of `columns` along the
  // last dim (all of it, unless the pieces would cut column strips below).
  uint64_t lines = std::max<uint64_t>(extents[dim] * kNodePieceBytes / bytes, 1);
  const size_t last = box.size() - 1;
  uint64_t columns = 0;  // all of the last dim
  if (dim != last && lines < extents[dim]) {
    // Pieces across whole lines would each take a sliver of every strip
    // block the box meets, and come back for the next sliver only after
    // going across all of them: where the decoded-block cache cannot keep
    // them meanwhile, each would be decoded once a piece. The pieces go
    // strip by strip instead: groups of whole strip widths, each cut along
    // `dim` only as far as a piece must be, so a group's blocks are decoded
    // once.
    if (const auto leaves = elementwise_strip_leaves(storage)) {
      const StripsWaiting waiting = strip_blocks_waiting(*leaves, box, dim, lines);
      if (waiting.thrash_cache(bytes, ctx)) {
        const uint64_t column_bytes = std::max<uint64_t>(bytes / extents[last], 1);
        columns = std::max<uint64_t>(kNodePieceBytes / column_bytes / waiting.widest, 1) *
                  waiting.widest;
        lines = std::max<uint64_t>(
            extents[dim] * kNodePieceBytes / saturating_mul(columns, column_bytes), 1);
        lines = std::min(lines, extents[dim]);
      }
    }
  }
  Region piece = Region::from(box);
  const std::span<std::byte> out_bytes = output.data_mut();
  // (Column groups end at multiples of `columns`, as the strips do.)
  for (uint64_t first = box[last].begin; first < box[last].end;) {
    const uint64_t end = columns == 0 ? box[last].end
                                      : std::min(first - first % columns + columns, box[last].end);
    piece[last] = Range{first, end};
    for (uint64_t begin = box[dim].begin; begin < box[dim].end; begin += lines) {
      piece[dim] = Range{begin, std::min(begin + lines, box[dim].end)};
      uint64_t offset = (begin - box[dim].begin) * static_cast<uint64_t>(output.strides()[dim]);
      if (columns != 0) {
        offset += (first - box[last].begin) * static_cast<uint64_t>(output.strides()[last]);
      }
      StridedBuf window = StridedBuf::writable_borrow(
          out_bytes.subspan(static_cast<size_t>(offset)), output.strides().span());
      VOQ_TRY_STATUS(ctx.poll_interrupt());
      VOQ_TRY_STATUS(storage.read(piece.span(), ctx, &window));
    }
    first = end;
  }
  return {};
}

Status ReadPlan::read_root(std::span<const Range> band, ReadContext& ctx, StridedBuf& out) const {
  const Storage& root = *graph_.nodes[0].storage;
  if (graph_.nodes[0].same_regions && !graph_.nodes[0].leaf) {
    return read_in_pieces(root, band, out, ctx);
  }
  VOQ_TRY_STATUS(root.read(band, ctx, &out));
  return {};
}

Status ReadPlan::compute(uint32_t k, ReadContext& ctx) {
  const Demand& demand = (*demands_)[k];
  // What a node kept for the read computed in earlier bands stays: a later
  // band may ask for it again (a reduction's rows, read in bands of its
  // input's columns).
  if (!for_read_[k]) release(k);
  const ReadGraph::Node& node = graph_.nodes[k];
  const Storage& storage = *node.storage;
  if (node.leaf && shares_blocks(demand, node.leaf_block)) ctx.block_cache().expect_returns();
  // Computing the demand is a loop that writes its elements, however few
  // the read's own region holds (one value of a reduction): a view may read
  // its input for it in boxes that size.
  uint64_t volume = 0;
  for (const Region& box : demand) {
    volume = saturating_add(volume, saturating_item_count(region_extents(box.span()).span()));
  }
  const ReadVolumeScope scope(ctx, volume, ctx.read_loop_storage(), ctx.read_loop_region());
  for (const Region& box : demand) {
    VOQ_TRY_STATUS(ctx.poll_interrupt());
    ctx.observe_read(storage, box.span());
    const uint64_t bytes = box_bytes(k, box);
    // (A leaf reads its blocks whole: pieces of it would decode them again.)
    const bool whole = !node.same_regions || node.leaf || box.empty() || bytes <= kNodePieceBytes;
    // An elementwise node whose input goes once it is computed may take
    // that input's memory for its output, rather than hold both at once.
    std::shared_ptr<StridedBuf> donated = demand.size() == 1 ? donated_for(k, box) : nullptr;
    if (whole && donated == nullptr) {
      VOQ_TRY(StridedBuf output, storage.read(box.span(), ctx, nullptr));
      keep(k, box, std::move(output), ctx);
      continue;
    }
    const Dims extents = region_extents(box.span());
    const Dtype& dtype = storage.dtype();
    StridedBuf output =
        donated != nullptr
            ? StridedBuf::writable_borrow(donated->data_mut(), donated->strides().span())
            : output_view_for_region(nullptr, ctx.pool(), extents.span(), dtype.itemsize(),
                                     dtype.alignment(), storage.params().hint.dim_order);
    VOQ_TRY_STATUS(read_in_pieces(storage, box.span(), output, ctx));
    if (donated != nullptr) {
      output = std::move(*donated);
      donated.reset();
      release(graph_.nodes[k].donor);
    }
    keep(k, box, std::move(output), ctx);
  }
  return {};
}

namespace {

// For each of `folds`, whose input regions lie at `inputs` in the one array
// they all read, the fold it follows or itself (see ReadPlan::fold_group):
// the largest of those alike that start where it does, when that one's
// input region holds its own.
std::vector<size_t> fold_leaders(const std::vector<ReduceFold>& folds,
                                 const std::vector<Region>& inputs) {
  auto starts_before = [&](size_t a, size_t b) {
    for (size_t d = 0; d < inputs[a].size(); ++d) {
      if (inputs[a][d].begin != inputs[b][d].begin) {
        return inputs[a][d].begin < inputs[b][d].begin;
      }
    }
    return false;
  };
  std::vector<size_t> order(folds.size());
  std::iota(order.begin(), order.end(), size_t{0});
  std::stable_sort(order.begin(), order.end(), starts_before);
  std::vector<size_t> leader(order.size());
  std::iota(leader.begin(), leader.end(), size_t{0});
  std::vector<size_t> heads;
  for (size_t i = 0; i < order.size();) {
    size_t end = i + 1;
    while (end < order.size() && !starts_before(order[i], order[end])) ++end;
    heads.clear();
    for (size_t r = i; r < end; ++r) {
      const size_t m = order[r];
      // (Parts of slices at other places in the array start at other
      // places in their own inputs: they fold on other grids.)
      const auto alike = std::find_if(heads.begin(), heads.end(), [&](size_t head) {
        return folds[m].folds_like(folds[head]);
      });
      if (alike == heads.end()) {
        heads.push_back(m);
      } else {
        leader[m] = *alike;
      }
    }
    for (const size_t head : heads) {
      size_t largest = head;
      for (size_t r = i; r < end; ++r) {
        const size_t m = order[r];
        if (leader[m] == head && folds[m].input_volume() > folds[largest].input_volume()) {
          largest = m;
        }
      }
      for (size_t r = i; r < end; ++r) {
        const size_t m = order[r];
        if (leader[m] != head) continue;
        leader[m] = region_contains(inputs[largest].span(), inputs[m].span()) ? largest : m;
      }
    }
    i = end;
  }
  return leader;
}

}  // namespace

Status ReadPlan::fold_group(uint32_t first, const std::vector<bool>& computes,
                            std::vector<bool>& computed, ReadContext& ctx) {
  const std::vector<Demand>& demands = *demands_;
  // The members this band computes over one box, from `first` (the
  // deepest) on; one asked for several boxes is computed on its own.
  const uint32_t group = graph_.nodes[first].fold_group;
  std::vector<uint32_t> members;
  uint16_t chunk_acc_size = 0;
  for (uint32_t k = first + 1; k-- > 1;) {
    if (graph_.nodes[k].fold_group != group || !computes[k] || demands[k].size() != 1) continue;
    members.push_back(k);
    const auto* folds = dynamic_cast<const FoldsInput*>(graph_.nodes[k].storage);
    VOQ_ASSERT(folds != nullptr, "assertion failed: a fold group holds reductions");
    chunk_acc_size = std::max(chunk_acc_size, folds->fold_acc_size());
  }
  if (!nested_[first] && members.size() > 1) {
    VOQ_TRY(const bool done, fold_hull(members, chunk_acc_size, computed, ctx));
    if (done) return {};
  }
  // Chunks widened alike name the same bands of one input region: each band
  // is read once and folded into every member that names it. `source` is
  // the array every member reads a part of (the input of the slices that
  // members read through), and `offsets` where each member's input lies in
  // it.
  std::vector<ReduceFold> folds(members.size());
  uint64_t volume = 0;
  const ArrayRef* source = nullptr;
  std::vector<Dims> offsets(members.size());
  for (size_t m = 0; m < members.size(); ++m) {
    const uint32_t k = members[m];
    if (!for_read_[k]) release(k);
    const auto& storage = dynamic_cast<const FoldsInput&>(*graph_.nodes[k].storage);
    ctx.observe_read(*graph_.nodes[k].storage, demands[k][0].span());
    VOQ_TRY_STATUS(storage.start_fold(folds[m], demands[k][0].span(), ctx, chunk_acc_size));
    volume = std::max(volume, folds[m].input_volume());
    const ArrayRef& in = storage.fold_input_array();
    offsets[m] = Dims::with_len(in.meta().shape.size());
    const ArrayRef* from = &in;
    if (const auto* slice = dynamic_cast<const Slice*>(&in.as_storage());
        slice != nullptr && slice->unit_steps()) {
      for (size_t d = 0; d < offsets[m].size(); ++d) offsets[m][d] = slice->ranges()[d].begin;
      from = &slice->input();
    }
    if (source == nullptr) source = from;
  }
  // Members of a nested group that read their parts of an input together
  // (see groups_read_apart) but whose blocks along the kept dims differ
  // (row sums of column prefixes: a narrower part takes taller blocks) walk
  // bands at rows of their own, each read apart, a leaf's blocks decoded
  // again, a computed input computed again; chunked alike, as thin as the
  // thinnest block of them all, they walk the same rows together. (Chunks
  // change no bit. Where a leaf fits the budget, its blocks are kept
  // decoded for the members apart.)
  if (nested_[first] && folds.size() > 1 && !groups_read_apart()[group]) {
    auto thinnest = [](const ReduceFold& fold) {
      Dims chunk = fold.chunk_shape();
      const Dims block = fold.block_shape();
      for (size_t d = 0; d < chunk.size(); ++d) {
        if (chunk[d] != 0) chunk[d] = std::min(chunk[d], block[d]);
      }
      return chunk;
    };
    Dims common = thinnest(folds.front());
    bool differ = false;
    bool alike = true;
    for (const ReduceFold& fold : folds) {
      const Dims chunk = thinnest(fold);
      alike = alike && chunk.size() == common.size();
      for (size_t d = 0; alike && d < chunk.size(); ++d) {
        // (Only along the rows: chunks thinner along another dim would
        // walk its strips one by one, each down every row, and members
        // that follow another's bands down the rows would each wake at the
        // end of the first strip.)
        alike = (chunk[d] == 0) == (common[d] == 0) && (d == 0 || chunk[d] == common[d]);
        differ = differ || chunk[d] != common[d];
        common[d] = std::min(common[d], chunk[d]);
      }
    }
    if (alike && differ) {
      for (ReduceFold& fold : folds) fold.rechunk(common);
    }
  }
  auto placed = [&](size_t m, const Region& band) {
    Region at = band;
    for (size_t d = 0; d < at.size(); ++d) {
      at[d].begin += offsets[m][d];
      at[d].end += offsets[m][d];
    }
    return at;
  };
  std::vector<Region> inputs(folds.size());
  for (size_t m = 0; m < folds.size(); ++m) {
    inputs[m] = placed(m, Region::from(folds[m].input_region()));
  }
  Region input_hull = inputs.front();
  for (size_t m = 1; m < folds.size(); ++m) input_hull = hull(input_hull, inputs[m]);
  // Members that fold alike from one place, each within the largest of
  // them (sums of prefixes of one input, one slice summed twice), take
  // that one's bands while they lie in their own input: each follows it,
  // unfolded, and then takes its accumulators as they stand and goes on
  // alone from the band they part at.
  const std::vector<size_t> leader = fold_leaders(folds, inputs);
  // Each leader's followers, the smallest first. When each lies in the
  // next (prefixes), a band that the first holds all hold, and a step
  // looks no further.
  struct Flock {
    size_t leader;
    std::vector<size_t> asleep;
    size_t first = 0;  // asleep[first, ...) follow still
    bool nested = true;
  };
  std::vector<Flock> flocks;
  {
    constexpr size_t kNoFlock = ~size_t{0};
    std::vector<size_t> flock_of(folds.size(), kNoFlock);
    for (size_t m = 0; m < folds.size(); ++m) {
      if (leader[m] == m) continue;
      size_t& f = flock_of[leader[m]];
      if (f == kNoFlock) {
        f = flocks.size();
        flocks.push_back(Flock{leader[m], {}});
      }
      flocks[f].asleep.push_back(m);
    }
    for (Flock& flock : flocks) {
      std::stable_sort(flock.asleep.begin(), flock.asleep.end(), [&](size_t a, size_t b) {
        return folds[a].input_volume() < folds[b].input_volume();
      });
      for (size_t i = 1; i < flock.asleep.size(); ++i) {
        flock.nested &= region_contains(inputs[flock.asleep[i]].span(),
                                        inputs[flock.asleep[i - 1]].span());
      }
    }
  }
  // The members that fold on their own, with bands left.
  std::vector<size_t> active;
  std::vector<bool> listed(folds.size(), false);  // in `active`
  for (size_t m = 0; m < folds.size(); ++m) {
    if (leader[m] == m) active.push_back(m);
    listed[m] = leader[m] == m;
  }
  // The bands each member has folded (a follower that wakes passes over
  // its leader's).
  std::vector<uint64_t> folded(folds.size(), 0);
  // The runs that members fold alike, each from a read of its own (suffixes
  // of the input, each a band a step from where it starts), are folded once:
  // where the members' inputs overlap (more of them than their hull).
  double overlaid = 0;
  for (const Region& input : inputs) overlaid += box_volume(input);
  std::optional<FoldRunMemo> runs;
  if (overlaid > box_volume(input_hull)) runs.emplace();
  auto memo_over = [&](std::optional<FoldRunMemo::Band>& memo, const StridedBuf& band,
                       const Region& region) {
    if (runs) memo.emplace(*runs, band.data(), region.span(), band.strides().span());
  };
  // Over blocks that span every row of the members' hull (a leaf in column
  // strips, or an input computed from one), a member whose walk takes more
  // than one band along the rows takes a part of each block it meets at
  // every band, and the cache keeps those blocks for the read only as far
  // as its volume reaches. Where they are more than that volume, every band
  // would decode some of them again: where the members' parts lie side by
  // side (windows of the columns, each within the volume, their hull past
  // it), where a part ends within a strip (a window of 1,021 of 1,024
  // columns: one strip again at every band), or where their rows end within
  // the strips (prefixes of half the rows). The volume takes in the blocks,
  // up to twice what the members ask for together (a read of the hull
  // keeps the blocks it meets), or up to the cache's allowance for blocks a
  // read comes back to. Members of a leaf whose rows are each one band
  // (column sums of windows of half the rows) take each block once, all of
  // them together, and come back to none: keeping the blocks would only
  // hold them longer, as much as the members ask for beyond the allowance.
  if (nested_[first]) {
    const Storage& input = source->as_storage();
    const uint64_t met = blocks_met_bytes(input, input_hull.span());
    const StripsWaiting row = step_blocks_waiting(input, input_hull.span(), 0, 1,
                                                  /*through_root_fold=*/false,
                                                  /*root_leaf_waits=*/true);
    if (met != UINT64_MAX && row.bytes >= met && row.itemsize != 0) {
      uint64_t asked = 0;
      // Whether some member takes more than one band along the rows, or the
      // input is computed (through reads of its own, in bands of their own).
      bool returns = !input.describe().inputs.empty();
      for (const ReduceFold& fold : folds) {
        asked = saturating_add(asked, fold.input_volume());
        returns = returns || fold.input_region().empty() ||
                  fold.band_shape()[0] < fold.input_region()[0].len();
      }
      asked = std::min<uint64_t>(asked, saturating_item_count(region_extents(input_hull.span())));
      if (!returns) asked = 0;
      const uint64_t kept =
          std::max({volume, saturating_mul(asked, 2), ctx.thrash_allowance() / row.itemsize});
      volume = std::max(volume, std::min(met / row.itemsize, kept));
    }
  }
  const ReadVolumeScope scope(ctx, volume, &source->as_storage(), input_hull.span());
  // A nested group reads each band of its input through a plan of its own.
  std::optional<NestedInputReads> nested;
  // Whether its members fold their bands in the order they lie in the
  // input (see below).
  bool in_order = false;
  // Where they do, the bytes of the blocks at the walk's front (see below).
  uint64_t front_bytes = 0;
  // Where they do, the dims their walk advances along, the slowest first,
  // up to the fastest their bands cut their inputs along (the rows of
  // strips of whole rows), and the most a band holds along each of those.
  DimList walk;
  Dims most_band;
  {
    // Members whose parts start at places of their own (sums of suffixes,
    // of windows, of prefixes and suffixes mixed, of parts of the rows of
    // each plane) fold the band that lies first next, with those that start
    // within its rows, not a band each a step: what is read for one then
    // serves the others as they come to the same rows (rather than each
    // reading its own rows of every level below ahead of the others, far
    // apart), and members come to the same band in one step, where one
    // takes the runs another folded. That is the order the bands lie in
    // where each walks them in one order of the dims (strips of whole rows,
    // or a few rows of one plane after another). So do members that start
    // at one place over a graph read through a plan of its own, where one
    // parts from the member it follows with bands of its own left (the first
    // rows of each plane beside every row): it waits for the others at the
    // next plane, rather than read ahead there alone. (Members that start at
    // one place and go on together read the same rows together, in batches;
    // bands that advance along other dims, such as those of tall blocks, are
    // read together by the members in step too.)
    // Each member's first band, and the dims it cuts, in the order its walk
    // advances along them, the slowest first.
    struct First {
      size_t member;
      Region at;
      DimList cut;
    };
    std::vector<First> firsts;
    for (const size_t m : active) {
      if (inputs[m].empty()) continue;
      if (const std::optional<Region> band = folds[m].next_band()) {
        First& f = firsts.emplace_back(First{m, placed(m, *band), {}});
        const DimList advance = folds[m].advance_dims();
        for (size_t i = advance.size(); i-- > 0;) {
          if (f.at[advance[i]] != inputs[m][advance[i]]) f.cut.push_back(advance[i]);
        }
      }
    }
    // The dims the bands cut, in the order of the member whose bands cut
    // most; every member must cut only those, and advance along them in
    // that order.
    DimList order;
    for (const First& f : firsts) {
      if (f.cut.size() > order.size()) order = f.cut;
    }
    bool walks_in_order = true;
    for (const First& f : firsts) {
      size_t next = 0;  // where in `order` the next dim it cuts may lie
      for (const uint8_t d : f.cut) {
        const auto* it = std::find(order.begin() + next, order.end(), d);
        walks_in_order &= it != order.end();
        if (it != order.end()) next = static_cast<size_t>(it - order.begin()) + 1;
      }
    }
    // Whether members start at places of their own along those dims, and
    // along one but the last. (Not where they do along one but the last,
    // windows of the rows walked across column strips, or windows of the
    // columns down one strip after another: each member would walk its own
    // part of the slow dim alone, the others waiting, where in step they
    // take each block the walk meets together. Nor over a leaf in column
    // strips, which the cache keeps for the read and later bands of it come
    // back to: members in step take each strip as the walk meets it. Nor for
    // members that start at one place over a leaf: the cache keeps the
    // blocks each comes to, where reads ahead through a plan of the graph
    // below are let go before the others come.)
    bool starts_apart = false;
    bool slow_apart = false;
    for (const First& f : firsts) {
      for (size_t i = 0; i < order.size(); ++i) {
        const uint8_t d = order[i];
        if (inputs[f.member][d].begin == inputs[firsts.front().member][d].begin) continue;
        starts_apart = true;
        slow_apart |= i + 1 < order.size();
      }
    }
    in_order = !order.empty() && walks_in_order && !slow_apart &&
               !column_strip_blocks(graph_.nodes[group]) &&
               (starts_apart || (nested_[first] && ReadPlan::needed(source->object())));
    if (in_order) {
      walk = order;
      most_band = Dims::with_len(input_hull.size());
      for (const First& f : firsts) {
        for (const uint8_t d : walk) most_band[d] = std::max(most_band[d], f.at[d].len());
      }
    }
  }
  if (nested_[first]) {
    // Otherwise each place the members start at has reads ahead of its own
    // (windows of the columns as much as suffixes of the rows): with fewer,
    // each member's would be let go before it came back to them.
    size_t readers = 1;
    if (!in_order) {
      std::vector<std::vector<uint64_t>> starts;
      for (const size_t m : active) {
        if (inputs[m].empty()) continue;
        std::vector<uint64_t>& start = starts.emplace_back();
        for (const Range& range : inputs[m]) start.push_back(range.begin);
      }
      std::ranges::sort(starts);
      readers = std::max<size_t>(
          static_cast<size_t>(std::unique(starts.begin(), starts.end()) - starts.begin()), 1);
    }
    nested.emplace(*source, input_hull.span(), ctx, budget_, readers);
    // Where they all walk alike, each one's reads ahead go the way its walk
    // does (down the rows of a window of 32 columns, not across the next 32
    // columns, which it comes to only after every row): each read ahead
    // then serves its next bands.
    if (readers > 1) {
      const DimList advance = folds[active.front()].advance_dims();
      bool alike = true;
      for (const size_t m : active) alike = alike && folds[m].advance_dims() == advance;
      if (alike) nested->follow(advance.span(), Dims{}, Dims{});
    }
    // Bands read in the order they lie, straight from the input's blocks,
    // come back to a block only while the walk is at it: the bands folded
    // next start within a band's rows of the first, so the blocks in use
    // lie within two bands of rows of the members' hull.
    if (in_order && !nested->plans()) {
      Region front = input_hull;
      for (const uint8_t d : walk) {
        const uint64_t len = d == walk.back() ? saturating_mul(most_band[d], 2) : most_band[d];
        front[d].end = std::min(front[d].end, saturating_add(front[d].begin, len));
      }
      const uint64_t met = blocks_met_bytes(source->as_storage(), front.span());
      if (met != UINT64_MAX) front_bytes = std::max<uint64_t>(met, 1);
    }
  }
  struct InOrderReads {
    DecodedBlockCache& cache;
    uint64_t saved;
    ~InOrderReads() { cache.set_reads_in_order(saved); }
  };
  const InOrderReads in_order_reads{ctx.block_cache(),
                                    ctx.block_cache().set_reads_in_order(front_bytes)};
  auto read_input = [&](const Region& band) {
    return nested ? nested->read(band.span()) : source->read(band.span(), ctx, nullptr);
  };
  // The members' bands of each step are read in batches, each one read of
  // their hull when it holds little besides them (column strips side by
  // side, the same rows of prefixes of different lengths) and is not large.
  const double most = static_cast<double>(std::max(kPieceBytes, budget_ / 4));
  const double itemsize = graph_.nodes[first].itemsize;
  std::vector<std::optional<Region>> wanted(folds.size());
  // The members with a band this step, in order.
  std::vector<size_t> live;
  // What members folded parts of a batch gave, where the parts lie, and
  // the kind of runs the members take (kept for their memory).
  struct Recorded {
    size_t member = 0;
    size_t kind = 0;
    Region part;
    ReduceFold::BandResults results;
  };
  constexpr size_t kMostNoted = 4;
  std::vector<Recorded> recorded;
  // The members whose runs are alike (see ReduceFold::folds_runs_like), by
  // the first of them; of a few kinds at most, the rest each its own.
  std::vector<size_t> runs_like(folds.size());
  std::vector<bool> notes(folds.size(), false);  // whether m's folds are noted
  {
    constexpr size_t kMostKinds = 8;
    std::vector<size_t> kinds;
    for (size_t m = 0; m < folds.size(); ++m) {
      runs_like[m] = m;
      notes[m] = runs.has_value() && folds[m].folds_whole_runs();
      if (!notes[m]) continue;
      const auto kind = std::ranges::find_if(
          kinds, [&](size_t first) { return folds[m].folds_runs_like(folds[first]); });
      if (kind != kinds.end()) {
        runs_like[m] = *kind;
      } else if (kinds.size() < kMostKinds) {
        kinds.push_back(m);
      }
    }
  }
  auto next_band = [&](size_t m) {
    wanted[m] = folds[m].next_band();
    if (wanted[m]) wanted[m] = placed(m, *wanted[m]);
    return wanted[m].has_value();
  };
  // A member that folds into one accumulator the runs another folds, from
  // the band both just folded to the end of both inputs (sums of suffixes,
  // come to the rows of a longer one), rides with it: it is no longer
  // walked band by band, but takes the results the other notes of the
  // bands it folds, all at once, when the other ends or folds a band
  // without noting them (it then walks on its own again).
  struct Ride {
    // The runs' results (each an accumulator, as a rider's are), in order.
    std::vector<std::byte> results;
    std::vector<size_t> band_ends;  // in `results`, of each band noted
    ReduceMerge merge = nullptr;
    std::vector<std::pair<size_t, size_t>> riders;  // each with the first band it takes
  };
  std::unordered_map<size_t, Ride> rides;  // by the member ridden with
  std::vector<bool> riding(folds.size(), false);
  std::vector<bool> followed(folds.size(), false);  // leaders of flocks
  for (size_t m = 0; m < folds.size(); ++m) {
    if (leader[m] != m) followed[leader[m]] = true;
  }
  auto may_ride = [&](size_t m, size_t with) {
    if (followed[m] || riding[with] || rides.contains(m) || !folds[m].folds_into_one() ||
        folds[m].walk_order().empty() || folds[m].acc_size() != folds[with].acc_size()) {
      return false;
    }
    const uint8_t outer = folds[m].walk_order()[0];
    for (size_t d = 0; d < inputs[m].size(); ++d) {
      if (inputs[m][d].end != inputs[with][d].end ||
          (d != outer && inputs[m][d].begin != inputs[with][d].begin)) {
        return false;
      }
    }
    return true;
  };
  auto note_ride = [&](size_t with, const ReduceFold::BandResults& results) {
    const auto it = rides.find(with);
    if (it == rides.end()) return;
    Ride& ride = it->second;
    const uint16_t acc_size = folds[with].acc_size();
    for (const ReduceFold::BandResults::Run& run : results.runs) {
      ride.results.insert(ride.results.end(), run.result.begin(), run.result.begin() + acc_size);
    }
    ride.band_ends.push_back(ride.results.size());
  };
  // The riders brought to where the member they rode with is, and those
  // of them that walk on, each wanting the band that member folds now.
  std::vector<size_t> caught;
  std::vector<size_t> rejoined;
  auto catch_up = [&](size_t with) {
    const auto it = rides.find(with);
    if (it == rides.end()) return;
    const Ride& ride = it->second;
    for (const auto& [m, first] : ride.riders) {
      const size_t from = first == 0 ? 0 : ride.band_ends[first - 1];
      folds[m].fold_bands_from(std::span(ride.results).subspan(from), ride.merge,
                               ride.band_ends.size() - first);
      riding[m] = false;
      caught.push_back(m);
    }
    rides.erase(it);
  };
  // (Riders of a member that has ended end with it.)
  auto rejoin = [&](bool ended) {
    for (const size_t m : caught) {
      const bool more = next_band(m);
      VOQ_ASSERT(!ended || !more, "assertion failed: a rider ends with the member it rides with");
      if (!more) continue;
      if (!listed[m]) active.push_back(m);
      listed[m] = true;
      rejoined.push_back(m);
    }
    const bool any = !caught.empty();
    caught.clear();
    return any;
  };
  // Riders that rejoin fold the band the member they rode with folds now
  // from the same read.
  auto fold_rejoined = [&](const StridedBuf& band, const Region& region) {
    for (const size_t m : rejoined) {
      if (!wanted[m] || !region_contains(region.span(), wanted[m]->span())) continue;
      folds[m].fold_band(part_of(band, region.span(), wanted[m]->span()), ctx);
      wanted[m].reset();
    }
    rejoined.clear();
  };
  bool rejoined_any = false;
  // Folds `part` of a band into m, noting what it gives in `results`, for
  // m's riders; where it cannot be noted for them, they are brought to
  // where m was, to fold the band themselves (see fold_rejoined).
  auto fold_noted = [&](size_t m, const StridedBuf& part, ReduceFold::BandResults& results) {
    folds[m].fold_band(part, ctx, &results);
    const auto it = rides.find(m);
    if (it == rides.end()) return;
    if (results.whole && it->second.merge == results.merge) {
      note_ride(m, results);
      return;
    }
    catch_up(m);
    rejoined_any |= rejoin(/*ended=*/false);
  };
  ReduceFold::BandResults noted_apart;  // of a member with riders folding apart
  auto wake = [&](size_t m, size_t head) {
    if (folded[head] > 0) {
      folds[m].take_accumulators(folds[head]);
      folds[m].skip_bands(folded[head]);
      folded[m] = folded[head];
    }
    if (next_band(m)) {
      active.push_back(m);
      listed[m] = true;
    }
  };
  // Whether m's band lies before n's in the walk. (The walk's last dim
  // apart: most walks have no other, and a step asks this of every member.)
  const uint8_t last = walk.empty() ? 0 : walk.back();
  const size_t slower = walk.empty() ? 0 : walk.size() - 1;
  auto lies_before = [&](size_t m, size_t n) {
    const Region& a = *wanted[m];
    const Region& b = *wanted[n];
    for (size_t i = 0; i < slower; ++i) {
      const uint8_t d = walk[i];
      if (a[d].begin != b[d].begin) return a[d].begin < b[d].begin;
    }
    return a[last].begin < b[last].begin;
  };
  while (true) {
    // A member that folded nothing last step still wants the band it did.
    std::erase_if(active, [&](size_t m) {
      if (!riding[m]) {
        if (wanted[m] || next_band(m)) return false;
        catch_up(m);
      }
      listed[m] = false;
      return true;
    });
    bool woke = rejoin(/*ended=*/true);
    rejoined.clear();
    for (Flock& flock : flocks) {
      const std::optional<Region>& theirs = wanted[flock.leader];
      auto follows = [&](size_t m) {
        return theirs && region_contains(inputs[m].span(), theirs->span());
      };
      if (flock.nested) {
        for (; flock.first < flock.asleep.size() && !follows(flock.asleep[flock.first]);
             ++flock.first) {
          wake(flock.asleep[flock.first], flock.leader);
          woke = true;
        }
        continue;
      }
      std::erase_if(flock.asleep, [&](size_t m) {
        if (follows(m)) return false;
        wake(m, flock.leader);
        woke = true;
        return true;
      });
    }
    if (active.empty()) break;
    if (woke) std::sort(active.begin(), active.end());
    VOQ_TRY_STATUS(ctx.poll_interrupt());
    live = active;
    if (in_order) {
      size_t earliest = live.front();
      for (const size_t m : live) {
        if (lies_before(m, earliest)) earliest = m;
      }
      // (Bands that start within the first's rows, in its planes, are read
      // with it.)
      const Region& first_band = *wanted[earliest];
      const uint64_t ahead = first_band[last].end;
      std::erase_if(live, [&](size_t m) {
        const Region& band = *wanted[m];
        if (band[last].begin >= ahead) return true;
        for (size_t i = 0; i < slower; ++i) {
          const uint8_t d = walk[i];
          if (band[d].begin >= first_band[d].end || band[d].end <= first_band[d].begin) {
            return true;
          }
        }
        return false;
      });
    }
    for (const size_t m : live) ++folded[m];
    size_t begin = 0;
    while (begin < live.size()) {
      Region step = *wanted[live[begin]];
      double asked = box_volume(step);
      size_t end = begin + 1;
      for (; end < live.size(); ++end) {
        const Region& part = *wanted[live[end]];
        const Region wider = hull(step, part);
        const double more = asked + box_volume(part);
        if (box_volume(wider) * itemsize > most || more < 0.8 * box_volume(wider)) break;
        step = wider;
        asked = more;
      }
      const std::span<const size_t> batch(live.data() + begin, end - begin);
      if (batch.size() > 1) {
        VOQ_TRY(StridedBuf band, read_input(step));
        VOQ_TRY(band,
                laid_out_for(std::move(band), step, wanted, batch, source->meta().dtype, ctx));
        std::optional<FoldRunMemo::Band> memo;
        memo_over(memo, band, step);
        // Members that fold the same part alike (sums of suffixes, each
        // come to the same rows) take the results of the runs the first of
        // them folded: each merges them after its accumulators, as its own
        // fold would, without going over the part's blocks again.
        size_t noted = 0;
        for (const size_t m : batch) {
          const auto same =
              std::find_if(recorded.begin(), recorded.begin() + static_cast<ptrdiff_t>(noted),
                           [&](const Recorded& r) {
                             return r.kind == runs_like[m] && r.part == *wanted[m] &&
                                    folds[m].can_fold_band_from(r.results);
                           });
          if (same != recorded.begin() + static_cast<ptrdiff_t>(noted)) {
            folds[m].fold_band_from(same->results);
            note_ride(m, same->results);
            if (may_ride(m, same->member)) {
              Ride& ride = rides[same->member];
              ride.merge = same->results.merge;
              ride.riders.emplace_back(m, ride.band_ends.size());
              riding[m] = true;
            }
          } else if (!notes[m]) {
            folds[m].fold_band(part_of(band, step.span(), wanted[m]->span()), ctx);
          } else {
            // (The parts of a batch lie at a few places at most: the first
            // several are noted, and past them the last again.)
            if (noted < kMostNoted) ++noted;
            if (recorded.size() < noted) recorded.resize(noted);
            Recorded& r = recorded[noted - 1];
            fold_noted(m, part_of(band, step.span(), wanted[m]->span()), r.results);
            fold_rejoined(band, step);
            r.member = m;
            r.kind = runs_like[m];
            r.part = *wanted[m];
          }
          wanted[m].reset();
        }
      }
      begin = end;
    }
    for (size_t i = 0; i < live.size(); ++i) {
      const size_t m = live[i];
      if (!wanted[m]) continue;
      VOQ_TRY_STATUS(ctx.poll_interrupt());
      VOQ_TRY(const StridedBuf band, read_input(*wanted[m]));
      std::optional<FoldRunMemo::Band> memo;
      memo_over(memo, band, *wanted[m]);
      if (rides.contains(m)) {
        fold_noted(m, band, noted_apart);
      } else {
        folds[m].fold_band(band, ctx);
      }
      for (size_t j = i + 1; j < live.size(); ++j) {
        const size_t other = live[j];
        if (!wanted[other] || !region_contains(wanted[m]->span(), wanted[other]->span())) continue;
        const StridedBuf part = part_of(band, wanted[m]->span(), wanted[other]->span());
        if (rides.contains(other)) {
          fold_noted(other, part, noted_apart);
        } else {
          folds[other].fold_band(part, ctx);
        }
        wanted[other].reset();
      }
      fold_rejoined(band, *wanted[m]);
      wanted[m].reset();
    }
    if (rejoined_any) std::sort(active.begin(), active.end());
    rejoined_any = false;
  }
  for (size_t m = 0; m < folds.size(); ++m) {
    keep(members[m], demands[members[m]][0], std::move(folds[m]).finish(), ctx);
    computed[members[m]] = true;
  }
  return {};
}

// Members that reduce alike over unit-step slices of one array that span
// its reduced dims whole and leave no gap between them, and whose inputs
// take the same read blocks along those dims and the same fold order
// (strips of one array, the columns of a matrix summed one by one), are one
// fold over the hull of their inputs in that array: started with their
// blocking rather than the array's own, each output element folds the same
// runs in the same order as its member's fold does, so each member takes
// its part of the hull's output with the bits it has alone. One fold costs
// one walk of the bands rather than one per member, and no member's fold is
// started.
Result<bool> ReadPlan::fold_hull(const std::vector<uint32_t>& members, uint16_t chunk_acc_size,
                                 std::vector<bool>& computed, ReadContext& ctx) {
  const std::vector<Demand>& demands = *demands_;
  const auto* lead = dynamic_cast<const FoldsInput*>(graph_.nodes[members.front()].storage);
  if (lead == nullptr) return false;
  const ReducedDims& reduced = lead->fold_reduced();
  const ArrayRef* source = nullptr;
  std::optional<ReducedBlocking> blocking;
  Dims lead_extents;
  std::vector<Region> boxes(members.size());
  Region input_hull;
  double asked = 0;
  for (size_t m = 0; m < members.size(); ++m) {
    const uint32_t k = members[m];
    const auto* storage = dynamic_cast<const FoldsInput*>(graph_.nodes[k].storage);
    if (storage == nullptr || (m > 0 && !storage->reduces_like(*lead))) return false;
    const ArrayRef& in = storage->fold_input_array();
    const auto* slice = dynamic_cast<const Slice*>(&in.as_storage());
    if (slice == nullptr || !slice->unit_steps()) return false;
    if (source == nullptr) {
      source = &slice->input();
    } else if (&slice->input().as_storage() != &source->as_storage()) {
      return false;
    }
    const std::span<const uint64_t> whole = source->meta().shape.span();
    if (in.meta().dtype != source->meta().dtype || whole.size() != reduced.size()) return false;
    const Region& demand = demands[k][0];
    Region box = Region::with_len(whole.size());
    for (size_t d = 0, kept = 0; d < whole.size(); ++d) {
      const SliceRange& range = slice->ranges()[d];
      if (reduced[d]) {
        if (range.begin != 0 || range.end != whole[d]) return false;
        box[d] = Range{0, whole[d]};
      } else {
        box[d] = Range{demand[kept].begin + range.begin, demand[kept].end + range.begin};
        ++kept;
      }
    }
    if (box_empty(box.span())) return false;
    // A slice's layout, and so its blocking, follows from its input's and
    // its extents alone: strips of one width share the lead's.
    const std::span<const uint64_t> extents = in.meta().shape.span();
    if (!blocking) {
      blocking = reduced_blocking_of(storage->fold_input(), reduced);
      lead_extents = Dims::from(extents);
    } else if (!std::ranges::equal(extents, lead_extents) &&
               !(reduced_blocking_of(storage->fold_input(), reduced) == *blocking)) {
      return false;
    }
    asked += box_volume(box);
    input_hull = m == 0 ? box : hull(input_hull, box);
    boxes[m] = std::move(box);
  }
  // Strips with gaps between them would fold what no member asks for: the
  // hull folds no more than the members would, overlaps aside.
  if (asked < static_cast<double>(box_volume(input_hull))) return false;
  // A kept dim of one index in the members' inputs leaves their folds' walks
  // (it is not in `keep`), so the reduced dims on either side of it may join
  // into one run. The hull spans it wider: it goes outermost, so that within
  // each of its indices the reduced dims lie and join as in a member's fold.
  {
    DimList order;
    for (const uint8_t d : blocking->fold_dims) {
      if (!reduced[d] && (blocking->keep >> d & 1u) == 0) order.push_back(d);
    }
    for (const uint8_t d : blocking->fold_dims) {
      if (reduced[d] || (blocking->keep >> d & 1u) != 0) order.push_back(d);
    }
    blocking->fold_dims = order;
  }

  for (const uint32_t k : members) {
    if (!for_read_[k]) release(k);
    ctx.observe_read(*graph_.nodes[k].storage, demands[k][0].span());
  }
  Dims out_extents;
  Region out_region;
  for (size_t d = 0; d < reduced.size(); ++d) {
    if (reduced[d]) continue;
    out_extents.push_back(source->meta().shape[d]);
    out_region.push_back(input_hull[d]);
  }
  ReduceFold fold;
  VOQ_TRY_STATUS(lead->start_fold_over(fold, source->as_storage(), out_extents.span(),
                                       out_region.span(), ctx, chunk_acc_size, *blocking));
  {
    const ReadVolumeScope scope(ctx, fold.input_volume(), &source->as_storage(),
                                fold.input_region());
    while (const std::optional<Region> band = fold.next_band()) {
      VOQ_TRY_STATUS(ctx.poll_interrupt());
      VOQ_TRY(const StridedBuf data, source->read(band->span(), ctx, nullptr));
      fold.fold_band(data, ctx);
    }
  }
  // The fold's own output: its strides are nonnegative.
  const auto output = std::make_shared<const StridedBuf>(std::move(fold).finish());
  for (size_t m = 0; m < members.size(); ++m) {
    uint64_t offset = 0;
    for (size_t d = 0, kept = 0; d < reduced.size(); ++d) {
      if (reduced[d]) continue;
      offset += (boxes[m][d].begin - input_hull[d].begin) *
                static_cast<uint64_t>(output->strides()[kept]);
      ++kept;
    }
    keep(members[m], demands[members[m]][0],
         StridedBuf::shared_view(output->data().subspan(static_cast<size_t>(offset)),
                                 output->strides().span(), output),
         ctx, true);
    computed[members[m]] = true;
  }
  return true;
}

Result<StridedBuf> ReadPlan::laid_out_for(StridedBuf band, const Region& box,
                                          const std::vector<std::optional<Region>>& parts,
                                          std::span<const size_t> batch, const Dtype& dtype,
                                          ReadContext& ctx) const {
  // The dim the band's elements lie closest along: parts a few indices
  // wide along it (column strips of a row-major band) are copied out so
  // that each lies in one run, rather than folded a cache line an element.
  size_t inner = box.size();
  bool forward = true;
  for (size_t d = 0; d < box.size(); ++d) {
    forward &= band.strides()[d] >= 0;
    if (box[d].len() < 2) continue;
    if (inner == box.size() || band.strides()[d] < band.strides()[inner]) inner = d;
  }
  bool thin = inner < box.size() && box[inner].len() >= 32;
  for (size_t i = 0; i < batch.size() && thin; ++i) thin = (*parts[batch[i]])[inner].len() <= 4;
  if (forward && !thin) return band;
  DimList order;
  if (inner < box.size()) order.push_back(static_cast<uint8_t>(inner));
  for (size_t d = 0; d < box.size(); ++d) {
    if (d != inner) order.push_back(static_cast<uint8_t>(d));
  }
  const Dims extents = region_extents(box.span());
  StridedBuf copy = output_view_for_region(nullptr, ctx.pool(), extents.span(), dtype.itemsize(),
                                           dtype.alignment(), order.span());
  // Turned a tile of the band's outer dim at a time, each small enough
  // for a core's cache, so that the rows it reads serve many parts.
  size_t outer = inner;
  for (size_t d = 0; d < box.size() && thin; ++d) {
    if (d == inner || box[d].len() < 2) continue;
    if (outer == inner || band.strides()[d] > band.strides()[outer]) outer = d;
  }
  if (!forward || outer == inner) {
    strided_buf_copy_from(copy, band.data(), band.strides().span(), extents.span(), dtype);
    return copy;
  }
  constexpr uint64_t kTileBytes = uint64_t{256} << 10;
  const uint64_t rest = std::max<uint64_t>(
      saturating_item_count(extents.span()) / extents[outer] * dtype.itemsize(), 1);
  const uint64_t tile = std::max<uint64_t>(kTileBytes / rest, 1);
  Dims part = extents;
  for (uint64_t at = 0; at < extents[outer]; at += tile) {
    part[outer] = std::min(tile, extents[outer] - at);
    const auto from = static_cast<size_t>(at * static_cast<uint64_t>(band.strides()[outer]));
    const auto to = static_cast<size_t>(at * static_cast<uint64_t>(copy.strides()[outer]));
    StridedBuf window =
        StridedBuf::writable_borrow(copy.data_mut().subspan(to), copy.strides().span());
    strided_buf_copy_from(window, band.data().subspan(from), band.strides().span(), part.span(),
                          dtype);
  }
  return copy;
}

void ReadPlan::keep(uint32_t k, const Region& box, StridedBuf output, ReadContext& ctx,
                    bool shares) {
  const Storage& storage = *graph_.nodes[k].storage;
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
  const uint64_t bytes =
      shares || output.kind() == StridedBufKind::OwnedPooled ? box_bytes(k, box) : 0;
  KeptBoxes& kept = kept_of(k);
  if (kept.boxes.empty() && !graph_.nodes[k].folds) kept_nodes_.push_back(k);
  kept.add(Kept{box, std::make_shared<StridedBuf>(std::move(output)), bytes});
  any_kept_ = true;
  (graph_.nodes[k].folds ? reductions_->held_bytes : held_bytes_) += bytes;
  peak_bytes_ = std::max(peak_bytes_, held_bytes());
}

ReadPlan::KeptBoxes& ReadPlan::reduction_outputs_of(uint32_t k) {
  return reductions_->outputs[graph_.nodes[k].storage];
}

const ReadPlan::KeptBoxes& ReadPlan::reduction_outputs_of(uint32_t k) const {
  static const KeptBoxes none;
  const auto it = reductions_->outputs.find(graph_.nodes[k].storage);
  return it == reductions_->outputs.end() ? none : it->second;
}

void ReadPlan::end_band() {
  // The root has read the band: what is not kept for the read goes.
  for (const uint32_t k : kept_nodes_) {
    if (!for_read_[k]) release(k);
  }
  kept_nodes_.clear();
}

void ReadPlan::release(uint32_t node) {
  KeptBoxes& kept = kept_of(node);
  for (const Kept& held : kept.boxes) {
    (graph_.nodes[node].folds ? reductions_->held_bytes : held_bytes_) -= held.bytes;
  }
  kept.clear();
}

std::optional<StridedBuf> ReadPlan::take(const Storage* storage, std::span<const Range> region,
                                         ReadContext& ctx) const {
  const uint32_t node = node_of(storage);
  if (node == kNone) return std::nullopt;
  const KeptBoxes& kept = kept_of(node);
  if (kept.boxes.empty() || !region_contains(kept.hull.span(), region)) return std::nullopt;
  for (const Kept& held : std::ranges::reverse_view(kept.boxes)) {
    if (region_contains(held.box.span(), region)) return shared_part(held.output, held.box, region);
  }
  // A region that several kept boxes cover between them (a run of a
  // reshape across the end of a row, read in one piece) is copied together
  // from them.
  std::vector<KeptPart> parts;
  if (!split_over(kept, region, parts)) return std::nullopt;
  const Dtype& dtype = storage->dtype();
  const Dims extents = region_extents(region);
  StridedBuf out = output_view_for_region(nullptr, ctx.pool(), extents.span(), dtype.itemsize(),
                                          dtype.alignment(), storage->params().hint.dim_order);
  for (const auto& [held, part] : parts) {
    uint64_t offset = 0;
    for (size_t d = 0; d < region.size(); ++d) {
      offset += (part[d].begin - region[d].begin) * static_cast<uint64_t>(out.strides()[d]);
    }
    StridedBuf window = StridedBuf::writable_borrow(
        out.data_mut().subspan(static_cast<size_t>(offset)), out.strides().span());
    const StridedBuf from = part_of(*held->output, held->box.span(), part.span());
    strided_buf_copy_from(window, from.data(), from.strides().span(),
                          region_extents(part.span()).span(), dtype);
  }
  return out;
}

Dims plan_band_shape(const ReadPlan& plan, std::span<const Range> whole,
                     std::span<const uint8_t> cut_order) {
  constexpr double kMaxBandWork = ReadPlan::kMaxBandWork;
  // The fewest elements of a band's runs along the destination's inner dims
  // that a cut within the budget leaves (and see ReadPlan::min_node_run).
  constexpr uint64_t kMinInnerRun = 2048;
  // What a band may keep alive and still work in a core's cache.
  const uint64_t cache = std::min(ReadPlan::kCacheBytes, plan.budget());
  const Dims extents = region_extents(whole);
  Dims band = extents;
  if (plan.whole_bytes_bound() <= cache) return band;
  const ReadPlan::BandCost one = plan.cost_of(whole);
  if (one.peak_bytes <= cache) return band;
  uint64_t peak = one.peak_bytes;
  const bool nested_root = plan.nests(&plan.root());
  auto bands_of = [&](const Dims& shape) {
    double bands = 1;
    for (const uint8_t d : cut_order) {
      bands *= static_cast<double>((extents[d] + shape[d] - 1) / shape[d]);
    }
    return bands;
  };
  // A band in the middle: one at an edge computes less beyond itself.
  auto middle = [&](const Dims& shape) {
    Region region = Region::from(whole);
    for (const uint8_t d : cut_order) {
      const uint64_t cells = (extents[d] + shape[d] - 1) / shape[d];
      region[d].begin = whole[d].begin + std::min(cells / 2 * shape[d], extents[d] - shape[d]);
      region[d].end = region[d].begin + shape[d];
    }
    return region;
  };
  auto first_cell = [&](const Dims& shape) {
    Region region = Region::from(whole);
    for (const uint8_t d : cut_order) region[d].end = region[d].begin + shape[d];
    return region;
  };
  while (peak > cache) {
    // The dim whose halving makes the bands' work least, the outermost
    // among those that do about as well (a roll along one dim adds no halo
    // to bands cut along another).
    std::optional<Dims> best_shape;
    ReadPlan::BandCost best;
    double best_work = 0;
    // The same among the cuts that make what is alive smaller by an eighth.
    std::optional<Dims> shrinking_shape;
    ReadPlan::BandCost shrinking;
    double shrinking_work = 0;
    for (const uint8_t d : cut_order) {
      if (band[d] <= 1) continue;
      Dims next_shape = band;
      next_shape[d] = (band[d] + 1) / 2;
      // Within the budget an inner dim is cut for a cache's sake only while
      // the bands keep long runs of the destination.
      if (peak <= plan.budget() && d != cut_order.front()) {
        uint64_t run = 1;
        for (size_t k = cut_order.size(); k-- > 0 && cut_order[k] != d;) run *= band[cut_order[k]];
        if (run * next_shape[d] < kMinInnerRun) continue;
      }
      const ReadPlan::BandCost next =
          plan.cost_of(middle(next_shape).span(), first_cell(next_shape).span());
      // Cutting this dim makes nothing alive smaller: another may.
      if (next.peak_bytes >= peak) continue;
      // Nor, for a cache's sake, is a root reduction that reads its input
      // through plans of its own cut across more of the blocks below it
      // than the cache keeps of blocks a read comes back to: each part of
      // its output would decode them again, a cost its own plan does not
      // see. (Blocks so large that a few of them fill the cache are
      // decoded again however the output is cut: there the parts each
      // hold fewer at once.)
      if (nested_root && peak <= plan.budget()) {
        const StripsWaiting parted =
            piece_blocks_waiting(plan.root(), whole, first_cell(next_shape).span(),
                                 /*through_root_fold=*/true, /*through_every_fold=*/true);
        if (parted.bytes > DecodedBlockCache::kThrashBudgetBytes &&
            saturating_mul(parted.block_bytes, DecodedBlockCache::kMinBlocks) <
                DecodedBlockCache::kThrashBudgetBytes) {
          continue;
        }
      }
      // Nor, within the budget, does a cut for a cache's sake leave the
      // reductions below folding strips of their inputs narrower than that
      // (the columns of one row cut: each column below is asked for as one
      // narrow strip), each run paying a kernel's and a block's start.
      if (peak <= plan.budget() &&
          next.shortest_run < std::min(plan.min_node_run(), one.shortest_run)) {
        continue;
      }
      // (What the nested fold groups read together counts: bands that each
      // hold a few of them each read their input again.)
      const double work =
          static_cast<double>(next.elements + next.shared_decoded) * bands_of(next_shape);
      if (!best_shape || work < 0.98 * best_work) {
        best_shape = next_shape;
        best = next;
        best_work = work;
      }
      if (plan.shrinking_cuts() && peak > plan.budget() && next.peak_bytes <= peak - peak / 8 &&
          (!shrinking_shape || work < 0.98 * shrinking_work)) {
        shrinking_shape = next_shape;
        shrinking = next;
        shrinking_work = work;
      }
    }
    if (!best_shape) break;
    // Beyond the budget a cut is made while it makes what is alive smaller
    // by an eighth at least: what every band holds alike (the whole input
    // of a reduction that the first band computes) no cut makes smaller,
    // and bands thinner and thinner for a few bytes less would each pay
    // their fixed costs. In a plan read in bands along another dim than
    // the one its reductions would nest along (see prepare), a cut that does
    // is made in place of the cheapest where that does not, if it costs the
    // read no more work or decodes than reading it uncut: 64 windows of nearly
    // all the columns, each asking for whole rows, are no smaller a few at
    // a time, and bands of their rows are.
    if (peak > plan.budget() && best.peak_bytes > peak - peak / 8) {
      if (!shrinking_shape ||
          shrinking_work > static_cast<double>(one.elements + one.shared_decoded) ||
          static_cast<double>(shrinking.decoded) * bands_of(*shrinking_shape) >
              static_cast<double>(one.decoded)) {
        break;
      }
      best_shape = shrinking_shape;
      best = shrinking;
      best_work = shrinking_work;
    }
    // Nor is a cut made that multiplies the read's work (each band asking
    // for the same large part of a node below): a read may then hold more
    // than its budget, never compute a node again and again.
    const double one_work = static_cast<double>(one.elements + one.shared_decoded);
    if (best_work > kMaxBandWork * one_work ||
        static_cast<double>(best.decoded) * bands_of(*best_shape) >
            kMaxBandWork * static_cast<double>(one.decoded)) {
      break;
    }
    // Beyond the budget every cut that helps is made. Within it, a band's
    // own work has half the budget (the rest is for what every band holds
    // alike, the whole input of a reduction): cuts are made while they save
    // a core's cache, and within that half while what is alive shrinks by a
    // quarter too; and while what bands compute beyond themselves (a
    // stencil's halo, the rest of the blocks they meet) adds less than a
    // tenth to the work, a quarter above that half.
    if (peak <= plan.budget()) {
      const bool over_half = peak > plan.budget() / 2;
      if (peak - best.peak_bytes < cache && (over_half || best.peak_bytes / 3 > peak / 4)) break;
      if (best_work > (over_half ? 1.25 : 1.1) * one_work) break;
      // Nor are the inputs of nested reductions read again, band by band
      // (sums of prefixes of one input, each band holding some of them).
      if (static_cast<double>(best.shared_decoded) * bands_of(*best_shape) >
          1.1 * static_cast<double>(one.shared_decoded)) {
        break;
      }
      // Nor for a cache's sake are blocks decoded again (bands thinner than
      // the blocks they meet): a decode costs far more than an element.
      if (static_cast<double>(best.decoded) * bands_of(*best_shape) >
          1.1 * static_cast<double>(one.decoded)) {
        break;
      }
    }
    band = *best_shape;
    peak = best.peak_bytes;
  }
  return band;
}

NestedInputReads::NestedInputReads(const ArrayRef& input, std::span<const Range> whole,
                                   ReadContext& ctx, uint64_t budget, size_t readers)
    : input_(input),
      ctx_(ctx),
      whole_(Region::from(whole)),
      readers_(std::max<size_t>(readers, 1)) {
  if (ReadPlan::needed(input.object())) {
    if (const ReadPlan* outer = ctx.read_plan()) {
      plan_ = std::make_unique<ReadPlan>(input.object(), whole, budget, *outer);
    } else {
      plan_ = std::make_unique<ReadPlan>(input.object(), whole, budget);
      plan_->set_thrash_allowance(ctx.thrash_allowance());
    }
  }
}

NestedInputReads::~NestedInputReads() = default;

Result<StridedBuf> NestedInputReads::read(std::span<const Range> band) {
  // A graph below that shares nothing reads as it would unplanned.
  if (!plan_) return input_.read(band, ctx_, nullptr);
  for (const Slab& slab : std::ranges::reverse_view(held_)) {
    if (region_contains(slab.box.span(), band)) return shared_part(slab.data, slab.box, band);
  }
  // A band is read with the bands after it along the dim the fold's bands
  // advance along (the first of `advance_` the band does not span; without
  // them, the last it does not span), up to kSlabBytes: a fold names bands
  // of a few rows (or columns, or a strip of a few rows), and a planned read
  // of each would compute what its parents ask beyond it (a stencil's halo,
  // the whole rows a reduction kept for the read needs) for every band.
  // Where the fold's chunks hold several bands along a dim it advances
  // along more slowly, the slab ends with the chunk (the fold comes to the
  // next chunk only after those), and goes on along that dim once it holds
  // the chunk whole along this one: a slab past the chunk would be let go
  // before the fold came back to it, each such read taking a sliver of the
  // blocks it meets. (A slab whole along the first dim is as long as it
  // was along it alone.)
  Region slab = Region::from(band);
  DimList order = advance_;
  for (size_t d = slab.size(); advance_.empty() && d-- > 0;) {
    order.push_back(static_cast<uint8_t>(d));
  }
  const bool walk = chunk_.size() == slab.size() && band_.size() == slab.size();
  // Whether a chunk holds several bands along `d`.
  const auto several = [&](uint8_t d) {
    const uint64_t len = whole_[d].len();
    return std::min(chunk_[d] != 0 ? chunk_[d] : len, len) > band_[d];
  };
  const uint64_t itemsize = input_.meta().dtype.itemsize();
  bool first = true;
  for (size_t k = 0; k < order.size(); ++k) {
    const uint8_t along = order[k];
    if (slab[along] == whole_[along]) continue;
    Range cell = whole_[along];
    if (walk && chunk_[along] != 0 &&
        std::any_of(order.begin() + static_cast<std::ptrdiff_t>(k) + 1, order.end(), several)) {
      const uint64_t begin = slab[along].begin / chunk_[along] * chunk_[along];
      cell = Range{std::max(whole_[along].begin, begin),
                   std::min(whole_[along].end, saturating_add(begin, chunk_[along]))};
    }
    const uint64_t line_bytes =
        std::max<uint64_t>(saturating_item_count(region_extents(slab.span()).span()) /
                               std::max<uint64_t>(slab[along].len(), 1) * itemsize,
                           1);
    // Whole lines along it where they fit half the budget (a strip of rows
    // whose reductions need the whole rows computes them once), shared out
    // among the folds that read bands at places of their own; half the
    // budget too where smaller slabs would decode column strips again.
    const uint64_t half = plan_->budget() / 2 / readers_;
    const uint64_t whole_line = cell.end - slab[along].begin;
    uint64_t room = std::min(kSlabBytes, plan_->budget() / 2) / readers_;
    if (first && whole_line * line_bytes <= half) {
      room = whole_line * line_bytes;
    } else if (first && slabs_cut_strips(along, line_bytes)) {
      room = half;
    }
    uint64_t lines = std::max<uint64_t>(room / line_bytes, slab[along].len());
    // (Past the first dim, whole bands up to kSlabBytes: a band the slab
    // held only part of would be read again, with the lines after it.)
    if (!first) lines = std::max(lines / band_[along] * band_[along], slab[along].len());
    slab[along].end = std::min(cell.end, slab[along].begin + lines);
    first = false;
    if (!walk || slab[along] != cell || cell == whole_[along]) break;
  }
  // (Slabs grow, up to the budget, where slabs of the fold's own bands
  // would each compute again what the others need: see wide_slab_lines.)
  if (!wide_lines_) wide_lines_ = wide_slab_lines(slab, wide_along_);
  if (*wide_lines_ != 0) {
    Range& lines = slab[wide_along_];
    lines.end = std::max(lines.end, std::min(whole_[wide_along_].end, lines.begin + *wide_lines_));
  }
  VOQ_TRY(StridedBuf read, read_planned(slab.span()));
  if (slab == Region::from(band)) return read;
  const uint64_t bytes = saturating_item_count(region_extents(slab.span()).span()) *
                         input_.meta().dtype.itemsize();
  const uint64_t most = std::max(kSlabBytes, plan_->budget() / 2);
  size_t gone = 0;
  while (gone < held_.size() &&
         (held_bytes_ + bytes > most || held_.size() - gone >= readers_)) {
    held_bytes_ -= held_[gone++].bytes;
  }
  held_.erase(held_.begin(), held_.begin() + static_cast<std::ptrdiff_t>(gone));
  held_.push_back(Slab{slab, std::make_shared<const StridedBuf>(std::move(read)), bytes});
  held_bytes_ += bytes;
  return shared_part(held_.back().data, held_.back().box, band);
}

bool NestedInputReads::slabs_cut_strips(size_t along, uint64_t line_bytes) {
  if (!strips_) {
    // The compressed leaves of the input's shape whose blocks are column
    // strips (a leaf of another shape lies elsewhere than the slab).
    strips_.emplace();
    const std::span<const uint64_t> shape = input_.meta().shape.span();
    for (const ReadGraph::Node& node : input_.object().read_graph().nodes) {
      if (node.leaf && !shape.empty() && node.leaf_block.size() == shape.size() &&
          node.leaf_block.back() < shape.back() &&
          std::ranges::equal(node.storage->shape(), shape)) {
        strips_->push_back(StripLeaf{node.leaf_block, node.itemsize});
      }
    }
  }
  if (strips_->empty() || along + 1 >= whole_.size()) return false;
  const uint64_t lines = std::max<uint64_t>(kSlabBytes / readers_ / line_bytes, 1);
  const uint64_t whole_bytes =
      saturating_mul(saturating_item_count(region_extents(whole_.span()).span()),
                     input_.meta().dtype.itemsize());
  return strip_blocks_waiting(*strips_, whole_.span(), along, lines)
      .thrash_cache(whole_bytes, ctx_);
}

uint64_t NestedInputReads::wide_slab_lines(const Region& slab, size_t& along) {
  // (One fold reading the slabs, of an input whose plan is prepared as its
  // first slab's read would prepare it; a root that folds its own input
  // cuts that read into pieces of its own.)
  if (readers_ != 1 || plan_->root().folds_its_input()) return 0;
  along = whole_.size();
  for (size_t d = 0; d < whole_.size(); ++d) {
    if (slab[d] == whole_[d]) continue;
    if (along != whole_.size()) return 0;
    along = d;
  }
  if (along == whole_.size()) return 0;
  const uint64_t len = slab[along].len();
  const uint64_t all = whole_[along].len();
  if (all / 3 < len) return 0;
  // Slabs of up to the budget, in whole multiples of the fold's.
  const uint64_t line_bytes = std::max<uint64_t>(
      saturating_mul(saturating_item_count(region_extents(whole_.span()).span()) / all,
                     input_.meta().dtype.itemsize()),
      1);
  const uint64_t wide =
      std::min(all, std::max(plan_->budget() / line_bytes / len, uint64_t{1}) * len);
  if (wide < 2 * len) return 0;
  DimList cut_order;
  for (const uint8_t d : input_.meta().params.hint.dim_order) {
    if (slab[d].len() > 1) cut_order.push_back(d);
  }
  plan_->prepare(cut_order.span());
  // What a band computes, with what the nested fold groups it computes
  // decode (or compute) of the input they read together. (Of the leaves,
  // what it asks of them, not the whole blocks that meets: slabs that take
  // parts of one block apart decode it about once, the decoded-block cache
  // keeping it, or the leaf's own walk; slabs that ask for the same part
  // again, its blocks again. But where the blocks one slab meets are more
  // than the cache keeps, and the other slabs meet them again, each slab
  // decodes them again, where one slab of the whole input decodes them
  // once: row minima of one-column windows of a matrix in blocks of whole
  // rows, the windows cut among slabs. (Not where the input is computed
  // from leaves in blocks narrower than their rows: slabs across column
  // strips take parts of them that the cache keeps for the read, as it does
  // for a fold over them, and wider slabs would only hold more.)
  const auto narrow_blocks_below = [&] {
    return std::ranges::any_of(input_.object().read_graph().nodes, [](const ReadGraph::Node& node) {
      return node.leaf && !node.leaf_block.empty() &&
             node.leaf_block.back() < node.storage->shape().back();
    });
  };
  const ReadPlan::BandCost whole_cost = plan_->cost_of(whole_.span());
  // (A slab meets no more blocks than the whole input does.)
  bool decodes_again = false;
  if (whole_cost.decoded_bytes > plan_->blocks_kept_bytes() && !narrow_blocks_below()) {
    Region first = whole_;
    first[along].end = first[along].begin + len;
    const ReadPlan::BandCost first_cost = plan_->cost_of(first.span());
    const double met =
        static_cast<double>(first_cost.decoded) * static_cast<double>((all + len - 1) / len);
    decodes_again = first_cost.decoded_bytes > plan_->blocks_kept_bytes() &&
                    met > 2 * static_cast<double>(whole_cost.decoded);
  }
  const auto work = [&](const ReadPlan::BandCost& cost) {
    const uint64_t decoded = decodes_again ? cost.decoded : cost.decoded_asked;
    return static_cast<double>(cost.elements - cost.decoded + decoded) +
           static_cast<double>(cost.shared_decoded);
  };
  // What slabs of `lines` compute in all: the first, then the others as its
  // middle and last find the reductions both ask the same of kept (parts
  // that grow along the input cost more the later they lie).
  const auto slabs_work = [&](uint64_t lines) {
    const uint64_t count = (all + lines - 1) / lines;
    const auto slab_at = [&](uint64_t at) {
      Region sample = whole_;
      sample[along].begin = whole_[along].begin + at * lines;
      sample[along].end = std::min(whole_[along].end, sample[along].begin + lines);
      return sample;
    };
    const Region first = slab_at(0);
    double total = work(plan_->cost_of(first.span()));
    for (const uint64_t at : {count / 2, count - 1}) {
      total += work(plan_->cost_of(slab_at(at).span(), first.span())) *
               static_cast<double>(count - 1) / 2;
    }
    return total;
  };
  const double whole = work(whole_cost);
  const double slabs = slabs_work(len);
  if (slabs <= kMaxSlabsWork * whole) return 0;
  return kMaxSlabsWork * (wide == all ? whole : slabs_work(wide)) <= slabs ? wide : 0;
}

Result<StridedBuf> NestedInputReads::read_planned(std::span<const Range> region) {
  const ArrayMeta& meta = input_.meta();
  const Dims extents = region_extents(region);
  StridedBuf out =
      output_view_for_region(nullptr, ctx_.pool(), extents.span(), meta.dtype.itemsize(),
                             meta.dtype.alignment(), meta.params.hint.dim_order);
  if (dims_any_zero(extents.span())) return out;
  VOQ_TRY_STATUS(read_into(region, out));
  return out;
}

Status NestedInputReads::read_into(std::span<const Range> region, StridedBuf& out) {
  VOQ_ASSERT(plan_ != nullptr, "assertion failed: a planned read of the input");
  const PlanScope scope(ctx_, *plan_);
  return read_planned_bands(*plan_, region, ctx_, out);
}

PlanScope::PlanScope(ReadContext& ctx, ReadPlan& plan) : ctx_(ctx), outer_(ctx.read_plan()) {
  ctx.set_read_plan(&plan);
}

PlanScope::~PlanScope() {
  ctx_.note_planned_peak_bytes(ctx_.read_plan()->peak_bytes());
  ctx_.set_read_plan(outer_);
}

}  // namespace voq
