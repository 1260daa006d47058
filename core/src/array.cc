#include "array.h"

#include <algorithm>
#include <cstdint>
#include <span>
#include <unordered_map>
#include <vector>

#include "ops/shape_ops/permute_dims.h"
#include "ops/shape_ops/slice.h"
#include "ops/shape_ops/view.h"
#include "read_context.h"
#include "read_plan.h"
#include "util/stack_bounds.h"

namespace voq {

std::optional<EncodedBlocks> Storage::encoded_blocks() const {
  return std::nullopt;
}

std::optional<std::span<const std::byte>> Storage::memory_range() const {
  return std::nullopt;
}

std::optional<Region> Storage::input_region(size_t, std::span<const uint64_t> input_shape,
                                            std::span<const Range> region) const {
  const std::span<const uint64_t> own = shape();
  if (std::equal(own.begin(), own.end(), input_shape.begin(), input_shape.end())) {
    return Region::from(region);
  }
  return full_region(input_shape);
}

InputBoxes Storage::input_boxes(size_t input, std::span<const uint64_t> input_shape,
                                std::span<const Range> region) const {
  InputBoxes boxes;
  if (std::optional<Region> box = input_region(input, input_shape, region)) boxes.push_back(*box);
  return boxes;
}

void ReadGraph::index_materialized() {
  size_t count = 0;
  for (const Node& node : nodes) count += node.materialized;
  materialized_slots.clear();
  if (count == 0) return;
  size_t size = 4;
  while (size < 2 * count) size *= 2;
  materialized_slots.assign(size, {nullptr, kNoNode});
  const size_t mask = size - 1;
  for (size_t k = 0; k < nodes.size(); ++k) {
    if (!nodes[k].materialized) continue;
    size_t i = slot_of(nodes[k].storage, mask);
    while (materialized_slots[i].first != nullptr) i = (i + 1) & mask;
    materialized_slots[i] = {nodes[k].storage, static_cast<uint32_t>(k)};
  }
}

namespace {

// Every node of a graph once, with its parent count and its inputs (edges
// as node indices), found by one `describe` per node. A small graph is
// searched by a scan (no hashing, no allocation per node); a large one
// through a hash map, so that a graph of many parts stays linear.
class GraphWalk {
 public:
  struct Node {
    const Storage* storage;
    uint32_t parents = 0;
    uint32_t first_input = 0;
    uint32_t input_count = 0;
    bool handle = false;      // an `ArrayRef`: reads go through its sharing
    bool through = false;     // a handle or a typed handle: only passes reads on
    bool stretching = false;  // reads its input's regions over and over
  };

  explicit GraphWalk(const Storage& root) {
    nodes_.reserve(SCAN_LIMIT);
    inputs_.reserve(SCAN_LIMIT);
    nodes_.push_back({&root});
    for (size_t i = 0; i < nodes_.size(); ++i) {
      const StorageDescription description = nodes_[i].storage->describe();
      // Known by type, not by name: the `any` reduction shares its name.
      nodes_[i].handle = dynamic_cast<const ArrayRef*>(nodes_[i].storage) != nullptr;
      nodes_[i].through = nodes_[i].handle || description.name == "IntoType";
      nodes_[i].stretching = description.name == "Broadcast" || description.name == "Tile" ||
                             description.name == "Repeat";
      shared_ |= nodes_[i].stretching;
      nodes_[i].first_input = static_cast<uint32_t>(inputs_.size());
      nodes_[i].input_count = static_cast<uint32_t>(description.inputs.size());
      for (const Storage* input : description.inputs) {
        const uint32_t at = index_of(input);
        shared_ |= ++nodes_[at].parents > 1;
        inputs_.push_back(at);
      }
    }
  }

  std::span<const Node> nodes() const { return nodes_; }
  // Whether some node has more than one parent or stretches its input:
  // otherwise the graph is a tree and each node is read once per piece.
  bool shared() const { return shared_; }
  std::span<const uint32_t> inputs(const Node& node) const {
    return std::span<const uint32_t>(inputs_).subspan(node.first_input, node.input_count);
  }

 private:
  static constexpr size_t SCAN_LIMIT = 32;

  // The node's index, a new node when it is not yet known.
  uint32_t index_of(const Storage* storage) {
    if (nodes_.size() <= SCAN_LIMIT) {
      for (size_t j = 0; j < nodes_.size(); ++j) {
        if (nodes_[j].storage == storage) return static_cast<uint32_t>(j);
      }
    } else {
      if (index_.empty()) {
        for (size_t j = 0; j < nodes_.size(); ++j) {
          index_.emplace(nodes_[j].storage, static_cast<uint32_t>(j));
        }
      }
      if (auto it = index_.find(storage); it != index_.end()) return it->second;
      index_.emplace(storage, static_cast<uint32_t>(nodes_.size()));
    }
    nodes_.push_back({storage});
    return static_cast<uint32_t>(nodes_.size() - 1);
  }

  std::vector<Node> nodes_;
  std::vector<uint32_t> inputs_;
  std::unordered_map<const Storage*, uint32_t> index_;
  bool shared_ = false;
};

// The leaves that a read reaches along more than one path: a node is read
// more than once when it has two parents or a parent that is. Each node is
// visited once, so a chain that reuses its inputs (x = x + x, many times
// over) costs its node count, not its path count.
std::vector<const Storage*> find_leaves_read_more_than_once(const GraphWalk& graph) {
  if (!graph.shared()) return {};
  std::span<const GraphWalk::Node> nodes = graph.nodes();
  // Parents before children (Kahn's order), carrying the flag down.
  std::vector<uint32_t> waiting(nodes.size());
  for (size_t i = 0; i < nodes.size(); ++i) waiting[i] = nodes[i].parents;
  std::vector<bool> reread(nodes.size(), false);
  std::vector<uint32_t> ready{0};
  std::vector<const Storage*> leaves;
  while (!ready.empty()) {
    const uint32_t at = ready.back();
    ready.pop_back();
    const GraphWalk::Node& node = nodes[at];
    const bool again = reread[at] || node.parents > 1;
    if (node.input_count == 0 && again) leaves.push_back(node.storage);
    for (const uint32_t input : graph.inputs(node)) {
      if (again) reread[input] = true;
      if (--waiting[input] == 0) ready.push_back(input);
    }
  }
  std::sort(leaves.begin(), leaves.end());
  return leaves;
}

// The graph in the order and form read plans use (see ReadGraph).
ReadGraph build_read_graph(const GraphWalk& graph) {
  std::span<const GraphWalk::Node> nodes = graph.nodes();
  const size_t count = nodes.size();
  std::vector<bool> through(count);
  for (size_t i = 0; i < count; ++i) through[i] = nodes[i].through;

  // What a read computes once per band: a node that several parents read,
  // or that a broadcast, tile or repeat reads again and again (the first node
  // under a handle below it). Handles and typed handles only pass reads on:
  // one with several parents stands for the node under it.
  std::vector<bool> materialized(count, false);
  auto mark_below_handles = [&](uint32_t at) {
    while (through[at] && nodes[at].input_count == 1) at = graph.inputs(nodes[at])[0];
    if (!through[at]) materialized[at] = true;
  };
  std::vector<uint32_t> below;
  for (size_t i = 0; i < count; ++i) {
    const GraphWalk::Node& node = nodes[i];
    if (node.parents > 1) mark_below_handles(static_cast<uint32_t>(i));
    if (!node.stretching) continue;
    below.assign(graph.inputs(node).begin(), graph.inputs(node).end());
    while (!below.empty()) {
      const GraphWalk::Node& next = nodes[below.back()];
      below.pop_back();
      if (next.handle) {
        for (const uint32_t input : graph.inputs(next)) mark_below_handles(input);
      } else {
        below.insert(below.end(), graph.inputs(next).begin(), graph.inputs(next).end());
      }
    }
  }
  // A leaf whose data lie in memory reads as a view of them: only one whose
  // reads work (decode) is worth keeping.
  for (size_t i = 0; i < count; ++i) {
    if (materialized[i] && nodes[i].input_count == 0 &&
        (nodes[i].storage->params().flags & STORAGE_FLAG_IN_MEMORY) != 0) {
      materialized[i] = false;
    }
  }
  // Reductions of one input (under their handles): each is computed once
  // per band with the others, all folding one read of each band of it.
  std::vector<uint32_t> group(count, ReadGraph::kNoGroup);
  {
    std::vector<std::pair<uint32_t, uint32_t>> by_input;  // (input, reduction)
    for (size_t i = 0; i < count; ++i) {
      if (nodes[i].input_count != 1 || !nodes[i].storage->folds_its_input()) continue;
      uint32_t at = graph.inputs(nodes[i])[0];
      while (through[at] && nodes[at].input_count == 1) at = graph.inputs(nodes[at])[0];
      // Reductions of parts of one input (slices of unit steps) fold it
      // together too, each its own part of every band.
      if (const auto* slice = dynamic_cast<const Slice*>(nodes[at].storage);
          slice != nullptr && slice->unit_steps() && nodes[at].input_count == 1) {
        at = graph.inputs(nodes[at])[0];
        while (through[at] && nodes[at].input_count == 1) at = graph.inputs(nodes[at])[0];
      }
      by_input.emplace_back(at, static_cast<uint32_t>(i));
    }
    std::sort(by_input.begin(), by_input.end());
    for (size_t a = 0; a < by_input.size();) {
      size_t b = a;
      while (b < by_input.size() && by_input[b].first == by_input[a].first) ++b;
      if (b - a > 1) {
        for (size_t k = a; k < b; ++k) {
          group[by_input[k].second] = by_input[a].first;
          materialized[by_input[k].second] = true;
        }
      }
      a = b;
    }
  }
  // Every reduction is computed by the plan, so that its output, usually
  // small, is kept for the rest of the read and its input is read once for
  // it (or, larger than the read's budget, in bands of a plan of its own).
  for (size_t i = 0; i < count; ++i) {
    if (nodes[i].input_count == 1 && nodes[i].storage->folds_its_input()) materialized[i] = true;
  }
  materialized[0] = false;  // the root is computed into the read's destination
  group[0] = ReadGraph::kNoGroup;

  // Handles only pass reads on: the read graph links each storage straight
  // to the storages its handles lead to, so that a plan walks the storages
  // alone. `edges` holds those links, `first_edge` where each node's begin.
  auto target = [&](uint32_t at) {
    while (through[at] && nodes[at].input_count == 1) at = graph.inputs(nodes[at])[0];
    return at;
  };
  std::vector<uint32_t> first_edge(count + 1, 0);
  std::vector<uint32_t> edges;
  for (size_t i = 0; i < count; ++i) {
    first_edge[i] = static_cast<uint32_t>(edges.size());
    if (through[i] && nodes[i].input_count == 1) continue;
    for (const uint32_t input : graph.inputs(nodes[i])) edges.push_back(target(input));
  }
  first_edge[count] = static_cast<uint32_t>(edges.size());
  auto edges_of = [&](uint32_t i) {
    return std::span<const uint32_t>(edges).subspan(first_edge[i],
                                                    first_edge[i + 1] - first_edge[i]);
  };

  // Parents before children (Kahn's order) over the storages the root
  // reaches, then renumbered in that order.
  std::vector<uint32_t> waiting(count, 0);
  for (size_t i = 0; i < count; ++i) {
    for (const uint32_t input : edges_of(static_cast<uint32_t>(i))) ++waiting[input];
  }
  std::vector<uint32_t> order;
  order.reserve(count);
  std::vector<uint32_t> ready{target(0)};
  while (!ready.empty()) {
    const uint32_t at = ready.back();
    ready.pop_back();
    order.push_back(at);
    for (const uint32_t input : edges_of(at)) {
      if (--waiting[input] == 0) ready.push_back(input);
    }
  }
  const uint32_t none = UINT32_MAX;
  std::vector<uint32_t> position(count, none);
  for (size_t k = 0; k < order.size(); ++k) position[order[k]] = static_cast<uint32_t>(k);

  ReadGraph read;
  read.nodes.resize(order.size());
  for (size_t k = 0; k < order.size(); ++k) {
    const GraphWalk::Node& from = nodes[order[k]];
    ReadGraph::Node& node = read.nodes[k];
    node.storage = from.storage;
    node.materialized = materialized[order[k]];
    node.leaf = from.input_count == 0;
    node.through = from.through;
    const uint32_t folded = group[order[k]];
    node.fold_group = folded == ReadGraph::kNoGroup || position[folded] == none
                          ? ReadGraph::kNoGroup
                          : position[folded];
    node.itemsize = from.storage->dtype().itemsize();
    node.folds = from.storage->folds_its_input() && from.input_count == 1;
    node.parts_apart = from.storage->names_parts_apart();
    if (node.folds) {
      // What one element of its output asks of its input, however the
      // read is cut into bands.
      const Storage& input = *nodes[target(graph.inputs(from)[0])].storage;
      const std::span<const uint64_t> out_shape = from.storage->shape();
      Region unit = Region::with_len(out_shape.size());
      for (size_t d = 0; d < out_shape.size(); ++d) {
        unit[d] = Range{0, std::min<uint64_t>(out_shape[d], 1)};
      }
      const std::optional<Region> asked =
          from.storage->input_region(0, input.shape(), unit.span());
      const uint64_t items =
          asked ? saturating_item_count(region_extents(asked->span()).span()) : 0;
      uint64_t bytes = 0;
      node.unit_input_bytes =
          __builtin_mul_overflow(items, uint64_t{input.dtype().itemsize()}, &bytes) ? UINT64_MAX
                                                                                     : bytes;
    }
    if (node.leaf) {
      const StorageParamsView params = from.storage->params();
      const size_t ndim = from.storage->shape().size();
      if ((params.flags & STORAGE_FLAG_COMPRESSED) != 0 && params.hint.block_shape.size() >= ndim) {
        node.leaf_block = Dims::with_len(ndim);
        for (size_t d = 0; d < ndim; ++d) node.leaf_block[d] = params.hint.block_shape[d];
        const std::span<const uint64_t> shape = from.storage->shape();
        const uint64_t columns = ndim > 0 ? node.leaf_block[ndim - 1] : 0;
        if (ndim > 0 && columns < shape[ndim - 1]) {
          read.narrowest_leaf_strip = std::min(read.narrowest_leaf_strip, columns);
        }
      }
    }
    node.first_input = static_cast<uint32_t>(read.inputs.size());
    const std::span<const uint32_t> inputs = edges_of(order[k]);
    const std::span<const uint64_t> own = from.storage->shape();
    node.same_regions = !from.storage->maps_input_regions() &&
                        std::all_of(inputs.begin(), inputs.end(), [&](uint32_t input) {
                          const std::span<const uint64_t> shape = nodes[input].storage->shape();
                          return std::equal(own.begin(), own.end(), shape.begin(), shape.end());
                        });
    node.input_count = static_cast<uint32_t>(inputs.size());
    for (const uint32_t input : inputs) read.inputs.push_back(position[input]);
    read.any_materialized |= node.materialized;
    read.any_folds |= node.folds;
  }
  // (Nodes come after their parents: inputs are met first from the end.)
  std::vector<bool> folds_below(read.nodes.size(), false);
  for (size_t k = read.nodes.size(); k-- > 0;) {
    for (const uint32_t input : read.inputs_of(read.nodes[k])) {
      folds_below[k] = folds_below[k] || read.nodes[input].folds || folds_below[input];
    }
    read.nodes[k].folds_over_folds = read.nodes[k].folds && folds_below[k];
  }
  read.index_materialized();
  if (!read.any_materialized) return read;
  // The feeds of the root and of each materialized node: the materialized
  // nodes reached through nodes that are not (which have one parent each,
  // so these walks never meet).
  // Each walk also marks how it reaches each feed: through elementwise
  // nodes alone (each element of the feed read for the element at the same
  // place), or otherwise (a view, say).
  constexpr uint8_t kInPlace = 1;
  constexpr uint8_t kElsewhere = 2;
  std::vector<std::pair<uint32_t, bool>> pending;
  std::vector<uint32_t> found;
  std::vector<uint8_t> reached(read.nodes.size(), 0);
  for (size_t k = 0; k < read.nodes.size(); ++k) {
    ReadGraph::Node& node = read.nodes[k];
    if (k != 0 && !node.materialized) continue;
    node.first_feed = static_cast<uint32_t>(read.feeds.size());
    found.clear();
    uint32_t computed = 0;
    pending.clear();
    for (const uint32_t input : read.inputs_of(node)) pending.emplace_back(input, true);
    while (!pending.empty()) {
      const auto [at, in_place] = pending.back();
      pending.pop_back();
      const ReadGraph::Node& next = read.nodes[at];
      if (next.materialized) {
        found.push_back(at);
        reached[at] |= in_place ? kInPlace : kElsewhere;
      } else {
        computed += !next.leaf && !next.through ? 1 : 0;
        for (const uint32_t input : read.inputs_of(next)) {
          pending.emplace_back(input, in_place && next.same_regions);
        }
      }
    }
    node.scratch_outputs = static_cast<uint8_t>(std::min<uint32_t>(computed, 2));
    std::sort(found.begin(), found.end());
    found.erase(std::unique(found.begin(), found.end()), found.end());
    read.feeds.insert(read.feeds.end(), found.begin(), found.end());
    node.feed_count = static_cast<uint32_t>(found.size());
    // An elementwise node's donor: a feed of its shape and item layout that
    // it reads in place alone, whose memory its output may take.
    if (k != 0 && !node.leaf && node.same_regions && !node.folds) {
      const std::span<const uint64_t> shape = node.storage->shape();
      const Dtype& dtype = node.storage->dtype();
      for (const uint32_t feed : found) {
        const Storage& input = *read.nodes[feed].storage;
        if (reached[feed] == kInPlace && !read.nodes[feed].folds &&
            std::ranges::equal(input.shape(), shape) &&
            input.dtype().itemsize() == dtype.itemsize() &&
            input.dtype().alignment() >= dtype.alignment()) {
          node.donor = feed;
          break;
        }
      }
    }
    for (const uint32_t feed : found) reached[feed] = 0;
  }
  return read;
}

// The blocks of the compressed leaves under a tree of elementwise
// operations (each reads its inputs over its own region) and of views that
// move boxes without resizing them (flips, rolls, slices of unit steps,
// permutations), along the root's dims, when the leaves share one shape;
// none for any other graph. A box of the root that shape meets few blocks
// of each leaf.
std::optional<ArrayObject::LeafBlocks> find_leaf_blocks(const GraphWalk& graph) {
  if (graph.shared()) return std::nullopt;
  std::span<const GraphWalk::Node> nodes = graph.nodes();
  // Each node's dims as the root's: dims[k][d] is the root dim of node k's
  // dim d. In a tree every node has one parent, found before it.
  std::vector<DimList> dims(nodes.size());
  const size_t ndim = nodes[0].storage->shape().size();
  for (size_t d = 0; d < ndim; ++d) dims[0].push_back(static_cast<uint8_t>(d));
  std::optional<ArrayObject::LeafBlocks> blocks;
  for (size_t k = 0; k < nodes.size(); ++k) {
    const GraphWalk::Node& node = nodes[k];
    const Storage& storage = *node.storage;
    const std::span<const uint64_t> own = storage.shape();
    if (node.input_count == 0) {
      const StorageParamsView params = storage.params();
      if ((params.flags & STORAGE_FLAG_COMPRESSED) == 0) continue;  // in memory, or one value
      if (params.hint.block_shape.size() < own.size()) return std::nullopt;
      Dims leaf = Dims::with_len(ndim);
      for (size_t d = 0; d < own.size(); ++d) leaf[dims[k][d]] = params.hint.block_shape[d];
      if (blocks && !(blocks->shape == leaf)) return std::nullopt;
      uint64_t bytes = 0;
      if (__builtin_mul_overflow(saturating_item_count(leaf.span()),
                                 uint64_t{storage.dtype().itemsize()}, &bytes)) {
        bytes = UINT64_MAX;
      }
      blocks = ArrayObject::LeafBlocks{leaf, std::max(bytes, blocks ? blocks->bytes : 0)};
      continue;
    }
    const auto* permute = dynamic_cast<const PermuteDims*>(&storage);
    const auto* slice = dynamic_cast<const Slice*>(&storage);
    const bool same_dims = node.through || dynamic_cast<const SameLayoutView*>(&storage) ||
                           (slice != nullptr && slice->unit_steps()) ||
                           !storage.maps_input_regions();
    for (const uint32_t input : graph.inputs(node)) {
      const std::span<const uint64_t> shape = nodes[input].storage->shape();
      if (permute != nullptr) {
        dims[input] = DimList::with_len(own.size());
        for (size_t d = 0; d < own.size(); ++d) dims[input][permute->perm()[d]] = dims[k][d];
      } else if (same_dims && shape.size() == own.size() &&
                 (slice != nullptr || std::equal(own.begin(), own.end(), shape.begin()))) {
        dims[input] = dims[k];
      } else {
        return std::nullopt;
      }
    }
  }
  return blocks;
}

}  // namespace

const ArrayObject::GraphFacts& ArrayObject::graph_facts() const {
  std::call_once(graph_facts_once_, [&] {
    GraphFacts facts;
    const GraphWalk graph(as_storage());
    facts.reread_leaves = find_leaves_read_more_than_once(graph);
    if (graph.shared()) facts.read_graph = build_read_graph(graph);
    facts.leaf_blocks = find_leaf_blocks(graph);
    for (const GraphWalk::Node& node : graph.nodes()) {
      if (std::optional<std::span<const std::byte>> memory = node.storage->memory_range()) {
        const auto begin = reinterpret_cast<uintptr_t>(memory->data());
        facts.memory.emplace_back(begin, begin + memory->size());
      }
    }
    std::sort(facts.memory.begin(), facts.memory.end());
    uintptr_t end = 0;
    for (const auto& range : facts.memory) {
      end = std::max(end, range.second);
      facts.memory_end_so_far.push_back(end);
    }
    graph_facts_ = std::move(facts);
  });
  return graph_facts_;
}

std::span<const Storage* const> ArrayObject::leaves_read_more_than_once() const {
  return graph_facts().reread_leaves;
}

const ReadGraph& ArrayObject::read_graph() const {
  return graph_facts().read_graph;
}

const std::optional<ArrayObject::LeafBlocks>& ArrayObject::leaf_blocks() const {
  return graph_facts().leaf_blocks;
}

bool ArrayObject::reads_memory_in(const std::byte* begin, size_t size) const {
  const GraphFacts& facts = graph_facts();
  const auto first = reinterpret_cast<uintptr_t>(begin);
  const uintptr_t last = first + size;
  // The ranges that begin before `last`; one of them meets the bytes when
  // the largest end among them lies after `first`.
  const auto before = std::lower_bound(
      facts.memory.begin(), facts.memory.end(), last,
      [](const std::pair<uintptr_t, uintptr_t>& range, uintptr_t at) { return range.first < at; });
  if (before == facts.memory.begin()) return false;
  return facts.memory_end_so_far[static_cast<size_t>(before - facts.memory.begin()) - 1] > first;
}

ArrayMeta compute_array_meta(const Storage& storage) {
  std::span<const uint64_t> shape = storage.shape();
  if (shape.size() > NDIM_MAX) [[unlikely]] {
    panic(too_many_dimensions_error(shape.size()).message());
  }
  return ArrayMeta{storage.dtype(), clone_params_hint(storage.params()), Dims::from(shape)};
}

namespace {

// Releasing the root of a long chain would otherwise recurse once per node
// (each storage's destructor releases its inputs). While one release is
// running on this thread, objects whose last handle goes are queued and
// destroyed in a loop. The queue is a list threaded through the objects'
// `next_release_` links: it cannot fail to grow inside a noexcept release.
struct PendingReleases {
  std::shared_ptr<const ArrayObject> head;
  bool draining = false;
  ~PendingReleases();
};
// Trivially destructible, so it stays readable after the list is gone: a
// handle in a static or thread_local destroyed after the list (at thread or
// process exit) must not queue into a destroyed vector.
thread_local bool pending_releases_gone = false;
PendingReleases::~PendingReleases() {
  pending_releases_gone = true;
}

}  // namespace

void ArrayRef::release(std::shared_ptr<const ArrayObject>&& object) noexcept {
  // A moved-from handle, or one that is not the last: nothing to queue, and
  // the thread's queue is not touched (the handles that op construction
  // copies and drops are mostly these). Should another thread drop the last
  // other handle at the same moment, this reset destroys the object, and its
  // inputs' releases start a queue of their own here.
  if (!object) return;
  if (object.use_count() > 1) {
    object.reset();
    return;
  }
  thread_local PendingReleases pending;
  if (pending_releases_gone) {
    object.reset();  // recursive, but only during exit
    return;
  }
  if (pending.draining) {
    // Only the sole owner may touch the link: with one owner left (this
    // handle) no other thread can reach the object. An object still shared
    // is merely let go; should another thread drop its last handle at the
    // same moment and this reset destroy it, its inputs queue here all the
    // same, as draining is set.
    if (object.use_count() == 1) {
      object->next_release_ = std::move(pending.head);
      pending.head = std::move(object);
    } else {
      object.reset();
    }
    return;
  }
  pending.draining = true;
  object.reset();
  while (pending.head) {
    std::shared_ptr<const ArrayObject> next = std::move(pending.head);
    pending.head = std::move(next->next_release_);
    next.reset();
  }
  pending.draining = false;
}

ArrayRef::ArrayRef(std::shared_ptr<const ArrayObject> object) : object_(std::move(object)) {
  VOQ_ASSERT(object_ != nullptr, "ArrayRef over no object");
}

ArrayRef& ArrayRef::operator=(const ArrayRef& other) {
  if (this != &other) {
    std::shared_ptr<const ArrayObject> old = std::move(object_);
    object_ = other.object_;
    release(std::move(old));
  }
  return *this;
}

ArrayRef& ArrayRef::operator=(ArrayRef&& other) noexcept {
  if (this != &other) {
    std::shared_ptr<const ArrayObject> old = std::move(object_);
    object_ = std::move(other.object_);
    release(std::move(old));
  }
  return *this;
}

ArrayRef::~ArrayRef() {
  release(std::move(object_));
}

namespace {

// The stack a read keeps in reserve, several times the most that a read
// takes between two checks with what a leaf's read, an error or the Ctrl-C
// poll may add below the last one (at most 12 KiB measured, the level of a
// reduction over a stack of its input read twice; 32 KiB under
// AddressSanitizer, whose frames are larger). Python signal handlers, which
// may need far more, never run this deep (see ReadContext's interrupt check).
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr bool SANITIZED_FRAMES = true;
#elif defined(__has_feature)
constexpr bool SANITIZED_FRAMES =
    __has_feature(address_sanitizer) || __has_feature(thread_sanitizer);
#else
constexpr bool SANITIZED_FRAMES = false;
#endif
constexpr size_t READ_STACK_MARGIN = (SANITIZED_FRAMES ? size_t{256} : size_t{64}) << 10;

// A read recurses at least once per level of the graph under it (each
// storage reads its inputs through their handles, and a reduction or a join
// adds frames of its own), so how deep a graph a thread can read depends on
// the stack it has. A read refuses to go deeper while less than the margin
// is left: the error ends the read before the stack does.
Status check_read_stack(ReadContext& ctx) {
  size_t left = stack_bytes_left();
  // The stack limit may have changed since the thread's bounds were taken
  // (the main thread's stack grows up to it): a read that goes deeper than
  // the margin looks at it once, before it could meet a lowered one. Small
  // reads never pay for the look.
  if (left + READ_STACK_MARGIN < ctx.outermost_stack_left() && ctx.take_stack_limit_look())
      [[unlikely]] {
    refresh_stack_limit();
    left = stack_bytes_left();
  }
  if (left >= READ_STACK_MARGIN) [[likely]]
    return {};
  return fail(ErrorKind::InvalidArgument,
              "the chain of arrays is too deep to read with the stack this thread has; compact "
              "a part of it first");
}

// One level of a read through `array`'s handle (inlined twice: the levels
// below the outermost take one frame each).
[[gnu::always_inline]] inline Result<StridedBuf> read_level(const ArrayRef& array,
                                                            std::span<const Range> region,
                                                            ReadContext& ctx, StridedBuf* out) {
  VOQ_TRY_STATUS(check_read_stack(ctx));
  // Polled as nodes are evaluated, not only between pieces, so that a read
  // of one long piece (a deep chain over a whole in-memory array) stops
  // soon after a Ctrl-C too.
  VOQ_TRY_STATUS(ctx.poll_interrupt());
  const Storage& storage = array.as_storage();
  if (const ReadPlan* plan = ctx.read_plan()) {
    if (std::optional<StridedBuf> kept = plan->take(&storage, region, ctx)) {
      if (out == nullptr) return std::move(*kept);
      VOQ_TRY_STATUS(check_out_buffer(out, region.size()));
      const Dims extents = region_extents(region);
      VOQ_TRY_STATUS(check_out_covers_region(*out, extents.span(), storage.dtype().itemsize()));
      strided_buf_copy_from(*out, kept->data(), kept->strides().span(), extents.span(),
                            storage.dtype());
      return StridedBuf::writable_borrow(out->data_mut(), out->strides().span());
    }
  }
  ctx.observe_read(storage, region);
  return storage.read(region, ctx, out);
}

}  // namespace

Result<StridedBuf> ArrayRef::read(std::span<const Range> region, ReadContext& ctx,
                                  StridedBuf* out) const {
  if (!ctx.in_handle_read()) [[unlikely]]
    return read_outermost(region, ctx, out);
  return read_level(*this, region, ctx, out);
}

Result<StridedBuf> ArrayRef::read_outermost(std::span<const Range> region, ReadContext& ctx,
                                            StridedBuf* out) const {
  const ReadContext::OutermostHandleRead outermost(ctx);
  while (true) {
    Result<StridedBuf> result = read_level(*this, region, ctx, out);
    if (result.has_value() || result.error().kind() != ErrorKind::Interrupted ||
        !ctx.interrupt_unwinding()) {
      return result;
    }
    // A deep poll found work that must not run there (a signal handler):
    // done here, a few frames below where the read began, and when it lets
    // the read go on the region is read again.
    VOQ_TRY_STATUS(ctx.answer_interrupt());
  }
}

StorageDescription ArrayRef::describe() const {
  return {"Any", {&as_storage()}};
}

std::optional<EncodedBlocks> ArrayRef::encoded_blocks() const {
  return as_storage().encoded_blocks();
}

std::optional<std::span<const std::byte>> ArrayRef::memory_range() const {
  return as_storage().memory_range();
}

}  // namespace voq
