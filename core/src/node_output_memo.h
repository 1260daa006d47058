// Outputs kept for the rest of one read that no read plan sizes: those of
// reductions and reshapes whose output the pieces of an unplanned read ask
// for in parts (a reduction read through a reshape), so that each region is
// computed once.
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

}  // namespace voq
