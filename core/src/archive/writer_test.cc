/*
 * Exercises the archive writer against in-memory sinks and temporary files. Helpers build arrays
 * from predictable bytes, run write_array, and then either reopen the result with the archive
 * readers or look at raw bytes at computed offsets. Zstd, simple unshuffle loops and protoc decode
 * the output separately from the readers, so an error shared by writer and reader can still show
 * up. The tests cover the exact layout, block order, several archives in one file, copying of
 * stored blocks, and what a failed write leaves behind.
 */
#include "archive/writer.h"

#include <gtest/gtest.h>
#include <zstd.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <numeric>
#include <string>
#include <vector>

#include "archive/archive_testing.h"
#include "archive/file.h"
#include "archive/open.h"
#include "read_context.h"
#include "storage/compact_testing.h"
#include "storage/plain.h"
#include "storage/scalar.h"
#include "test_storage.h"

namespace voq {
namespace {

using testing::ByteVec;

// Values wrap at 256: step 7 gives 1, 8, 15 and so on. The odd steps used in these tests run
// through all 256 byte values before repeating, so misplaced data is likely to be noticed.
ByteVec iota_bytes(size_t n, uint8_t step = 1) {
  ByteVec out(n);
  for (size_t i = 0; i < n; ++i) out[i] = static_cast<std::byte>(i * step + 1);
  return out;
}

ByteVec bytes_of(std::initializer_list<uint8_t> values) {
  return testing::as_byte_vec(std::vector<uint8_t>(values));
}

// Copies the bytes because `at` need not be aligned, as with offset 45 below. The caller must make
// sure that eight bytes are there.
uint64_t load_u64(const ByteVec& bytes, size_t at) {
  uint64_t v;
  std::memcpy(&v, bytes.data() + at, 8);
  return v;
}

// A `Plain` over `data` (which must outlive it), row-major.
ArrayRef plain_array(const ByteVec& data, std::vector<uint64_t> shape, const Dtype& dtype) {
  std::vector<uint64_t> strides(shape.size());
  uint64_t stride = dtype.itemsize();
  // Fills strides from the last dimension backwards: shape {50, 37} with 2-byte items gives {74,
  // 2}. The decrement sits in the condition, so the unsigned index stops cleanly at 0 and a
  // zero-dimensional shape skips the loop.
  for (size_t d = shape.size(); d-- > 0;) {
    strides[d] = stride;
    stride *= shape[d];
  }
  auto plain = Plain::create(ExternalRef(), data.data(), shape, strides, dtype, {});
  VOQ_ASSERT(plain.has_value(), "test plain");
  return new_array(std::move(*plain));
}

ArrayParams block_params(std::vector<uint32_t> block_shape, std::vector<Filter> filters = {}) {
  ArrayParams params;
  VOQ_ASSERT(params_set_block_shape(params, block_shape).has_value(), "test block shape");
  // An empty list leaves the filters unset instead of setting them to none, so the default choice
  // stays in force.
  if (!filters.empty()) {
    VOQ_ASSERT(params_set_filters(params, filters).has_value(), "test filters");
  }
  return params;
}

// The archive of `array` written into memory behind `prefix` bytes.
Result<ByteVec> write_to_memory(const ArrayRef& array, ArrayParams params = {}, size_t prefix = 0) {
  testing::MemorySink sink;
  // The filler plays the part of earlier content in the sink. Setting pos behind it makes the
  // archive start at `prefix`, which tells relative offsets apart from absolute ones.
  sink.bytes.assign(prefix, std::byte{0xAB});
  sink.pos = prefix;
  {
    BufferedWriter output(sink);
    ReadContext ctx;
    VOQ_TRY_STATUS(write_array(array, output, params, ctx));
  }
  return sink.bytes;
}

// The source and reader are local to this function, so the returned array must not depend on
// either of them.
Result<Compact> open_memory(const ByteVec& bytes, uint64_t offset, bool strict = true) {
  testing::MemorySource source(bytes);
  BufferedReader reader(source);
  if (auto pos = reader.seek_to(offset); !pos) return std::unexpected(to_error(pos.error()));
  return open_archive_from_reader(reader, bytes.size() - offset, {}, strict);
}

// Where the section references of an archive at `start` lie: after the
// magic and three frames of less than 128 bytes each.
size_t refs_position(const ByteVec& bytes, size_t start = 0) {
  // Starts behind the 4-byte magic and steps over a one-byte length plus its body each time. In
  // the one-block archive below this goes 4, 11, 18, 45.
  size_t pos = start + 4;
  for (int frame = 0; frame < 3; ++frame) pos += 1 + static_cast<size_t>(bytes[pos]);
  return pos;
}

// Pins the layout byte by byte and requires the copying path and the encoding path to give the
// same header bytes for equal content.
TEST(WriteArray, WritesTheDocumentedBytesOfAOneBlockArray) {
  const ByteVec values = bytes_of({1, 2, 3, 4});
  const Dtype& u8 = canonical_dtype(ScalarKind::U8);
  const std::vector<uint64_t> shape = {4};
  const std::vector<uint32_t> block = {4};
  const Filter shuffle[] = {Filter::ByteShuffle};
  const ArrayRef compact = new_array(testing::make_compact(values, u8, shape, block, shuffle));
  const ArrayRef plain = plain_array(values, {4}, u8);
  // Magic in bytes 0 to 3, then frames at 4, 11 and 18, each led by its length. In the first, 10
  // 80 80 18 is field 2 as a varint: the two low groups are zero and 0x18 << 14 = 393216, the
  // number the protoc test prints as the library version.
  const ByteVec head = bytes_of(
      {0x76, 0x6F, 0x71, 0x31, 0x06, 0x08, 0x02, 0x10, 0x80, 0x80, 0x18, 0x06, 0x0A, 0x01, 0x04,
       0x12, 0x01, 0x04, 0x1A, 0x0A, 0x0A, 0x0A, 0x04, 0x08, 0x05, 0x10, 0x01, 0x20, 0x01, 0x28,
       0x01, 0x10, 0x04, 0x18, 0x04, 0x22, 0x02, 0x0A, 0x00, 0x2A, 0x02, 0x0A, 0x00, 0x3A, 0x00});
  for (const ArrayRef* array : {&compact, &plain}) {
    auto bytes = write_to_memory(*array, block_params({4}));
    ASSERT_TRUE(bytes.has_value()) << bytes.error().message();
    // The data starts at 104: 45 bytes of headers, 32 of references, 3 of padding and 24 for one
    // location record. Whatever follows is the single frame.
    ASSERT_GT(bytes->size(), 104u);
    const uint64_t n = bytes->size() - 104;
    EXPECT_EQ(ByteVec(bytes->begin(), bytes->begin() + 45), head);
    // The four references in order: locations position, locations length, data position, data
    // length.
    EXPECT_EQ(load_u64(*bytes, 45), 80u);
    EXPECT_EQ(load_u64(*bytes, 53), 24u);
    EXPECT_EQ(load_u64(*bytes, 61), 104u);
    EXPECT_EQ(load_u64(*bytes, 69), n);
    EXPECT_EQ(ByteVec(bytes->begin() + 77, bytes->begin() + 80), ByteVec(3));
    // A record holds two 8-byte offsets followed by two 4-byte lengths. Reading both lengths as
    // one little-endian integer yields n only if the second length is 0.
    EXPECT_EQ(load_u64(*bytes, 80), 0u);
    EXPECT_EQ(load_u64(*bytes, 88), 0u);
    EXPECT_EQ(load_u64(*bytes, 96), n);  // length n, then length 0
    // The block itself is the one compressed frame.
    ByteVec raw(4);
    // ZSTD_decompress returns either the decompressed size or an error code, so one comparison
    // with 4 covers both outcomes.
    ASSERT_EQ(ZSTD_decompress(raw.data(), raw.size(), bytes->data() + 104, n), 4u);
    EXPECT_EQ(raw, values);  // one byte per item: the shuffle changes nothing

    // At S = 3 the references end at the 8-aligned position 80: no padding.
    auto shifted = write_to_memory(*array, block_params({4}), 3);
    ASSERT_TRUE(shifted.has_value());
    // Without padding the data starts 101 bytes into the archive: 45 + 32 + 24.
    EXPECT_EQ(shifted->size(), 3 + 101 + n);
    // Relative to the start, the absolute position 80 becomes 77; the data at 104 becomes 101 in
    // the same way.
    EXPECT_EQ(load_u64(*shifted, 3 + 45), 77u);
    EXPECT_EQ(load_u64(*shifted, 3 + 61), 101u);
  }
}

TEST(WriteArray, ZeroDimensionalAndEmptyArrays) {
  // An array without dimensions still has one item, hence one block and one location record whose
  // second slot stays unused.
  const ByteVec one = bytes_of({7});
  auto zero_d = write_to_memory(plain_array(one, {}, canonical_dtype(ScalarKind::U8)));
  ASSERT_TRUE(zero_d.has_value()) << zero_d.error().message();
  // Offset 11 follows the 4-byte magic and the 7-byte metadata frame. With no shape and no block
  // shape to encode, the header frame is just its zero length.
  EXPECT_EQ((*zero_d)[11], std::byte{0x00});  // the empty ArrayHeader frame
  const size_t refs = refs_position(*zero_d);
  EXPECT_EQ(load_u64(*zero_d, refs + 8), 24u);  // one record
  const size_t record = load_u64(*zero_d, refs);
  EXPECT_EQ(load_u64(*zero_d, record + 8), 0u);  // second slot: offset 0 ...
  uint32_t second_len;
  // Byte 20 of a record is the second length: two offsets take 16 bytes and the first length takes
  // 4.
  std::memcpy(&second_len, zero_d->data() + record + 20, 4);
  EXPECT_EQ(second_len, 0u);  // ... and length 0
  auto back = open_memory(*zero_d, 0);
  ASSERT_TRUE(back.has_value()) << back.error().message();
  EXPECT_EQ(*testing::read_all(*back), one);

  // A zero extent gives no items and therefore no blocks, so both sections are empty and share one
  // position.
  auto empty = Scalar<ScalarKind::F64>::create(1.5, std::vector<uint64_t>{5, 0}, {});
  ASSERT_TRUE(empty.has_value());
  auto bytes = write_to_memory(new_array(std::move(*empty)));
  ASSERT_TRUE(bytes.has_value()) << bytes.error().message();
  const size_t empty_refs = refs_position(*bytes);
  const uint64_t locations = load_u64(*bytes, empty_refs);
  EXPECT_EQ(locations % 8, 0u);
  EXPECT_EQ(load_u64(*bytes, empty_refs + 8), 0u);
  EXPECT_EQ(load_u64(*bytes, empty_refs + 16), locations);
  EXPECT_EQ(load_u64(*bytes, empty_refs + 24), 0u);
  EXPECT_EQ(bytes->size(), locations);  // the archive ends after the padding
  ASSERT_TRUE(open_memory(*bytes, 0).has_value());
}

// Bits and bytes of the documented filter layouts, undone one at a time.
ByteVec naive_byte_unshuffle(const ByteVec& shuffled, size_t itemsize) {
  const size_t n = shuffled.size() / itemsize;
  ByteVec raw(shuffled.size());
  for (size_t i = 0; i < n; ++i) {
    // The shuffled form stores byte 0 of every item, then byte 1 of every item, and so on. With 48
    // two-byte items, the second byte of item 5 is at 1 * 48 + 5 = 53.
    for (size_t h = 0; h < itemsize; ++h) raw[i * itemsize + h] = shuffled[h * n + i];
  }
  return raw;
}

ByteVec naive_bit_unshuffle(const ByteVec& shuffled, size_t itemsize) {
  // Only whole groups of eight items are bit-shuffled, so the count is rounded down. A block of 48
  // two-byte items gives n8 = 48 and rows of s = 6 bytes.
  const size_t n8 = shuffled.size() / itemsize / 8 * 8;
  const size_t s = n8 / 8;
  ByteVec raw = shuffled;  // bytes past the whole groups of 8 items stay
  for (size_t m = 0; m < n8; ++m) {
    for (size_t h = 0; h < itemsize; ++h) {
      uint8_t byte = 0;
      for (size_t k = 0; k < 8; ++k) {
        // Row 8 * h + k gathers bit k of byte h from all items, eight items to a byte. For s = 6,
        // item 10, h = 1 and k = 2, the row is 10, the byte is 10 * 6 + 1 = 61 and the bit within
        // it is 2.
        const auto row = static_cast<uint8_t>(shuffled[(8 * h + k) * s + m / 8]);
        byte |= static_cast<uint8_t>(((row >> (m % 8)) & 1) << k);
      }
      raw[m * itemsize + h] = static_cast<std::byte>(byte);
    }
  }
  return raw;
}

TEST(WriteArray, StoredBlocksDecodeWithZstdAndTheDocumentedFilters) {
  // Neither extent is a multiple of the block's: 50 / 8 and 37 / 6 both round up to 7, giving 49
  // blocks, with partial ones along both far edges.
  const std::vector<uint64_t> shape = {50, 37};
  const std::vector<uint32_t> block = {8, 6};
  const Dtype& u16 = canonical_dtype(ScalarKind::U16);
  const ByteVec values = iota_bytes(50 * 37 * 2, 7);
  const ArrayRef array = plain_array(values, shape, u16);
  const auto expected = testing::raw_blocks(values, 2, shape, block, std::byte{0});

  for (Filter filter : {Filter::ByteShuffle, Filter::BitShuffle}) {
    auto bytes = write_to_memory(array, block_params(block, {filter}));
    ASSERT_TRUE(bytes.has_value()) << bytes.error().message();
    auto opened = open_memory(*bytes, 0);
    ASSERT_TRUE(opened.has_value()) << opened.error().message();
    const CompressedBlocks& blocks = opened->blocks();
    ASSERT_EQ(blocks.block_count(), expected.size());
    uint64_t total = 0;
    for (uint64_t d = 0; d < expected.size(); ++d) {
      const std::optional<BlockLocation> location = blocks.block_location(d);
      ASSERT_TRUE(location.has_value());
      total += location->len;
      ByteVec shuffled(expected[d].size());
      // Reads the frame straight from the data section through its recorded location, so a wrong
      // offset or length shows up here as a failed or short decompression.
      const size_t got = ZSTD_decompress(shuffled.data(), shuffled.size(),
                                         blocks.data().data() + location->offset, location->len);
      ASSERT_EQ(got, shuffled.size());
      // Undoes the filter with the plain loops above, leaving the library's own decoder out of the
      // comparison.
      const ByteVec raw = filter == Filter::ByteShuffle ? naive_byte_unshuffle(shuffled, 2)
                                                        : naive_bit_unshuffle(shuffled, 2);
      EXPECT_EQ(raw, expected[d]) << "block " << d;  // edge blocks padded with zeros
    }
    EXPECT_EQ(total, blocks.data().size());  // back to back, no gaps
  }
}

TEST(WriteArray, LazyBlocksFollowTheReadRegionsOfTheSource) {
  // A source cut in 64 x 64 blocks written in 32 x 32 blocks: each read
  // region spans 2 x 2 source-sized groups scaled to the read size, so the
  // data section holds the blocks region by region.
  const std::vector<uint64_t> shape = {256, 1024};
  const Dtype& u8 = canonical_dtype(ScalarKind::U8);
  const ByteVec values = testing::counting_bytes(256 * 1024, 1);
  testing::MemoryStorage storage(shape, u8, values,
                                 testing::leaf_params(shape, u8, 0, block_params({64, 64})));
  storage.log = std::make_shared<testing::ReadLog>();
  // Kept as a separate pointer because the storage, with its own reference to the log, is moved
  // into the array on the next line.
  const std::shared_ptr<testing::ReadLog> log = storage.log;
  auto bytes = write_to_memory(new_array(std::move(storage)), block_params({32, 32}));
  ASSERT_TRUE(bytes.has_value()) << bytes.error().message();
  // Regions of 64 rows by 256 columns tile 256 x 1024 items as 4 x 4, hence 16 reads. Region 1 is
  // the next one to the right, so it covers the same rows and columns 256 to 512.
  EXPECT_EQ(log->regions.size(), 16u);  // one read per region of 2 x 8 blocks
  EXPECT_EQ(log->regions[1], (Region{{0, 64}, {256, 512}}));

  auto opened = open_memory(*bytes, 0);
  ASSERT_TRUE(opened.has_value()) << opened.error().message();
  // A row of the written grid holds 1024 / 32 = 32 blocks. Block 8 therefore starts at column 256,
  // in the second region, while block 32 starts the second row at column 0, in the first.
  const CompressedBlocks& blocks = opened->blocks();
  // Block 8 (row 0) comes after block 32 (row 1, same region).
  EXPECT_GT(blocks.block_location(8)->offset, blocks.block_location(32)->offset);
  // The order of frames in the data section must not affect reading, since each block is found
  // through its location.
  EXPECT_EQ(*testing::read_all(*opened), values);
}

TEST(WriteArray, HeadersDecodeWithProtoc) {
  // The shell returns a non-zero status when protoc is not found, and the test is then skipped
  // rather than failed.
  if (std::system("command -v protoc > /dev/null 2>&1") != 0) GTEST_SKIP() << "protoc missing";
  // A 12-byte record with a 2-byte field at 0 and a pair of 4-byte floats at 4. The unused bytes 2
  // and 3 make the field offset and the item size matter in the encoded dtype.
  auto record =
      make_struct_dtype({{"x", 0, canonical_dtype(ScalarKind::I16)},
                         {"y", 4,
                          [] {
                            Dtype d = canonical_dtype(ScalarKind::F32);
                            EXPECT_TRUE(dtype_set_shape(d, std::vector<uint16_t>{2}).has_value());
                            return d;
                          }()}},
                        {}, 12, 4);
  ASSERT_TRUE(record.has_value());
  const ByteVec values = iota_bytes(3 * 12);
  auto bytes =
      write_to_memory(plain_array(values, {3}, *record), block_params({2}, {Filter::BitShuffle}));
  ASSERT_TRUE(bytes.has_value()) << bytes.error().message();

  testing::TempDir dir;
  const std::string schema = std::filesystem::path(__FILE__).parent_path() / "schema";
  // Decodes the frame at `at` with protoc and returns its text with the position just behind it,
  // so that each call supplies the start of the next. As in refs_position, the length must fit in
  // one byte.
  auto protoc_decode = [&](const std::string& message, size_t at) {
    const size_t len = static_cast<size_t>((*bytes)[at]);
    const std::string body = dir.file(message);
    // The stream is a temporary, closed at the end of this statement, so the body is complete on
    // disk before protoc reads it.
    std::ofstream(body, std::ios::binary)
        .write(reinterpret_cast<const char*>(bytes->data() + at + 1), static_cast<long>(len));
    // Error output joins the normal output, so that a failing run prints protoc's own message
    // through the check on pclose.
    const std::string command = "protoc --proto_path=" + schema + " --decode=voq.v1." + message +
                                " voq.proto < " + body + " 2>&1";
    std::string out;
    FILE* pipe = ::popen(command.c_str(), "r");
    char buf[256];
    while (size_t n = std::fread(buf, 1, sizeof buf, pipe)) out.append(buf, n);
    EXPECT_EQ(::pclose(pipe), 0) << out;
    return std::make_pair(out, at + 1 + len);
  };
  auto [metadata, array_at] = protoc_decode("FileMetadata", 4);
  EXPECT_EQ(metadata, "archive_type: ARCHIVE_TYPE_ARRAY_V1\nlib_version_semver: 393216\n");
  auto [array, table_at] = protoc_decode("ArrayHeader", array_at);
  EXPECT_EQ(array, "shape: 3\nblock_shape: 2\n");
  auto [table, end] = protoc_decode("BlockTableHeader", table_at);
  // Text output leaves out scalar fields that hold their default, so "x" shows no offset while "y"
  // shows 4. Empty messages such as zstd and bit_shuffle are printed because their presence
  // carries the choice. nitems is 4 because three items fill two blocks of 2.
  EXPECT_EQ(table, R"(dtype {
  struct {
    fields {
      name: "x"
      dtype {
        scalar {
          kind: SCALAR_KIND_I16
          endianness: ENDIANNESS_LITTLE
        }
        itemsize: 2
        alignment: 2
      }
    }
    fields {
      name: "y"
      offset: 4
      dtype {
        scalar {
          kind: SCALAR_KIND_F32
          endianness: ENDIANNESS_LITTLE
        }
        shape: 2
        itemsize: 8
        alignment: 4
      }
    }
  }
  itemsize: 12
  alignment: 4
}
nitems: 4
block_size: 2
codec {
  zstd {
  }
}
filters {
  bit_shuffle {
  }
}
block_table {
}
)");
  // Ties the two ways of walking the frames together: the third must end exactly where
  // refs_position places the references.
  EXPECT_EQ(end, refs_position(*bytes));
}

// Writes `array` to `path`, new or appended; returns the archive's extent.
std::pair<uint64_t, uint64_t> write_to_path(const ArrayRef& array, const std::string& path,
                                            bool append, ArrayParams params = {}) {
  // In append mode the file has to start at its end yet still accept writes at earlier positions,
  // because finish seeks back and checks where its bytes landed.
  auto file = append ? File::open_append(path) : File::create_new(path);
  EXPECT_TRUE(file.has_value());
  const uint64_t start = *file->seek(0, Whence::Current);
  {
    BufferedWriter output(*file);
    ReadContext ctx;
    auto status = write_array(array, output, params, ctx);
    EXPECT_TRUE(status.has_value()) << status.error().message();
  }
  // The size is read after the writer's scope has closed; subtracting the start leaves out any
  // archive that was already in the file.
  return {start, *file->size() - start};
}

TEST(WriteArray, RoundTripsThroughFilesAppendedBackToBack) {
  testing::TempDir dir;
  const std::string path = dir.file("two.voq");
  // A compact f32 array, then a lazy i64 one appended behind it at a
  // position that is not a multiple of 8.
  const std::vector<uint64_t> shape_a = {37, 5};
  const std::vector<uint32_t> block_a = {8, 2};
  const ByteVec values_a = iota_bytes(37 * 5 * 4, 3);
  const Filter bit[] = {Filter::BitShuffle};
  const ArrayRef a = new_array(
      testing::make_compact(values_a, canonical_dtype(ScalarKind::F32), shape_a, block_a, bit));
  const ByteVec values_b = iota_bytes(101 * 8, 5);
  const ArrayRef b = plain_array(values_b, {101}, canonical_dtype(ScalarKind::I64));

  const auto [start_a, len_a] = write_to_path(a, path, false);
  const auto [start_b, len_b] = write_to_path(b, path, true, block_params({7}));
  EXPECT_EQ(start_a, 0u);
  // The second archive starts on the byte after the first, with nothing inserted between them.
  EXPECT_EQ(start_b, len_a);
  // Protects the point of the test: at an aligned start, padding counted from the archive's start
  // and padding counted from the file's start would agree.
  ASSERT_NE(start_b % 8, 0u);

  for (bool strict : {true, false}) {
    // Both openers are called through a function pointer, which carries no default arguments, so
    // the last argument has to be spelled out as nullptr.
    for (auto open : {open_archive_from_file, open_archive_mapped}) {
      auto back_a = open(path, start_a, len_a, {}, strict, nullptr);
      ASSERT_TRUE(back_a.has_value()) << back_a.error().message();
      EXPECT_EQ(*testing::read_all(*back_a), values_a);
      // The second block extent was 2 when the array was made, so this also checks that the array
      // header kept the grid of the stored blocks.
      EXPECT_EQ(back_a->block_shape()[1], 2u);
      auto back_b = open(path, start_b, len_b, {}, strict, nullptr);
      ASSERT_TRUE(back_b.has_value()) << back_b.error().message();
      EXPECT_EQ(*testing::read_all(*back_b), values_b);
      EXPECT_EQ(back_b->block_shape()[0], 7u);
    }
  }

  // Copying a compact array read from an archive gives the same archive.
  auto reread = open_archive_from_file(path, start_a, len_a, {}, true);
  ASSERT_TRUE(reread.has_value());
  // The 1 x 1 block shape must have no effect, because an array with stored blocks is copied on
  // its own grid. If it were used, the copy would differ from the original below.
  auto copy = write_to_memory(new_array(std::move(*reread)), block_params({1, 1}));
  ASSERT_TRUE(copy.has_value());
  auto original = write_to_memory(a);
  EXPECT_EQ(*copy, *original);
}

TEST(WriteArray, AMappedArrayKeepsItsMapAfterTheFileIsGone) {
  // Both are declared outside the inner scope so that they survive the temporary directory; the
  // weak pointer observes the map without keeping it alive.
  std::optional<ArrayRef> array;
  std::weak_ptr<const void> map_owner;
  const ByteVec values = iota_bytes(1000, 3);
  {
    testing::TempDir dir;
    const std::string path = dir.file("m.voq");
    const auto [start, len] =
        write_to_path(plain_array(values, {1000}, canonical_dtype(ScalarKind::U8)), path, false,
                      block_params({64}));
    auto opened = open_archive_mapped(path, start, len, {}, true);
    ASSERT_TRUE(opened.has_value()) << opened.error().message();
    // Taken before `opened` is moved into the array on the next line.
    map_owner = std::get<MappedBodyBytes>(opened->blocks().bytes()).data_owner;
    array = new_array(std::move(*opened));
  }  // the file and its directory are removed here
  EXPECT_EQ(map_owner.use_count(), 2);  // the two windows, nothing else
  // On POSIX systems a mapping stays readable after its file is unlinked, so the values must still
  // come back.
  EXPECT_EQ(*testing::read_all(*array), values);
}

// The parts of an archive of 10 u8 items holding 0..9 in blocks of 4.
testing::ArchiveParts ten_u8_in_blocks_of_4() {
  // Ten items in blocks of 4 make three blocks, the last only partly filled, stored in two
  // location records. The items run from 1 to 10, as iota_bytes starts at 1.
  const std::vector<uint64_t> shape = {10};
  const std::vector<uint32_t> block = {4};
  return testing::parts_of(
      testing::make_compact(iota_bytes(10), canonical_dtype(ScalarKind::U8), shape, block));
}

TEST(WriteArray, CopyingWriterRefusesLocationsOutsideTheData) {
  testing::ArchiveParts parts = ten_u8_in_blocks_of_4();
  // Block 2 is record 1, slot 0. It now starts on the last data byte, and with a length of 2 it
  // reaches one byte too far.
  parts.locations[1].offsets[0] = parts.data.size() - 1;  // block 2 runs past the end
  parts.locations[1].lengths[0] = 2;
  // Opening without the strict scan lets the bad location through, so the refusal has to come from
  // the writer itself.
  auto opened = open_memory(parts.build(), 0, /*strict=*/false);
  ASSERT_TRUE(opened.has_value());
  auto written = write_to_memory(new_array(std::move(*opened)));
  ASSERT_FALSE(written.has_value());
  EXPECT_EQ(written.error().kind(), ErrorKind::InvalidArchive);
  EXPECT_EQ(written.error().message(),
            "invalid block location: an (offset, len) pair is out of bounds");
}

TEST(WriteArray, CopiesBlocksInBlockOrderWithoutGaps) {
  testing::ArchiveParts parts = ten_u8_in_blocks_of_4();
  // Blocks stored as 2, a gap, 0, 1.
  std::vector<ByteVec> frames;
  // Each frame is copied out through its old location, because parts.data is overwritten right
  // after the loop.
  for (uint64_t d = 0; d < 3; ++d) {
    const uint64_t offset = parts.locations[d / 2].offsets[d % 2];
    const uint32_t len = parts.locations[d / 2].lengths[d % 2];
    frames.emplace_back(parts.data.begin() + offset, parts.data.begin() + offset + len);
  }
  parts.data = frames[2];
  parts.data.resize(parts.data.size() + 5, std::byte{0x55});
  // The new offsets are taken from the data size as it stands here, with block 2 and the 5-byte
  // gap in place. Blocks 0 and 1 must therefore be appended after this statement and in that
  // order.
  parts.locations[0] = {
      {parts.data.size(), parts.data.size() + frames[0].size()},
      {static_cast<uint32_t>(frames[0].size()), static_cast<uint32_t>(frames[1].size())}};
  // Block 2 now opens the data section. The second slot has no block behind it and stays zero.
  parts.locations[1] = {{0, 0}, {static_cast<uint32_t>(frames[2].size()), 0}};
  parts.data.insert(parts.data.end(), frames[0].begin(), frames[0].end());
  parts.data.insert(parts.data.end(), frames[1].begin(), frames[1].end());

  auto opened = open_memory(parts.build(), 0);
  ASSERT_TRUE(opened.has_value()) << opened.error().message();
  auto written = write_to_memory(new_array(std::move(*opened)));
  ASSERT_TRUE(written.has_value());
  auto reopened = open_memory(*written, 0);
  ASSERT_TRUE(reopened.has_value());
  const CompressedBlocks& blocks = reopened->blocks();
  uint64_t offset = 0;
  ByteVec in_order;
  for (uint64_t d = 0; d < 3; ++d) {
    // Expected offsets are running sums of the frame lengths, which hold only if the copy sorted
    // the blocks and dropped the gap.
    EXPECT_EQ(blocks.block_location(d), (BlockLocation{offset, uint32_t(frames[d].size())}));
    offset += frames[d].size();
    in_order.insert(in_order.end(), frames[d].begin(), frames[d].end());
  }
  // Comparing whole frames also shows that they were copied as they were, without being compressed
  // again.
  EXPECT_EQ(ByteVec(blocks.data().begin(), blocks.data().end()), in_order);
  EXPECT_EQ(*testing::read_all(*reopened), iota_bytes(10));
}

TEST(WriteArray, FailuresLeaveZeroSectionReferences) {
  // Blocks of 4096 items and a read size of 4 blocks: many read regions,
  // the third of which fails.
  const ByteVec values = iota_bytes(400000);
  const ArrayRef plain = plain_array(values, {400000}, canonical_dtype(ScalarKind::U8));
  const std::vector<uint64_t> shape = {400000};
  const Dtype& u8 = canonical_dtype(ScalarKind::U8);
  testing::MemoryStorage failing(shape, u8, values, testing::leaf_params(shape, u8, 0));
  failing.log = std::make_shared<testing::ReadLog>();
  // Reads are counted from 0, so 2 selects the third, in line with the message checked below.
  failing.log->fail_at = 2;
  testing::MemorySink sink;
  {
    BufferedWriter output(sink);
    ReadContext ctx;
    ArrayParams params = block_params({4096});
    auto status = write_array(new_array(std::move(failing)), output, params, ctx);
    ASSERT_FALSE(status.has_value());
    EXPECT_EQ(status.error().message(), "test read 2 failed");
  }
  const size_t refs = refs_position(sink.bytes);
  // All four references are still zero because the failed run returned before finish, the only
  // step that fills them in.
  EXPECT_EQ(ByteVec(sink.bytes.begin() + refs, sink.bytes.begin() + refs + 32), ByteVec(32));
  EXPECT_GT(sink.bytes.size(), refs + 32 + 8 * 100);  // two regions of blocks were written

  // An output that fails, and a block too large to record, before any block.
  testing::MemorySink full;
  full.fail_writes_after = 20;
  {
    BufferedWriter output(full);
    ReadContext ctx;
    ArrayParams params;
    // This source reads without trouble, so the error can only come from the sink; it has to keep
    // the sink's text and arrive as kind Io.
    auto status = write_array(plain, output, params, ctx);
    ASSERT_FALSE(status.has_value());
    EXPECT_EQ(status.error().message(), "IO error: OSError: disk full");
    EXPECT_EQ(status.error().kind(), ErrorKind::Io);
  }
  // Grids that cannot be recorded are refused before the array header.
  struct Oversized {
    std::vector<uint64_t> shape;
    std::vector<uint32_t> block_shape;
    std::string message;
  };
  // The first block holds 2^17 * 2^17 = 2^34 items, too many for the 32-bit block size. In the
  // second case the block fits, and it is the total over all blocks that overflows.
  const Oversized oversized[] = {
      {{1u << 17, 1u << 17},
       {1u << 17, 1u << 17},
       "block shape [131072, 131072] has too many items for a block"},
      // 2^33 blocks of 2^31 items: the padded item count needs 65 bits.
      {{UINT64_MAX},
       {1u << 31},
       "array shape [18446744073709551615] with block shape [2147483648] has too many items"},
  };
  for (const Oversized& c : oversized) {
    // A scalar storage is made from one value and a shape, so arrays of this size can be built
    // without holding their items.
    auto huge = Scalar<ScalarKind::U8>::create(1, c.shape, {});
    ASSERT_TRUE(huge.has_value());
    testing::MemorySink sink_huge;
    {
      BufferedWriter output(sink_huge);
      ReadContext ctx;
      ArrayParams params = block_params(c.block_shape);
      auto status = write_array(new_array(std::move(*huge)), output, params, ctx);
      ASSERT_FALSE(status.has_value());
      EXPECT_EQ(status.error().kind(), ErrorKind::InvalidArgument);
      EXPECT_EQ(status.error().message(), c.message);
    }
    // Eleven bytes are the 4-byte magic, one length byte and a 6-byte metadata body. Nothing more
    // shows that the grid was refused before the array header was written.
    EXPECT_EQ(sink_huge.bytes.size(), 11u);  // the magic and the metadata frame only
  }
}

}  // namespace
}  // namespace voq
