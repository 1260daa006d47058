#include "decoded_block_cache.h"

#include <algorithm>
#include <atomic>
#include <optional>
#include <utility>

#include "dimension.h"
#include "panic.h"
#include "util/aligned_alloc.h"

namespace voq {

DecodedBlockCache::DecodedBlockCache(DecodedBlockCache&& other) noexcept
    : entries_(std::move(other.entries_)),
      vacant_(std::move(other.vacant_)),
      index_(std::move(other.index_)),
      let_go_(std::move(other.let_go_)),
      spent_(std::move(other.spent_)),
      thrashing_(std::exchange(other.thrashing_, false)),
      came_back_(std::exchange(other.came_back_, false)),
      uses_(std::exchange(other.uses_, 0)),
      held_bytes_(std::exchange(other.held_bytes_, 0)),
      peak_bytes_(other.peak_bytes_) {
  std::copy(std::begin(other.lists_), std::end(other.lists_), std::begin(lists_));
  std::fill(std::begin(other.lists_), std::end(other.lists_), List{});
  other.entries_.clear();
  other.vacant_.clear();
  other.index_.clear();
  other.let_go_.clear();
  other.spent_.clear();
}

DecodedBlockCache& DecodedBlockCache::operator=(DecodedBlockCache&& other) noexcept {
  if (this != &other) {
    clear();
    entries_ = std::move(other.entries_);
    vacant_ = std::move(other.vacant_);
    index_ = std::move(other.index_);
    let_go_ = std::move(other.let_go_);
    spent_ = std::move(other.spent_);
    thrashing_ = std::exchange(other.thrashing_, false);
    came_back_ = std::exchange(other.came_back_, false);
    uses_ = std::exchange(other.uses_, 0);
    std::copy(std::begin(other.lists_), std::end(other.lists_), std::begin(lists_));
    std::fill(std::begin(other.lists_), std::end(other.lists_), List{});
    held_bytes_ = std::exchange(other.held_bytes_, 0);
    peak_bytes_ = other.peak_bytes_;
    other.entries_.clear();
    other.vacant_.clear();
    other.index_.clear();
    other.let_go_.clear();
    other.spent_.clear();
  }
  return *this;
}

uint64_t DecodedBlockCache::new_source_id() {
  static std::atomic<uint64_t> next{1};
  return next.fetch_add(1, std::memory_order_relaxed);
}

void DecodedBlockCache::unlink(uint32_t index) {
  Entry& entry = entries_[index];
  List& list = lists_[entry.list];
  if (entry.prev == kNone) {
    list.head = entry.next;
  } else {
    entries_[entry.prev].next = entry.next;
  }
  if (entry.next == kNone) {
    list.tail = entry.prev;
  } else {
    entries_[entry.next].prev = entry.prev;
  }
  entry.prev = entry.next = kNone;
}

void DecodedBlockCache::append(uint32_t index, ListId id) {
  Entry& entry = entries_[index];
  List& list = lists_[id];
  entry.list = id;
  entry.prev = list.tail;
  entry.next = kNone;
  if (list.tail == kNone) {
    list.head = index;
  } else {
    entries_[list.tail].next = index;
  }
  list.tail = index;
}

void DecodedBlockCache::take_items(uint32_t index, uint64_t items) {
  Entry& entry = entries_[index];
  entry.items_left -= std::min(entry.items_left, items);
  entry.last_use = ++uses_;
  const ListId id = entry.items_left == 0 ? kDone : entry.list;
  unlink(index);
  append(index, id);
}

std::span<const std::byte> DecodedBlockCache::find(uint64_t source, uint64_t block,
                                                   uint64_t items_taken) {
  if (index_.empty()) return {};
  auto it = index_.find(Key{source, block});
  if (it == index_.end()) return {};
  take_items(it->second, items_taken);
  const Entry& entry = entries_[it->second];
  return {entry.ptr, static_cast<size_t>(entry.capacity)};
}

bool DecodedBlockCache::holds(uint64_t source, uint64_t block) const {
  return !index_.empty() && index_.contains(Key{source, block});
}

void DecodedBlockCache::release(uint32_t index) {
  Entry& entry = entries_[index];
  unlink(index);
  if (entry.list != kUnfiled) index_.erase(entry.key);
  free_aligned(entry.ptr, entry.capacity, entry.alignment);
  held_bytes_ -= entry.capacity;
  entry = Entry{};
  vacant_.push_back(index);
}

bool DecodedBlockCache::evict_from(ListId id, uint64_t bytes, uint64_t alignment, Slot& slot) {
  uint32_t oldest = lists_[id].head;
  if (oldest == kNone) return false;
  // A read that keeps coming back to more waiting blocks than it may hold
  // goes round them in the same order: letting the least recent go would
  // let each block go just before the round comes back to it, and decode
  // every block again in every round. The most recent goes instead, so the
  // rest are found in every round; the least recent goes still once it has
  // not been used for several rounds of all the blocks held (a block the
  // read will not come back to). Until a block let go has come back, the
  // least recent goes: a read that only expected to come back may use each
  // block a few times in a short while and never again.
  if (id == kWaiting && came_back_ &&
      uses_ - entries_[oldest].last_use <= kStaleRounds * index_.size()) {
    oldest = lists_[id].tail;
  }
  Entry& victim = entries_[oldest];
  if (id == kWaiting) let_go_.insert(victim.key);
  if (id == kDone && in_order_front_ != 0) spent_.insert(victim.key);
  // Blocks of one storage all have one size, so a block let go usually
  // gives its memory as it is to the next.
  if (victim.capacity == bytes && victim.alignment >= alignment) {
    if (victim.list != kUnfiled) index_.erase(victim.key);
    unlink(oldest);
    append(oldest, kUnfiled);
    slot = Slot{oldest, {victim.ptr, static_cast<size_t>(bytes)}};
  } else {
    release(oldest);
  }
  return true;
}

DecodedBlockCache::Slot DecodedBlockCache::reserve(uint64_t bytes, uint64_t alignment,
                                                   uint64_t read_budget, uint64_t thrash_budget) {
  VOQ_ASSERT(bytes > 0, "assertion failed: cached block bytes > 0");
  const uint64_t soft = std::max(
      {kBudgetBytes, checked_mul_or_panic(bytes, kMinBlocks), saturating_mul(in_order_front_, 2)});
  const uint64_t hard = std::max({soft, read_budget, thrashing_ ? thrash_budget : 0});
  // An unfiled slot of this size (kept by `forget_all`, or left by a failed
  // decode) is taken first.
  for (uint32_t i = lists_[kUnfiled].head; i != kNone; i = entries_[i].next) {
    Entry& entry = entries_[i];
    if (entry.capacity == bytes && entry.alignment >= alignment) {
      unlink(i);
      append(i, kUnfiled);
      return Slot{i, {entry.ptr, static_cast<size_t>(bytes)}};
    }
  }
  Slot slot{0, {}};
  while (held_bytes_ + bytes > soft && slot.bytes.empty()) {
    if (!evict_from(kUnfiled, bytes, alignment, slot) &&
        !evict_from(kDone, bytes, alignment, slot)) {
      break;
    }
  }
  while (held_bytes_ + bytes > hard && slot.bytes.empty()) {
    if (!evict_from(kUnfiled, bytes, alignment, slot) &&
        !evict_from(kDone, bytes, alignment, slot) &&
        !evict_from(kWaiting, bytes, alignment, slot)) {
      break;
    }
  }
  if (!slot.bytes.empty()) return slot;

  uint32_t index;
  if (vacant_.empty()) {
    VOQ_ASSERT(entries_.size() < kNone, "assertion failed: cached block count < u32::MAX");
    index = static_cast<uint32_t>(entries_.size());
    entries_.emplace_back();
  } else {
    index = vacant_.back();
    vacant_.pop_back();
  }
  Entry& entry = entries_[index];
  entry.alignment = std::max<uint64_t>(alignment, 64);
  entry.ptr = alloc_aligned(bytes, entry.alignment);
  entry.capacity = bytes;
  append(index, kUnfiled);
  held_bytes_ += bytes;
  peak_bytes_ = std::max(peak_bytes_, held_bytes_);
  return Slot{index, {entry.ptr, static_cast<size_t>(bytes)}};
}

void DecodedBlockCache::commit(const Slot& slot, uint64_t source, uint64_t block,
                               uint64_t block_items, uint64_t items_taken) {
  VOQ_ASSERT(slot.index < entries_.size() && entries_[slot.index].ptr == slot.bytes.data() &&
                 entries_[slot.index].list == kUnfiled,
             "assertion failed: committed slot is the reserved one");
  const auto index = static_cast<uint32_t>(slot.index);
  const Key key{source, block};
  came_back_ = came_back_ || (!let_go_.empty() && let_go_.contains(key));
  thrashing_ = thrashing_ || came_back_;
  auto [it, inserted] = index_.try_emplace(key, index);
  if (!inserted) {
    // The same block filed twice (decoded again after a miss): keep the new one.
    const uint32_t old = it->second;
    unlink(old);
    append(old, kUnfiled);
    it->second = index;
  }
  Entry& entry = entries_[index];
  entry.key = key;
  const bool spent = in_order_front_ != 0 && spent_.contains(key);
  entry.items_left = spent ? 0 : std::max<uint64_t>(block_items, 1);
  unlink(index);
  append(index, kWaiting);
  take_items(index, items_taken);  // (a spent block goes to the done ones)
}

void DecodedBlockCache::clear() {
  for (Entry& entry : entries_) {
    if (entry.ptr != nullptr) free_aligned(entry.ptr, entry.capacity, entry.alignment);
  }
  entries_.clear();
  vacant_.clear();
  std::fill(std::begin(lists_), std::end(lists_), List{});
  index_.clear();
  let_go_.clear();
  spent_.clear();
  thrashing_ = false;
  came_back_ = false;
  uses_ = 0;
  held_bytes_ = 0;
}

void DecodedBlockCache::forget_all() {
  // One slot's memory stays for the next read: reads of single elements
  // each decode one block, and would otherwise allocate a block each.
  std::optional<Entry> kept;
  for (Entry& entry : entries_) {
    if (entry.ptr == nullptr) continue;
    if (!kept) {
      kept = entry;
      entry.ptr = nullptr;
    }
  }
  clear();
  if (kept) {
    entries_.push_back(Entry{.ptr = kept->ptr, .capacity = kept->capacity,
                             .alignment = kept->alignment});
    held_bytes_ = kept->capacity;
    append(0, kUnfiled);
  }
}

}  // namespace voq
