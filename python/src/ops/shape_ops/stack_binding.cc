#include "ops/shape_ops/stack_binding.h"

#include <utility>
#include <vector>

#include "array_object.h"
#include "ops/common/arr_sequence.h"
#include "ops/shape_ops/concatenate.h"
#include "ops/shape_ops/insert_dim.h"
#include "ops/shape_ops/stack.h"
#include "ops/shape_ops/view_binding.h"
#include "ops/common/arr_sequence.h"
#include "util/sequence.h"
#include "util/text.h"

namespace voq::py {

namespace {

// Every element as a Python `Array` (converted with empty params), in order;
// the first element that fails ends the conversion with its exception.
PyResult<std::vector<Ref>> array_objects(std::span<const Ref> elements) {
  std::vector<Ref> arrays;
  arrays.reserve(elements.size());
  for (const Ref& element : elements) {
    VOQ_TRY(Ref array, view_input_array(element.get()));
    arrays.push_back(std::move(array));
  }
  return arrays;
}

// The arrays' handles, after checking that there is at least one and that
// they share one dimension count.
PyResult<ArrSequence> joined_inputs(std::span<const Ref> arrays) {
  if (arrays.empty()) return raise(PyExc_ValueError, "arrays must contain at least one array");
  const size_t ndim = array_value(arrays[0].get()).array.meta().shape.size();
  std::vector<ArrayRef> handles;
  handles.reserve(arrays.size());
  for (const Ref& array : arrays) {
    const ArrayRef& handle = array_value(array.get()).array;
    if (handle.meta().shape.size() != ndim) {
      return raise(PyExc_ValueError, "All arrays must have the same number of dimensions");
    }
    handles.push_back(handle);
  }
  return ArrSequence(std::move(handles));
}

PyResult<size_t> joined_dim(int32_t dim, int64_t count) {
  if (dim < -count || dim >= count) {
    return raise(PyExc_ValueError,
                 format("dim {} is out of bounds for array of dimension {}", dim, count));
  }
  return static_cast<size_t>(dim < 0 ? dim + count : dim);
}

// A new `Array` over `array`, its dtype cache starting with `first`'s.
PyResult<Ref> wrap_joined(const Ref& first, Result<ArrayRef> array) {
  VOQ_TRY(ArrayRef joined, from_core(std::move(array)));
  VOQ_TRY(Ref dtype, cached_numpy_dtype(array_value(first.get())));
  return wrap_array(std::move(joined), dtype.get());
}

// Converts `arrays` and `dim` as both functions take them.
struct JoinArguments {
  std::vector<Ref> arrays;
  int32_t dim = 0;
};
PyResult<JoinArguments> join_arguments(const BoundArgs& args) {
  VOQ_TRY(std::vector<Ref> elements,
          with_argument_note("arrays", sequence_items(args.required(0), "arrays", type_name)));
  JoinArguments out;
  if (args[1] != nullptr) {
    VOQ_TRY(int32_t dim, with_argument_note("dim", to_i32(args[1])));
    out.dim = dim;
  }
  VOQ_TRY(std::vector<Ref> arrays, array_objects(elements));
  out.arrays = std::move(arrays);
  return out;
}

}  // namespace

PyResult<Ref> stack_impl(std::span<const Ref> arrays, int32_t dim) {
  VOQ_TRY(ArrSequence inputs, joined_inputs(arrays));
  const auto ndim = static_cast<int64_t>(inputs.first().meta().shape.size());
  VOQ_TRY(size_t pos, joined_dim(dim, ndim + 1));

  // One input gains its new dimension as an inserted extent of 1, unless it
  // goes last.
  Result<ArrayRef> stacked = [&]() -> Result<ArrayRef> {
    if (inputs.size() == 1 && static_cast<int64_t>(pos) < ndim) {
      VOQ_TRY(InsertDim view, InsertDim::create(inputs.first(), pos));
      return new_array(std::move(view));
    }
    VOQ_TRY(Stack view, Stack::create(std::move(inputs), pos));
    return new_array(std::move(view));
  }();
  return wrap_joined(arrays[0], std::move(stacked));
}

PyResult<Ref> concatenate_impl(std::span<const Ref> arrays, int32_t dim) {
  VOQ_TRY(ArrSequence inputs, joined_inputs(arrays));
  const auto ndim = static_cast<int64_t>(inputs.first().meta().shape.size());
  VOQ_TRY(size_t pos, joined_dim(dim, ndim));
  if (inputs.size() == 1) return arrays[0].clone();

  Result<ArrayRef> joined = [&]() -> Result<ArrayRef> {
    VOQ_TRY(Concatenate view, Concatenate::create(std::move(inputs), pos));
    return new_array(std::move(view));
  }();
  return wrap_joined(arrays[0], std::move(joined));
}

PyResult<Ref> bind_stack(const BoundArgs& args) {
  VOQ_TRY(JoinArguments arguments, join_arguments(args));
  return stack_impl(arguments.arrays, arguments.dim);
}

PyResult<Ref> bind_concatenate(const BoundArgs& args) {
  VOQ_TRY(JoinArguments arguments, join_arguments(args));
  return concatenate_impl(arguments.arrays, arguments.dim);
}

}  // namespace voq::py
