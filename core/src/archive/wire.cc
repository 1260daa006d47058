/*
 * Reads and writes Protobuf wire data for the archive's headers. Decoding moves one Cursor forward
 * over a message body: a caller takes a key, then hands its wire type to a merge function or to
 * skip_field, which consumes the value that follows. Errors travel back as DecodeError values and
 * the cursor is not rewound, so a failed decode leaves it partway through the message. The put
 * functions append to a byte buffer and mirror what varint() and key() read.
 */
#include "archive/wire.h"

#include "util/text.h"

namespace voq::wire {

std::string_view wire_type_name(WireType type) {
  switch (type) {
    case WireType::Varint:
      return "Varint";
    case WireType::SixtyFourBit:
      return "SixtyFourBit";
    case WireType::LengthDelimited:
      return "LengthDelimited";
    case WireType::StartGroup:
      return "StartGroup";
    case WireType::EndGroup:
      return "EndGroup";
    case WireType::ThirtyTwoBit:
      return "ThirtyTwoBit";
  }
  // Reached only by a value outside the enumerators; Cursor::key() rejects wire types above 5, so
  // no key it returns ends up here.
  return "?";
}

std::string DecodeError::text() const {
  std::string out = "failed to decode Protobuf message: ";
  for (const auto& [message, field] : path_) {
    out += message;
    out += '.';
    out += field;
    out += ": ";
  }
  out += description_;
  return out;
}

DecodeStatus Depth::check() const {
  // Must run before enter(): the count is unsigned, so entering from 0 would wrap to a huge
  // allowance instead of stopping the recursion.
  if (left_ == 0) return decode_error("recursion limit reached");
  return {};
}

DecodeResult<uint64_t> Cursor::varint() {
  uint64_t value = 0;
  for (unsigned count = 0; count < 10 && pos_ != end_; ++count) {
    const uint8_t byte = *pos_++;
    // Seven payload bits per byte, lowest group first: AC 02 gives 0x2C + (2 << 7) = 300. Widening
    // to 64 bits before the shift matters because the shift reaches 63.
    value |= uint64_t{byte & 0x7Fu} << (7 * count);
    if (byte < 0x80) {
      // The tenth byte carries only bit 63.
      if (count == 9 && byte > 1) return decode_error("invalid varint");
      return value;
    }
  }
  return decode_error("invalid varint");
}

DecodeResult<Key> Cursor::key() {
  VOQ_TRY(const uint64_t key, varint());
  // With the key held to 32 bits, the field number has at most 29, so the cast below loses
  // nothing. Key 0x1A (26) splits into wire type 2 and field 3.
  if (key > UINT32_MAX) return decode_error(format("invalid key value: {}", key));
  const uint64_t wire_type = key & 7;
  if (wire_type > 5) return decode_error(format("invalid wire type value: {}", wire_type));
  const auto field = static_cast<uint32_t>(key >> 3);
  if (field == 0) return decode_error("invalid tag value: 0");
  return Key{field, static_cast<WireType>(wire_type)};
}

DecodeResult<std::span<const uint8_t>> Cursor::length_delimited() {
  VOQ_TRY(const uint64_t len, varint());
  // Compared as 64-bit values before the narrowing cast, so pos_ can never pass end_. The returned
  // span points into the body and lives only as long as it does.
  if (len > remaining()) return decode_error("buffer underflow");
  std::span<const uint8_t> bytes(pos_, static_cast<size_t>(len));
  pos_ += bytes.size();
  return bytes;
}

DecodeStatus Cursor::skip_field(WireType wire_type, uint32_t field, Depth depth) {
  VOQ_TRY_STATUS(depth.check());
  uint64_t len = 0;
  switch (wire_type) {
    case WireType::Varint:
      VOQ_TRY_STATUS(varint());
      break;
    case WireType::ThirtyTwoBit:
      len = 4;
      break;
    case WireType::SixtyFourBit:
      len = 8;
      break;
    case WireType::LengthDelimited: {
      VOQ_TRY(len, varint());
      break;
    }
    case WireType::StartGroup:
      for (;;) {
        VOQ_TRY(const Key inner, key());
        // A nested group consumes its own end key in the recursive call, so an end key seen here
        // must belong to this group and carry its field number.
        if (inner.wire_type == WireType::EndGroup) {
          if (inner.field != field) return decode_error("unexpected end group tag");
          break;
        }
        // Every inner field costs a level, scalars included: a group entered with one level left
        // can hold nothing but its end key.
        VOQ_TRY_STATUS(skip_field(inner.wire_type, inner.field, depth.enter()));
      }
      break;
    case WireType::EndGroup:
      return decode_error("unexpected end group tag");
  }
  // Varints and groups arrive with len still 0 because they have already moved the cursor; only
  // fixed-width and length-delimited values are skipped here.
  if (len > remaining()) return decode_error("buffer underflow");
  pos_ += static_cast<size_t>(len);
  return {};
}

DecodeStatus check_wire_type(WireType expected, WireType actual) {
  if (expected != actual) {
    return decode_error(format("invalid wire type: {} (expected {})", wire_type_name(actual),
                               wire_type_name(expected)));
  }
  return {};
}

DecodeStatus merge_uint64(WireType wire_type, uint64_t& value, Cursor& cursor) {
  VOQ_TRY_STATUS(check_wire_type(WireType::Varint, wire_type));
  VOQ_TRY(value, cursor.varint());
  return {};
}

DecodeStatus merge_uint32(WireType wire_type, uint32_t& value, Cursor& cursor) {
  uint64_t wide = 0;
  VOQ_TRY_STATUS(merge_uint64(wire_type, wide, cursor));
  value = static_cast<uint32_t>(wide);
  return {};
}

// Undoes enum_as_varint: -1 is sent as 2^64 - 1, whose low 32 bits, 0xFFFFFFFF, convert back to
// -1.
DecodeStatus merge_enum(WireType wire_type, int32_t& value, Cursor& cursor) {
  uint64_t wide = 0;
  VOQ_TRY_STATUS(merge_uint64(wire_type, wide, cursor));
  // Two's complement conversion of the low 32 bits (well defined since C++20).
  value = static_cast<int32_t>(static_cast<uint32_t>(wide));
  return {};
}

namespace {

template <class T>
DecodeStatus merge_repeated_varint(WireType wire_type, std::vector<T>& values, Cursor& cursor) {
  const auto append_one = [&]() -> DecodeStatus {
    VOQ_TRY(const uint64_t value, cursor.varint());
    values.push_back(static_cast<T>(value));
    return {};
  };
  // An empty run appends nothing. An element that crosses the run's end is appended before
  // delimited() reports the overrun, so `values` may have grown on failure.
  if (wire_type == WireType::LengthDelimited) return cursor.delimited(append_one);
  VOQ_TRY_STATUS(check_wire_type(WireType::Varint, wire_type));
  return append_one();
}

// Well-formed UTF-8: shortest forms only, no surrogates, at most U+10FFFF.
bool is_utf8(std::span<const uint8_t> bytes) {
  size_t i = 0;
  const size_t n = bytes.size();
  while (i < n) {
    const uint8_t b0 = bytes[i];
    if (b0 < 0x80) {
      ++i;
      continue;
    }
    size_t len;
    // lo and hi narrow the second byte only. They exclude overlong forms after E0 and F0,
    // surrogates after ED, and code points above U+10FFFF after F4.
    uint8_t lo = 0x80;
    uint8_t hi = 0xBF;
    if (b0 >= 0xC2 && b0 <= 0xDF) {
      len = 2;
    } else if (b0 >= 0xE0 && b0 <= 0xEF) {
      len = 3;
      if (b0 == 0xE0) lo = 0xA0;
      if (b0 == 0xED) hi = 0x9F;
    } else if (b0 >= 0xF0 && b0 <= 0xF4) {
      len = 4;
      if (b0 == 0xF0) lo = 0x90;
      if (b0 == 0xF4) hi = 0x8F;
    } else {
      return false;
    }
    // Has to precede the indexing below, since a sequence may be cut off by the end of the input.
    if (n - i < len) return false;
    if (bytes[i + 1] < lo || bytes[i + 1] > hi) return false;
    for (size_t k = 2; k < len; ++k) {
      if ((bytes[i + k] & 0xC0) != 0x80) return false;
    }
    i += len;
  }
  return true;
}

}  // namespace

DecodeStatus merge_repeated_uint64(WireType wire_type, std::vector<uint64_t>& values,
                                   Cursor& cursor) {
  return merge_repeated_varint(wire_type, values, cursor);
}

DecodeStatus merge_repeated_uint32(WireType wire_type, std::vector<uint32_t>& values,
                                   Cursor& cursor) {
  return merge_repeated_varint(wire_type, values, cursor);
}

DecodeStatus merge_string(WireType wire_type, std::string& value, Cursor& cursor) {
  VOQ_TRY_STATUS(check_wire_type(WireType::LengthDelimited, wire_type));
  VOQ_TRY(const std::span<const uint8_t> bytes, cursor.length_delimited());
  if (!is_utf8(bytes)) {
    // Invalid text empties the old value, while a wrong wire type or a short body returns earlier
    // and leaves it as it was.
    value.clear();
    return decode_error("invalid string value: data is not UTF-8 encoded");
  }
  value.assign(reinterpret_cast<const char*>(bytes.data()), bytes.size());
  return {};
}

void put_varint(ByteBuf& out, uint64_t value) {
  // Emits the low seven bits with the continuation flag until fewer than eight bits remain: 300
  // becomes AC 02, and 0 still takes one byte.
  while (value >= 0x80) {
    out.push_back(static_cast<uint8_t>(value | 0x80));
    value >>= 7;
  }
  out.push_back(static_cast<uint8_t>(value));
}

void put_key(ByteBuf& out, uint32_t field, WireType wire_type) {
  // Widened first so that a large field number keeps its top bits through the shift. Field 3 with
  // LengthDelimited gives 26, the byte 1A.
  put_varint(out, (uint64_t{field} << 3) | static_cast<uint8_t>(wire_type));
}

}  // namespace voq::wire
