// The proto3 wire encoding of the archive's header messages: varints, keys,
// length-delimited fields and the skipping of unknown fields.
//
// The decoder keeps one cursor over the whole message body. A nested message
// or packed list reads its contents through that same cursor and only checks
// afterwards that it stopped exactly at its declared end ("delimited length
// exceeded"); a length larger than what is left of the body is "buffer
// underflow". Errors remember the (message, field) levels they pass through,
// so the final text names the path to the failing field.
#pragma once

#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "error.h"

namespace voq::wire {

enum class WireType : uint8_t {
  Varint = 0,
  SixtyFourBit = 1,
  LengthDelimited = 2,
  StartGroup = 3,
  EndGroup = 4,
  ThirtyTwoBit = 5,
};
std::string_view wire_type_name(WireType type);

// How deep nested messages (and skipped groups) may go below a top-level
// message.
inline constexpr uint32_t RECURSION_LIMIT = 100;

class DecodeError {
 public:
  explicit DecodeError(std::string description) : description_(std::move(description)) {}

  // Records that the error passed through `field` of `message` on its way out.
  // Both are static names.
  void push(std::string_view message, std::string_view field) {
    path_.emplace_back(message, field);
  }
  const std::string& description() const { return description_; }
  // "failed to decode Protobuf message: Inner.field: Outer.field: description"
  std::string text() const;

 private:
  std::string description_;
  std::vector<std::pair<std::string_view, std::string_view>> path_;  // innermost first
};

template <class T>
using DecodeResult = std::expected<T, DecodeError>;
using DecodeStatus = DecodeResult<void>;

inline std::unexpected<DecodeError> decode_error(std::string description) {
  return std::unexpected(DecodeError(std::move(description)));
}

// The remaining nesting allowance of the level being decoded.
class Depth {
 public:
  static constexpr Depth top() { return Depth(RECURSION_LIMIT); }
  // "recursion limit reached" when no level is left.
  DecodeStatus check() const;
  constexpr Depth enter() const { return Depth(left_ - 1); }

 private:
  explicit constexpr Depth(uint32_t left) : left_(left) {}
  uint32_t left_;
};

struct Key {
  uint32_t field;
  WireType wire_type;
};

// The one read position over a message body.
class Cursor {
 public:
  explicit Cursor(std::span<const uint8_t> body)
      : pos_(body.data()), end_(body.data() + body.size()) {}

  size_t remaining() const { return static_cast<size_t>(end_ - pos_); }
  bool has_remaining() const { return pos_ != end_; }

  // At most ten bytes, the tenth at most 1: else "invalid varint" (also when
  // the body ends inside the varint).
  DecodeResult<uint64_t> varint();
  DecodeResult<Key> key();
  // A length prefix and that many bytes.
  DecodeResult<std::span<const uint8_t>> length_delimited();
  // Skips one field whose key has been read; a group through its matching end.
  DecodeStatus skip_field(WireType wire_type, uint32_t field, Depth depth);

  // Reads a length prefix, then calls `step()` until the cursor reaches or
  // passes the end of that many bytes; passing it is "delimited length
  // exceeded".
  template <class Step>
  DecodeStatus delimited(Step&& step) {
    VOQ_TRY(const uint64_t len, varint());
    if (len > remaining()) return decode_error("buffer underflow");
    const size_t limit = remaining() - static_cast<size_t>(len);
    while (remaining() > limit) VOQ_TRY_STATUS(step());
    if (remaining() != limit) return decode_error("delimited length exceeded");
    return {};
  }

 private:
  const uint8_t* pos_;
  const uint8_t* end_;
};

// "invalid wire type: {actual} (expected {expected})" when they differ.
DecodeStatus check_wire_type(WireType expected, WireType actual);

// Field readers (the key has been read). Integer fields keep the low bits of
// the varint: uint32 the low 32, enums the low 32 as a signed value.
DecodeStatus merge_uint64(WireType wire_type, uint64_t& value, Cursor& cursor);
DecodeStatus merge_uint32(WireType wire_type, uint32_t& value, Cursor& cursor);
DecodeStatus merge_enum(WireType wire_type, int32_t& value, Cursor& cursor);
// Packed (one length-delimited run) or unpacked (one varint); appends.
DecodeStatus merge_repeated_uint64(WireType wire_type, std::vector<uint64_t>& values,
                                   Cursor& cursor);
DecodeStatus merge_repeated_uint32(WireType wire_type, std::vector<uint32_t>& values,
                                   Cursor& cursor);
// Replaces `value`; the bytes must be UTF-8 ("invalid string value: data is
// not UTF-8 encoded").
DecodeStatus merge_string(WireType wire_type, std::string& value, Cursor& cursor);

// Merges a nested message into `message` through `merge_field(message, field,
// wire type, cursor, depth)`, found by argument-dependent lookup.
template <class M>
DecodeStatus merge_message(WireType wire_type, M& message, Cursor& cursor, Depth depth) {
  VOQ_TRY_STATUS(check_wire_type(WireType::LengthDelimited, wire_type));
  VOQ_TRY_STATUS(depth.check());
  const Depth inner = depth.enter();
  return cursor.delimited([&]() -> DecodeStatus {
    VOQ_TRY(const Key key, cursor.key());
    return merge_field(message, key.field, key.wire_type, cursor, inner);
  });
}

// Decodes a whole top-level body.
template <class M>
DecodeResult<M> decode_message(std::span<const uint8_t> body) {
  M message{};
  Cursor cursor(body);
  while (cursor.has_remaining()) {
    VOQ_TRY(const Key key, cursor.key());
    VOQ_TRY_STATUS(merge_field(message, key.field, key.wire_type, cursor, Depth::top()));
  }
  return message;
}

// Adds a level to the path of a failed field read.
inline DecodeStatus at_field(DecodeStatus status, std::string_view message,
                             std::string_view field) {
  if (!status) status.error().push(message, field);
  return status;
}

// Encoding.
using ByteBuf = std::vector<uint8_t>;

constexpr size_t varint_len(uint64_t value) {
  size_t len = 1;
  while (value >= 0x80) {
    value >>= 7;
    ++len;
  }
  return len;
}
// An enum (int32) as a varint: negative values are sign-extended to 64 bits.
constexpr uint64_t enum_as_varint(int32_t value) {
  return static_cast<uint64_t>(static_cast<int64_t>(value));
}
constexpr size_t key_len(uint32_t field) {
  return varint_len(uint64_t{field} << 3);
}

void put_varint(ByteBuf& out, uint64_t value);
void put_key(ByteBuf& out, uint32_t field, WireType wire_type);

}  // namespace voq::wire
