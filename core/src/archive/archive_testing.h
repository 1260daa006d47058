// Test support: archives assembled by hand from their parts, so that tests
// can break any one piece; an in-memory byte source; full reads of a
// storage. Only tests include this header.
#pragma once

#include <unistd.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "archive/block_table.h"
#include "archive/byte_io.h"
#include "archive/dtype_header.h"
#include "archive/format.h"
#include "archive/header.h"
#include "panic.h"
#include "read_context.h"
#include "storage/buf.h"
#include "storage/compact.h"

namespace voq::testing {

using ByteVec = std::vector<std::byte>;

inline void put_u64(ByteVec& out, uint64_t v) {
  const auto* p = reinterpret_cast<const std::byte*>(&v);
  out.insert(out.end(), p, p + 8);
}

inline ByteVec as_byte_vec(const std::vector<uint8_t>& bytes) {
  ByteVec out(bytes.size());
  if (!bytes.empty()) std::memcpy(out.data(), bytes.data(), bytes.size());
  return out;
}

// Every piece of one archive. The frames are encoded from the messages
// unless a raw frame is given; the section references default to where the
// pieces land.
struct ArchiveParts {
  ByteVec magic = {std::byte{'v'}, std::byte{'o'}, std::byte{'q'}, std::byte{'1'}};
  v1::FileMetadata metadata{static_cast<int32_t>(v1::ArchiveType::ArrayV1), v1::LIB_VERSION_SEMVER};
  v1::ArrayHeader array;
  v1::BlockTableHeader table;
  std::optional<std::vector<uint8_t>> raw_metadata_frame;
  std::optional<std::vector<uint8_t>> raw_array_frame;
  std::optional<std::vector<uint8_t>> raw_table_frame;
  std::optional<SectionRef> locations_ref;
  std::optional<SectionRef> data_ref;
  std::vector<BlockLocationPair> locations;
  ByteVec data;
  // Absolute position of the archive, which the padding depends on.
  uint64_t start = 0;

  // The magic and the three frames.
  ByteVec head() const {
    ByteVec out = magic;
    auto frame = [&](const std::optional<std::vector<uint8_t>>& raw, auto encode) {
      wire::ByteBuf buf;
      if (raw) {
        buf = *raw;
      } else {
        encode(buf);
      }
      const ByteVec bytes = as_byte_vec(buf);
      out.insert(out.end(), bytes.begin(), bytes.end());
    };
    frame(raw_metadata_frame, [&](auto& b) { v1::encode_file_metadata(metadata, b); });
    frame(raw_array_frame, [&](auto& b) { v1::encode_array_header(array, b); });
    frame(raw_table_frame, [&](auto& b) { v1::encode_block_table_header(table, b); });
    return out;
  }

  ByteVec build() const {
    ByteVec out = head();
    const uint64_t refs_at = out.size();
    const uint64_t after_refs = start + refs_at + SECTION_REFS_SIZE;
    const uint64_t padding = (8 - after_refs % 8) % 8;
    const uint64_t locations_at = refs_at + SECTION_REFS_SIZE + padding;
    const uint64_t locations_len = locations.size() * LOCATION_RECORD_SIZE;
    const SectionRef loc = locations_ref.value_or(SectionRef{locations_at, locations_len});
    const SectionRef dat = data_ref.value_or(SectionRef{locations_at + locations_len, data.size()});
    put_u64(out, loc.offset);
    put_u64(out, loc.len);
    put_u64(out, dat.offset);
    put_u64(out, dat.len);
    out.resize(out.size() + padding);
    const auto* records = reinterpret_cast<const std::byte*>(locations.data());
    out.insert(out.end(), records, records + locations_len);
    out.insert(out.end(), data.begin(), data.end());
    return out;
  }
};

// The parts of the archive that holds `compact`'s blocks as they are.
inline ArchiveParts parts_of(const Compact& compact) {
  const std::optional<EncodedBlocks> encoded = compact.encoded_blocks();
  VOQ_ASSERT(encoded.has_value(), "test compact storage");
  ArchiveParts parts;
  parts.array.shape.assign(compact.shape().begin(), compact.shape().end());
  parts.array.block_shape.assign(compact.block_shape().begin(), compact.block_shape().end());
  parts.table.dtype = dtype_to_header(encoded->dtype);
  parts.table.nitems = encoded->nitems;
  parts.table.block_size = encoded->block_size;
  parts.table.codec = v1::Codec{true};
  for (Filter f : encoded->filter_list()) parts.table.filters.push_back(filter_to_header(f));
  parts.table.block_table = true;
  parts.locations.assign(encoded->locations.begin(), encoded->locations.end());
  parts.data.assign(encoded->data.begin(), encoded->data.end());
  return parts;
}

// Empty Zstandard frames: the first declares its content size (0), the second
// declares none.
inline const std::vector<uint8_t> EMPTY_FRAME_SIZED = {0x28, 0xB5, 0x2F, 0xFD, 0x20,
                                                       0x00, 0x01, 0x00, 0x00};
inline const std::vector<uint8_t> EMPTY_FRAME_UNSIZED = {0x28, 0xB5, 0x2F, 0xFD, 0x00,
                                                         0x00, 0x01, 0x00, 0x00};

// The byte size of one block of huge_block_archive: about 140 TB.
inline constexpr uint64_t HUGE_BLOCK_BYTES = (uint64_t{1} << 31) * 65528;

// A 6 KB archive that passes strict validation yet declares blocks of
// HUGE_BLOCK_BYTES: shape [2^20, 2^20] in blocks of [2^15, 2^16] (2^31
// items), items of 8191 f8 (65528 bytes), every block location pointing at
// the one `frame`, the whole data section.
inline ArchiveParts huge_block_archive(const std::vector<uint8_t>& frame) {
  ArchiveParts parts;
  parts.array = {{1u << 20, 1u << 20}, {1u << 15, 1u << 16}};
  Dtype dtype = canonical_dtype(ScalarKind::F64);
  const uint16_t extents[] = {8191};
  VOQ_ASSERT(dtype_set_shape(dtype, extents).has_value(), "the huge-block dtype");
  parts.table.dtype = dtype_to_header(dtype);
  parts.table.nitems = uint64_t{1} << 40;
  parts.table.block_size = uint64_t{1} << 31;
  parts.table.codec = v1::Codec{true};
  parts.table.block_table = true;
  BlockLocationPair pair;
  pair.lengths[0] = pair.lengths[1] = static_cast<uint32_t>(frame.size());
  parts.locations.assign(256, pair);
  parts.data = as_byte_vec(frame);
  return parts;
}

// A seekable source over bytes in memory.
class MemorySource final : public ByteSource {
 public:
  explicit MemorySource(ByteVec bytes) : bytes_(std::move(bytes)) {}
  IoResult<size_t> read(std::span<std::byte> dst) override {
    const uint64_t left = bytes_.size() - std::min<uint64_t>(pos_, bytes_.size());
    const size_t n = static_cast<size_t>(std::min<uint64_t>(dst.size(), left));
    if (n > 0) std::memcpy(dst.data(), bytes_.data() + pos_, n);
    pos_ += n;
    return n;
  }
  IoResult<uint64_t> seek(int64_t offset, Whence whence) override {
    const int64_t base = whence == Whence::Start     ? 0
                         : whence == Whence::Current ? static_cast<int64_t>(pos_)
                                                     : static_cast<int64_t>(bytes_.size());
    if (offset < -base) return io_fail(IoErrorKind::InvalidInput, "invalid seek");
    pos_ = static_cast<uint64_t>(base + offset);
    return pos_;
  }
  uint64_t position() const { return pos_; }

 private:
  ByteVec bytes_;
  uint64_t pos_ = 0;
};

// A seekable sink into bytes in memory; `fail_writes_after` makes every write
// from that many bytes on fail.
class MemorySink final : public ByteSink {
 public:
  ByteVec bytes;
  uint64_t pos = 0;
  uint64_t fail_writes_after = UINT64_MAX;

  IoResult<size_t> write(std::span<const std::byte> src) override {
    if (pos + src.size() > fail_writes_after) {
      return io_fail(IoErrorKind::Other, "OSError: disk full");
    }
    if (bytes.size() < pos + src.size()) bytes.resize(pos + src.size());
    std::copy(src.begin(), src.end(), bytes.begin() + static_cast<ptrdiff_t>(pos));
    pos += src.size();
    return src.size();
  }
  IoResult<uint64_t> seek(int64_t offset, Whence whence) override {
    const int64_t base = whence == Whence::Start     ? 0
                         : whence == Whence::Current ? static_cast<int64_t>(pos)
                                                     : static_cast<int64_t>(bytes.size());
    pos = static_cast<uint64_t>(base + offset);
    return pos;
  }
  IoStatus flush() override { return {}; }
};

// Every element of `storage` in row-major order.
inline Result<ByteVec> read_all(const Storage& storage) {
  const std::span<const uint64_t> shape = storage.shape();
  const uint64_t itemsize = storage.dtype().itemsize();
  uint64_t count = 1;
  for (uint64_t e : shape) count *= e;
  ByteVec out(count * itemsize);
  if (count == 0) return out;
  InlineVec<int64_t, NDIM_MAX> strides = InlineVec<int64_t, NDIM_MAX>::with_len(shape.size());
  int64_t stride = static_cast<int64_t>(itemsize);
  for (size_t d = shape.size(); d-- > 0;) {
    strides[d] = stride;
    stride *= static_cast<int64_t>(shape[d]);
  }
  StridedBuf dest = StridedBuf::writable_borrow(out, strides.span());
  ReadContext ctx;
  VOQ_TRY_STATUS(storage.read(full_region(shape).span(), ctx, &dest));
  return out;
}

// A fresh directory under /tmp, removed with its contents.
class TempDir {
 public:
  TempDir() {
    char tmpl[] = "/tmp/voq_archive_XXXXXX";
    VOQ_ASSERT(::mkdtemp(tmpl) != nullptr, "mkdtemp");
    path_ = tmpl;
  }
  ~TempDir() { std::filesystem::remove_all(path_); }
  std::string file(const std::string& name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

}  // namespace voq::testing
