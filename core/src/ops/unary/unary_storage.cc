/*
 * Builds the one-operand nodes and keeps the table of constants that the plain ones use. The
 * builders that take no kind first read it from the input's dtype, then look up kernels, and
 * report an unsupported dtype while they still hold the input; only then is the input moved into
 * the node. Plain operations take their constants from a table filled on first use, while log with
 * a base and clamp wrap their own kernels and parameter value in a Map node.
 */
#include "ops/unary/unary_storage.h"

#include <array>
#include <cstring>
#include <string_view>
#include <type_traits>

#include "dtype.h"
#include "panic.h"
#include "storage/layout_hint.h"

namespace voq {
namespace {

// Relies on Sqrt being the last enumerator: an operation added after it would fall outside the
// name list and the table.
inline constexpr size_t UNARY_OP_COUNT = static_cast<size_t>(UnaryOp::Sqrt) + 1;

// Describe names, in `UnaryOp` order.
constexpr std::array<std::string_view, UNARY_OP_COUNT> UNARY_NAMES = {
    "Ln",        "Exp",         "Sin",       "Cos",        "Tan",          "Asin",
    "Acos",      "Atan",        "Floor",     "Ceil",       "Round",        "IsNan",
    "IsFinite",  "IsInfinite",  "Neg",       "Abs",        "Sign",         "Real",
    "Imaginary", "Not",         "CountOnes", "CountZeros", "LeadingZeros", "TrailingZeros",
    "SwapBytes", "ReverseBits", "Square",    "Sqrt"};

// One row per operation, one column per scalar kind. The empty initializer leaves kernels null,
// which marks a pair that does not exist.
struct UnaryOpTable {
  std::array<std::array<ElementwiseOp, SCALAR_KIND_COUNT>, UNARY_OP_COUNT> ops{};
};

// The static is built once, on the first call, and is const afterwards, so pointers to its entries
// stay valid for later callers.
const UnaryOpTable& unary_op_table() {
  static const UnaryOpTable table = [] {
    UnaryOpTable t;
    for (size_t o = 0; o < UNARY_OP_COUNT; ++o) {
      for (const ScalarKindInfo& info : SCALAR_KIND_INFO) {
        const auto op = static_cast<UnaryOp>(o);
        const KernelSet* kernels = unary_kernel_set(op, info.kind);
        if (kernels == nullptr) continue;
        // The output dtype is looked up for each pair because it can differ from the input: Abs on
        // ComplexF32 gives F32.
        t.ops[o][static_cast<size_t>(info.kind)] = {
            UNARY_NAMES[o], &canonical_dtype(unary_out_kind(op, info.kind)), kernels};
      }
    }
    return t;
  }();
  return table;
}

// The element type a node keeps its parameter values in (a bool as its
// byte).
template <class T>
using param_element_t = std::conditional_t<std::is_same_v<T, bool>, unary::BoolByte, T>;

// The canonical check comes before scalar(), so any other dtype ends as an error value.
Result<ScalarKind> plain_kind(const ArrayRef& input) {
  const Dtype& dtype = input.meta().dtype;
  if (!dtype.is_canonical_scalar()) {
    return std::unexpected(
        Error::format(ErrorKind::UnsupportedDtype, "unsupported dtype {}", dtype));
  }
  return dtype.scalar();
}

}  // namespace

// Neither op nor kind is range-checked before it indexes the table.
const ElementwiseOp* unary_elementwise_op(UnaryOp op, ScalarKind kind) {
  const ElementwiseOp& entry =
      unary_op_table().ops[static_cast<size_t>(op)][static_cast<size_t>(kind)];
  return entry.kernels == nullptr ? nullptr : &entry;
}

std::string_view unary_node_name(UnaryOp op) {
  return UNARY_NAMES[static_cast<size_t>(op)];
}

// The kind comes from the caller, so a missing entry panics here, where unary_array returns an
// error value.
Result<ArrayRef> new_unary_math_array(UnaryOp op, ArrayRef input, ScalarKind kind) {
  const ElementwiseOp* constants = unary_elementwise_op(op, kind);
  VOQ_ASSERT(constants != nullptr, "assertion failed: a unary node exists for the dtype");
  return new_unary_op_array(std::move(input), kind, *constants);
}

Result<ArrayRef> unary_array(UnaryOp op, ArrayRef input) {
  VOQ_TRY(ScalarKind kind, plain_kind(input));
  const ElementwiseOp* constants = unary_elementwise_op(op, kind);
  if (constants == nullptr) {
    return std::unexpected(Error::format(ErrorKind::UnsupportedDtype,
                                         "{} does not support dtype {}",
                                         UNARY_NAMES[static_cast<size_t>(op)], input.meta().dtype));
  }
  return new_unary_op_array(std::move(input), kind, *constants);
}

Result<ArrayRef> log_base_array(ArrayRef input, double factor) {
  VOQ_TRY(ScalarKind kind, plain_kind(input));
  const KernelSet* kernels = log_base_kernel_set(kind);
  if (kernels == nullptr) {
    return std::unexpected(Error::format(ErrorKind::UnsupportedDtype,
                                         "log does not support dtype {}", input.meta().dtype));
  }
  // The lambda may move from input because the last use of its dtype, in the error above, is
  // already past.
  return visit_scalar_kind(kind, [&]<class T>(std::type_identity<T>) -> Result<ArrayRef> {
    constexpr ScalarKind K = scalar_kind_of<T>;
    if constexpr (std::is_same_v<T, f16> || std::is_floating_point_v<T>) {
      // Narrowed once per call: f32 rounds to nearest, f16 rounds to f32 first.
      T narrowed;
      if constexpr (std::is_same_v<T, f16>) {
        narrowed = f16::from_float(static_cast<float>(factor));
      } else {
        narrowed = static_cast<T>(factor);
      }
      VOQ_TRY(IntoType<K> typed, typed_downcast<K>(std::move(input)));
      // The dereference relies on Ln having an entry for each floating kind that reaches this
      // branch.
      const ElementwiseOp& ln = *unary_elementwise_op(UnaryOp::Ln, K);
      // The map weighs one unit over the natural log it wraps: two over the input.
      LayoutHint ln_hint = params_from_input(typed.array());
      // Copied before the extra unit is merged, so the inner node keeps the weight of a plain Ln.
      // With an input of weight w, ln_hint holds w + 1 and hint w + 2.
      LayoutHint hint = ln_hint;
      merge_layout_weight(hint, 1.0f);
      // Must be built before the return statement, which moves typed into the outer node.
      UnaryOpStorage<K> inner(typed, std::move(ln_hint), ln);
      // MapOp1 reads straight from the input with these kernels, so they do the whole computation;
      // the inner Ln node serves describe only.
      const ElementwiseOp map{"Map", &canonical_dtype(K), kernels};
      return new_array(MapStorage<K, T>(
          MapOp1<K, T>(std::move(typed), std::move(hint), map, narrowed, std::move(inner))));
    } else {
      // Reached only if log_base_kernel_set returned kernels for a kind that is not floating.
      panic("log with a base over a kind without its kernels");
    }
  });
}

Result<ArrayRef> clamp_array(ArrayRef input, const void* lower, const void* upper) {
  VOQ_ASSERT(lower != nullptr || upper != nullptr, "assertion failed: clamp has a bound");
  VOQ_TRY(ScalarKind kind, plain_kind(input));
  // A one-sided clamp is named after the operation it performs: with only an upper bound the kind
  // is Max, with only a lower bound Min.
  const unary::ClampKind bounds = lower == nullptr   ? unary::ClampKind::Max
                                  : upper == nullptr ? unary::ClampKind::Min
                                                     : unary::ClampKind::MinMax;
  const KernelSet* kernels = clamp_kernel_set(bounds, kind);
  if (kernels == nullptr) {
    return std::unexpected(Error::format(ErrorKind::UnsupportedDtype,
                                         "clamp does not support dtype {}", input.meta().dtype));
  }
  return visit_scalar_kind(kind, [&]<class T>(std::type_identity<T>) -> Result<ArrayRef> {
    constexpr ScalarKind K = scalar_kind_of<T>;
    using E = param_element_t<T>;
    // Zeroed first, so second has a defined value when only one bound is given.
    ClampBounds<E> values{};
    // Kernels of a one-sided clamp find their bound in first, whichever side it is: a lone upper
    // bound of 7 gives {7, 0}. The bytes are copied without conversion, so both pointers must
    // refer to elements of the input's own type.
    std::memcpy(&values.first, lower != nullptr ? lower : upper, sizeof(E));
    if (lower != nullptr && upper != nullptr) std::memcpy(&values.second, upper, sizeof(E));
    VOQ_TRY(IntoType<K> typed, typed_downcast<K>(std::move(input)));
    LayoutHint hint = params_from_input(typed.array());
    const ElementwiseOp map{"Map", &canonical_dtype(K), kernels};
    // With no inner node, Op1 describes the input as its child.
    return new_array(MapStorage<K, ClampBounds<E>>(
        MapOp1<K, ClampBounds<E>>(std::move(typed), std::move(hint), map, values, std::nullopt)));
  });
}

}  // namespace voq
