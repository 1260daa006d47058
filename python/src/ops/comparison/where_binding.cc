/*
 * Converts the condition, x and y in that order, broadcasts the three together and builds one
 * where node from them, wrapped with x's NumPy dtype object.
 */
#include "ops/comparison/where_binding.h"

#include <utility>
#include <vector>

#include "array_object.h"
#include "ops/common/broadcast.h"
#include "ops/common/operand.h"
#include "ops/comparison/where.h"

namespace voq::py {

PyResult<Ref> bind_where(const BoundArgs& args) {
  std::vector<Operand> operands;
  for (size_t i = 0; i < 3; ++i) {
    // Wide ints keep the default Refuse here, so a Python int beyond 64 bits raises OverflowError
    // instead of being kept as in the comparisons.
    VOQ_TRY(Operand operand, operand_from_object(args.required(i), ArrayParams{}, false));
    operands.push_back(std::move(operand));
  }
  VOQ_TRY(std::vector<Operand> broadcast, broadcast_operands(std::move(operands)));

  VOQ_TRY(ArrayRef condition_array, operand_to_storage(std::move(broadcast[0])));
  VOQ_TRY(IntoType<ScalarKind::Bool> condition,
          from_core(typed_downcast<ScalarKind::Bool>(std::move(condition_array))));
  // x as an `Array`, so that the result shares its NumPy dtype object.
  VOQ_TRY(Ref x_object, operand_into_array_object(std::move(broadcast[1])));
  ArrayValue& x_value = array_value(x_object.get());
  VOQ_TRY(Ref numpy_dtype, cached_numpy_dtype(x_value));
  // Copied, not moved: x_object can be the caller's own `Array`, which must keep its handle.
  ArrayRef x = x_value.array;
  VOQ_TRY(ArrayRef y, operand_to_storage(std::move(broadcast[2])));

  VOQ_TRY(ArrayRef where,
          from_core(new_where_array(std::move(condition), std::move(x), std::move(y))));
  return wrap_array(std::move(where), numpy_dtype.get());
}

}  // namespace voq::py
