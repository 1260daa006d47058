// Outputs kept for the rest of one read: those of reductions, so that a
// reduction whose output many pieces of the read ask for (a keepdim
// reduction under a broadcast, a reduction read through a reshape) computes
// each region once; and those of nodes that several parents read, which the
// parents share without a copy.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <list>
#include <memory>
#include <optional>
#include <span>
#include <unordered_map>
#include <vector>

#include "array.h"
#include "dimension.h"
#include "dtype.h"
#include "storage/buf.h"
#include "util/aligned_vec.h"
#include "util/buf_pool.h"

namespace voq {

// The key of a kept output: whose it is (a node's or leaf's number) and the
// region it was read for.
struct KeptRegionKey {
  uint64_t node = 0;
  Region region;
  friend bool operator==(const KeptRegionKey&, const KeptRegionKey&) = default;
};
struct KeptRegionKeyHash {
  size_t operator()(const KeptRegionKey& key) const;
};

// A bounded least-recently-used set of node outputs, keyed by the node's
// number (`DecodedBlockCache::new_source_id`) and the region it was read
// for. Each output is held row-major over its region in memory of the memo's
// own; the end of every read forgets them all (`clear`). An output larger
// than the budget is never kept, so the memo never holds more than the
// budget. Serves one read at a time, like the read context that owns it.
class NodeOutputMemo {
 public:
  static constexpr uint64_t kBudgetBytes = uint64_t{4} << 20;
  // What an entry costs beyond its output bytes (its key and links), charged
  // to the budget so that many one-element outputs stay bounded too.
  static constexpr uint64_t kEntryBytes = 128;

  // Whether an output of `bytes` bytes is kept at all.
  static bool keeps(uint64_t bytes) { return bytes > 0 && bytes <= kBudgetBytes - kEntryBytes; }

  // The output of `node` over `region` (row-major, as inserted), or an empty
  // span when the memo does not hold it.
  std::span<const std::byte> find(uint64_t node, std::span<const Range> region);

  // Keeps a copy of `data` (the node's output over `region`, of `extents`
  // and `dtype`, at data's strides), evicting the least recently used
  // outputs to stay in budget. The output must be one `keeps` accepts.
  void insert(uint64_t node, std::span<const Range> region, const StridedBuf& data,
              std::span<const uint64_t> extents, const Dtype& dtype);

  // Frees every output.
  void clear();

  // The bytes held, entry costs included.
  uint64_t held_bytes() const { return held_bytes_; }
  // The largest number of bytes held at once since construction.
  uint64_t peak_bytes() const { return peak_bytes_; }

 private:
  struct Entry {
    KeptRegionKey key;
    AlignedVec data;
  };
  using Entries = std::list<Entry>;  // most recently used first

  void drop_oldest();

  Entries entries_;
  std::unordered_map<KeptRegionKey, Entries::iterator, KeptRegionKeyHash> index_;
  uint64_t held_bytes_ = 0;
  uint64_t peak_bytes_ = 0;
};

// What a read computes of the nodes that several parents read
// (`ArrayObject::shared_nodes`), keyed by the node and the region: the first
// parent to ask for a region computes it, and the parents after it share the
// result as read-only views (a parent that asks for a part of a kept region
// gets a view of that part). An output is let go once as many reads as the
// node has parents have taken it (no parent of this read needs it again; a
// KEPT node's never), or sooner when the outputs waiting for their parents
// outgrow the budget (the least recently used first: a later parent then
// computes it again). The end of every read lets them all go (`clear`).
class SharedNodeOutputs {
 public:
  // A read usually holds a few outputs at once, each at most one piece of
  // the read: room for several pieces of the largest read size. (A whole
  // in-memory read is one piece, of any size: two such outputs are kept.)
  static constexpr uint64_t kBudgetBytes = uint64_t{8} << 20;

  // The shared nodes of the graph being read; borrowed, as long as the
  // array being read lives.
  void set_nodes(std::span<const SharedNode> nodes) { nodes_ = nodes; }
  // How many parents read `storage` in the graph being read; 0 when it has
  // one or none, or when it is not a node of that graph.
  uint32_t parents_of(const Storage* storage) const {
    if (nodes_.empty()) return 0;
    const auto it = std::lower_bound(nodes_.begin(), nodes_.end(), SharedNode{storage, 0});
    return it != nodes_.end() && it->storage == storage ? it->parents : 0;
  }

  // A read-only view of what `storage` computed for `region`, taken by one
  // more parent, or none when nothing is kept.
  std::optional<StridedBuf> take(const Storage* storage, std::span<const Range> region);

  // Keeps `output` (what `storage`, read by `parents` parents, computed for
  // `region`; `bytes` is the memory it holds, 0 for a view of memory held
  // elsewhere) and returns the first parent's view of it.
  StridedBuf insert(const Storage* storage, std::span<const Range> region, uint32_t parents,
                    StridedBuf output, uint64_t bytes);

  void clear();

  uint64_t held_bytes() const { return held_bytes_; }
  uint64_t peak_bytes() const { return peak_bytes_; }

 private:
  struct Entry {
    const Storage* storage;
    Region region;
    std::shared_ptr<const StridedBuf> output;
    uint64_t bytes = 0;
    uint32_t waiting = 0;  // parents yet to take it, or SharedNode::KEPT
    bool nonnegative_strides = true;  // parts of it can be handed out as views
  };
  using Entries = std::list<Entry>;  // most recently used first

  // The view of `region` (inside the entry's region) of the entry.
  static StridedBuf view_of(const Entry& entry, std::span<const Range> region);
  void erase(Entries::iterator entry);

  std::span<const SharedNode> nodes_;
  Entries entries_;
  // A node with more kept regions than this (many pieces of it, kept for a
  // broadcast) is served its exact regions only.
  static constexpr size_t kRegionsSearched = 8;
  std::unordered_map<KeptRegionKey, Entries::iterator, KeptRegionKeyHash> exact_;
  std::unordered_map<const Storage*, std::vector<Entries::iterator>> by_node_;
  uint64_t held_bytes_ = 0;
  uint64_t peak_bytes_ = 0;
};

}  // namespace voq
