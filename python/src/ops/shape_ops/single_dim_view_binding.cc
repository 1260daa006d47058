#include "ops/shape_ops/single_dim_view_binding.h"

#include <cstdint>
#include <optional>
#include <string_view>
#include <utility>

#include "args/dim_args.h"
#include "ops/shape_ops/repeat.h"
#include "ops/shape_ops/roll.h"
#include "ops/shape_ops/tile.h"
#include "ops/shape_ops/view_binding.h"
#include "util/text.h"

namespace voq::py {

namespace {

// What a view along one dimension takes from its binding: the amount's
// parameter name and conversion, the amount that leaves the array as it is,
// and the view's constructors.
template <class S, class Amount>
struct SingleDimView {
  std::string_view amount_name;
  PyResult<Amount> (*convert_amount)(PyObject*);
  Amount identity;
  Result<S> (*storage_new)(ArrayRef, Amount, uint64_t);
  ArrayRef (*new_array_of)(S);
};

// The binding steps, in order: the amount (noted with its name), the `dim`
// argument, the array argument, the single-dim rule, the `Array` itself for
// the identity amount, then the view (its error raised as RuntimeError).
template <class S, class Amount>
PyResult<Ref> single_dim_view(const SingleDimView<S, Amount>& view, const BoundArgs& args) {
  VOQ_TRY(Amount amount,
          with_argument_note(view.amount_name, view.convert_amount(args.required(1))));
  VOQ_TRY(std::optional<int32_t> dim, single_dim_argument(args[2]));
  VOQ_TRY(Ref object, view_input_array(args.required(0)));
  ArrayValue& value = array_value(object.get());
  VOQ_TRY(uint64_t d, resolve_single_dim(dim, value.array.meta().shape.size()));
  if (amount == view.identity) return object;
  VOQ_TRY(S storage, from_core(view.storage_new(value.array, amount, d)));
  return wrap_view(value, std::move(storage), view.new_array_of);
}

// The count of `repeat` and `tile`: an int from 0 to the largest u64. A
// negative count is a ValueError and a larger one an OverflowError, each
// with the count in its text.
PyResult<uint64_t> to_count(PyObject* object) {
  VOQ_TRY(const IntParts count, to_int_parts(object));
  if (count.negative) {
    return raise(PyExc_ValueError, format("repeats must be non-negative, got {}", count.text()));
  }
  if (!count.fits()) {
    return raise(PyExc_OverflowError, format("repeats ({}) exceeds u64", count.text()));
  }
  return count.magnitude;
}

constexpr SingleDimView<Roll, int64_t> ROLL{"shift", to_i64, 0, &Roll::create, new_array};
constexpr SingleDimView<Repeat, uint64_t> REPEAT{"repeats", to_count, 1, &Repeat::create,
                                                 new_array};
constexpr SingleDimView<Tile, uint64_t> TILE{"repeats", to_count, 1, &Tile::create,
                                             new_array};

}  // namespace

PyResult<Ref> bind_roll(const BoundArgs& args) {
  return single_dim_view(ROLL, args);
}

PyResult<Ref> bind_repeat(const BoundArgs& args) {
  return single_dim_view(REPEAT, args);
}

PyResult<Ref> bind_tile(const BoundArgs& args) {
  return single_dim_view(TILE, args);
}

}  // namespace voq::py
