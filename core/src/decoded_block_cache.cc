#include "decoded_block_cache.h"

#include <algorithm>
#include <atomic>
#include <utility>

#include "dimension.h"
#include "panic.h"
#include "util/aligned_alloc.h"

namespace voq {

DecodedBlockCache::DecodedBlockCache(DecodedBlockCache&& other) noexcept
    : entries_(std::move(other.entries_)),
      index_(std::move(other.index_)),
      held_bytes_(std::exchange(other.held_bytes_, 0)),
      peak_bytes_(other.peak_bytes_),
      clock_(other.clock_) {
  other.entries_.clear();
  other.index_.clear();
}

DecodedBlockCache& DecodedBlockCache::operator=(DecodedBlockCache&& other) noexcept {
  if (this != &other) {
    clear();
    entries_ = std::move(other.entries_);
    index_ = std::move(other.index_);
    held_bytes_ = std::exchange(other.held_bytes_, 0);
    peak_bytes_ = other.peak_bytes_;
    clock_ = other.clock_;
    other.entries_.clear();
    other.index_.clear();
  }
  return *this;
}

uint64_t DecodedBlockCache::new_source_id() {
  static std::atomic<uint64_t> next{1};
  return next.fetch_add(1, std::memory_order_relaxed);
}

std::span<const std::byte> DecodedBlockCache::find(uint64_t source, uint64_t block) {
  if (index_.empty()) return {};
  auto it = index_.find(Key{source, block});
  if (it == index_.end()) return {};
  Entry& entry = entries_[it->second];
  entry.last_use = ++clock_;
  return {entry.ptr, static_cast<size_t>(entry.capacity)};
}

void DecodedBlockCache::unfile(Entry& entry) {
  if (entry.filed) index_.erase(entry.key);
  entry.filed = false;
}

void DecodedBlockCache::free_entry(size_t index) {
  Entry& entry = entries_[index];
  unfile(entry);
  free_aligned(entry.ptr, entry.capacity, entry.alignment);
  held_bytes_ -= entry.capacity;
  // The last entry takes the freed place; its key must follow it.
  if (index + 1 != entries_.size()) {
    entry = entries_.back();
    if (entry.filed) index_[entry.key] = index;
  }
  entries_.pop_back();
}

DecodedBlockCache::Slot DecodedBlockCache::reserve(uint64_t bytes, uint64_t alignment) {
  VOQ_ASSERT(bytes > 0, "assertion failed: cached block bytes > 0");
  const uint64_t limit = std::max(kBudgetBytes, checked_mul_or_panic(bytes, kMinBlocks));
  // An unfiled slot of this size (kept by `clear`, or left by a failed
  // decode) is taken first.
  for (size_t i = 0; i < entries_.size(); ++i) {
    Entry& entry = entries_[i];
    if (!entry.filed && entry.capacity == bytes && entry.alignment >= alignment) {
      entry.last_use = ++clock_;
      return Slot{i, {entry.ptr, static_cast<size_t>(bytes)}};
    }
  }
  // Blocks of one storage all have one size, so an evicted block's memory is
  // usually taken over as it is.
  while (held_bytes_ + bytes > limit && !entries_.empty()) {
    size_t oldest = 0;
    for (size_t i = 1; i < entries_.size(); ++i) {
      if (entries_[i].last_use < entries_[oldest].last_use) oldest = i;
    }
    Entry& victim = entries_[oldest];
    if (victim.capacity == bytes && victim.alignment >= alignment) {
      unfile(victim);
      victim.last_use = ++clock_;
      return Slot{oldest, {victim.ptr, static_cast<size_t>(bytes)}};
    }
    free_entry(oldest);
  }
  Entry entry;
  entry.alignment = std::max<uint64_t>(alignment, 64);
  entry.ptr = alloc_aligned(bytes, entry.alignment);
  entry.capacity = bytes;
  entry.last_use = ++clock_;
  entries_.push_back(entry);
  held_bytes_ += bytes;
  peak_bytes_ = std::max(peak_bytes_, held_bytes_);
  return Slot{entries_.size() - 1, {entry.ptr, static_cast<size_t>(bytes)}};
}

void DecodedBlockCache::commit(const Slot& slot, uint64_t source, uint64_t block) {
  VOQ_ASSERT(slot.index < entries_.size() && entries_[slot.index].ptr == slot.bytes.data(),
             "assertion failed: committed slot is the reserved one");
  Entry& entry = entries_[slot.index];
  const Key key{source, block};
  auto [it, inserted] = index_.try_emplace(key, slot.index);
  if (!inserted) {
    // The same block filed twice (decoded again after a miss): keep the new one.
    entries_[it->second].filed = false;
    it->second = slot.index;
  }
  entry.key = key;
  entry.filed = true;
  entry.last_use = ++clock_;
}

void DecodedBlockCache::clear() {
  for (Entry& entry : entries_) free_aligned(entry.ptr, entry.capacity, entry.alignment);
  entries_.clear();
  index_.clear();
  held_bytes_ = 0;
}

void DecodedBlockCache::forget_all() {
  index_.clear();
  // One slot's memory stays for the next read: reads of single elements
  // each decode one block, and would otherwise allocate a block each.
  while (entries_.size() > 1) free_entry(entries_.size() - 1);
  if (!entries_.empty()) entries_[0].filed = false;
}

}  // namespace voq
