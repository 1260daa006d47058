// Decoded blocks kept for the rest of one read, so that a read whose views cut
// the region finer than the blocks (a reshape, a roll, pieces that straddle
// block edges) decodes each block once instead of once per piece.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <unordered_map>
#include <vector>

namespace voq {

// A bounded least-recently-used set of decoded blocks, keyed by the storage
// they belong to and the block number. Blocks live in memory of the cache's
// own (not the read's pool); the end of every read forgets them all and frees
// all but one block's memory (`forget_all`), so nothing else is held between
// reads. Serves one read at a time, like the read context that owns it.
class DecodedBlockCache {
 public:
  // The bytes the cache may hold: this budget, or kMinBlocks blocks of the
  // size being inserted, whichever is larger.
  static constexpr uint64_t kBudgetBytes = uint64_t{4} << 20;
  static constexpr uint64_t kMinBlocks = 4;

  DecodedBlockCache() = default;
  DecodedBlockCache(DecodedBlockCache&& other) noexcept;
  DecodedBlockCache& operator=(DecodedBlockCache&& other) noexcept;
  DecodedBlockCache(const DecodedBlockCache&) = delete;
  DecodedBlockCache& operator=(const DecodedBlockCache&) = delete;
  ~DecodedBlockCache() { clear(); }

  // The decoded bytes of block `block` of storage `source` (`bytes` long, as
  // inserted), or an empty span when the cache does not hold it.
  std::span<const std::byte> find(uint64_t source, uint64_t block);

  // A slot of `bytes` bytes (> 0) at `alignment` (a power of two) to decode a
  // block into, evicting the least recently used blocks to stay in budget. The
  // slot holds nothing until `commit` files it under its key: a decode that
  // fails leaves an uncommitted slot, which is never found.
  struct Slot {
    size_t index;
    std::span<std::byte> bytes;
  };
  Slot reserve(uint64_t bytes, uint64_t alignment);
  void commit(const Slot& slot, uint64_t source, uint64_t block);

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
  struct Entry {
    std::byte* ptr = nullptr;
    uint64_t capacity = 0;
    uint64_t alignment = 0;
    uint64_t last_use = 0;
    bool filed = false;
    Key key{};
  };

  void unfile(Entry& entry);
  void free_entry(size_t index);

  std::vector<Entry> entries_;
  std::unordered_map<Key, size_t, KeyHash> index_;
  uint64_t held_bytes_ = 0;
  uint64_t peak_bytes_ = 0;
  uint64_t clock_ = 0;
};

}  // namespace voq
