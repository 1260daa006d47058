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
  return static_cast<size_t>(h ^ (h >> 29));
}

std::span<const std::byte> NodeOutputMemo::find(uint64_t node, std::span<const Range> region) {
  if (index_.empty()) return {};
  auto it = index_.find(KeptRegionKey{node, Region::from(region)});
  if (it == index_.end()) return {};
  entries_.splice(entries_.begin(), entries_, it->second);
  return it->second->data.bytes();
}

void NodeOutputMemo::insert(uint64_t node, std::span<const Range> region, const StridedBuf& data,
                            std::span<const uint64_t> extents, const Dtype& dtype) {
  const uint64_t itemsize = dtype.itemsize();
  uint64_t bytes = itemsize;
  for (uint64_t extent : extents) bytes = checked_mul_or_panic(bytes, extent);
  VOQ_ASSERT(keeps(bytes), "assertion failed: a kept node output fits the memo's budget");
  KeptRegionKey key{node, Region::from(region)};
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
  held_bytes_ += bytes + kEntryBytes;
  peak_bytes_ = std::max(peak_bytes_, held_bytes_);
}

void NodeOutputMemo::drop_oldest() {
  VOQ_ASSERT(!entries_.empty(), "assertion failed: the memo holds an output to evict");
  Entry& oldest = entries_.back();
  index_.erase(oldest.key);
  held_bytes_ -= oldest.data.len() + kEntryBytes;
  entries_.pop_back();
}

void NodeOutputMemo::clear() {
  index_.clear();
  entries_.clear();
  held_bytes_ = 0;
}

std::optional<StridedBuf> SharedNodeOutputs::take(const Storage* storage,
                                                  std::span<const Range> region) {
  if (exact_.empty()) return std::nullopt;
  // The region itself, or else a kept region around it (a parent that asks
  // for a part of what another asked for whole), looked for among the few
  // regions a node usually has kept.
  std::optional<Entries::iterator> entry;
  if (const auto it = exact_.find(KeptRegionKey{reinterpret_cast<uintptr_t>(storage),
                                                Region::from(region)});
      it != exact_.end()) {
    entry = it->second;
  } else if (const auto found = by_node_.find(storage);
             found != by_node_.end() && found->second.size() <= kRegionsSearched) {
    for (const Entries::iterator kept : found->second) {
      if (kept->nonnegative_strides && region_contains(kept->region.span(), region)) {
        entry = kept;
        break;
      }
    }
  }
  if (!entry) return std::nullopt;
  const Entries::iterator kept = *entry;
  StridedBuf view = view_of(*kept, region);
  if (kept->waiting != SharedNode::KEPT && --kept->waiting == 0) {
    erase(kept);
  } else {
    entries_.splice(entries_.begin(), entries_, kept);
  }
  return view;
}

StridedBuf SharedNodeOutputs::insert(const Storage* storage, std::span<const Range> region,
                                     uint32_t parents, StridedBuf output, uint64_t bytes) {
  const uint64_t limit = std::max(kBudgetBytes, 2 * bytes);
  while (!entries_.empty() && held_bytes_ + bytes > limit) erase(std::prev(entries_.end()));
  const uint32_t waiting = parents == SharedNode::KEPT ? parents : parents > 0 ? parents - 1 : 0;
  bool nonnegative = true;
  for (const int64_t stride : output.strides()) nonnegative &= stride >= 0;
  entries_.push_front(Entry{storage, Region::from(region),
                            std::make_shared<const StridedBuf>(std::move(output)), bytes, waiting,
                            nonnegative});
  StridedBuf view = view_of(entries_.front(), region);
  if (waiting == 0) {
    entries_.pop_front();
    return view;
  }
  KeptRegionKey key{reinterpret_cast<uintptr_t>(storage), Region::from(region)};
  if (const auto it = exact_.find(key); it != exact_.end()) erase(it->second);
  exact_.emplace(std::move(key), entries_.begin());
  by_node_[storage].push_back(entries_.begin());
  held_bytes_ += bytes;
  peak_bytes_ = std::max(peak_bytes_, held_bytes_);
  return view;
}

StridedBuf SharedNodeOutputs::view_of(const Entry& entry, std::span<const Range> region) {
  const StridedBuf& output = *entry.output;
  uint64_t offset = 0;
  for (size_t d = 0; d < region.size(); ++d) {
    const uint64_t stride = static_cast<uint64_t>(output.strides()[d]);
    offset += (region[d].begin - entry.region[d].begin) * stride;
  }
  return StridedBuf::shared_view(output.data().subspan(static_cast<size_t>(offset)),
                                 output.strides().span(), entry.output);
}

void SharedNodeOutputs::erase(Entries::iterator entry) {
  held_bytes_ -= entry->bytes;
  exact_.erase(KeptRegionKey{reinterpret_cast<uintptr_t>(entry->storage), entry->region});
  const auto found = by_node_.find(entry->storage);
  std::vector<Entries::iterator>& kept = found->second;
  kept.erase(std::find(kept.begin(), kept.end(), entry));
  if (kept.empty()) by_node_.erase(found);
  entries_.erase(entry);
}

void SharedNodeOutputs::clear() {
  exact_.clear();
  by_node_.clear();
  entries_.clear();
  held_bytes_ = 0;
  nodes_ = {};
}

}  // namespace voq
