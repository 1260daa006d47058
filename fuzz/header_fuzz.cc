// The header decoder from any bytes: the first byte picks the message
// (file metadata, array header, block table header), the rest is its body.
// What decodes must encode to a frame whose body decodes to the same message
// and encodes to the same bytes again; a block table's dtype that converts
// must convert back to the same dtype.
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>

#include "archive/dtype_header.h"
#include "archive/header.h"
#include "fuzz_support.h"

namespace voq::fuzz {
namespace {

// The body of a frame the encoder wrote: past its length prefix, which must
// count exactly the rest.
std::span<const uint8_t> frame_body(const wire::ByteBuf& frame) {
  wire::Cursor cursor(frame);
  auto len = cursor.length_delimited();
  if (!len || cursor.has_remaining()) broken("an encoded frame's length prefix is wrong");
  return *len;
}

template <class Message, class Decode, class Encode>
void round_trip(std::span<const uint8_t> body, Decode decode, Encode encode) {
  auto first = decode(body);
  if (!first) {
    if (first.error().text().empty()) broken("a decode error without text");
    return;
  }
  wire::ByteBuf frame;
  encode(*first, frame);
  auto second = decode(frame_body(frame));
  if (!second) broken("an encoded message does not decode", second.error().text());
  if (!(*second == *first)) broken("an encoded message decodes to another message");
  wire::ByteBuf again;
  encode(*second, again);
  if (again != frame) broken("re-encoding changes the bytes");
  if constexpr (std::is_same_v<Message, v1::BlockTableHeader>) {
    if (!first->dtype) return;
    Result<Dtype> dtype = dtype_from_header(*first->dtype);
    if (!dtype) return;
    Result<Dtype> back = dtype_from_header(dtype_to_header(*dtype));
    if (!back) broken("a dtype's own header is refused", back.error().message());
    if (!(*back == *dtype)) broken("a dtype's header converts to another dtype");
  }
}

}  // namespace
}  // namespace voq::fuzz

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace voq;
  using namespace voq::fuzz;
  if (size == 0) return 0;
  const std::span<const uint8_t> body(data + 1, size - 1);
  try {
    switch (data[0] % 3) {
      case 0:
        round_trip<v1::FileMetadata>(body, v1::decode_file_metadata, v1::encode_file_metadata);
        break;
      case 1:
        round_trip<v1::ArrayHeader>(body, v1::decode_array_header, v1::encode_array_header);
        break;
      default:
        round_trip<v1::BlockTableHeader>(body, v1::decode_block_table_header,
                                         v1::encode_block_table_header);
        break;
    }
  } catch (const InternalError& e) {
    broken("internal failure in the header code", e.what());
  }
  return 0;
}
