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

std::optional<StridedBuf> SharedLeafPieces::find(uint64_t leaf, std::span<const Range> region) {
  if (index_.empty()) return std::nullopt;
  auto it = index_.find(KeptRegionKey{leaf, Region::from(region)});
  if (it == index_.end()) return std::nullopt;
  entries_.splice(entries_.begin(), entries_, it->second);
  return view_of(*it->second);
}

StridedBuf SharedLeafPieces::insert(uint64_t leaf, std::span<const Range> region, PooledBuf piece,
                                    uint64_t bytes, std::span<const int64_t> strides) {
  KeptRegionKey key{leaf, Region::from(region)};
  if (auto it = index_.find(key); it != index_.end()) {
    entries_.erase(it->second);
    index_.erase(it);
  }
  const uint64_t limit = std::max(kBudgetBytes, bytes);
  while (!entries_.empty() && held_bytes_ + bytes > limit) {
    held_bytes_ -= entries_.back().bytes;
    index_.erase(entries_.back().key);
    entries_.pop_back();
  }
  entries_.push_front(Entry{key, std::make_shared<const PooledBuf>(std::move(piece)), bytes,
                            StridedBuf::StrideList::from(strides)});
  index_.emplace(std::move(key), entries_.begin());
  held_bytes_ += bytes;
  peak_bytes_ = std::max(peak_bytes_, held_bytes_);
  return view_of(entries_.front());
}

StridedBuf SharedLeafPieces::view_of(const Entry& entry) {
  return StridedBuf::shared_view(entry.piece->bytes().first(static_cast<size_t>(entry.bytes)),
                                 entry.strides.span(), entry.piece);
}

void SharedLeafPieces::clear() {
  index_.clear();
  entries_.clear();
  held_bytes_ = 0;
}

std::optional<StridedBuf> SharedNodeOutputs::take(const Storage* storage,
                                                  std::span<const Range> region) {
  if (index_.empty()) return std::nullopt;
  auto it = index_.find(KeptRegionKey{reinterpret_cast<uintptr_t>(storage), Region::from(region)});
  if (it == index_.end()) return std::nullopt;
  const Entries::iterator entry = it->second;
  StridedBuf view = view_of(*entry);
  if (entry->waiting != SharedNode::KEPT && --entry->waiting == 0) {
    erase(entry);
  } else {
    entries_.splice(entries_.begin(), entries_, entry);
  }
  return view;
}

StridedBuf SharedNodeOutputs::insert(const Storage* storage, std::span<const Range> region,
                                     uint32_t parents, StridedBuf output, uint64_t bytes) {
  KeptRegionKey key{reinterpret_cast<uintptr_t>(storage), Region::from(region)};
  if (auto it = index_.find(key); it != index_.end()) erase(it->second);
  const uint64_t limit = std::max(kBudgetBytes, 2 * bytes);
  while (!entries_.empty() && held_bytes_ + bytes > limit) erase(std::prev(entries_.end()));
  const uint32_t waiting = parents == SharedNode::KEPT ? parents : parents > 0 ? parents - 1 : 0;
  entries_.push_front(
      Entry{key, std::make_shared<const StridedBuf>(std::move(output)), bytes, waiting});
  StridedBuf view = view_of(entries_.front());
  if (entries_.front().waiting == 0) {
    entries_.pop_front();
    return view;
  }
  index_.emplace(std::move(key), entries_.begin());
  held_bytes_ += bytes;
  peak_bytes_ = std::max(peak_bytes_, held_bytes_);
  return view;
}

StridedBuf SharedNodeOutputs::view_of(const Entry& entry) {
  return StridedBuf::shared_view(entry.output->data(), entry.output->strides().span(),
                                 entry.output);
}

void SharedNodeOutputs::erase(Entries::iterator entry) {
  held_bytes_ -= entry->bytes;
  index_.erase(entry->key);
  entries_.erase(entry);
}

void SharedNodeOutputs::clear() {
  index_.clear();
  entries_.clear();
  held_bytes_ = 0;
  nodes_ = {};
}

}  // namespace voq
