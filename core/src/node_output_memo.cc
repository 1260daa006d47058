/*
 * Keeps copies of node outputs in a recency list, with a hash index from node and region to list
 * position. A lookup moves its entry to the front, and an insertion evicts from the back until the
 * new output fits. List, index and byte count must change together.
 */
#include "node_output_memo.h"

#include <algorithm>
#include <utility>

#include "panic.h"
#include "util/iter/strides.h"

namespace voq {

namespace {

// Enough for every dtype's element alignment.
constexpr uint64_t kAlignment = 64;

}  // namespace

size_t KeptRegionKeyHash::operator()(const KeptRegionKey& key) const {
  uint64_t h = key.node * 0x9E3779B97F4A7C15ull;
  for (const Range& range : key.region) {
    h = (h ^ range.begin) * 0x100000001B3ull;
    h = (h ^ range.end) * 0x100000001B3ull;
  }
  // Multiplication carries only upwards, so the high bits are folded back into the low ones.
  return static_cast<size_t>(h ^ (h >> 29));
}

std::span<const std::byte> NodeOutputMemo::find(uint64_t node, std::span<const Range> region) {
  if (index_.empty()) return {};
  auto it = index_.find(KeptRegionKey{node, Region::from(region)});
  if (it == index_.end()) return {};
  // Splicing relinks the entry without moving it, so the iterator in the index and the entry's
  // bytes stay valid.
  entries_.splice(entries_.begin(), entries_, it->second);
  return it->second->data.bytes();
}

void NodeOutputMemo::insert(uint64_t node, std::span<const Range> region, const StridedBuf& data,
                            std::span<const uint64_t> extents, const Dtype& dtype) {
  const uint64_t itemsize = dtype.itemsize();
  uint64_t bytes = itemsize;
  // A zero extent makes the product 0, which the assertion below rejects.
  for (uint64_t extent : extents) bytes = checked_mul_or_panic(bytes, extent);
  VOQ_ASSERT(keeps(bytes), "assertion failed: a kept node output fits the memo's budget");
  KeptRegionKey key{node, Region::from(region)};
  // A duplicate leaves the first copy, its place in the list and the byte count unchanged.
  if (index_.contains(key)) return;
  while (held_bytes_ + bytes + kEntryBytes > kBudgetBytes) drop_oldest();

  AlignedVec kept(kAlignment);
  kept.reserve(bytes);
  kept.set_len(bytes);
  const Strides strides = row_major_strides(extents, static_cast<int64_t>(itemsize));
  StridedBuf copy = StridedBuf::writable_borrow(kept.bytes(), strides.span());
  strided_buf_copy_from(copy, data.data(), data.strides().span(), extents, dtype);

  entries_.push_front(Entry{key, std::move(kept)});
  index_.emplace(std::move(key), entries_.begin());
  // Three f64 values are charged 24 + 128 = 152 bytes; drop_oldest subtracts the same sum.
  held_bytes_ += bytes + kEntryBytes;
  peak_bytes_ = std::max(peak_bytes_, held_bytes_);
}

void NodeOutputMemo::drop_oldest() {
  VOQ_ASSERT(!entries_.empty(), "assertion failed: the memo holds an output to evict");
  Entry& oldest = entries_.back();
  // Must precede pop_back, which destroys the key referred to here.
  index_.erase(oldest.key);
  held_bytes_ -= oldest.data.len() + kEntryBytes;
  entries_.pop_back();
}

void NodeOutputMemo::clear() {
  index_.clear();
  entries_.clear();
  held_bytes_ = 0;
}

}  // namespace voq
