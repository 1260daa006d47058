/*
 * Runs the Python reductions through constexpr dispatch tables. A public function picks its table
 * and a shared driver: `reduce_dims` for a set of dims, `reduce_single` for argmax and argmin. The
 * driver turns the object into an array, resolves the dims against its ndim and hands both to
 * `dispatch_op`, whose entries are instances of `build_entry` that make the reduction array. With
 * `keepdim` the result then passes through `with_keepdim`. Dims are resolved before dispatch, so a
 * bad dim is reported ahead of a dtype the table lacks.
 */
#include "ops/reduction/reduction_binding.h"

#include <array>

#include "args/dim_args.h"
#include "ops/common/dispatch.h"
#include "ops/common/operand.h"
#include "ops/reduction/reduction_storage.h"
#include "ops/shape_ops/keepdim.h"

namespace voq::py {
namespace {

// What every reduction entry receives after its input: the reduced dims
// (for argmax and argmin exactly one) and ddof (var and std only).
struct ReductionArgs {
  // Already normalized by the driver: non-negative positions in the input's shape.
  DimList dims;
  // `reduce_single` leaves this at 0.
  double ddof = 0.0;
};

using ReductionTable = DispatchTable<1, ReductionArgs>;
using ReductionEntry = DispatchEntry<1, ReductionArgs>;

// The entry of every dtype of a table: the driver has converted the input to
// the entry's dtype, so the reduction takes it as it is.
template <ReductionKind R>
PyResult<ArrayRef> build_entry(std::array<ArrayRef, 1> inputs, ReductionArgs args) {
  // `args` is held by value, so the span over its dims stays valid for the whole builder call.
  Result<ArrayRef> built =
      new_reduction_array(R, std::move(inputs[0]), args.dims.span(), args.ddof);
  // Builder refusals (a repeated dim, an empty reduced dim) are found past
  // the argument checks: RuntimeError with the message alone.
  if (!built) return raise(PyExc_RuntimeError, built.error().message());
  return std::move(built).value();
}

// Expands to one table entry per kind, in the order of `Kinds`. Each entry of a table points to
// the same `build_entry<R>`; only the operand's kind differs. For example, `entries<R::All,
// K::Bool>(CastPolicy::Coerce)` is an array of one entry with a bool operand.
template <ReductionKind R, ScalarKind... Kinds>
constexpr std::array<ReductionEntry, sizeof...(Kinds)> entries(CastPolicy policy) {
  return {ReductionEntry{&build_entry<R>, {OperandSpec{policy, Kinds}}}...};
}

using K = ScalarKind;
using R = ReductionKind;

// Scan orders: the tables accept each dtype exactly once, so only "all" and
// "any", which take every dtype through a bool cast, depend on them.
#define VOQ_REDUCE_NUMERIC_KINDS K::U8, K::I8, K::U16, K::I16, K::U32, K::I32, K::U64, K::I64
// Fourteen kinds: bool, the eight integers, three floats and two complex.
#define VOQ_REDUCE_ALL_KINDS \
  K::Bool, VOQ_REDUCE_NUMERIC_KINDS, K::F16, K::F32, K::F64, K::ComplexF32, K::ComplexF64
// Leaves out the complex kinds, which have no natural order to take a maximum or minimum by.
#define VOQ_REDUCE_REAL_KINDS K::Bool, VOQ_REDUCE_NUMERIC_KINDS, K::F16, K::F32, K::F64
// The same twelve kinds as the real list, with I32 ahead of U32 and I64 ahead of U64.
#define VOQ_REDUCE_ARG_KINDS \
  K::Bool, K::U8, K::I8, K::U16, K::I16, K::I32, K::U32, K::I64, K::U64, K::F16, K::F32, K::F64
// The full list without bool, so a bool input has no exact entry in the "product" table.
#define VOQ_REDUCE_PRODUCT_KINDS \
  VOQ_REDUCE_NUMERIC_KINDS, K::F16, K::F32, K::F64, K::ComplexF32, K::ComplexF64

constexpr auto kSumEntries = entries<R::Sum, VOQ_REDUCE_ALL_KINDS>(CastPolicy::Exact);
constexpr auto kProductEntries = entries<R::Product, VOQ_REDUCE_PRODUCT_KINDS>(CastPolicy::Exact);
constexpr auto kMeanEntries = entries<R::Mean, VOQ_REDUCE_ALL_KINDS>(CastPolicy::Exact);
constexpr auto kVarEntries = entries<R::Variance, VOQ_REDUCE_ALL_KINDS>(CastPolicy::Exact);
constexpr auto kStdEntries = entries<R::StandardDeviation, VOQ_REDUCE_ALL_KINDS>(CastPolicy::Exact);
constexpr auto kMaxEntries = entries<R::Max, VOQ_REDUCE_REAL_KINDS>(CastPolicy::Exact);
constexpr auto kMinEntries = entries<R::Min, VOQ_REDUCE_REAL_KINDS>(CastPolicy::Exact);
constexpr auto kArgMaxEntries = entries<R::ArgMax, VOQ_REDUCE_ARG_KINDS>(CastPolicy::Exact);
constexpr auto kArgMinEntries = entries<R::ArgMin, VOQ_REDUCE_ARG_KINDS>(CastPolicy::Exact);
// One bool entry is enough here, because the coercing policy converts the input before
// `build_entry` sees it.
constexpr auto kAllEntries = entries<R::All, K::Bool>(CastPolicy::Coerce);
constexpr auto kAnyEntries = entries<R::Any, K::Bool>(CastPolicy::Coerce);

#undef VOQ_REDUCE_NUMERIC_KINDS
#undef VOQ_REDUCE_ALL_KINDS
#undef VOQ_REDUCE_REAL_KINDS
#undef VOQ_REDUCE_ARG_KINDS
#undef VOQ_REDUCE_PRODUCT_KINDS

constexpr ReductionTable kSum{"sum", kSumEntries};
constexpr ReductionTable kProduct{"product", kProductEntries};
constexpr ReductionTable kMean{"mean", kMeanEntries};
constexpr ReductionTable kVar{"var", kVarEntries};
constexpr ReductionTable kStd{"std", kStdEntries};
constexpr ReductionTable kMax{"max", kMaxEntries};
constexpr ReductionTable kMin{"min", kMinEntries};
constexpr ReductionTable kArgMax{"argmax", kArgMaxEntries};
constexpr ReductionTable kArgMin{"argmin", kArgMinEntries};
constexpr ReductionTable kAll{"all", kAllEntries};
constexpr ReductionTable kAny{"any", kAnyEntries};

// `dims` are positions in the input's shape, not in the reduced one. Reducing shape [2, 3, 4] over
// dim 1 gives [2, 4]; reinserting dim 1 gives [2, 1, 4].
PyResult<ArrayRef> with_keepdim(ArrayRef reduced, std::span<const uint64_t> dims) {
  Result<ArrayRef> kept = keepdim_reinsert_dims(std::move(reduced), dims);
  if (!kept) return raise(PyExc_RuntimeError, kept.error().message());
  return std::move(kept).value();
}

// The nine reductions over a set of dims.
PyResult<ArrayRef> reduce_dims(const ReductionTable& table, PyObject* object,
                               std::optional<std::span<const int32_t>> dims, bool keepdim,
                               double ddof) {
  VOQ_TRY(ArrayRef array, array_from_object(object));
  // Stays empty only when the caller gave no dims. A list that is present but has no entries still
  // sets it, and so is not taken to mean all dims.
  std::optional<SignedDims> listed;
  if (dims) {
    VOQ_TRY(listed, collect_dim_arg(*dims));
  }
  // Read before the handle is moved into the operand below.
  const size_t ndim = array.meta().shape.size();
  ReductionArgs args{{}, ddof};
  if (!listed) {
    for (size_t d = 0; d < ndim; ++d) args.dims.push_back(d);
  } else {
    // Negative dims count from the end: with ndim 3, {-1, 0} becomes {2, 0}. Repeats are not
    // looked for here; the builder refuses them.
    VOQ_TRY(args.dims, normalize_dims(listed->span(), static_cast<int32_t>(ndim)));
  }
  // Kept for `with_keepdim`, which needs the dims again once the reduction is built.
  const DimList reduced = args.dims;
  VOQ_TRY(ArrayRef result, dispatch_op(table, {Operand{HandleArg{std::move(array)}}}, args));
  if (!keepdim) return result;
  return with_keepdim(std::move(result), reduced.span());
}

// The driver for argmax and argmin. It puts exactly one dim into `args`, found by the rule that
// roll and repeat also use: an absent dim means 0 for a 1-d array and is an error for any other
// ndim.
PyResult<ArrayRef> reduce_single(const ReductionTable& table, PyObject* object,
                                 std::optional<int32_t> dim, bool keepdim) {
  VOQ_TRY(ArrayRef array, array_from_object(object));
  VOQ_TRY(uint64_t d, resolve_single_dim(dim, array.meta().shape.size()));
  ReductionArgs args;
  args.dims.push_back(d);
  // `args` is passed without a move, since its dims are read again below when `keepdim` is set.
  VOQ_TRY(ArrayRef result, dispatch_op(table, {Operand{HandleArg{std::move(array)}}}, args));
  if (!keepdim) return result;
  return with_keepdim(std::move(result), args.dims.span());
}

}  // namespace

// The functions without a `ddof` parameter pass 0.0 to fill the field that the shared driver
// expects.
PyResult<ArrayRef> reduce_sum(PyObject* array, std::optional<std::span<const int32_t>> dims,
                              bool keepdim) {
  return reduce_dims(kSum, array, dims, keepdim, 0.0);
}
PyResult<ArrayRef> reduce_product(PyObject* array, std::optional<std::span<const int32_t>> dims,
                                  bool keepdim) {
  return reduce_dims(kProduct, array, dims, keepdim, 0.0);
}
PyResult<ArrayRef> reduce_mean(PyObject* array, std::optional<std::span<const int32_t>> dims,
                               bool keepdim) {
  return reduce_dims(kMean, array, dims, keepdim, 0.0);
}
PyResult<ArrayRef> reduce_max(PyObject* array, std::optional<std::span<const int32_t>> dims,
                              bool keepdim) {
  return reduce_dims(kMax, array, dims, keepdim, 0.0);
}
PyResult<ArrayRef> reduce_min(PyObject* array, std::optional<std::span<const int32_t>> dims,
                              bool keepdim) {
  return reduce_dims(kMin, array, dims, keepdim, 0.0);
}
PyResult<ArrayRef> reduce_all(PyObject* array, std::optional<std::span<const int32_t>> dims,
                              bool keepdim) {
  return reduce_dims(kAll, array, dims, keepdim, 0.0);
}
PyResult<ArrayRef> reduce_any(PyObject* array, std::optional<std::span<const int32_t>> dims,
                              bool keepdim) {
  return reduce_dims(kAny, array, dims, keepdim, 0.0);
}
// `ddof` reaches the builder unchanged through `ReductionArgs`; no range is tested on the way.
PyResult<ArrayRef> reduce_var(PyObject* array, std::optional<std::span<const int32_t>> dims,
                              bool keepdim, double ddof) {
  return reduce_dims(kVar, array, dims, keepdim, ddof);
}
PyResult<ArrayRef> reduce_std(PyObject* array, std::optional<std::span<const int32_t>> dims,
                              bool keepdim, double ddof) {
  return reduce_dims(kStd, array, dims, keepdim, ddof);
}
// Takes a single optional dim instead of a list, hence the other driver.
PyResult<ArrayRef> reduce_argmax(PyObject* array, std::optional<int32_t> dim, bool keepdim) {
  return reduce_single(kArgMax, array, dim, keepdim);
}
PyResult<ArrayRef> reduce_argmin(PyObject* array, std::optional<int32_t> dim, bool keepdim) {
  return reduce_single(kArgMin, array, dim, keepdim);
}

}  // namespace voq::py
