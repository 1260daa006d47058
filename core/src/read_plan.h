// The plan of one read: what each node of the graph computes, once per band.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "array.h"
#include "dimension.h"
#include "error.h"
#include "read_graph.h"
#include "storage/buf.h"

namespace voq {

class ReadContext;

// A read of a region of an array whose graph shares nodes (see ReadGraph),
// planned once and run band by band. For each band the band's region is
// carried down the graph: every node gets the box of what all its parents
// ask of it. The materialized nodes are then computed bottom-up, each once
// over its box, and their parents (and the root's read of the band) take
// views of their outputs; each output is let go as soon as the last node
// that takes from it has been computed. A node whose box is the same as in
// a read of the whole region (the input of a whole reduction, say) is
// computed once for the read when a later band needs it again.
//
// While a plan is installed in a read context (`PlanScope`), every read of a
// materialized node through its handle is served from the plan.
class ReadPlan {
 public:
  // The default budget of the nodes alive at once; a read's budget is the
  // larger of this and its output's size.
  static constexpr uint64_t kMinBudgetBytes = uint64_t{8} << 20;

  // Plans reads of `root` (whose graph must be the array's) within `whole`,
  // a region of it already checked against its shape.
  ReadPlan(const ArrayObject& root, std::span<const Range> whole, uint64_t budget);
  ~ReadPlan();
  ReadPlan(const ReadPlan&) = delete;
  ReadPlan& operator=(const ReadPlan&) = delete;

  // Whether the graph has anything to plan: otherwise reads go on unplanned.
  static bool needed(const ArrayObject& root) { return root.read_graph().any_materialized; }

  // The larger of kMinBudgetBytes and the budget the plan was made with.
  uint64_t budget() const { return budget_; }

  // What reading `band` (a part of the whole region) would cost, by the
  // plan's own rule, nothing computed: the bytes of the nodes alive at once
  // at most, and the elements all nodes compute.
  struct BandCost {
    uint64_t peak_bytes = 0;
    uint64_t elements = 0;
  };
  BandCost cost_of(std::span<const Range> band) const;
  // At most what any band of the read keeps alive at once: the outputs of
  // all the nodes a read of the whole region computes, and the root's
  // scratch outputs (found with the plan).
  uint64_t whole_bytes_bound() const { return whole_bytes_bound_; }

  // Computes what the root's read of `band` takes from (the caller then
  // reads the root over `band`, then calls `end_band`).
  Status run_band(std::span<const Range> band, ReadContext& ctx);
  void end_band();

  // A view of what `storage` computed for a box around `region`, when the
  // plan computes that storage and holds it now.
  std::optional<StridedBuf> take(const Storage* storage, std::span<const Range> region) const;
  // Whether the band in progress computes `storage` (its parents then take
  // views of what it computed; a leaf then need not keep its blocks).
  bool computes(const Storage* storage) const {
    const uint32_t node = node_of(storage);
    return node != kNone && node < computes_.size() && computes_[node];
  }

  // The bytes of kept outputs held now, and the most held at once.
  uint64_t held_bytes() const { return held_bytes_; }
  uint64_t peak_bytes() const { return peak_bytes_; }

 private:
  static constexpr uint32_t kNone = UINT32_MAX;
  struct Kept {
    Region box;
    std::shared_ptr<const StridedBuf> output;
    uint64_t bytes = 0;
  };

  uint32_t node_of(const Storage* storage) const;
  // Each node's box for `region` of the root (none: not read).
  void carry_down(std::span<const Range> region, std::vector<std::optional<Region>>& boxes) const;
  // The boxes of `band`: the whole region's, or `scratch` filled for it.
  const std::vector<std::optional<Region>>& boxes_for(
      std::span<const Range> band, std::vector<std::optional<Region>>& scratch) const;
  uint64_t box_bytes(uint32_t node, const Region& box) const;
  // Computes node k over its box of the band, and keeps its output.
  Status compute(uint32_t k, ReadContext& ctx);
  // Computes the members of node `first`'s fold group that the band
  // computes (`computes`), `first` the deepest, marking them `computed`.
  Status fold_group(uint32_t first, const std::vector<bool>& computes, std::vector<bool>& computed,
                    ReadContext& ctx);
  void keep(uint32_t k, StridedBuf output, ReadContext& ctx);
  void release(uint32_t node);

  const ReadGraph& graph_;
  uint64_t budget_;
  std::vector<std::optional<Region>> whole_boxes_;
  std::vector<std::optional<Region>> band_boxes_;
  // The current band's boxes: `whole_boxes_` when the band is the whole
  // region (a read in one band carries it down once), else `band_boxes_`.
  const std::vector<std::optional<Region>>* boxes_ = &whole_boxes_;
  std::vector<std::optional<Kept>> kept_;
  std::vector<bool> for_read_;  // kept until the read ends
  std::vector<uint32_t> pending_;
  std::vector<bool> computes_;  // a band's, kept for their memory
  std::vector<bool> computed_;
  uint64_t held_bytes_ = 0;
  uint64_t peak_bytes_ = 0;
  uint64_t whole_bytes_bound_ = 0;
};

// The number of bands of equal length (the last shorter) to read `whole` in
// along `dim`: as many as keep what is alive at once small enough to stay in
// a core's cache while the work they add (a stencil's halo) stays small, and
// at least as many as fit the plan's budget, unless more bands stop making
// what is alive smaller (the whole input of a reduction, the same in every
// band).
uint64_t plan_band_count(const ReadPlan& plan, std::span<const Range> whole, size_t dim);

// Installs a plan in a read context for its lifetime (none installed before).
class PlanScope {
 public:
  PlanScope(ReadContext& ctx, ReadPlan& plan);
  ~PlanScope();
  PlanScope(const PlanScope&) = delete;
  PlanScope& operator=(const PlanScope&) = delete;

 private:
  ReadContext& ctx_;
};

}  // namespace voq
