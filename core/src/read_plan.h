// The plan of one read: what each node of the graph computes, once per band.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <unordered_map>
#include <utility>
#include <vector>

#include "array.h"
#include "decoded_block_cache.h"
#include "dimension.h"
#include "error.h"
#include "read_graph.h"
#include "region_read.h"
#include "storage/buf.h"
#include "util/inline_vec.h"

namespace voq {

class ReadContext;

// What a read asks of one node: a few boxes, merged only where they overlap
// or lie close (a node that one parent reads near its start and another
// near its end computes those two parts, not the span between them).
inline constexpr size_t kMaxDemandBoxes = 4;
using Demand = InlineVec<Region, kMaxDemandBoxes>;

// Adds `box` to `demand`: merged with a box it overlaps or lies close to
// (their hull holds little more than the two), else kept apart; beyond
// kMaxDemandBoxes boxes, the pair whose hull wastes least is merged.
void add_to_demand(Demand& demand, const Region& box);

// A read of a region of an array whose graph shares nodes (see ReadGraph),
// planned once and run band by band. For each band the band's region is
// carried down the graph: every node gets the few boxes of what all its
// parents ask of it. The materialized nodes are then computed bottom-up,
// each once over each of its boxes, and their parents (and the root's read
// of the band) take views of their outputs; each output is let go as soon
// as the last node that takes from it has been computed.
//
// The same rule holds at every size: no node is ever left for its parents
// to read apart. The bands are cut until what is alive at once fits the
// budget (see plan_band_shape). A reduction's output is kept for the rest
// of the read, so a later band that asks for no other part of it computes
// nothing below it. A reduction whose input no band can make fit the
// budget (one element of its output needs more) is nested: it reads its
// input in the bands its fold names, each a planned read of the graph below
// it (see NestedInputReads), and the plan carries nothing down through it.
//
// While a plan is installed in a read context (`PlanScope`), every read of a
// materialized node through its handle is served from the plan.
class ReadPlan {
 public:
  // The least budget of the nodes alive at once; a read into memory of its
  // own may hold twice its output's size (a node as large as the output
  // beside the one computed from it), a read that writes its output away as
  // it goes (compaction, an archive write) at most kMaxWorkingBudgetBytes.
  static constexpr uint64_t kMinBudgetBytes = uint64_t{8} << 20;
  // The least budget of a read that writes its output away as it goes, or
  // of a graph with reductions (whose inputs it holds whole where it can).
  static constexpr uint64_t kMinWorkingBudgetBytes = uint64_t{32} << 20;
  static constexpr uint64_t kMaxWorkingBudgetBytes = uint64_t{64} << 20;
  // The most the work of all bands of a read may add up to, as a multiple
  // of a read in one band (a stencil's halo grows with its depth).
  static constexpr double kMaxBandWork = 1.5;
  // What a band may keep alive and still work in a core's cache.
  static constexpr uint64_t kCacheBytes = uint64_t{1} << 20;
  // An elementwise node's box larger than this is computed into its output
  // in pieces of about this size (the nodes it computes on the way, unkept,
  // are the size of a piece).
  static constexpr uint64_t kNodePieceBytes = uint64_t{4} << 20;

  // The budget of a read whose output holds `out_bytes` (`working`: a read
  // that writes its output away as it goes): the context's own when a test
  // has set one.
  static uint64_t budget_for(const ReadContext& ctx, uint64_t out_bytes, bool working,
                             bool reduces = false);

  // Plans reads of `root` (whose graph must be the array's) within `whole`,
  // a region of it already checked against its shape, holding about
  // `budget` bytes of node outputs at once.
  ReadPlan(const ArrayObject& root, std::span<const Range> whole, uint64_t budget);
  // A plan nested in `outer`'s read (see NestedInputReads): the outputs of
  // reductions are kept for the whole read, shared by all its plans.
  ReadPlan(const ArrayObject& root, std::span<const Range> whole, uint64_t budget,
           const ReadPlan& outer);
  ~ReadPlan();
  ReadPlan(const ReadPlan&) = delete;
  ReadPlan& operator=(const ReadPlan&) = delete;

  // Whether the graph has anything to plan: otherwise reads go on unplanned.
  static bool needed(const ArrayObject& root) { return root.read_graph().any_materialized; }

  uint64_t budget() const { return budget_; }
  // What the decoded-block cache keeps of blocks the read comes back to
  // (the read's allowance for returns; see DecodedBlockCache).
  void set_thrash_allowance(uint64_t bytes) {
    thrash_allowance_ = bytes;
    groups_apart_.reset();
  }
  // The bytes of blocks the decoded-block cache keeps for the read, where
  // it comes back to them.
  uint64_t blocks_kept_bytes() const;
  // The storage whose reads it plans.
  const Storage& root() const { return *graph_.nodes[0].storage; }
  // Whether the graph has reductions, whose outputs the plan keeps.
  bool any_folds() const { return any_folds_; }
  // Whether it has reductions other than the root.
  bool folds_below_root() const { return folds_below_root_; }
  // The fewest elements of the runs a band cut for a core's cache may ask of
  // the inputs of the reductions below (see kMinNodeRun).
  uint64_t min_node_run() const;

  // Decides, once, before the first band, which reductions read their
  // input through plans of their own: besides those that one element of
  // whose output asks for more than half the budget, those that ask for
  // as much in a band one index thick along `cut_order`'s first dim, the
  // dim that bands cut first (or, over levels of reductions of compressed
  // leaves, as a band thin along another dim finds, where it nests none and
  // the bands cut along it hold about the budget and decode each block
  // once). Then carries the whole region down. The first band prepares the
  // plan when no caller has (nothing is cut then).
  void prepare(std::span<const uint8_t> cut_order);

  // What reading `band` (a part of the whole region) would cost, by the
  // plan's own rule: the bytes of the nodes alive at once at most, nothing
  // kept, and the elements all nodes compute once the reductions that
  // `band` and `other` (another band, or none) ask the same of are kept, as
  // every band after the first finds them.
  struct BandCost {
    uint64_t peak_bytes = 0;
    uint64_t elements = 0;
    uint64_t decoded = 0;  // the elements of the blocks leaves decode (among `elements`)
    uint64_t decoded_bytes = 0;  // and their bytes
    // The elements of leaves the band asks for, within those blocks.
    uint64_t decoded_asked = 0;
    // The shortest run (in the memory order of its output) of any box the
    // band's reductions ask their inputs for.
    uint64_t shortest_run = UINT64_MAX;
    // The elements of the blocks that the nested fold groups computed in
    // the band decode of the compressed leaf their members' parts lie in,
    // or that they compute of the computed input they lie in and the nodes
    // below it, where they read it together (see groups_read_apart). Bands
    // that each hold some members of one such group (sums of prefixes of
    // its rows, cut among bands) read that input again each.
    uint64_t shared_decoded = 0;
  };
  BandCost cost_of(std::span<const Range> band, std::span<const Range> other = {}) const;
  // By fold group (the node of the input its members share), whether its
  // members read their parts of a compressed leaf, or of a computed input,
  // apart. They read a leaf together where the parts all start at one place
  // of it and differ only in the row they end at (sums of prefixes of its
  // rows), or in the columns they start or end at within blocks that span
  // every column (windows of the columns), or in the rows they start or end
  // at within column strips at least as large as what the decoded-block
  // cache keeps for the read (see set_thrash_allowance), which each band
  // takes whole. They read a computed input (a reduction's output aside)
  // together where its folds walk its rows (its rows lie outermost, or its
  // blocks are thinner than its rows) and the parts all start at one place
  // and differ only in the row they end at, or, for row sums of a matrix
  // computed from compressed leaves, in the row or column: each band of it
  // is computed once for them all. (Elsewhere, members that start at rows
  // of their own read their parts apart in any band; parts that end at
  // columns of their own within blocks cut the blocks apart, and a group of
  // them all holds and decodes more than bands of a few; folds that walk a
  // computed input's columns part at once; smaller column strips are
  // decoded about once for the read however it is cut, and a read from
  // memory is a copy.) Found once, from the graph and that allowance.
  const std::vector<bool>& groups_read_apart() const;
  // Whether the compressed leaves that node `k` is computed from (itself,
  // if it is one) are as large as what the decoded-block cache keeps for
  // the read.
  bool decoded_below_exceeds_cache(uint32_t k) const;
  // At most what a read of the whole region, in one band, keeps alive at
  // once: the outputs of all the nodes it computes, and the root's scratch
  // outputs (found when the plan is prepared).
  uint64_t whole_bytes_bound() const { return whole_bytes_bound_; }

  // Computes what the root's read of `band` takes from (the caller then
  // reads the root over `band` with `read_root`, then calls `end_band`).
  Status run_band(std::span<const Range> band, ReadContext& ctx);
  // Reads the root over `band` into `out` (holding the band), an
  // elementwise root piece by piece.
  Status read_root(std::span<const Range> band, ReadContext& ctx, StridedBuf& out) const;
  void end_band();

  // A view of what `storage` computed for a box around `region`, when the
  // plan computes that storage and holds it now (a copy when the region
  // lies across several of its boxes).
  std::optional<StridedBuf> take(const Storage* storage, std::span<const Range> region,
                                 ReadContext& ctx) const;
  // Whether the band in progress computes `storage` (its parents then take
  // views of what it computed; a leaf then need not keep its blocks).
  bool computes(const Storage* storage) const {
    const uint32_t node = node_of(storage);
    return node != kNone && node < computes_.size() && computes_[node];
  }
  // Whether `storage` (a reduction of the graph, or its root) reads its
  // input through plans of its own (see NestedInputReads).
  bool nests(const Storage* storage) const;
  // Whether the plan reads its graph in bands along another dim than the
  // one its reductions would nest along (see prepare): beyond the budget,
  // plan_band_shape may then cut a dim other than the cheapest.
  bool shrinking_cuts() const { return shrinking_cuts_; }

  // The bytes of kept outputs held now, and the most held at once.
  uint64_t held_bytes() const { return held_bytes_ + reductions_->held_bytes; }
  uint64_t peak_bytes() const { return peak_bytes_; }

 private:
  static constexpr uint32_t kNone = ReadGraph::kNoNode;
  // A computed box larger than this is computed in pieces of about it.
  static constexpr uint64_t kPieceBytes = uint64_t{4} << 20;
  struct Kept {
    Region box;
    std::shared_ptr<StridedBuf> output;
    uint64_t bytes = 0;
  };
  // A node's kept boxes and their hull: a read in bands keeps a box a band
  // and asks of each new band whether they hold it, which the hull answers
  // at once for a band beyond them all.
  struct KeptBoxes {
    std::vector<Kept> boxes;
    Region hull;  // empty while there are no boxes
    void add(Kept kept);
    void clear();
  };
  // The last plan's lists on this thread, each emptied, for the next one (as
  // the whole region's demands are).
  static thread_local std::vector<KeptBoxes> spare_kept_;
  // The outputs of reductions, kept for the rest of the read by every plan
  // of it: a reduction that several nested plans reach is computed once.
  struct ReductionOutputs {
    std::unordered_map<const Storage*, KeptBoxes> outputs;
    uint64_t held_bytes = 0;
  };
  // Node k's kept outputs: a reduction's are the read's.
  KeptBoxes& kept_of(uint32_t k) {
    return graph_.nodes[k].folds ? reduction_outputs_of(k) : kept_[k];
  }
  const KeptBoxes& kept_of(uint32_t k) const {
    return graph_.nodes[k].folds ? reduction_outputs_of(k) : kept_[k];
  }
  KeptBoxes& reduction_outputs_of(uint32_t k);
  const KeptBoxes& reduction_outputs_of(uint32_t k) const;
  void note_held();

  uint32_t node_of(const Storage* storage) const;
  // whole_bytes_bound() from the whole region's demands.
  uint64_t whole_bytes() const;
  // A band one index thick in the middle of the whole region along the dim
  // cut first, or `cut_order[which]` (the whole region when nothing is cut).
  Region thin_band(std::span<const uint8_t> cut_order, size_t which = 0) const;
  // Marks, beside the nodes `marked` holds, those a band computes again
  // with them: the nodes below them, down to the leaves and to the
  // reductions (whose outputs the read keeps). Nodes lie after their
  // readers, so one pass in order finds them all.
  void mark_computed_below(std::vector<bool>& marked) const;
  // Whether each band that the root reduction reads its input in, nested,
  // costs that band's elements alone: the nodes below are elementwise and
  // the bands hold their leaves' blocks whole.
  bool bands_cost_their_own() const;
  // Whether the reductions nested now or in the whole region
  // (`whole_nesting`), found into `nested`, are several apart (not one
  // fold group), alike in the dims they reduce, each computed from its
  // leaves elementwise, and at least two of them would each decode the
  // blocks of one compressed leaf again (see decoded_again_apart).
  bool nested_apart_decode_one_leaf(const std::vector<bool>& whole_nesting,
                                    std::vector<uint32_t>& nested) const;
  // Each node's demand for `region` of the root (empty: not read). A node
  // that `covered` marks asks nothing of its inputs; with `kept_cover`,
  // neither does one whose kept outputs hold its demand, marked there.
  // With `nesting`, each reduction reached is nested there when it asks
  // for more than half the budget of its input (and asks nothing then).
  // With `through_nested`, a nested reduction of a fold group asks its
  // inputs too.
  void carry_down(std::span<const Range> region, std::vector<Demand>& demands,
                  const std::vector<bool>* covered, std::vector<bool>* kept_cover,
                  std::vector<bool>* nesting, bool through_nested = false) const;
  // What reduction `node`'s read over `demand` holds at once: the parts of
  // the materialized nodes below that its input takes from (a fold streams
  // the rest of its input band by band, however large it is).
  uint64_t fold_held_bytes(uint32_t node, const Demand& demand) const;
  // Calls ask(input, box) for each box of each input that node k's read of
  // `box` asks for.
  template <class Ask>
  void ask_inputs(uint32_t k, const Region& box, Ask&& ask) const;
  // The reductions of one input fold it together: all nest when one does.
  void nest_groups_together();
  bool covered_by_kept(uint32_t node, const Demand& demand) const;
  // Reads `box` of `storage` into `output`, which holds it: an elementwise
  // node's large box in pieces along its outermost dim.
  static Status read_in_pieces(const Storage& storage, std::span<const Range> box,
                               StridedBuf& output, ReadContext& ctx);
  // The output of node k's donor (see ReadGraph::Node::donor) over `box`,
  // when it may be computed into now: its last reader this band, holding
  // that box alone, in the layout k's own output would take, and lent to no
  // one else.
  std::shared_ptr<StridedBuf> donated_for(uint32_t k, const Region& box) const;
  struct KeptPart {
    const Kept* held;
    Region part;
  };
  static bool split_over(const KeptBoxes& kept, std::span<const Range> region,
                         std::vector<KeptPart>& parts);
  uint64_t box_bytes(uint32_t node, const Region& box) const;
  uint64_t demand_bytes(uint32_t node, const Demand& demand) const;
  // A nested reduction asked in each band for its part of what the whole
  // read asks of it, whose input's blocks span more than that part (a mean
  // over planes in blocks of every row, asked a few rows a band), would
  // decode them all again in every band, past what the cache keeps: it is
  // asked for all of it in the band that first asks, where that holds
  // little beside the budget, and later bands take their parts of it.
  void widen_nested_folds(const ReadContext& ctx);
  // `band`'s demands (`first`, nothing kept) once the reductions that
  // `band` and `other` ask the same of are kept (a reduction that two bands
  // ask the same of is asked it in every band), into `steady`; false,
  // nothing written, when there are none. `kept`, when given, marks those.
  bool steady_demands(std::span<const Range> band, std::span<const Range> other,
                      const std::vector<Demand>& first, std::vector<Demand>& steady,
                      std::vector<bool>* kept = nullptr) const;
  // Which nodes are kept until the read ends, found from the first band of
  // a read of several: the reductions, and the nodes asked for the same
  // part in every band once those are kept (the input of a broadcast).
  void choose_kept_for_read(std::span<const Range> band);
  // A leaf asked for parts far apart (more of them than a demand holds
  // boxes), which its demand merges into hulls holding many times what its
  // parents ask, is not computed: each parent reads its own part, and the
  // leaf keeps the blocks they share for the read (it is read more than
  // once), rather than the plan decoding every block of the hulls.
  void leave_scattered_leaves(std::vector<bool>& computes) const;
  // Computes node k over its demand of the band, and keeps its outputs.
  Status compute(uint32_t k, ReadContext& ctx);
  // Computes the members of node `first`'s fold group that the band
  // computes (`computes`), `first` the deepest, marking them `computed`.
  Status fold_group(uint32_t first, const std::vector<bool>& computes, std::vector<bool>& computed,
                    ReadContext& ctx);
  // Computes `members` of a fold group in one fold over the hull of their
  // inputs when they are alike strips of one array (see the definition);
  // false, having done nothing, when they are not.
  Result<bool> fold_hull(const std::vector<uint32_t>& members, uint16_t chunk_acc_size,
                         std::vector<bool>& computed, ReadContext& ctx);
  // `band` (holding `box` of elements of `dtype`) laid out so that the
  // parts of it that a batch of a fold group's members fold (`parts` at
  // the indices in `batch`) each lie close together.
  Result<StridedBuf> laid_out_for(StridedBuf band, const Region& box,
                                  const std::vector<std::optional<Region>>& parts,
                                  std::span<const size_t> batch, const Dtype& dtype,
                                  ReadContext& ctx) const;
  // `shares` counts the box's bytes for a view into a buffer that several
  // nodes share, each taking its part (a fold over a hull of strips).
  void keep(uint32_t k, const Region& box, StridedBuf output, ReadContext& ctx,
            bool shares = false);
  void release(uint32_t node);

  const ReadGraph& graph_;
  uint64_t budget_;
  uint64_t thrash_allowance_ = DecodedBlockCache::kThrashBudgetBytes;
  Region whole_;
  std::vector<Demand> whole_demands_;
  std::vector<Demand> band_demands_;
  mutable std::vector<Demand> cost_demands_;  // cost_of's, kept for their memory
  mutable std::optional<std::vector<bool>> groups_apart_;          // groups_read_apart's
  mutable std::vector<std::pair<uint32_t, Region>> held_pending_;  // fold_held_bytes's
  mutable std::vector<std::pair<uint32_t, Demand>> held_feeds_;
  std::vector<bool> nested_;
  std::vector<uint64_t> feeds_bytes_;  // a reduction's: the bytes of its feeds' whole outputs
  std::vector<uint32_t> kept_nodes_;   // the nodes (not reductions) holding outputs now
  // The current band's demands: `whole_demands_` when the band is the whole
  // region and nothing is kept (a read in one band carries it down once),
  // else `band_demands_`.
  const std::vector<Demand>* demands_ = &whole_demands_;
  std::vector<KeptBoxes> kept_;
  std::shared_ptr<ReductionOutputs> reductions_;
  std::vector<bool> for_read_;  // kept until the read ends
  bool for_read_chosen_ = false;
  std::vector<uint32_t> pending_;
  std::vector<bool> computes_;  // a band's, kept for their memory
  std::vector<bool> computed_;
  std::vector<bool> covered_;
  mutable std::vector<double> asked_;  // leave_scattered_leaves's, kept for their memory
  bool any_kept_ = false;
  bool prepared_ = false;
  bool shrinking_cuts_ = false;  // see shrinking_cuts
  bool any_folds_ = false;
  bool folds_below_root_ = false;
  uint64_t whole_bytes_bound_ = 0;
  uint64_t held_bytes_ = 0;
  uint64_t peak_bytes_ = 0;
};

// The extents of the bands (the cells of a grid anchored at whole's start)
// that a read of `whole` is cut into, cutting the dims of `cut_order` in
// turn, outermost first: small enough to fit the plan's budget, unless
// cutting no longer makes what is alive smaller; within it, cut while a cut
// saves a core's cache (what every band holds alike, such as the whole
// input of a reduction, aside), and, once a band's work fits half the
// budget, while what is alive shrinks by a quarter and the work bands add
// beyond themselves (a stencil's halo) stays under a tenth.
Dims plan_band_shape(const ReadPlan& plan, std::span<const Range> whole,
                     std::span<const uint8_t> cut_order);

// Reads the bands that a nested reduction's fold names of its input: each
// band is a planned read of the input's own graph (cut into bands of its
// own when it does not fit the budget), so that nodes shared below the
// reduction are computed once per band, not once per parent.
class NestedInputReads {
 public:
  // `readers`: the folds that read bands of the input at places of their
  // own, each of which the reads ahead serve.
  NestedInputReads(const ArrayRef& input, std::span<const Range> whole, ReadContext& ctx,
                   uint64_t budget, size_t readers = 1);
  ~NestedInputReads();
  NestedInputReads(const NestedInputReads&) = delete;
  NestedInputReads& operator=(const NestedInputReads&) = delete;

  Result<StridedBuf> read(std::span<const Range> band);
  // The walk of the one fold that reads the bands: the dims its bands
  // advance along, the fastest first (see ReduceFold::advance_dims), its
  // chunks' extents (0: whole) and its bands'.
  void follow(std::span<const uint8_t> advance, const Dims& chunk, const Dims& band) {
    advance_ = DimList::from(advance);
    chunk_ = chunk;
    band_ = band;
  }
  // Reads `region` (within the whole) into `out` through the plan, which
  // the input must have (see `plans`).
  Status read_into(std::span<const Range> region, StridedBuf& out);
  // Whether the input's graph shares nodes, which its reads plan; one that
  // shares nothing is read band by band as it would be unplanned.
  bool plans() const { return plan_ != nullptr; }
  // Whether it plans reductions below the input's own root (see
  // ReadPlan::any_folds).
  bool plans_folds_below_root() const { return plan_ != nullptr && plan_->folds_below_root(); }

 private:
  // The most a read of several of the fold's bands at once holds.
  static constexpr uint64_t kSlabBytes = uint64_t{4} << 20;
  // The most reading the input in slabs may cost, as a multiple of reading
  // it whole, before slabs grow (see wide_slab_lines).
  static constexpr double kMaxSlabsWork = 1.5;

  Result<StridedBuf> read_planned(std::span<const Range> region);
  // Whether slabs of kSlabBytes of whole lines along `along` (each
  // `line_bytes`) would end within the column strip blocks of compressed
  // leaves below, more of them than the decoded-block cache keeps between
  // two slabs: each slab would decode them again. Slabs of half the budget
  // come back to them fewer times.
  bool slabs_cut_strips(size_t along, uint64_t line_bytes);
  // How many lines along the one dim it cuts `slab` (the first) should
  // hold instead, where slabs that size would each compute again what the
  // others need too (parts of one computed input: sums of its prefixes,
  // stacked), so that read in them the input would cost much more than
  // read whole; 0 where they would not.
  uint64_t wide_slab_lines(const Region& slab, size_t& along);

  const ArrayRef& input_;
  ReadContext& ctx_;
  Region whole_;
  std::unique_ptr<ReadPlan> plan_;
  // The bands read ahead, each with its box, the newest last: the folds of
  // a group read their bands at places of their own (sums of suffixes of
  // one input), each ahead of the others. They hold one slab per reader
  // and half the budget (or one slab) at most, the oldest going first.
  struct Slab {
    Region box;
    std::shared_ptr<const StridedBuf> data;
    uint64_t bytes = 0;
  };
  std::vector<Slab> held_;
  uint64_t held_bytes_ = 0;
  size_t readers_;
  DimList advance_;
  Dims chunk_;
  Dims band_;
  std::optional<std::vector<StripLeaf>> strips_;  // found at the first slab
  // The lines along `wide_along_` that each slab holds at least (see
  // wide_slab_lines; 0: as the fold's bands name), found at the first slab.
  std::optional<uint64_t> wide_lines_;
  size_t wide_along_ = 0;
};

// Installs a plan in a read context for its lifetime, the plan installed
// before (an outer read's) restored after.
class PlanScope {
 public:
  PlanScope(ReadContext& ctx, ReadPlan& plan);
  ~PlanScope();
  PlanScope(const PlanScope&) = delete;
  PlanScope& operator=(const PlanScope&) = delete;

 private:
  ReadContext& ctx_;
  ReadPlan* outer_;
};

}  // namespace voq
