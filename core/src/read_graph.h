// The shape of an array's graph as read plans see it, found once per array.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <utility>
#include <vector>

#include "dimension.h"

namespace voq {

class Storage;

// Every storage of the graph under an array once (handles, which only pass
// reads on, are linked through), root first and every node after all its
// parents, with the nodes a read computes once per band
// (materialized: their output is kept for all the parents that ask for parts
// of it) and, for each materialized node and the root, the materialized
// nodes its own computation takes from (its feeds).
struct ReadGraph {
  static constexpr uint32_t kNoGroup = UINT32_MAX;
  struct Node {
    const Storage* storage = nullptr;
    uint32_t first_input = 0;
    uint32_t input_count = 0;
    uint32_t first_feed = 0;
    uint32_t feed_count = 0;
    // Kept per band: several parents read it, or a broadcast, tile or repeat
    // reads it again and again (a leaf only when its data do not lie in
    // memory: its reads decode), when its part fits the read's budget.
    bool materialized = false;
    bool leaf = false;
    // Reads each input over its own region (an elementwise op): a plan
    // carries the region down without asking the storage.
    bool same_regions = false;
    // Names far-apart parts of an input apart (Storage::input_boxes).
    bool parts_apart = false;
    bool through = false;  // a handle that could not be linked through (computes nothing)
    // For the root and materialized nodes: the outputs of their own size,
    // up to 2, that computing them holds at once besides their own (those of
    // the nodes it computes on the way, which are not kept).
    uint8_t scratch_outputs = 0;
    // The reductions of one input are one fold group: a band computes them
    // together, in one pass over their input. kNoGroup for other nodes.
    uint32_t fold_group = kNoGroup;
    uint16_t itemsize = 0;
    // A reduction (it folds its one input): its input bytes that one
    // element of its output needs, which no band of a read makes smaller.
    bool folds = false;
    // A reduction with another reduction below it (a level of a recurrence
    // through reductions).
    bool folds_over_folds = false;
    uint64_t unit_input_bytes = 0;
    // A block-compressed leaf's block shape (a read of a box of it decodes
    // the blocks the box meets whole); empty for other nodes.
    Dims leaf_block;
    // For an elementwise materialized node, a feed of its shape that its
    // computation reads only at the place of each output element, through
    // elementwise nodes alone: its output may be computed into that feed's
    // memory once nothing else will read it. kNoNode for others.
    uint32_t donor = UINT32_MAX;
  };
  std::vector<Node> nodes;
  std::vector<uint32_t> inputs;  // node indices, `first_input` on
  std::vector<uint32_t> feeds;   // node indices, `first_feed` on
  bool any_materialized = false;
  bool any_folds = false;  // it has reductions
  // The fewest columns of a block-compressed leaf's blocks, among leaves
  // whose blocks are narrower than the leaf along its innermost dim
  // (strips); UINT64_MAX when there is none.
  uint64_t narrowest_leaf_strip = UINT64_MAX;
  static constexpr uint32_t kNoNode = UINT32_MAX;
  // The materialized node computing `storage`, kNoNode when none. A read
  // asks at every node it reads through a handle, most of which are not.
  uint32_t materialized_node(const Storage* storage) const {
    if (materialized_slots.empty()) return kNoNode;
    const size_t mask = materialized_slots.size() - 1;
    for (size_t i = slot_of(storage, mask);; i = (i + 1) & mask) {
      const auto& [held, node] = materialized_slots[i];
      if (held == storage) return node;
      if (held == nullptr) return kNoNode;
    }
  }
  // Builds the table materialized_node() looks in, from the nodes.
  void index_materialized();

  std::span<const uint32_t> inputs_of(const Node& node) const {
    return std::span<const uint32_t>(inputs).subspan(node.first_input, node.input_count);
  }
  std::span<const uint32_t> feeds_of(const Node& node) const {
    return std::span<const uint32_t>(feeds).subspan(node.first_feed, node.feed_count);
  }

 private:
  // Open addressing over a power of two at least twice the materialized
  // nodes, so that a probe ends at an empty slot within a few steps.
  std::vector<std::pair<const Storage*, uint32_t>> materialized_slots;
  static size_t slot_of(const Storage* storage, size_t mask) {
    const auto bits = static_cast<uint64_t>(reinterpret_cast<uintptr_t>(storage));
    return static_cast<size_t>(((bits >> 4) * 0x9E3779B97F4A7C15ULL) >> 32) & mask;
  }
};

}  // namespace voq
