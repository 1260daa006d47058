// The dispatch driver: every operation whose work depends on the element
// type owns a table of dtype signatures, each paired with the constructor of
// its storage for exactly those dtypes. The driver classifies the operands,
// takes the first entry that accepts them all, converts each operand to the
// entry's dtype (a lazy cast for arrays, a value conversion for scalars) and
// calls the entry's constructor. The tables therefore decide the promotion.
#pragma once

#include "util/py.h"

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <utility>

#include "array.h"
#include "ops/common/operand.h"
#include "scalar_type.h"
#include "util/call.h"

namespace voq::py {

// How an entry accepts an operand: Exact (its own class and width, a Python
// scalar of the class included), Safe (a conversion without loss by the class
// and width rules), Coerce (anything but a complex operand for an entry that
// is neither bool nor complex).
enum class CastPolicy : uint8_t { Exact = 0, Safe = 1, Coerce = 2 };

// What an entry asks of one operand.
struct OperandSpec {
  CastPolicy policy;
  ScalarKind kind;
};

// One entry of an operation with N operands whose constructor takes the
// converted handles and the extra arguments `Extra...` of the operation
// (isclose's tolerances, clamp's limits, log's factor, a reduction's dims).
template <size_t N, class... Extra>
struct DispatchEntry {
  using Constructor = PyResult<ArrayRef> (*)(std::array<ArrayRef, N> inputs, Extra... extra);
  Constructor construct;
  std::array<OperandSpec, N> operands;
};

// The entries in scan order and the operation's name (the first placeholder
// of the unsupported-dtypes message). Tables are constant data.
template <size_t N, class... Extra>
struct DispatchTable {
  std::string_view name;
  std::span<const DispatchEntry<N, Extra...>> entries;
};

// Whether an entry's spec accepts an operand of class `cls` (its width code
// or WIDTH_UNKNOWN).
bool dtype_promote_accepts(OperandSpec spec, OperandClass cls);

// The classes the scan tests: when every operand is a Python scalar (no
// width), each one but a bool counts as 64-bit; otherwise unchanged. Empty
// when some operand has no class (a struct or sub-array dtype).
std::optional<std::span<const OperandClass>> scan_classes(std::span<OperandClass> classes);

// RuntimeError "Op {} does not support operands with dtypes [{}]", naming the
// operands as they were passed.
PyErr unsupported_dtypes_error(std::string_view op_name, std::span<const Operand> operands);

// Whether the scalar is a Python int (bool excluded), and its value when it
// is one within 64 bits (whichever of its two forms holds it).
bool is_python_int(const ScalarArg& scalar);
__int128 python_int_value(const ScalarArg& scalar);

// Where the value of a Python int lies against the range of an integer
// `kind` it is converted to (one beyond 64 bits lies outside every one).
// Fits for anything else: a NumPy scalar, a float, a bool, or a kind that is
// not an integer one.
enum class IntRange : uint8_t { Fits, Below, Above };
IntRange python_int_range(const ScalarArg& scalar, ScalarKind kind);

// The scalar (a Python int outside the range of the integer `kind`) replaced
// by the kind's nearest bound: its maximum when `range` is Above, else its
// minimum. Its shape and params stay.
ScalarArg python_int_bound(ScalarArg scalar, ScalarKind kind, IntRange range);

// The operand converted to the plain scalar dtype of `kind`: an `Array`
// already of that dtype as it is, any other array through a lazy cast
// (TypeError "Unsupported cast from {} to {}" for a refused pair), a scalar
// by value (integers wrap, floats saturate toward integers, NaN gives 0). A
// Python int outside the range of an integer `kind` is never wrapped: it is
// the OverflowError "Python integer {} out of bounds for {}" ("Integer value
// is too large to fit in 64 bits" for one beyond 64 bits, which a float kind
// takes from its nearest f64).
PyResult<Operand> operand_to_typed(Operand operand, ScalarKind kind);

// What an entry's constructor gives the driver back: the new array, or the
// core error as RuntimeError (the Op2 shape mismatch). The driver converts
// every operand to the entry's dtypes, so a dtype mismatch (UnsupportedDtype)
// is a broken invariant: it stops the call.
[[noreturn]] void closure_dtype_panic(const Error& error);
template <class T>
PyResult<T> closure_result(Result<T> built) {
  if (!built && built.error().kind() == ErrorKind::UnsupportedDtype) {
    closure_dtype_panic(built.error());
  }
  return from_core(std::move(built));
}

// The scan: the first entry of the table that accepts every operand, or
// nullptr.
template <size_t N, class... Extra>
const DispatchEntry<N, Extra...>* find_entry(const DispatchTable<N, Extra...>& table,
                                             const std::array<Operand, N>& operands) {
  std::array<OperandClass, N> classes;
  for (size_t i = 0; i < N; ++i) classes[i] = classify_operand(operands[i]);
  const auto scanned = scan_classes(classes);
  if (!scanned) return nullptr;
  for (const auto& entry : table.entries) {
    bool accepted = true;
    for (size_t i = 0; accepted && i < N; ++i) {
      accepted = dtype_promote_accepts(entry.operands[i], (*scanned)[i]);
    }
    if (accepted) return &entry;
  }
  return nullptr;
}

// The driver: classify, scan, convert each operand in order, call the
// constructor. Every failure releases what is held and is the result.
template <size_t N, class... Extra>
PyResult<ArrayRef> dispatch_op(const DispatchTable<N, Extra...>& table,
                               std::array<Operand, N> operands, Extra... extra) {
  const DispatchEntry<N, Extra...>* chosen = find_entry(table, operands);
  if (chosen == nullptr) return std::unexpected(unsupported_dtypes_error(table.name, operands));
  std::array<std::optional<ArrayRef>, N> converted;
  for (size_t i = 0; i < N; ++i) {
    VOQ_TRY(Operand typed, operand_to_typed(std::move(operands[i]), chosen->operands[i].kind));
    VOQ_TRY(converted[i], operand_to_storage(std::move(typed)));
  }
  return [&]<size_t... I>(std::index_sequence<I...>) {
    return chosen->construct(std::array<ArrayRef, N>{std::move(*converted[I])...},
                             std::move(extra)...);
  }(std::make_index_sequence<N>{});
}

}  // namespace voq::py
