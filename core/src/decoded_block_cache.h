// Decoded blocks kept for the rest of one read, so that a read whose views cut
// the region finer than the blocks (a reshape, a roll, a transpose under a
// flatten, pieces that straddle block edges) decodes each block once instead
// of once per piece.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

namespace voq {

// A bounded set of decoded blocks, keyed by the storage they belong to and
// the block number. Blocks live in memory of the cache's own (not the read's
// pool); the end of every read forgets them all and frees all but one block's
// memory (`forget_all`), so nothing else is held between reads. Serves one
// read at a time, like the read context that owns it.
//
// Each block counts the elements the read has copied out of it. A block whose
// every element has been copied out is done: its memory is what new blocks
// take first once the cache holds kBudgetBytes, so a read whose pieces sweep
// across the blocks keeps a small working set. Blocks still waiting for
// later pieces are let go (least recently used first) only past the read's
// own budget, which the caller sets to the bytes the read produces: a read
// whose pieces each take a part of every block (a flatten of a transpose)
// then decodes each block once, in at most that much memory.
//
// A read whose pieces each take a thin part of blocks much larger than the
// read (rows of blocks that span whole columns, under a flatten) needs more
// than its own bytes of blocks at once: once it decodes again a waiting
// block it let go, it may hold up to kThrashBudgetBytes of them for the rest
// of the read, instead of decoding every block again for every piece. Past
// that allowance it lets the most recent waiting block go rather than the
// least recent, so that pieces going round more blocks than it holds still
// find most of them in every round. A read that never comes back to a block
// it let go holds no more than before.
class DecodedBlockCache {
 public:
  // The bytes the cache holds before it lets go of done blocks: this
  // budget, or kMinBlocks blocks of the size being inserted, whichever is
  // larger. Blocks not yet done may take up to the read's budget.
  static constexpr uint64_t kBudgetBytes = uint64_t{4} << 20;
  static constexpr uint64_t kMinBlocks = 4;
  // What waiting blocks may take once the read has decoded one of them again.
  static constexpr uint64_t kThrashBudgetBytes = uint64_t{64} << 20;
  // Rounds of all the blocks held after which a waiting block not used
  // since is let go first even while the read keeps coming back.
  static constexpr uint64_t kStaleRounds = 8;

  DecodedBlockCache() = default;
  DecodedBlockCache(DecodedBlockCache&& other) noexcept;
  DecodedBlockCache& operator=(DecodedBlockCache&& other) noexcept;
  DecodedBlockCache(const DecodedBlockCache&) = delete;
  DecodedBlockCache& operator=(const DecodedBlockCache&) = delete;
  ~DecodedBlockCache() { clear(); }

  // The decoded bytes of block `block` of storage `source` (`bytes` long, as
  // inserted), or an empty span when the cache does not hold it. The caller
  // is about to copy `items_taken` of the block's elements out of it.
  std::span<const std::byte> find(uint64_t source, uint64_t block, uint64_t items_taken = 0);
  bool holds(uint64_t source, uint64_t block) const;

  // A slot of `bytes` bytes (> 0) at `alignment` (a power of two) to decode a
  // block into, letting blocks go to stay in budget: done blocks past
  // kBudgetBytes, any block past `read_budget`. The slot holds nothing until
  // `commit` files it under its key: a decode that fails leaves an
  // uncommitted slot, which is never found.
  struct Slot {
    size_t index;
    std::span<std::byte> bytes;
  };
  // Once the read keeps coming back to blocks it let go, waiting blocks may
  // take up to `thrash_budget` (at most kThrashBudgetBytes: less what else
  // the read holds).
  Slot reserve(uint64_t bytes, uint64_t alignment, uint64_t read_budget = 0,
               uint64_t thrash_budget = kThrashBudgetBytes);
  // Files the slot as block `block` of `source`, which holds `block_items`
  // elements of the array, `items_taken` of them about to be copied out.
  void commit(const Slot& slot, uint64_t source, uint64_t block, uint64_t block_items = 1,
              uint64_t items_taken = 0);

  // The read will come back to blocks it decodes (it asks one storage for
  // several parts that share blocks): waiting blocks may take the thrash
  // budget at once, rather than after the first block decoded again.
  void expect_returns() { thrashing_ = true; }
  // The read starts another sweep over blocks an earlier one went over (the
  // next slab of rows over column strips): the blocks let go before are
  // decoded again once each, no sign of a read that keeps coming back.
  void new_sweep() {
    let_go_.clear();
    came_back_ = false;
    thrashing_ = false;
  }

  // While set (not 0), the read's pieces come in the order they lie (the
  // bands of parts of one input folded in turn from the first row on), and
  // the blocks at their front take up to `front_bytes`: a done block let go
  // and decoded again is read by pieces that overlap, and is kept as done
  // rather than waiting for a count that may never run out while it holds
  // up to the read's budget; done blocks are let go past the front's bytes
  // twice over. Returns the setting it replaces.
  uint64_t set_reads_in_order(uint64_t front_bytes) {
    return std::exchange(in_order_front_, front_bytes);
  }

  // Frees every block.
  void clear();
  // Forgets every block and frees all memory but one slot's, which later
  // reserves of its size take over.
  void forget_all();

  uint64_t held_bytes() const { return held_bytes_; }
  // The largest number of bytes held at once since construction.
  uint64_t peak_bytes() const { return peak_bytes_; }

  // A number no other storage of the process has, for `source`.
  static uint64_t new_source_id();

 private:
  struct Key {
    uint64_t source;
    uint64_t block;
    friend bool operator==(const Key&, const Key&) = default;
  };
  struct KeyHash {
    size_t operator()(const Key& key) const {
      return static_cast<size_t>(key.source * 0x9E3779B97F4A7C15ull ^ key.block);
    }
  };
  // Every entry with memory is on exactly one list: unfiled slots, blocks
  // waiting for more reads, done blocks. Entries without memory are vacant
  // places of `entries_` for later entries.
  enum ListId : uint8_t { kUnfiled = 0, kWaiting = 1, kDone = 2, kListCount = 3 };
  static constexpr uint32_t kNone = UINT32_MAX;
  struct Entry {
    std::byte* ptr = nullptr;
    uint64_t capacity = 0;
    uint64_t alignment = 0;
    uint64_t items_left = 0;  // elements of the block not yet copied out
    uint64_t last_use = 0;    // `uses_` when the block was last found or filed
    Key key{};
    uint32_t prev = kNone;
    uint32_t next = kNone;
    ListId list = kUnfiled;
  };
  // A list in order of use: `head` the least recent, `tail` the most.
  struct List {
    uint32_t head = kNone;
    uint32_t tail = kNone;
  };

  void unlink(uint32_t index);
  void append(uint32_t index, ListId list);
  void take_items(uint32_t index, uint64_t items);
  // Frees the entry's memory and makes its place vacant.
  void release(uint32_t index);
  // The least recent entry of `list` (of waiting blocks, the most recent
  // once blocks let go come back) as a slot of `bytes` when its memory
  // fits, else freed; nothing when the list is empty.
  bool evict_from(ListId list, uint64_t bytes, uint64_t alignment, Slot& slot);

  std::vector<Entry> entries_;
  std::vector<uint32_t> vacant_;
  List lists_[kListCount];
  std::unordered_map<Key, uint32_t, KeyHash> index_;
  // Waiting blocks let go since the read began, and whether the read may
  // hold the thrash allowance (one of them has been decoded again since, or
  // the plan expects it).
  std::unordered_set<Key, KeyHash> let_go_;
  // Done blocks let go since the read began (see set_reads_in_order).
  std::unordered_set<Key, KeyHash> spent_;
  uint64_t in_order_front_ = 0;
  bool thrashing_ = false;
  bool came_back_ = false;  // a block let go has been decoded again
  // Blocks found or filed since the read began.
  uint64_t uses_ = 0;
  uint64_t held_bytes_ = 0;
  uint64_t peak_bytes_ = 0;
};

}  // namespace voq
