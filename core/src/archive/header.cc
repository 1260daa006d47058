/*
 * Writes and reads the archive's header messages as numbered fields in the Protocol Buffers
 * manner. Encoding walks a message twice: the length functions measure a body, then the encode
 * functions append that length and the body, so both must leave out the same fields. Decoding goes
 * through the `merge_field` overloads, which take one field at a time, send nested messages back
 * through `merge_message` and skip numbers they do not know. The field numbers are repeated in the
 * length, encode and merge functions and have to agree in all three.
 */
#include "archive/header.h"

namespace voq::v1 {

using wire::ByteBuf;
using wire::Cursor;
using wire::DecodeStatus;
using wire::Depth;
using wire::WireType;

bool operator==(const DtypeStruct& a, const DtypeStruct& b) {
  return a.fields == b.fields;
}

bool operator==(const Dtype& a, const Dtype& b) {
  return a.kind == b.kind && a.shape == b.shape && a.itemsize == b.itemsize &&
         a.alignment == b.alignment;
}

// Recurses through `Dtype` and `DtypeStruct`, so whole type trees are compared by value. A missing
// dtype equals only another missing one.
bool operator==(const Field& a, const Field& b) {
  return a.name == b.name && a.offset == b.offset && a.dtype == b.dtype;
}

// ---------------------------------------------------------------------------
// Encoding

namespace {

using wire::enum_as_varint;
using wire::key_len;
using wire::put_key;
using wire::put_varint;
using wire::varint_len;

// A length-delimited field of `body_len` bytes: key, length, body.
uint64_t delimited_len(uint32_t field, uint64_t body_len) {
  // A 300-byte body under field 3 takes 1 + 2 + 300 = 303 bytes; an empty one still takes 2, its
  // key and a zero length.
  return key_len(field) + varint_len(body_len) + body_len;
}

// The bytes of the values alone, without key or length: {3, 300} takes 1 + 2 = 3.
template <class T>
uint64_t packed_payload_len(const std::vector<T>& values) {
  uint64_t len = 0;
  for (T v : values) len += varint_len(v);
  return len;
}

// With its key and length, {3, 300} under field 3 takes 1 + 1 + 3 = 5 bytes. An empty list takes
// none, just as `put_packed` writes none.
template <class T>
uint64_t packed_len(uint32_t field, const std::vector<T>& values) {
  return values.empty() ? 0 : delimited_len(field, packed_payload_len(values));
}

// Zero is left out and stands for an absent field. `put_varint_field` has to omit it on the same
// condition, or the length in front of a body would not match its bytes.
uint64_t varint_field_len(uint32_t field, uint64_t value) {
  return value == 0 ? 0 : key_len(field) + varint_len(value);
}

template <class T>
void put_packed(ByteBuf& out, uint32_t field, const std::vector<T>& values) {
  if (values.empty()) return;
  put_key(out, field, WireType::LengthDelimited);
  put_varint(out, packed_payload_len(values));
  for (T v : values) put_varint(out, v);
}

void put_varint_field(ByteBuf& out, uint32_t field, uint64_t value) {
  if (value == 0) return;
  put_key(out, field, WireType::Varint);
  put_varint(out, value);
}

// The key itself is the information: a reader learns that the message is there, not what it holds.
void put_empty_message(ByteBuf& out, uint32_t field) {
  put_key(out, field, WireType::LengthDelimited);
  put_varint(out, 0);
}

// Enum values numbered 0 take no bytes, so this can be 0. The caller still writes the key and
// length, which keeps such a scalar apart from a dtype with no kind.
uint64_t scalar_body_len(const DtypeScalar& scalar) {
  return varint_field_len(1, enum_as_varint(scalar.kind)) +
         varint_field_len(2, enum_as_varint(scalar.endianness));
}

// A dtype that is present is counted even when its own body is empty, so that it reads back as
// present.
uint64_t field_body_len(const Field& field) {
  uint64_t len = 0;
  if (!field.name.empty()) len += delimited_len(1, field.name.size());
  len += varint_field_len(2, field.offset);
  if (field.dtype) len += delimited_len(3, dtype_encoded_len(*field.dtype));
  return len;
}

uint64_t struct_body_len(const DtypeStruct& s) {
  uint64_t len = 0;
  for (const Field& field : s.fields) len += delimited_len(1, field_body_len(field));
  return len;
}

// Writes one element of a struct's field list, always under number 1. The body is measured just
// before it is written, and again at each level below, so deep nesting costs repeated walks over
// the inner types.
void encode_field(const Field& field, ByteBuf& out) {
  put_key(out, 1, WireType::LengthDelimited);
  put_varint(out, field_body_len(field));
  if (!field.name.empty()) {
    put_key(out, 1, WireType::LengthDelimited);
    put_varint(out, field.name.size());
    out.insert(out.end(), field.name.begin(), field.name.end());
  }
  put_varint_field(out, 2, field.offset);
  if (field.dtype) encode_dtype(3, *field.dtype, out);
}

// A codec without zstd has an empty body, but its callers still frame it, which differs from
// having no codec.
uint64_t codec_body_len(const Codec& codec) {
  return codec.zstd ? delimited_len(1, 0) : 0;
}

// Both shuffles take the same 2 bytes, because they differ only in the field number, 1 or 2, and
// either key fits one byte.
uint64_t filter_body_len(FilterKind kind) {
  return kind == FilterKind::None ? 0 : delimited_len(1, 0);
}

uint64_t file_metadata_body_len(const FileMetadata& m) {
  return varint_field_len(1, enum_as_varint(m.archive_type)) +
         varint_field_len(2, m.lib_version_semver);
}

uint64_t array_header_body_len(const ArrayHeader& m) {
  return packed_len(1, m.shape) + packed_len(2, m.block_shape);
}

uint64_t block_table_header_body_len(const BlockTableHeader& m) {
  uint64_t len = 0;
  if (m.dtype) len += delimited_len(1, dtype_encoded_len(*m.dtype));
  len += varint_field_len(2, m.nitems);
  len += varint_field_len(3, m.block_size);
  if (m.codec) len += delimited_len(4, codec_body_len(*m.codec));
  // `None` filters are counted too, as empty messages, so the list keeps its length and order.
  for (FilterKind kind : m.filters) len += delimited_len(5, filter_body_len(kind));
  // Number 6 is not used: nothing is written under it, and the decoder skips it like any unknown
  // field.
  if (m.block_table) len += delimited_len(7, 0);
  return len;
}

}  // namespace

uint64_t dtype_kind_encoded_len(const Dtype& dtype) {
  if (const auto* scalar = std::get_if<DtypeScalar>(&dtype.kind)) {
    return delimited_len(1, scalar_body_len(*scalar));
  }
  if (const auto* s = std::get_if<DtypeStruct>(&dtype.kind)) {
    return delimited_len(2, struct_body_len(*s));
  }
  // No kind is set; `encode_dtype` likewise writes nothing for it.
  return 0;
}

// The body only. The key and length in front are added by `encode_dtype` and counted by the
// `delimited_len` of the enclosing message.
uint64_t dtype_encoded_len(const Dtype& dtype) {
  return dtype_kind_encoded_len(dtype) + packed_len(3, dtype.shape) +
         varint_field_len(4, dtype.itemsize) + varint_field_len(5, dtype.alignment);
}

// `field` is the number the enclosing message gives the dtype: 1 in `BlockTableHeader`, 3 in
// `Field`. What follows the length must stay in step with `dtype_encoded_len`, since a reader
// finds the end of the dtype by that length.
void encode_dtype(uint32_t field, const Dtype& dtype, ByteBuf& out) {
  put_key(out, field, WireType::LengthDelimited);
  put_varint(out, dtype_encoded_len(dtype));
  if (const auto* scalar = std::get_if<DtypeScalar>(&dtype.kind)) {
    put_key(out, 1, WireType::LengthDelimited);
    put_varint(out, scalar_body_len(*scalar));
    put_varint_field(out, 1, enum_as_varint(scalar->kind));
    put_varint_field(out, 2, enum_as_varint(scalar->endianness));
  } else if (const auto* s = std::get_if<DtypeStruct>(&dtype.kind)) {
    put_key(out, 2, WireType::LengthDelimited);
    put_varint(out, struct_body_len(*s));
    for (const Field& f : s->fields) encode_field(f, out);
  }
  put_packed(out, 3, dtype.shape);
  put_varint_field(out, 4, dtype.itemsize);
  put_varint_field(out, 5, dtype.alignment);
}

// An outermost message starts with its length and has no key, unlike a nested one.
void encode_file_metadata(const FileMetadata& m, ByteBuf& out) {
  const uint64_t body_len = file_metadata_body_len(m);
  out.reserve(out.size() + varint_len(body_len) + body_len);
  put_varint(out, body_len);
  put_varint_field(out, 1, enum_as_varint(m.archive_type));
  put_varint_field(out, 2, m.lib_version_semver);
}

// For an array without dimensions both lists are empty and left out, so the frame is a single 0
// byte.
void encode_array_header(const ArrayHeader& m, ByteBuf& out) {
  const uint64_t body_len = array_header_body_len(m);
  out.reserve(out.size() + varint_len(body_len) + body_len);
  put_varint(out, body_len);
  put_packed(out, 1, m.shape);
  put_packed(out, 2, m.block_shape);
}

void encode_block_table_header(const BlockTableHeader& m, ByteBuf& out) {
  const uint64_t body_len = block_table_header_body_len(m);
  // Room for the prefix and the body at once: a 300-byte body needs 2 + 300 bytes beyond those
  // already in `out`.
  out.reserve(out.size() + varint_len(body_len) + body_len);
  put_varint(out, body_len);
  if (m.dtype) encode_dtype(1, *m.dtype, out);
  put_varint_field(out, 2, m.nitems);
  put_varint_field(out, 3, m.block_size);
  if (m.codec) {
    put_key(out, 4, WireType::LengthDelimited);
    put_varint(out, codec_body_len(*m.codec));
    if (m.codec->zstd) put_empty_message(out, 1);
  }
  for (FilterKind kind : m.filters) {
    put_key(out, 5, WireType::LengthDelimited);
    put_varint(out, filter_body_len(kind));
    // A byte shuffle comes out as 2a 02 0a 00: key 5, length 2, key 1, length 0. A bit shuffle has
    // 12 in place of 0a, and `None` stops after a length of 0.
    if (kind != FilterKind::None) put_empty_message(out, kind == FilterKind::ByteShuffle ? 1 : 2);
  }
  if (m.block_table) put_empty_message(out, 7);
}

// ---------------------------------------------------------------------------
// Decoding

namespace {

using wire::at_field;
using wire::merge_message;

// The empty messages (`Zstd`, `ByteShuffle`, `BitShuffle`, `BlockTableBody`):
// every field is unknown and skipped.
struct EmptyMessage {};

DecodeStatus merge_field(EmptyMessage&, uint32_t field, WireType wire_type, Cursor& cursor,
                         Depth depth) {
  return cursor.skip_field(wire_type, field, depth);
}

// Decodes a fresh `T` and hands it to `keep` once it is whole, so a failed
// read changes nothing.
template <class T, class Keep>
DecodeStatus merge_fresh_message(WireType wire_type, Cursor& cursor, Depth depth, Keep&& keep) {
  T fresh{};
  VOQ_TRY_STATUS(merge_message(wire_type, fresh, cursor, depth));
  keep(std::move(fresh));
  return {};
}

// Holds one filter while it is read. The kind stays `None` when the message names no known one.
struct FilterMessage {
  FilterKind kind = FilterKind::None;
};

// The inverse of the choice in `encode_block_table_header`. If one message carries both numbers,
// the later one decides.
DecodeStatus merge_field(FilterMessage& m, uint32_t field, WireType wire_type, Cursor& cursor,
                         Depth depth) {
  if (field == 1 || field == 2) {
    const FilterKind kind = field == 1 ? FilterKind::ByteShuffle : FilterKind::BitShuffle;
    return at_field(merge_fresh_message<EmptyMessage>(wire_type, cursor, depth,
                                                      [&](EmptyMessage) { m.kind = kind; }),
                    "Filter", "kind");
  }
  return cursor.skip_field(wire_type, field, depth);
}

// Merges into the oneof member `T` when it is the one present, else into a
// fresh `T` that replaces whatever was there.
template <class T, class... Ts>
DecodeStatus merge_oneof_member(std::variant<Ts...>& oneof, WireType wire_type, Cursor& cursor,
                                Depth depth) {
  // A scalar sent in two pieces, the kind in one and the endianness in the other, ends up with
  // both. Had a struct come between them, it would have replaced the first piece, and only the
  // second would remain.
  if (auto* present = std::get_if<T>(&oneof)) {
    return merge_message(wire_type, *present, cursor, depth);
  }
  return merge_fresh_message<T>(wire_type, cursor, depth,
                                [&](T fresh) { oneof = std::move(fresh); });
}

// The slot is filled before the read, so even an empty body makes it present, and a second
// occurrence merges into the first. After an error it may hold a half-read value, unlike the
// helpers that build a fresh message.
template <class T>
DecodeStatus merge_optional_message(std::optional<T>& slot, WireType wire_type, Cursor& cursor,
                                    Depth depth) {
  if (!slot) slot.emplace();
  return merge_message(wire_type, *slot, cursor, depth);
}

// Each occurrence is a new element, appended in the order read and not merged with the one before.
template <class T>
DecodeStatus merge_repeated_message(std::vector<T>& list, WireType wire_type, Cursor& cursor,
                                    Depth depth) {
  return merge_fresh_message<T>(wire_type, cursor, depth,
                                [&](T item) { list.push_back(std::move(item)); });
}

}  // namespace

DecodeStatus merge_field(FileMetadata& m, uint32_t field, WireType wire_type, Cursor& cursor,
                         Depth depth) {
  switch (field) {
    case 1:
      return at_field(wire::merge_enum(wire_type, m.archive_type, cursor), "FileMetadata",
                      "archive_type");
    case 2:
      return at_field(wire::merge_uint64(wire_type, m.lib_version_semver, cursor), "FileMetadata",
                      "lib_version_semver");
    // Skipped rather than refused, so a header with additional fields can still be read.
    default:
      return cursor.skip_field(wire_type, field, depth);
  }
}

// Takes the numbers as they come. That both lists are equally long, and that block extents are at
// least 1 and fit 32 bits, as `padded_item_count` needs, is for the user of the header to
// establish.
DecodeStatus merge_field(ArrayHeader& m, uint32_t field, WireType wire_type, Cursor& cursor,
                         Depth depth) {
  switch (field) {
    case 1:
      return at_field(wire::merge_repeated_uint64(wire_type, m.shape, cursor), "ArrayHeader",
                      "shape");
    case 2:
      return at_field(wire::merge_repeated_uint64(wire_type, m.block_shape, cursor), "ArrayHeader",
                      "block_shape");
    default:
      return cursor.skip_field(wire_type, field, depth);
  }
}

// Repeated occurrences differ by field: a second dtype or codec merges into the first, while each
// filter adds an entry.
DecodeStatus merge_field(BlockTableHeader& m, uint32_t field, WireType wire_type, Cursor& cursor,
                         Depth depth) {
  constexpr std::string_view kName = "BlockTableHeader";
  switch (field) {
    case 1:
      return at_field(merge_optional_message(m.dtype, wire_type, cursor, depth), kName, "dtype");
    case 2:
      return at_field(wire::merge_uint64(wire_type, m.nitems, cursor), kName, "nitems");
    case 3:
      return at_field(wire::merge_uint64(wire_type, m.block_size, cursor), kName, "block_size");
    case 4:
      return at_field(merge_optional_message(m.codec, wire_type, cursor, depth), kName, "codec");
    case 5:
      // Only the kind is kept, once the filter is read whole. A filter of an unknown kind is still
      // added, as `None`, so it leaves a trace in the list instead of vanishing.
      return at_field(
          merge_fresh_message<FilterMessage>(wire_type, cursor, depth,
                                             [&](FilterMessage f) { m.filters.push_back(f.kind); }),
          kName, "filters");
    // Presence is all that is recorded; whatever the message contains is skipped.
    case 7:
      return at_field(merge_fresh_message<EmptyMessage>(
                          wire_type, cursor, depth, [&](EmptyMessage) { m.block_table = true; }),
                      kName, "body_description");
    default:
      return cursor.skip_field(wire_type, field, depth);
  }
}

// A dtype can hold a struct, whose fields hold dtypes again, as deep as the input goes; `depth` is
// therefore handed on with every nested message.
DecodeStatus merge_field(Dtype& m, uint32_t field, WireType wire_type, Cursor& cursor,
                         Depth depth) {
  switch (field) {
    // Numbers 1 and 2 are alternatives of the same variant, so reading one discards a value of the
    // other.
    case 1:
      return at_field(merge_oneof_member<DtypeScalar>(m.kind, wire_type, cursor, depth), "Dtype",
                      "kind");
    case 2:
      return at_field(merge_oneof_member<DtypeStruct>(m.kind, wire_type, cursor, depth), "Dtype",
                      "kind");
    case 3:
      return at_field(wire::merge_repeated_uint32(wire_type, m.shape, cursor), "Dtype", "shape");
    case 4:
      return at_field(wire::merge_uint32(wire_type, m.itemsize, cursor), "Dtype", "itemsize");
    case 5:
      return at_field(wire::merge_uint32(wire_type, m.alignment, cursor), "Dtype", "alignment");
    default:
      return cursor.skip_field(wire_type, field, depth);
  }
}

// A member whose number does not appear keeps its initial value, which is how the zeros left out
// by the encoder come back.
DecodeStatus merge_field(DtypeScalar& m, uint32_t field, WireType wire_type, Cursor& cursor,
                         Depth depth) {
  switch (field) {
    case 1:
      return at_field(wire::merge_enum(wire_type, m.kind, cursor), "DtypeScalar", "kind");
    case 2:
      return at_field(wire::merge_enum(wire_type, m.endianness, cursor), "DtypeScalar",
                      "endianness");
    default:
      return cursor.skip_field(wire_type, field, depth);
  }
}

DecodeStatus merge_field(DtypeStruct& m, uint32_t field, WireType wire_type, Cursor& cursor,
                         Depth depth) {
  if (field == 1) {
    return at_field(merge_repeated_message(m.fields, wire_type, cursor, depth), "DtypeStruct",
                    "fields");
  }
  return cursor.skip_field(wire_type, field, depth);
}

// A field without number 3 keeps an empty `dtype`, which is distinct from a dtype with an empty
// body.
DecodeStatus merge_field(Field& m, uint32_t field, WireType wire_type, Cursor& cursor,
                         Depth depth) {
  switch (field) {
    case 1:
      return at_field(wire::merge_string(wire_type, m.name, cursor), "Field", "name");
    case 2:
      return at_field(wire::merge_uint32(wire_type, m.offset, cursor), "Field", "offset");
    case 3:
      return at_field(merge_optional_message(m.dtype, wire_type, cursor, depth), "Field", "dtype");
    default:
      return cursor.skip_field(wire_type, field, depth);
  }
}

// A codec of an unknown kind leaves `zstd` false but is itself present in the header, so it can be
// told from no codec.
DecodeStatus merge_field(Codec& m, uint32_t field, WireType wire_type, Cursor& cursor,
                         Depth depth) {
  if (field == 1) {
    return at_field(merge_fresh_message<EmptyMessage>(wire_type, cursor, depth,
                                                      [&](EmptyMessage) { m.zstd = true; }),
                    "Codec", "kind");
  }
  return cursor.skip_field(wire_type, field, depth);
}

// Takes the body alone, after the length that `encode_file_metadata` puts in front; that length
// would otherwise be taken for a field key.
wire::DecodeResult<FileMetadata> decode_file_metadata(std::span<const uint8_t> body) {
  return wire::decode_message<FileMetadata>(body);
}

wire::DecodeResult<ArrayHeader> decode_array_header(std::span<const uint8_t> body) {
  return wire::decode_message<ArrayHeader>(body);
}

// Success says that the fields were well formed, not that they were all there: dtype, codec and
// block table can each still be absent, so check them before use.
wire::DecodeResult<BlockTableHeader> decode_block_table_header(std::span<const uint8_t> body) {
  return wire::decode_message<BlockTableHeader>(body);
}

}  // namespace voq::v1
