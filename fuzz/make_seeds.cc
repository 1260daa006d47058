// Writes the seed corpora of the fuzz targets: small valid archives of
// several dtypes, ranks and filter lists, their three header bodies, and
// block frames with the block target's selector bytes.
//   voq_fuzz_seeds <dir>   fills <dir>/archive, <dir>/header and <dir>/block
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "archive/archive_testing.h"
#include "fuzz_support.h"
#include "storage/compact_testing.h"

namespace voq::fuzz {
namespace {

using ByteVec = std::vector<std::byte>;

void write_file(const std::filesystem::path& path, std::span<const std::byte> bytes) {
  std::ofstream out(path, std::ios::binary);
  out.write(reinterpret_cast<const char*>(bytes.data()),
            static_cast<std::streamsize>(bytes.size()));
  // A failed open also leaves the stream in a failed state, so it is caught here.
  if (!out) broken("cannot write a seed", path.string());
}

ByteVec counting_bytes(size_t n) {
  ByteVec out(n);
  // The i / 5 term keeps the bytes from repeating every 256: byte 256 is 51, while byte 0 is 0.
  for (size_t i = 0; i < n; ++i) out[i] = static_cast<std::byte>((i * 7 + i / 5) & 0xFF);
  return out;
}

// Turns an encoded frame into an input of the header target: the length prefix is dropped, since
// that target decodes bare bodies, and the tag that selects the decoder goes in front.
ByteVec tagged_body(uint8_t tag, const wire::ByteBuf& frame) {
  wire::Cursor cursor(frame);
  auto body = cursor.length_delimited();
  if (!body) broken("a seed frame");
  ByteVec out{std::byte{tag}};
  for (uint8_t b : *body) out.push_back(std::byte{b});
  return out;
}

Dtype pair_struct() {
  // The U16 ends at byte 2 and the F32 starts at 4, so bytes 2 and 3 belong to no field.
  std::vector<DtypeField> fields = {{"a", 0, canonical_dtype(ScalarKind::U16)},
                                    {"b", 4, canonical_dtype(ScalarKind::F32)}};
  auto dtype = make_struct_dtype(std::move(fields), {}, 8, 4);
  if (!dtype) broken("the seed struct dtype", dtype.error().message());
  return *dtype;
}

// One row of the archive table; `shape` and `block_shape` have an entry per dimension, and both
// are empty for a rank 0 array.
struct ArchiveSeed {
  Dtype dtype;
  std::vector<uint64_t> shape;
  std::vector<uint32_t> block_shape;
  std::vector<Filter> filters;
};

}  // namespace
}  // namespace voq::fuzz

int main(int argc, char** argv) {
  using namespace voq;
  using namespace voq::fuzz;
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s <dir>\n", argv[0]);
    return 2;
  }
  const std::filesystem::path root = argv[1];
  for (const char* sub : {"archive", "header", "block"}) {
    // Directories that exist already are accepted, so a rerun overwrites seeds of the same name
    // and leaves other files in place.
    std::filesystem::create_directories(root / sub);
  }
  Dtype sub_array = canonical_dtype(ScalarKind::I16);
  const uint16_t three[] = {3};
  if (!dtype_set_shape(sub_array, three)) broken("the seed sub-array dtype");
  // The rows include blocks that do not divide the shape (10 items in blocks of 4), an array
  // without items ({0, 3}) and one of rank 0.
  const std::vector<ArchiveSeed> seeds = {
      {canonical_dtype(ScalarKind::U8), {10}, {4}, {Filter::ByteShuffle}},
      {canonical_dtype(ScalarKind::F64), {5, 7}, {2, 3}, {}},
      {canonical_dtype(ScalarKind::I32), {4, 3, 5}, {2, 3, 2}, {Filter::BitShuffle}},
      {canonical_dtype(ScalarKind::ComplexF32),
       {6},
       {6},
       {Filter::ByteShuffle, Filter::BitShuffle}},
      {canonical_dtype(ScalarKind::Bool), {0, 3}, {1, 2}, {}},
      {canonical_dtype(ScalarKind::F16), {}, {}, {Filter::ByteShuffle}},
      {sub_array, {7}, {3}, {Filter::ByteShuffle}},
      {pair_struct(), {3, 2}, {2, 2}, {Filter::BitShuffle}},
  };
  int count = 0;
  for (const ArchiveSeed& seed : seeds) {
    // Starting from 1 gives the rank 0 seed its single item, while {0, 3} comes to 0.
    uint64_t items = 1;
    for (uint64_t e : seed.shape) items *= e;
    const ByteVec values = counting_bytes(items * seed.dtype.itemsize());
    const Compact compact =
        testing::make_compact(values, seed.dtype, seed.shape, seed.block_shape, seed.filters);
    const testing::ArchiveParts parts = testing::parts_of(compact);
    // `count` runs on into the block seeds below, so with eight rows here those start at seed8;
    // adding a row renames them.
    const std::string name = "seed" + std::to_string(count++);
    write_file(root / "archive" / name, parts.build());
    wire::ByteBuf metadata, array, table;
    v1::encode_file_metadata(parts.metadata, metadata);
    v1::encode_array_header(parts.array, array);
    v1::encode_block_table_header(parts.table, table);
    // The tags 0, 1 and 2 must match the cases of the header target's switch on its first byte
    // modulo 3.
    write_file(root / "header" / (name + "_metadata"), tagged_body(0, metadata));
    write_file(root / "header" / (name + "_array"), tagged_body(1, array));
    write_file(root / "header" / (name + "_table"), tagged_body(2, table));
  }
  // An archive of huge blocks behind 9-byte empty frames, with and without a
  // declared content size: reads must fail, never allocate the blocks.
  write_file(root / "archive" / "huge_blocks_sized",
             testing::huge_block_archive(testing::EMPTY_FRAME_SIZED).build());
  write_file(root / "archive" / "huge_blocks_unsized",
             testing::huge_block_archive(testing::EMPTY_FRAME_UNSIZED).build());

  // Frames for the block target: selector, filter byte, item count, frame.
  const uint8_t selectors[] = {0, 1, 3, 4, 6 + 1, 12 + 3, 18 + 5};
  // The low three bits count the filters and each bit from bit 3 up picks one, set for BitShuffle.
  // For example, 4 | 0x50 is four filters: byte, bit, byte, bit.
  const uint8_t filter_bytes[] = {0, 1, 1 | 1 << 3, 2 | 1 << 4, 4 | 0x50};
  for (uint8_t selector : selectors) {
    for (uint8_t filter_byte : filter_bytes) {
      // Uses the block target's own table, so frame and selector agree: 15 gives F64 (15 % 6 = 3)
      // in a sub-array of 5 (15 / 6 = 2).
      const Dtype dtype = block_fuzz_dtype(selector);
      std::vector<Filter> filters;
      // Must unpack the byte just as the block target does, or the frame would be decoded with
      // other filters than it was encoded with.
      for (uint8_t k = 0; k < (filter_byte & 7); ++k) {
        filters.push_back(((filter_byte >> (3 + k)) & 1) ? Filter::BitShuffle
                                                         : Filter::ByteShuffle);
      }
      // Small enough to pass the target's modulo unchanged: even at 129 bytes an item the divisor
      // is 8129.
      const uint16_t items = 37;
      const ByteVec raw = counting_bytes(items * dtype.itemsize());
      CodecConfig config = default_codec_config();
      if (!set_filters(config, filters)) broken("seed filters");
      Result<BlockCompressor> compressor = build_compressor(config, dtype);
      if (!compressor) broken("seed compressor");
      ByteVec frame(compress_bound(raw.size()));
      Result<uint64_t> len = compress_block(*compressor, raw, frame);
      if (!len) broken("seed frame", len.error().message());
      // The item count goes low byte first, here 37 then 0. `items` has to remain a compile-time
      // constant, as these braces reject a narrowing conversion of a runtime value.
      ByteVec seed = {std::byte{selector}, std::byte{filter_byte}, std::byte{items & 0xFF},
                      std::byte{items >> 8}};
      // `frame` has the size of the worst case; only its first `*len` bytes were produced by the
      // encoder.
      seed.insert(seed.end(), frame.begin(), frame.begin() + static_cast<ptrdiff_t>(*len));
      write_file(root / "block" / ("seed" + std::to_string(count++)), seed);
    }
  }
  return 0;
}
