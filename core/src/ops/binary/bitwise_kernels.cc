/*
 * Maps an operation and a scalar kind to a static set of row kernels, or to nullptr where the kind
 * has none. The public lookups switch on the operation, for_integer turns the run-time kind into a
 * type, and kernel_set_on picks the compile for the path. Operations that give the same bits for
 * signed and unsigned values pass the kind through signed_twin, so both share one instantiation.
 */
#include "ops/binary/bitwise_kernels.h"

#include <type_traits>

#include "ops/binary/arith_kernels.h"
#include "ops/binary/avx2_rows.h"
#include "ops/binary/bitwise_ops.h"

namespace voq {
namespace {

using namespace bitwise;

// A variable and not a function, because kernel_set_on takes its set as a reference template
// argument, which needs an object with static storage.
template <class T, class Op>
inline constexpr KernelSet same_type_set = binary_kernel_set<T, T, T, Op>();

template <class T, class Op>
inline constexpr KernelSet rotate_set = binary_kernel_set<T, uint32_t, T, Op>();

// bool elements are read as bytes: a bool object holding anything but 0 or
// 1 is undefined, and NumPy views may hold any byte.
template <class Op>
inline constexpr KernelSet logical_set = binary_kernel_set<uint8_t, uint8_t, uint8_t, Op>();

// Calls `make(tag)` for an integer kind, else gives nullptr.
template <class Make>
const KernelSet* for_integer(ScalarKind kind, Make make) {
  return visit_scalar_kind(kind, [&](auto tag) -> const KernelSet* {
    using T = typename decltype(tag)::type;
    // is_integral_v holds for bool too, so bool is ruled out by name. The `if constexpr` keeps
    // `make` from being instantiated for the other kinds.
    if constexpr (std::is_integral_v<T> && !std::is_same_v<T, bool>) {
      return make(tag);
    } else {
      return nullptr;
    }
  });
}

template <class Op>
const KernelSet* integer_set(ScalarKind kind, KernelPath path) {
  return for_integer(kind, [path](auto tag) {
    using T = typename decltype(tag)::type;
    return kernel_set_on<same_type_set<T, Op>>(path);
  });
}

template <class Op>
const KernelSet* integer_rotate_set(ScalarKind kind, KernelPath path) {
  return for_integer(signed_twin(kind), [path](auto tag) {
    using T = typename decltype(tag)::type;
    return kernel_set_on<rotate_set<T, Op>>(path);
  });
}

}  // namespace

const KernelSet* bitwise_kernel_set(BitwiseOp op, ScalarKind kind, KernelPath path) {
  switch (op) {
    case BitwiseOp::And:
      // Bool needs its own kernels: a bitwise and of the bytes 1 and 2 gives 0 although both count
      // as true.
      return kind == ScalarKind::Bool ? kernel_set_on<logical_set<LogicalAndOp>>(path)
                                      : integer_set<AndOp>(signed_twin(kind), path);
    case BitwiseOp::Or:
      return kind == ScalarKind::Bool ? kernel_set_on<logical_set<LogicalOrOp>>(path)
                                      : integer_set<OrOp>(signed_twin(kind), path);
    case BitwiseOp::Xor:
      return kind == ScalarKind::Bool ? kernel_set_on<logical_set<LogicalXorOp>>(path)
                                      : integer_set<XorOp>(signed_twin(kind), path);
  }
  return nullptr;
}

const KernelSet* shift_kernel_set(ShiftOp op, ScalarKind kind, KernelPath path) {
  switch (op) {
    case ShiftOp::ShiftLeft:
      return integer_set<ShiftLeftOp>(signed_twin(kind), path);
    case ShiftOp::ShiftRight:
      // The kind keeps its signedness here, because the bits shifted in depend on it: 0x80 shifted
      // right by 7 is -1 as i8 but 1 as u8.
      return integer_set<ShiftRightOp>(kind, path);
    case ShiftOp::RotateLeft:
      return integer_rotate_set<RotateLeftOp>(kind, path);
    case ShiftOp::RotateRight:
      return integer_rotate_set<RotateRightOp>(kind, path);
  }
  return nullptr;
}

}  // namespace voq
