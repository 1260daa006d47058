// The three header messages of a `.voq` archive (package voq.v1, described
// by archive/schema/voq.proto) as plain records, with their frame encoders
// and body decoders.
//
// Enum fields keep the number that arrived (any int32); oneofs and message
// fields are optional values. Decoding follows proto3: unknown fields are
// skipped, a scalar seen twice keeps the last value, a message seen twice is
// merged, repeated fields append and accept the packed and unpacked forms.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <variant>
#include <vector>

#include "archive/wire.h"

namespace voq::v1 {

enum class ArchiveType : int32_t {
  Unspecified = 0,
  BlockTable = 1,
  ArrayV1 = 2,
};

// The version of the writing library, recorded and never read back: the
// patch number shifted left by 16 bits. Where the major and minor numbers go
// is not settled yet, so leaving 0.0.x has to settle it here first.
static_assert(VOQ_VERSION_MAJOR == 0 && VOQ_VERSION_MINOR == 0,
              "lib_version_semver has no place for major and minor numbers yet");
inline constexpr uint64_t LIB_VERSION_SEMVER = uint64_t{VOQ_VERSION_PATCH} << 16;

inline constexpr int32_t ENDIANNESS_LITTLE = 1;
inline constexpr int32_t ENDIANNESS_BIG = 2;

struct FileMetadata {
  int32_t archive_type = 0;
  uint64_t lib_version_semver = 0;
  friend bool operator==(const FileMetadata&, const FileMetadata&) = default;
};

struct ArrayHeader {
  std::vector<uint64_t> shape;
  std::vector<uint64_t> block_shape;
  friend bool operator==(const ArrayHeader&, const ArrayHeader&) = default;
};

struct DtypeScalar {
  int32_t kind = 0;  // 0 unspecified, else the ScalarKind code + 1
  int32_t endianness = 0;
  friend bool operator==(const DtypeScalar&, const DtypeScalar&) = default;
};

struct Field;

struct DtypeStruct {
  std::vector<Field> fields;
};

struct Dtype {
  // One of nothing, `scalar` (field 1) or `struct` (field 2).
  std::variant<std::monostate, DtypeScalar, DtypeStruct> kind;
  std::vector<uint32_t> shape;
  uint32_t itemsize = 0;
  uint32_t alignment = 0;
};

struct Field {
  std::string name;
  uint32_t offset = 0;
  std::optional<Dtype> dtype;
};

bool operator==(const DtypeStruct& a, const DtypeStruct& b);
bool operator==(const Dtype& a, const Dtype& b);
bool operator==(const Field& a, const Field& b);

// `Codec` has the single oneof member `zstd`, an empty message.
struct Codec {
  bool zstd = false;
  friend bool operator==(const Codec&, const Codec&) = default;
};

// A `Filter` message: which member of its oneof `kind` is set.
enum class FilterKind : uint8_t {
  ByteShuffle = 0,
  BitShuffle = 1,
  None = 2,
};

struct BlockTableHeader {
  std::optional<Dtype> dtype;
  uint64_t nitems = 0;
  uint64_t block_size = 0;
  std::optional<Codec> codec;
  std::vector<FilterKind> filters;
  // The oneof `body_description` with its one member `block_table` (an empty
  // message): whether it is present.
  bool block_table = false;
  friend bool operator==(const BlockTableHeader&, const BlockTableHeader&) = default;
};

// Encoders: each appends one frame, the body's length as a varint and then
// the body, fields in number order, zero scalars and empty lists left out.
void encode_file_metadata(const FileMetadata& message, wire::ByteBuf& out);
void encode_array_header(const ArrayHeader& message, wire::ByteBuf& out);
void encode_block_table_header(const BlockTableHeader& message, wire::ByteBuf& out);
// The body length of a `Dtype` message, and of its `kind` member's body.
uint64_t dtype_encoded_len(const Dtype& dtype);
uint64_t dtype_kind_encoded_len(const Dtype& dtype);
// Appends `dtype` as the length-delimited field number `field`.
void encode_dtype(uint32_t field, const Dtype& dtype, wire::ByteBuf& out);

// Decoders: each takes exactly one message body.
wire::DecodeResult<FileMetadata> decode_file_metadata(std::span<const uint8_t> body);
wire::DecodeResult<ArrayHeader> decode_array_header(std::span<const uint8_t> body);
wire::DecodeResult<BlockTableHeader> decode_block_table_header(std::span<const uint8_t> body);

// The field mergers the decoders are made of (found by the wire layer).
wire::DecodeStatus merge_field(FileMetadata& m, uint32_t field, wire::WireType wire_type,
                               wire::Cursor& cursor, wire::Depth depth);
wire::DecodeStatus merge_field(ArrayHeader& m, uint32_t field, wire::WireType wire_type,
                               wire::Cursor& cursor, wire::Depth depth);
wire::DecodeStatus merge_field(BlockTableHeader& m, uint32_t field, wire::WireType wire_type,
                               wire::Cursor& cursor, wire::Depth depth);
wire::DecodeStatus merge_field(Dtype& m, uint32_t field, wire::WireType wire_type,
                               wire::Cursor& cursor, wire::Depth depth);
wire::DecodeStatus merge_field(DtypeScalar& m, uint32_t field, wire::WireType wire_type,
                               wire::Cursor& cursor, wire::Depth depth);
wire::DecodeStatus merge_field(DtypeStruct& m, uint32_t field, wire::WireType wire_type,
                               wire::Cursor& cursor, wire::Depth depth);
wire::DecodeStatus merge_field(Field& m, uint32_t field, wire::WireType wire_type,
                               wire::Cursor& cursor, wire::Depth depth);
wire::DecodeStatus merge_field(Codec& m, uint32_t field, wire::WireType wire_type,
                               wire::Cursor& cursor, wire::Depth depth);

}  // namespace voq::v1
