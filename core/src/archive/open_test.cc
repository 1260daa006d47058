#include "archive/open.h"

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <initializer_list>
#include <new>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "archive/archive_reader.h"
#include "archive/archive_testing.h"
#include "archive/file.h"
#include "storage/compact_testing.h"
#include "util/aligned_alloc.h"

namespace voq {
namespace {

using testing::ArchiveParts;
using testing::ByteVec;

ByteVec iota_bytes(size_t n) {
  ByteVec out(n);
  for (size_t i = 0; i < n; ++i) out[i] = static_cast<std::byte>(i + 1);
  return out;
}

// u8 [10] in blocks of 4 with the byte shuffle: 3 blocks, 2 records.
const ByteVec kValues = iota_bytes(10);
Compact base_compact() {
  const std::vector<uint64_t> shape = {10};
  const std::vector<uint32_t> block = {4};
  const Filter shuffle[] = {Filter::ByteShuffle};
  return testing::make_compact(kValues, canonical_dtype(ScalarKind::U8), shape, block, shuffle);
}

void write_file(const std::string& path, const ByteVec& bytes) {
  auto file = File::create_new(path);
  ASSERT_TRUE(file.has_value());
  BufferedWriter writer(*file);
  ASSERT_TRUE(writer.write_all(bytes).has_value());
  ASSERT_TRUE(writer.flush().has_value());
}

// kStream is a reader given no length, as a Python stream is read: the
// source's end bounds the archive.
enum Variant { kReader, kStream, kFile, kMapped };
constexpr Variant kVariants[] = {kReader, kStream, kFile, kMapped};
const char* variant_name(Variant v) {
  return v == kReader ? "reader" : v == kStream ? "stream" : v == kFile ? "file" : "mapped";
}

// Opens `bytes[offset, offset + len)` through one variant (kStream: from
// `offset` to the end).
Result<Compact> open_variant(Variant variant, const ByteVec& bytes, uint64_t offset, uint64_t len,
                             bool strict, ArrayParams params = {}) {
  static int counter = 0;
  testing::TempDir dir;
  if (variant == kReader || variant == kStream) {
    testing::MemorySource source(bytes);
    BufferedReader reader(source);
    if (offset > 0) {
      EXPECT_TRUE(reader.seek_to(offset).has_value());
    }
    return open_archive_from_reader(reader, variant == kReader ? std::optional(len) : std::nullopt,
                                    std::move(params), strict);
  }
  const std::string path = dir.file("a" + std::to_string(counter++));
  write_file(path, bytes);
  return variant == kFile ? open_archive_from_file(path, offset, len, std::move(params), strict)
                          : open_archive_mapped(path, offset, len, std::move(params), strict);
}

TEST(OpenArchive, EveryCheckFailsWithItsMessage) {
  struct Case {
    std::function<ByteVec()> bytes;
    ErrorKind kind;
    std::string message;
  };
  const Compact compact = base_compact();
  const ArchiveParts base = testing::parts_of(compact);
  auto with = [&](std::function<void(ArchiveParts&)> change) {
    return [=]() {
      ArchiveParts parts = base;
      change(parts);
      return parts.build();
    };
  };
  auto raw = [](std::vector<uint8_t> bytes) {
    return [=]() { return testing::as_byte_vec(bytes); };
  };
  const uint64_t refs_at = base.head().size();
  const uint64_t u64_max = UINT64_MAX;
  const auto A = ErrorKind::InvalidArchive;
  const auto IO = ErrorKind::Io;
  const Case cases[] = {
      {raw({'v', 'o', 'q'}), A, "voq file too short: length=3"},
      {raw({'v', 'o', 'q', '1'}), IO, "IO error: unexpected end of file while reading message"},
      {with([](auto& p) { p.magic = testing::as_byte_vec({'A', 'B', 'C', 'D'}); }), A,
       "invalid voq file: invalid header magic [65, 66, 67, 68]"},
      {raw({'v', 'o', 'q', '1', 0x55, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10}), IO,
       "IO error: failed to fill whole buffer"},
      {raw({'v', 'o', 'q', '1', 0x80, 0x80, 0x80}), IO, "IO error: unexpected end of file"},
      {with([](auto& p) {
         p.raw_metadata_frame = {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x01};
       }),
       IO, "IO error: invalid varint"},
      {with([](auto& p) {
         p.raw_metadata_frame = {0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x02};
       }),
       IO, "IO error: invalid varint"},
      {with([](auto& p) { p.raw_metadata_frame = {0x02, 0x0A, 0x00}; }), IO,
       "IO error: failed to decode Protobuf message: FileMetadata.archive_type: invalid wire "
       "type: LengthDelimited (expected Varint)"},
      {with([](auto& p) { p.raw_metadata_frame = {0x00}; }), A,
       "unexpected voq file type: expected ArrayV1, actual Ok(Unspecified)"},
      {with([](auto& p) { p.metadata.archive_type = 1; }), A,
       "unexpected voq file type: expected ArrayV1, actual Ok(BlockTable)"},
      {with([](auto& p) { p.metadata.archive_type = 9; }), A,
       "unexpected voq file type: expected ArrayV1, actual Err(UnknownEnumValue(9))"},
      {with([](auto& p) { p.array = {std::vector<uint64_t>(9, 1), std::vector<uint64_t>(9, 1)}; }),
       ErrorKind::TooManyDimensions, "Too many dimensions: 9 (max=8)"},
      {with([](auto& p) { p.array.block_shape = {4, 1}; }), A,
       "array block_shape has different ndim 2 than shape 1"},
      {with([](auto& p) { p.array = {{0}, {2}}; }), A,
       "invalid block shape [2] for array shape [0]"},
      // Header integers wider than their use are refused, never cut to their
      // low bits (4 here).
      {with([](auto& p) { p.array.block_shape = {(1ull << 32) + 4}; }), A,
       "array block_shape extent 4294967300 does not fit in 32 bits"},
      {with([&](auto& p) { p.array = {{u64_max}, {2}}; }), A,
       "array shape [18446744073709551615] with block shape [2] has too many items"},
      {with([](auto& p) { p.array = {{65536, 65536}, {65536, 65536}}; }), A,
       "block shape [65536, 65536] has too many items for a block"},
      {with([](auto& p) { p.raw_table_frame = {0x02, 0x12, 0x00}; }), IO,
       "IO error: failed to decode Protobuf message: BlockTableHeader.nitems: invalid wire type: "
       "LengthDelimited (expected Varint)"},
      {with([](auto& p) { p.table.codec.reset(); }), A, "unknown or missing codec in header"},
      {with([](auto& p) { p.table.codec = v1::Codec{false}; }), A,
       "unknown or missing codec in header"},
      {with([](auto& p) { p.table.filters.assign(5, v1::FilterKind::ByteShuffle); }), A,
       "too many filters in header"},
      {with([](auto& p) { p.table.filters.push_back(v1::FilterKind::None); }), A,
       "unknown filter in header"},
      {with([](auto& p) { p.table.block_table = false; }), A,
       "missing or unknown body description in header"},
      {[&] {
         const ByteVec whole = base.build();
         return ByteVec(whole.begin(), whole.begin() + static_cast<ptrdiff_t>(refs_at + 10));
       },
       IO, "IO error: failed to fill whole buffer"},
      {with([](auto& p) { p.data_ref = SectionRef{1ull << 63, 0}; }), A,
       "section is out of archive bounds"},
      {with([&](auto& p) { p.data_ref = SectionRef{8, u64_max - 3}; }), A,
       "section is out of archive bounds"},
      {with([](auto& p) { p.locations_ref = SectionRef{8, 24 * 10}; }), A,
       "section is out of archive bounds"},
      {with([](auto& p) { p.locations_ref = SectionRef{8, 23}; }), A,
       "section size is not a multiple of item size"},
      {with([](auto& p) { p.table.block_size = 0; }), A, "block_size must be > 0"},
      {with([](auto& p) { p.table.block_size = (1ull << 32) + 4; }), A,
       "block_size 4294967300 does not fit in 32 bits"},
      {with([](auto& p) { p.table.nitems = 13; }), A,
       "nitems 13 is not a multiple of block_size 4"},
      {with([](auto& p) { p.locations.emplace_back(); }), A,
       "block locations length 3 does not match expected 2 for 3 blocks"},
      {with([](auto& p) { p.table.dtype.reset(); }), A, "missing dtype in header"},
      {with([](auto& p) { p.table.dtype->alignment = 3; }), A, "invalid dtype alignment: 3"},
      {with([](auto& p) {
         p.table.block_size = 2;
         p.table.nitems = 6;
       }),
       A, "array blocks have block size 2 that does not match expected 4 from block shape [4]"},
      {with([](auto& p) { p.table.nitems = 16; }), A,
       "array blocks nitems 16 does not match shape product 12"},
      {with([](auto& p) { p.locations[1].offsets[0] = p.data.size() + 1; }), A,
       "invalid block location: an (offset, len) pair is out of bounds"},
  };
  for (const Case& c : cases) {
    const ByteVec bytes = c.bytes();
    for (Variant variant : kVariants) {
      // Only the last case depends on the strict scan of the locations.
      const bool strict_only = &c == &cases[std::size(cases) - 1];
      for (bool strict : {true, false}) {
        if (strict_only && !strict) continue;
        auto opened = open_variant(variant, bytes, 0, bytes.size(), strict);
        ASSERT_FALSE(opened.has_value()) << c.message << " " << variant_name(variant);
        EXPECT_EQ(opened.error().message(), c.message) << variant_name(variant);
        EXPECT_EQ(opened.error().kind(), c.kind) << c.message;
        // Only a table whose references are unwritten gets a note.
        EXPECT_EQ(opened.error().note(), "") << c.message;
      }
    }
  }
}

TEST(OpenArchive, ATableWhoseReferencesAreUnwrittenSaysItsWriterStopped) {
  // As a writer killed part way leaves it: the references and the location
  // records still the zeros it reserved, some blocks after them.
  ArchiveParts parts = testing::parts_of(base_compact());
  parts.locations_ref = SectionRef{};
  parts.data_ref = SectionRef{};
  parts.locations.assign(parts.locations.size(), BlockLocationPair{});
  parts.data.resize(parts.data.size() / 2);
  const ByteVec bytes = parts.build();
  for (Variant variant : kVariants) {
    for (bool strict : {true, false}) {
      auto opened = open_variant(variant, bytes, 0, bytes.size(), strict);
      ASSERT_FALSE(opened.has_value()) << variant_name(variant);
      EXPECT_EQ(opened.error().message(), "block locations length 0 does not match expected 2 "
                                          "for 3 blocks");
      EXPECT_NE(opened.error().note().find("its writer stopped before finishing it"),
                std::string::npos)
          << variant_name(variant);
    }
  }
}

TEST(OpenArchive, OpensWhatItChecksAndReadsTheValues) {
  const Compact compact = base_compact();
  ArchiveParts parts = testing::parts_of(compact);
  // The unused slot of the last record holds garbage; nothing looks at it.
  parts.locations[1].offsets[1] = UINT64_MAX;
  parts.locations[1].lengths[1] = 7;
  // An archive behind 3 unrelated bytes.
  ByteVec bytes = {std::byte{1}, std::byte{2}, std::byte{3}};
  parts.start = 3;
  const ByteVec archive = parts.build();
  bytes.insert(bytes.end(), archive.begin(), archive.end());

  ArrayParams params;
  ASSERT_TRUE(params_set_block_shape(params, std::vector<uint32_t>{2}).has_value());
  const bool free_dims[] = {false};
  ASSERT_TRUE(params_set_fixed_dims(params, free_dims).has_value());
  for (Variant variant : kVariants) {
    for (bool strict : {true, false}) {
      auto opened = open_variant(variant, bytes, 3, archive.size(), strict, params);
      ASSERT_TRUE(opened.has_value()) << opened.error().message();
      // The archive's block shape wins over the caller's.
      EXPECT_EQ(opened->block_shape()[0], 4u);
      EXPECT_EQ(opened->params().hint.total_weight, 8.0f);
      EXPECT_EQ(opened->blocks().item_info().filter_list().size(), 1u);
      auto values = testing::read_all(*opened);
      ASSERT_TRUE(values.has_value()) << values.error().message();
      EXPECT_EQ(*values, kValues) << variant_name(variant);
      EXPECT_EQ(std::holds_alternative<MappedBodyBytes>(opened->blocks().bytes()),
                variant == kMapped);
    }
  }
}

// Two 2-byte fields named `name` and `other`, then `name` again: a record
// NumPy refuses.
v1::Dtype struct_header_repeating(const std::string& name, const std::string& other) {
  const v1::Dtype u16 = dtype_to_header(canonical_dtype(ScalarKind::U16));
  v1::Dtype out;
  out.kind = v1::DtypeStruct{{{name, 0, u16}, {other, 2, u16}, {name, 4, u16}}};
  out.itemsize = 6;
  out.alignment = 2;
  return out;
}

TEST(OpenArchive, RefusesStructDtypesThatNameAFieldTwice) {
  ArchiveParts parts = testing::parts_of(base_compact());
  parts.table.dtype = struct_header_repeating("a", "b");
  // One level down: a field whose own record repeats a name.
  ArchiveParts nested = parts;
  v1::Dtype outer;
  outer.kind = v1::DtypeStruct{{{"x", 0, struct_header_repeating("q\n", "r")}}};
  outer.itemsize = 6;
  outer.alignment = 2;
  nested.table.dtype = outer;
  for (const auto& [archive, message] :
       {std::pair{parts.build(), R"(invalid dtype: duplicate field name "a")"},
        std::pair{nested.build(), R"(invalid dtype: duplicate field name "q\n")"}}) {
    for (Variant variant : kVariants) {
      for (bool strict : {true, false}) {
        auto opened = open_variant(variant, archive, 0, archive.size(), strict);
        ASSERT_FALSE(opened.has_value()) << variant_name(variant);
        EXPECT_EQ(opened.error().kind(), ErrorKind::InvalidArchive);
        EXPECT_EQ(opened.error().message(), message);
      }
    }
  }
}

const Range kFirstElement[] = {{0, 1}, {0, 1}};

TEST(OpenArchive, AFrameDeclaringTheWrongSizeFailsBeforeItsBlockIsAllocated) {
  const ByteVec archive = testing::huge_block_archive(testing::EMPTY_FRAME_SIZED).build();
  EXPECT_LT(archive.size(), 6400u);
  for (Variant variant : kVariants) {
    for (bool strict : {true, false}) {
      auto opened = open_variant(variant, archive, 0, archive.size(), strict);
      ASSERT_TRUE(opened.has_value()) << opened.error().message();
      ReadContext ctx;
      // Should the block's memory be asked for after all, the test fails on
      // the thrown bad_alloc instead of asking the system for 140 TB.
      AllocLimit limit(uint64_t{1} << 30);
      auto read = opened->read(kFirstElement, ctx, nullptr);
      ASSERT_FALSE(read.has_value()) << variant_name(variant);
      EXPECT_EQ(read.error().kind(), ErrorKind::CodecError);
      EXPECT_EQ(read.error().message(),
                format("Failed to decompress data with Zstd: frame declares 0 bytes but the "
                       "block needs {}",
                       testing::HUGE_BLOCK_BYTES));
      EXPECT_EQ(ctx.pool().outstanding(), 0u);
    }
  }
}

TEST(OpenArchive, ABlockTheHeapCannotHoldIsBadAllocAndGivesBackWhatTheReadTook) {
  const ByteVec archive = testing::huge_block_archive(testing::EMPTY_FRAME_UNSIZED).build();
  const ByteVec small = testing::parts_of(base_compact()).build();
  for (Variant variant : kVariants) {
    auto opened = open_variant(variant, archive, 0, archive.size(), /*strict=*/true);
    ASSERT_TRUE(opened.has_value()) << opened.error().message();
    ReadContext ctx;
    {
      // Stands for a heap that cannot give 140 TB, without asking for it.
      AllocLimit limit(uint64_t{1} << 30);
      EXPECT_THROW((void)opened->read(kFirstElement, ctx, nullptr), std::bad_alloc);
    }
    // The output element went back to the pool and the context still reads.
    EXPECT_EQ(ctx.pool().outstanding(), 0u);
    auto other = open_variant(variant, small, 0, small.size(), true);
    ASSERT_TRUE(other.has_value());
    const Range whole[] = {{0, 10}};
    auto values = other->read(whole, ctx, nullptr);
    ASSERT_TRUE(values.has_value()) << values.error().message();
    EXPECT_EQ(ctx.pool().outstanding(), 1u);
  }
}

TEST(OpenArchive, MinimalValidationDefersBadLocationsToTheBlockRead) {
  ArchiveParts parts = testing::parts_of(base_compact());
  parts.locations[1].offsets[0] = UINT64_MAX;  // block 2
  parts.locations[1].lengths[0] = 1;
  const ByteVec bytes = parts.build();
  for (Variant variant : kVariants) {
    auto strict = open_variant(variant, bytes, 0, bytes.size(), true);
    ASSERT_FALSE(strict.has_value());
    auto minimal = open_variant(variant, bytes, 0, bytes.size(), false);
    ASSERT_TRUE(minimal.has_value());
    auto values = testing::read_all(*minimal);
    ASSERT_FALSE(values.has_value());
    EXPECT_EQ(values.error().message(),
              "invalid block location: an (offset, len) pair is out of bounds");
  }
}

TEST(OpenArchive, EdgeShapesOpen) {
  // 0 dimensions: one block of one item; an extent of 0: no blocks at all.
  const std::vector<uint64_t> none;
  const ByteVec one_value = {std::byte{42}};
  const Compact scalar =
      testing::make_compact(one_value, canonical_dtype(ScalarKind::U8), none, {});
  const Compact empty =
      testing::make_compact({}, canonical_dtype(ScalarKind::U8), std::vector<uint64_t>{3, 0},
                            std::vector<uint32_t>{3, 1});
  for (const Compact* compact : {&scalar, &empty}) {
    const ByteVec bytes = testing::parts_of(*compact).build();
    for (Variant variant : kVariants) {
      auto opened = open_variant(variant, bytes, 0, bytes.size(), true);
      ASSERT_TRUE(opened.has_value()) << opened.error().message();
      auto values = testing::read_all(*opened);
      ASSERT_TRUE(values.has_value());
      EXPECT_EQ(*values, compact == &scalar ? one_value : ByteVec{});
    }
  }
}

TEST(OpenArchive, ASectionPastTheSourcesEndIsRefusedOnEveryRoad) {
  // Each source is opened with a length that claims 100 bytes more than it
  // holds (the stream road finds its end itself): the source's end cuts the
  // archive, so a section past it is out of bounds on every road, an empty
  // one included, where reading nothing there would succeed.
  ArchiveParts empty = testing::parts_of(testing::make_compact(
      {}, canonical_dtype(ScalarKind::U8), std::vector<uint64_t>{3, 0}, std::vector<uint32_t>{3, 1}));
  empty.locations_ref = empty.data_ref = SectionRef{empty.build().size() + 3, 0};
  ArchiveParts long_data = testing::parts_of(base_compact());
  long_data.data_ref = SectionRef{0, 0};
  const uint64_t data_at = long_data.build().size() - long_data.data.size();
  long_data.data_ref = SectionRef{data_at, long_data.data.size() + 100};
  ByteVec cut = testing::parts_of(base_compact()).build();
  cut.pop_back();
  for (const ByteVec& bytes : {empty.build(), long_data.build(), cut}) {
    for (Variant variant : kVariants) {
      auto opened = open_variant(variant, bytes, 0, bytes.size() + 100, true);
      ASSERT_FALSE(opened.has_value()) << variant_name(variant);
      EXPECT_EQ(opened.error().message(), "section is out of archive bounds")
          << variant_name(variant);
    }
  }
}

TEST(OpenArchive, VariantsDifferOnlyWhereTheirSourcesDo) {
  testing::TempDir dir;
  ArchiveParts parts = testing::parts_of(base_compact());


  // A locations section at a position that is not a multiple of 8 can be
  // copied but not mapped: a copy of the records is appended at such a
  // position.
  parts = testing::parts_of(base_compact());
  const size_t size = parts.build().size();
  const size_t gap = (8 - size % 8) % 8 + 4;
  parts.locations_ref = SectionRef{size + gap, parts.locations.size() * LOCATION_RECORD_SIZE};
  ByteVec odd = parts.build();
  odd.resize(size + gap);
  const auto* records = reinterpret_cast<const std::byte*>(parts.locations.data());
  odd.insert(odd.end(), records, records + parts.locations_ref->len);
  auto copied = open_variant(kFile, odd, 0, odd.size(), true);
  ASSERT_TRUE(copied.has_value()) << copied.error().message();
  auto misaligned = open_variant(kMapped, odd, 0, odd.size(), true);
  ASSERT_FALSE(misaligned.has_value());
  EXPECT_EQ(misaligned.error().message(), "data section offset is not properly aligned");

  // An empty file maps to nothing and is too short, as on the heap path.
  const std::string empty_path = dir.file("empty");
  write_file(empty_path, {});
  for (auto open : {open_archive_from_file, open_archive_mapped}) {
    auto opened = open(empty_path, 0, 0, {}, true, nullptr);
    ASSERT_FALSE(opened.has_value());
    EXPECT_EQ(opened.error().message(), "voq file too short: length=0");
  }
  auto missing = open_archive_mapped(dir.file("missing"), 0, 4, {}, true);
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().message(), "IO error: No such file or directory (os error 2)");
  EXPECT_EQ(missing.error().kind(), ErrorKind::Io);
}

// A source that claims an end far beyond its bytes, as a Python stream may.
class FarEndSource final : public ByteSource {
 public:
  explicit FarEndSource(ByteVec bytes) : inner_(std::move(bytes)) {}
  IoResult<size_t> read(std::span<std::byte> dst) override { return inner_.read(dst); }
  IoResult<uint64_t> seek(int64_t offset, Whence whence) override {
    if (whence == Whence::End) return uint64_t{1} << 62;
    return inner_.seek(offset, whence);
  }

 private:
  testing::MemorySource inner_;
};

TEST(OpenArchive, AHeaderLengthBeyondTheArchiveReservesNothing) {
  // A reader without a length over 2 bytes is as short as a file of 2 bytes.
  testing::MemorySource two(testing::as_byte_vec({'v', 'o'}));
  BufferedReader reader(two);
  auto opened = open_archive_from_reader(reader, std::nullopt, {}, true);
  ASSERT_FALSE(opened.has_value());
  EXPECT_EQ(opened.error().message(), "voq file too short: length=2");

  // A first frame that claims far more than the stream holds, from a source
  // whose end is its own and from one whose end claims room for the frame.
  const ByteVec huge = testing::as_byte_vec(
      {'v', 'o', 'q', '1', 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x7F, 1, 2});
  testing::MemorySource own_end(huge);
  FarEndSource far_end(huge);
  for (ByteSource* source : std::initializer_list<ByteSource*>{&own_end, &far_end}) {
    BufferedReader huge_reader(*source);
    opened = open_archive_from_reader(huge_reader, std::nullopt, {}, true);
    ASSERT_FALSE(opened.has_value());
    EXPECT_EQ(opened.error().message(), "IO error: failed to fill whole buffer");
  }
}

// A source that takes longer than the interrupt interval over each large read.
class SlowSource final : public ByteSource {
 public:
  explicit SlowSource(ByteVec bytes) : inner_(std::move(bytes)) {}
  IoResult<size_t> read(std::span<std::byte> dst) override {
    if (dst.size() >= (size_t{1} << 20)) {
      std::this_thread::sleep_for(InterruptPoll::INTERVAL + std::chrono::milliseconds(5));
    }
    return inner_.read(dst);
  }
  IoResult<uint64_t> seek(int64_t offset, Whence whence) override {
    return inner_.seek(offset, whence);
  }

 private:
  testing::MemorySource inner_;
};

// A source that cannot seek, as a pipe.
class UnseekableSource final : public ByteSource {
 public:
  explicit UnseekableSource(ByteVec bytes) : inner_(std::move(bytes)) {}
  IoResult<size_t> read(std::span<std::byte> dst) override { return inner_.read(dst); }
  IoResult<uint64_t> seek(int64_t, Whence) override {
    return io_fail(IoErrorKind::Other, "not seekable");
  }
  // How many bytes were taken from the source.
  uint64_t taken() const { return inner_.position(); }

 private:
  testing::MemorySource inner_;
};

TEST(OpenArchive, AStreamWhoseEndIsUnknownIsReadAsFarAsItReads) {
  // A data section longer than the reader's buffer, after the locations as
  // the writer lays them: read without a seek back.
  ArchiveParts parts = testing::parts_of(base_compact());
  parts.data.resize(parts.data.size() + 3 * IO_BUFFER_SIZE);
  const ByteVec whole = parts.build();
  struct Case {
    ByteVec bytes;
    std::optional<uint64_t> len;
    const char* error;  // nullptr: opens
  };
  const ByteVec cut(whole.begin(), whole.end() - 1);
  ByteVec longer = whole;
  longer.resize(whole.size() + 5);
  const Case cases[] = {
      {whole, std::nullopt, nullptr},
      {whole, whole.size(), nullptr},
      {longer, std::nullopt, nullptr},
      {cut, std::nullopt, "IO error: failed to fill whole buffer"},
      {cut, whole.size(), "IO error: failed to fill whole buffer"},
  };
  for (const Case& c : cases) {
    UnseekableSource source(c.bytes);
    BufferedReader reader(source);
    auto opened = open_archive_from_stream(reader, c.len, std::nullopt, {}, true);
    if (c.error == nullptr) {
      ASSERT_TRUE(opened.has_value()) << opened.error().message();
      auto values = testing::read_all(*opened);
      ASSERT_TRUE(values.has_value());
      EXPECT_EQ(*values, kValues);
    } else {
      ASSERT_FALSE(opened.has_value());
      EXPECT_EQ(opened.error().message(), c.error);
    }
  }
}

TEST(OpenArchive, ArchivesBackToBackInAStreamThatCannotSeekAreReadInTurn) {
  // Three archives of different dtypes and sizes in one stream, the second with
  // a data section longer than the reader's buffer (read past the buffer)
  // and starting off the 8-byte grid (padding before its locations).
  struct Piece {
    Compact compact;
    ByteVec values;
  };
  std::vector<Piece> pieces;
  auto add = [&](ByteVec values, ScalarKind kind, uint64_t items, uint32_t block) {
    const std::vector<uint64_t> shape = {items};
    const std::vector<uint32_t> block_shape = {block};
    pieces.push_back({testing::make_compact(values, canonical_dtype(kind), shape, block_shape),
                      std::move(values)});
  };
  // Bytes that do not compress, for the long data section.
  ByteVec noise(4 * 5000);
  uint32_t state = 12345;
  for (std::byte& b : noise) {
    state = state * 1664525u + 1013904223u;
    b = static_cast<std::byte>(state >> 24);
  }
  add(iota_bytes(10), ScalarKind::U8, 10, 4);
  add(std::move(noise), ScalarKind::I32, 5000, 1024);
  add(iota_bytes(8 * 7), ScalarKind::F64, 7, 7);
  ByteVec stream;
  std::vector<uint64_t> ends;
  for (const Piece& piece : pieces) {
    ArchiveParts parts = testing::parts_of(piece.compact);
    parts.start = stream.size();
    const ByteVec archive = parts.build();
    stream.insert(stream.end(), archive.begin(), archive.end());
    ends.push_back(stream.size());
  }
  ASSERT_NE(ends[0] % 8, 0u);
  ASSERT_GT(ends[1] - ends[0], 2 * IO_BUFFER_SIZE);

  for (const bool with_len : {false, true}) {
    SCOPED_TRACE(with_len ? "with len" : "without len");
    UnseekableSource source(stream);
    BufferedReader reader(source);
    for (size_t i = 0; i < pieces.size(); ++i) {
      const uint64_t start = i == 0 ? 0 : ends[i - 1];
      auto opened = open_archive_from_stream(
          reader, with_len ? std::optional(ends[i] - start) : std::nullopt, std::nullopt, {}, true);
      ASSERT_TRUE(opened.has_value()) << i << ": " << opened.error().message();
      auto values = testing::read_all(*opened);
      ASSERT_TRUE(values.has_value());
      EXPECT_EQ(*values, pieces[i].values) << i;
      // Nothing of the next archive was taken.
      EXPECT_EQ(source.taken(), ends[i]) << i;
    }
  }

  // A `len` short of the archive never lets the reader past it, though the
  // open fails.
  UnseekableSource source(stream);
  BufferedReader reader(source);
  EXPECT_FALSE(open_archive_from_stream(reader, ends[0] - 1, std::nullopt, {}, true).has_value());
  EXPECT_LE(source.taken(), ends[0] - 1);
}

TEST(OpenArchive, LargeSectionsAreReadInChunksThatPollTheInterruptCheck) {
  const ArchiveParts base = testing::parts_of(base_compact());
  // A data section with 40 MiB after the blocks, and a location table of
  // 40 MiB (whose length the checks after the read would refuse).
  ArchiveParts long_data = base;
  long_data.data.resize(base.data.size() + (40 << 20));
  ArchiveParts long_table = base;
  long_table.locations.resize((40 << 20) / LOCATION_RECORD_SIZE);
  for (const ArchiveParts* parts : {&long_data, &long_table}) {
    const ByteVec bytes = parts->build();
    SlowSource source(bytes);
    BufferedReader reader(source);
    InterruptPoll interrupt([]() -> Status { return fail(ErrorKind::Interrupted, "stop"); });
    auto opened = open_archive_from_reader(reader, bytes.size(), {}, true, &interrupt);
    ASSERT_FALSE(opened.has_value());
    EXPECT_EQ(opened.error().kind(), ErrorKind::Interrupted);
  }
  // Without a check the long data section opens.
  testing::MemorySource source(long_data.build());
  BufferedReader reader(source);
  EXPECT_TRUE(open_archive_from_reader(reader, std::nullopt, {}, true).has_value());

  // A source known to hold the sections (a file) has them read in one piece
  // each, which is still read in chunks.
  for (const ArchiveParts* parts : {&long_data, &long_table}) {
    const ByteVec bytes = parts->build();
    SlowSource slow(bytes);
    BufferedReader buffered(slow);
    InterruptPoll interrupt([]() -> Status { return fail(ErrorKind::Interrupted, "stop"); });
    auto archive = ArchiveReader::check_archive_magic(buffered, bytes.size(), bytes.size(),
                                                      bytes.size(), &interrupt);
    ASSERT_TRUE(archive.has_value());
    ASSERT_TRUE(archive->read_file_metadata().has_value());
    ASSERT_TRUE(archive->read_array_header().has_value());
    ASSERT_TRUE(archive->read_block_table_header().has_value());
    auto refs = archive->read_section_refs();
    ASSERT_TRUE(refs.has_value());
    auto kind = [](const auto& read) {
      return read.has_value() ? std::nullopt : std::optional(read.error().kind());
    };
    EXPECT_EQ(parts == &long_data ? kind(archive->read_data_section((*refs)[1]))
                                  : kind(archive->read_locations_section((*refs)[0])),
              ErrorKind::Interrupted);
  }
}

}  // namespace
}  // namespace voq
