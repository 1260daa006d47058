// Bitwise and logical NOT, byte and bit reversal and the bit counts. Signed
// and unsigned integers of one width share the kernels of the unsigned type.
#include <type_traits>

#include "ops/unary/unary_kernels.h"

namespace voq {
namespace {

using namespace unary;

template <class U, class Op>
inline constexpr KernelSet same_type = unary_kernel_set<U, U, Op>();
// Counts are written as four-byte elements for each input width, which is what unary_out_kind
// reports for them; a caller must not size the output by the input type.
template <class U, class Op>
inline constexpr KernelSet to_u32 = unary_kernel_set<U, uint32_t, Op>();

template <class U>
const KernelSet* integer_set(UnaryOp op) {
  switch (op) {
    case UnaryOp::Not:
      return &same_type<U, BitwiseNotOp>;
    case UnaryOp::SwapBytes:
      return &same_type<U, SwapBytesOp>;
    case UnaryOp::ReverseBits:
      return &same_type<U, ReverseBitsOp>;
    case UnaryOp::CountOnes:
      return &to_u32<U, BitCountOp<BitCount::Ones>>;
    case UnaryOp::CountZeros:
      return &to_u32<U, BitCountOp<BitCount::Zeros>>;
    case UnaryOp::LeadingZeros:
      return &to_u32<U, BitCountOp<BitCount::Leading>>;
    case UnaryOp::TrailingZeros:
      return &to_u32<U, BitCountOp<BitCount::Trailing>>;
    // Operations outside the bit family have no table here.
    default:
      return nullptr;
  }
}

}  // namespace

namespace unary_detail {

const KernelSet* bit_kernel_set(UnaryOp op, ScalarKind kind) {
  switch (kind) {
    case ScalarKind::Bool:
      // Bool needs the logical form: the bitwise NOT of the byte 1 is 0xFE, which is nonzero and
      // would still read as true.
      return op == UnaryOp::Not ? &same_type<uint8_t, LogicalNotOp> : nullptr;
    case ScalarKind::I8:
    case ScalarKind::U8:
      // I8 and U8 get the very same table, so a signed element is treated as its bits.
      return integer_set<uint8_t>(op);
    case ScalarKind::I16:
    case ScalarKind::U16:
      return integer_set<uint16_t>(op);
    case ScalarKind::I32:
    case ScalarKind::U32:
      return integer_set<uint32_t>(op);
    case ScalarKind::I64:
    case ScalarKind::U64:
      return integer_set<uint64_t>(op);
    // Float and complex kinds have no bit operations.
    default:
      return nullptr;
  }
}

}  // namespace unary_detail
}  // namespace voq
