/*
 * Checks the header encoders byte for byte and the decoders by value and by exact error text.
 * Encoding goes through frame_of, which gives the body with its varint length in front, while
 * decoders take the bare body, so round trips strip that prefix first. Hand-written bodies cover
 * input the encoders do not produce, such as repeated scalars, unknown fields and broken lengths.
 * The failure cases go through decode_text, which turns success and error alike into one
 * comparable string. The last test holds nesting to the recursion limit from both sides.
 */
#include "archive/header.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

namespace voq::v1 {
namespace {

using Bytes = std::vector<uint8_t>;

// Encoders append to their buffer, so starting from an empty one makes the result exactly one
// frame.
Bytes frame_of(const std::function<void(wire::ByteBuf&)>& encode) {
  wire::ByteBuf out;
  encode(out);
  return out;
}

// Endianness is fixed to little and the shape stays empty. A zero argument is left out of the
// encoding and reads back as zero.
Dtype scalar_dtype(int32_t kind, uint32_t itemsize, uint32_t alignment) {
  Dtype d;
  d.kind = DtypeScalar{kind, ENDIANNESS_LITTLE};
  d.itemsize = itemsize;
  d.alignment = alignment;
  return d;
}

// A chain of `depth` Dtype messages: structs of one field around a u8.
Dtype nested_dtype(int depth) {
  // The scalar is itself the first link, so the loop adds depth - 1 structs: nested_dtype(33) is
  // 32 structs around one scalar.
  Dtype d = scalar_dtype(5, 1, 1);
  for (int i = 1; i < depth; ++i) {
    Dtype outer;
    outer.kind = DtypeStruct{{Field{"f", 0, std::move(d)}}};
    outer.itemsize = 1;
    outer.alignment = 1;
    d = std::move(outer);
  }
  return d;
}

// Any name other than the first two is decoded as a BlockTableHeader, so a misspelt name picks the
// wrong decoder rather than failing by itself.
std::string decode_text(const Bytes& body, std::string_view message) {
  // The lambda is generic because each decoder returns a different result type.
  auto text = [](const auto& result) {
    return result.has_value() ? std::string("ok") : result.error().text();
  };
  if (message == "FileMetadata") return text(decode_file_metadata(body));
  if (message == "ArrayHeader") return text(decode_array_header(body));
  return text(decode_block_table_header(body));
}

TEST(HeaderEncoding, WritesTheFramesOfAOneBlockU8Array) {
  // The version bytes 80 80 18 are 24 << 14 = 393216 = 6 << 16. The expected frame therefore holds
  // for patch number 6 alone and has to change together with VOQ_VERSION_PATCH.
  EXPECT_EQ(frame_of([](auto& out) {
              encode_file_metadata({static_cast<int32_t>(ArchiveType::ArrayV1), LIB_VERSION_SEMVER},
                                   out);
            }),
            (Bytes{0x06, 0x08, 0x02, 0x10, 0x80, 0x80, 0x18}));
  EXPECT_EQ(frame_of([](auto& out) { encode_array_header({{4}, {4}}, out); }),
            (Bytes{0x06, 0x0A, 0x01, 0x04, 0x12, 0x01, 0x04}));
  // Empty lists write nothing, so the body is empty and the frame is just its length, zero.
  EXPECT_EQ(frame_of([](auto& out) { encode_array_header({}, out); }), (Bytes{0x00}));

  BlockTableHeader table;
  table.dtype = scalar_dtype(5, 1, 1);
  table.nitems = 4;
  table.block_size = 4;
  table.codec = Codec{true};
  table.filters = {FilterKind::ByteShuffle};
  table.block_table = true;
  // The body is 0x1A = 26 bytes: dtype takes 12, nitems and block_size 2 each, codec and filter 4
  // each, block_table 2. The dtype's own length of 10 is the 6-byte scalar field plus itemsize and
  // alignment.
  const Bytes expected = {0x1A, 0x0A, 0x0A, 0x0A, 0x04, 0x08, 0x05, 0x10, 0x01,
                          0x20, 0x01, 0x28, 0x01, 0x10, 0x04, 0x18, 0x04, 0x22,
                          0x02, 0x0A, 0x00, 0x2A, 0x02, 0x0A, 0x00, 0x3A, 0x00};
  EXPECT_EQ(frame_of([&](auto& out) { encode_block_table_header(table, out); }), expected);

  // Bit shuffle, a filter without kind, an empty codec and a negative enum.
  BlockTableHeader other;
  // Presence is kept apart from content: a codec without zstd is still written as 22 00, and a
  // None filter as 2A 00, so it keeps its place in the list.
  other.codec = Codec{false};
  other.filters = {FilterKind::BitShuffle, FilterKind::None};
  EXPECT_EQ(frame_of([&](auto& out) { encode_block_table_header(other, out); }),
            (Bytes{0x08, 0x22, 0x00, 0x2A, 0x02, 0x12, 0x00, 0x2A, 0x00}));
  // A negative enum is sign-extended to 64 bits, so -1 takes a ten-byte varint; with the key, the
  // body is 11 bytes.
  EXPECT_EQ(frame_of([](auto& out) { encode_file_metadata({-1, 0}, out); }),
            (Bytes{0x0B, 0x08, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x01}));
}

TEST(HeaderEncoding, RoundTripsNestedDtypesAndEveryField) {
  BlockTableHeader table;
  Dtype record;
  Dtype inner = scalar_dtype(10, 24, 4);
  inner.shape = {2, 3};
  // The odd fields matter here: an empty name, a name outside ASCII, and a missing dtype that must
  // come back as nullopt and not as a default Dtype.
  record.kind = DtypeStruct{{Field{"a", 0, scalar_dtype(5, 1, 1)}, Field{"", 4, inner},
                             Field{"\xC3\xA9t\xC3\xA9", 28, std::nullopt}}};
  record.itemsize = 64;
  record.alignment = 4;
  record.shape = {2};
  table.dtype = record;
  table.nitems = 1ull << 40;
  table.block_size = 4096;
  table.codec = Codec{true};
  table.filters = {FilterKind::BitShuffle, FilterKind::ByteShuffle, FilterKind::None};
  table.block_table = true;

  wire::ByteBuf frame;
  encode_block_table_header(table, frame);
  wire::Cursor prefix(frame);
  const uint64_t body_len = *prefix.varint();
  // The subspan below counts back from the frame's end, which drops the prefix whatever its width.
  // It needs a body length that matches the bytes left.
  ASSERT_EQ(body_len, prefix.remaining());
  auto decoded = decode_block_table_header(std::span(frame).subspan(frame.size() - body_len));
  ASSERT_TRUE(decoded.has_value()) << decoded.error().text();
  EXPECT_EQ(*decoded, table);

  // An empty struct is still written, so it reads back as a struct.
  Dtype empty;
  empty.kind = DtypeStruct{};
  BlockTableHeader with_empty;
  with_empty.dtype = empty;
  // Encoders append, so without this the old frame would stay in front of the new one.
  frame.clear();
  encode_block_table_header(with_empty, frame);
  EXPECT_EQ(frame, (Bytes{0x04, 0x0A, 0x02, 0x12, 0x00}));
  // The 4-byte body has a one-byte length, so skipping one byte reaches it.
  EXPECT_EQ(*decode_block_table_header(std::span(frame).subspan(1)), with_empty);
}

TEST(HeaderDecoding, AcceptsPackedUnpackedAndUnknownFieldsAndMerges) {
  // shape as a varint, a packed run, another varint; block_shape as two runs.
  auto header = decode_array_header(
      Bytes{0x08, 0x03, 0x0A, 0x02, 0x04, 0x05, 0x08, 0x06, 0x12, 0x01, 0x07, 0x12, 0x00});
  ASSERT_TRUE(header.has_value());
  EXPECT_EQ(header->shape, (std::vector<uint64_t>{3, 4, 5, 6}));
  // The empty run 12 00 is valid and adds no element.
  EXPECT_EQ(header->block_shape, (std::vector<uint64_t>{7}));

  // Unknown fields of every wire type (field 6 of the table, a group with a
  // nested group inside, fixed32, fixed64) are skipped.
  auto table = decode_block_table_header(Bytes{0x30, 0x07, 0x10, 0x09, 0x4B, 0x08, 0x01, 0x53,
                                               0x54, 0x4C, 0x4D, 1,    2,    3,    4,    0x49,
                                               1,    2,    3,    4,    5,    6,    7,    8,
                                               0x32, 0x02, 0xAA, 0xBB, 0x3A, 0x02, 0x30, 0x05});
  ASSERT_TRUE(table.has_value()) << table.error().text();
  // The 08 01 inside the group would be a wrong wire type for dtype at the table's own level, so
  // success also shows that group contents are not merged into the table.
  EXPECT_EQ(table->nitems, 9u);
  // The block_table body holds an unknown field; the member still counts as present.
  EXPECT_TRUE(table->block_table);

  // A scalar seen twice keeps the last value; a message seen twice merges;
  // another oneof member replaces the present one.
  auto merged =
      decode_block_table_header(Bytes{0x10, 0x05, 0x10, 0x06, 0x0A, 0x04, 0x0A, 0x02, 0x08, 0x0A,
                                      0x0A, 0x04, 0x0A, 0x02, 0x10, 0x01, 0x0A, 0x02, 0x20, 0x04});
  ASSERT_TRUE(merged.has_value());
  EXPECT_EQ(merged->nitems, 6u);
  // Three dtype occurrences each bring one part: kind 10, then endianness 1, then itemsize 4.
  // Alignment never arrives and stays 0.
  Dtype expected = scalar_dtype(10, 4, 0);
  EXPECT_EQ(merged->dtype, expected);
  auto replaced =
      decode_block_table_header(Bytes{0x0A, 0x04, 0x0A, 0x02, 0x08, 0x0A, 0x0A, 0x02, 0x12, 0x00});
  ASSERT_TRUE(replaced.has_value());
  EXPECT_TRUE(std::holds_alternative<DtypeStruct>(replaced->dtype->kind));

  // uint32 and enum fields keep the low 32 bits; a Filter without a known
  // member has no kind.
  auto low_bits = decode_block_table_header(Bytes{0x0A, 0x0E, 0x0A, 0x06, 0x08, 0xFE, 0xFF, 0xFF,
                                                  0xFF, 0x1F, 0x20, 0x85, 0x80, 0x80, 0x80, 0x10,
                                                  0x2A, 0x02, 0x1A, 0x00, 0x2A, 0x00});
  ASSERT_TRUE(low_bits.has_value()) << low_bits.error().text();
  // The varint is 0x1FFFFFFFE; its low 32 bits, 0xFFFFFFFE, read as -2. The itemsize is 2^32 + 5,
  // which leaves 5.
  EXPECT_EQ(std::get<DtypeScalar>(low_bits->dtype->kind).kind, -2);
  EXPECT_EQ(low_bits->dtype->itemsize, 5u);
  EXPECT_EQ(low_bits->filters, (std::vector{FilterKind::None, FilterKind::None}));

  // An empty body is a valid message with every field at its default.
  EXPECT_EQ(*decode_file_metadata(Bytes{}), FileMetadata{});
}

TEST(HeaderDecoding, FailsWithTheFieldPathAndDescription) {
  struct Case {
    std::string_view message;
    Bytes body;
    std::string text;
  };
  const std::string p = "failed to decode Protobuf message: ";
  // Paths run from the innermost field outwards. Where a length is overrun, the level named
  // depends on which check fails: in 0A 02 20 80 01 the itemsize varint itself is complete but
  // ends past the dtype's two bytes, so only BlockTableHeader.dtype is named, whereas 0A 03 20 80
  // 80 never ends its varint and names Dtype.itemsize first. The varint cases cover one of eleven
  // bytes, one whose tenth byte overflows 64 bits, and one cut short.
  const Case cases[] = {
      {"BlockTableHeader",
       {0x12, 0x00},
       p + "BlockTableHeader.nitems: invalid wire type: LengthDelimited (expected Varint)"},
      {"BlockTableHeader",
       {0x2A, 0x02, 0x08, 0x00},
       p + "Filter.kind: BlockTableHeader.filters: invalid wire type: Varint (expected "
           "LengthDelimited)"},
      {"ArrayHeader",
       {0x0D, 0, 0, 0, 0},
       p + "ArrayHeader.shape: invalid wire type: ThirtyTwoBit (expected Varint)"},
      {"FileMetadata",
       {0x08, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x01},
       p + "FileMetadata.archive_type: invalid varint"},
      {"FileMetadata",
       {0x10, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x02},
       p + "FileMetadata.lib_version_semver: invalid varint"},
      {"FileMetadata", {0x10, 0x80}, p + "FileMetadata.lib_version_semver: invalid varint"},
      {"FileMetadata", {0x80, 0x80, 0x80, 0x80, 0x10}, p + "invalid key value: 4294967296"},
      {"FileMetadata", {0x0E}, p + "invalid wire type value: 6"},
      {"FileMetadata", {0x02, 0x00}, p + "invalid tag value: 0"},
      {"ArrayHeader", {0x0A, 0x05, 0x01}, p + "ArrayHeader.shape: buffer underflow"},
      {"ArrayHeader", {0x0A, 0x01, 0x80, 0x01}, p + "ArrayHeader.shape: delimited length exceeded"},
      {"BlockTableHeader",
       {0x0A, 0x02, 0x20, 0x80, 0x01},
       p + "BlockTableHeader.dtype: delimited length exceeded"},
      {"BlockTableHeader",
       {0x0A, 0x03, 0x20, 0x80, 0x80},
       p + "Dtype.itemsize: BlockTableHeader.dtype: invalid varint"},
      {"BlockTableHeader",
       {0x0A, 0x07, 0x12, 0x05, 0x0A, 0x03, 0x0A, 0x01, 0xFF},
       p + "Field.name: DtypeStruct.fields: Dtype.kind: BlockTableHeader.dtype: invalid string "
           "value: data is not UTF-8 encoded"},
      {"BlockTableHeader",
       {0x0A, 0x02, 0x08, 0x01},
       p + "Dtype.kind: BlockTableHeader.dtype: invalid wire type: Varint (expected "
           "LengthDelimited)"},
      {"BlockTableHeader",
       {0x3A, 0x02, 0x0C, 0x00},
       p + "BlockTableHeader.body_description: unexpected end group tag"},
      {"BlockTableHeader",
       {0x22, 0x02, 0x0A, 0x05},
       p + "Codec.kind: BlockTableHeader.codec: buffer underflow"},
      // Unknown fields carry only the levels above them.
      {"FileMetadata", {0x4C}, p + "unexpected end group tag"},
      {"FileMetadata", {0x4B, 0x54}, p + "unexpected end group tag"},
      {"FileMetadata", {0x4B, 0x08, 0x01}, p + "invalid varint"},
      {"FileMetadata", {0x4D, 0x01, 0x02}, p + "buffer underflow"},
      {"FileMetadata", {0x4A, 0x03, 0x01}, p + "buffer underflow"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(decode_text(c.body, c.message), c.text) << c.text;
  }
}

TEST(HeaderDecoding, NestingStopsAtTheRecursionLimit) {
  auto decode_chain = [](int depth) {
    BlockTableHeader table;
    table.dtype = nested_dtype(depth);
    wire::ByteBuf frame;
    encode_block_table_header(table, frame);
    wire::Cursor prefix(frame);
    const uint64_t body_len = prefix.varint().value();
    return decode_block_table_header(std::span(frame).subspan(frame.size() - body_len));
  };
  // Each struct step adds three messages, DtypeStruct, Field and Dtype, and the final scalar one
  // more, so a chain of n reaches 3n - 1 levels: 98 for 33, which passes, and 101 for 34, which
  // does not.
  auto ok = decode_chain(33);
  ASSERT_TRUE(ok.has_value()) << ok.error().text();
  EXPECT_EQ(*ok->dtype, nested_dtype(33));
  auto too_deep = decode_chain(34);
  ASSERT_FALSE(too_deep.has_value());
  EXPECT_EQ(too_deep.error().description(), "recursion limit reached");
  // The path starts at the innermost Dtype.kind because the scalar inside the last Dtype is the
  // level that goes too far.
  EXPECT_TRUE(too_deep.error().text().starts_with(
      "failed to decode Protobuf message: Dtype.kind: Field.dtype: DtypeStruct.fields: "))
      << too_deep.error().text();
  EXPECT_TRUE(too_deep.error().text().ends_with(
      "Dtype.kind: BlockTableHeader.dtype: recursion limit reached"));

  // Skipped groups count as levels too.
  Bytes groups;
  // 4B opens and 4C closes a group of field 9, so this is 101 balanced nested groups.
  for (int i = 0; i < 101; ++i) groups.push_back(0x4B);
  for (int i = 0; i < 101; ++i) groups.push_back(0x4C);
  EXPECT_EQ(decode_text(groups, "FileMetadata"),
            "failed to decode Protobuf message: recursion limit reached");
  // Removing one opening and one closing tag keeps the groups balanced at 100 levels, the deepest
  // nesting accepted.
  groups.erase(groups.begin());
  groups.pop_back();
  EXPECT_EQ(decode_text(groups, "FileMetadata"), "ok");
}

}  // namespace
}  // namespace voq::v1
