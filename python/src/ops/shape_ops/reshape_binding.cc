/*
 * Resolves a requested shape, including one inferred extent, and wraps the array in a reshape
 * view. `reshape_impl` and `flatten_impl` both end in `reshape_to`, which returns the same object
 * when the shape is unchanged.
 */
#include "ops/shape_ops/reshape_binding.h"

#include <algorithm>
#include <utility>
#include <vector>

#include "args/dim_args.h"
#include "array_object.h"
#include "ops/shape_ops/reshape.h"
#include "ops/shape_ops/view_binding.h"

namespace voq::py {

namespace {

// An empty shape (0-d) counts as 1 element; an extent of 0 makes the count 0.
uint64_t element_count(std::span<const uint64_t> extents) {
  uint64_t count = 1;
  for (uint64_t extent : extents) count *= extent;  // an array's count fits
  return count;
}

// `object` (an `Array`) with the resolved extents `shape`.
PyResult<Ref> reshape_to(Ref object, std::span<const uint64_t> shape) {
  ArrayValue& value = array_value(object.get());
  if (std::ranges::equal(value.array.meta().shape.span(), shape)) return object;
  VOQ_TRY(Reshape view, from_core(Reshape::create(value.array, shape)));
  return wrap_view(value, std::move(view), new_array);
}

}  // namespace

PyResult<Ref> reshape_impl(PyObject* array, std::span<const int64_t> shape) {
  VOQ_TRY(Ref object, view_input_array(array));
  VOQ_TRY(SignedShape entries, shape_arg_to_dims(shape));

  // The product of the given extents wraps like the count it stands for; a
  // wrapped product never matches and is refused below or by the view.
  uint64_t known = 1;
  // NDIM_MAX means that no -1 has been seen yet.
  size_t inferred = NDIM_MAX;
  for (size_t i = 0; i < entries.size(); ++i) {
    const int64_t entry = entries[i];
    if (entry >= 0) {
      known *= static_cast<uint64_t>(entry);
    } else if (entry != -1) {
      return raise(PyExc_ValueError, "shape must be non negative or -1");
    } else if (inferred != NDIM_MAX) {
      return raise(PyExc_ValueError, "Only one dimension can be inferred (-1)");
    } else {
      inferred = i;
    }
  }
  // The -1 slot holds a wrapped value after this copy until the inferred extent replaces it.
  Dims extents = Dims::with_len(entries.size());
  for (size_t i = 0; i < entries.size(); ++i) {
    extents[i] = static_cast<uint64_t>(entries[i]);
  }
  if (inferred != NDIM_MAX) {
    const uint64_t total = element_count(array_value(object.get()).array.meta().shape.span());
    // The zero test on `known` must precede the remainder. For 24 elements, (4, -1) infers 6,
    // while (5, -1) leaves a remainder of 4 and is refused. An array without elements cannot use
    // -1.
    if (total == 0 || known == 0 || total % known != 0) {
      return raise(PyExc_ValueError, "Cannot infer dimension size");
    }
    extents[inferred] = total / known;
  }
  return reshape_to(std::move(object), extents.span());
}

// A 0-d array becomes shape [1]; a 1-d array already has the target shape and comes back itself.
PyResult<Ref> flatten_impl(PyObject* array) {
  VOQ_TRY(Ref object, view_input_array(array));
  const uint64_t count[] = {element_count(array_value(object.get()).array.meta().shape.span())};
  return reshape_to(std::move(object), count);
}

PyResult<Ref> bind_reshape(const BoundArgs& args) {
  VOQ_TRY(std::vector<int64_t> entries,
          with_argument_note("shape", extract_shape_arg(args.required(1))));
  return reshape_impl(args.required(0), entries);
}

}  // namespace voq::py
