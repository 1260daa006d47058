/*
 * Converts a view's array argument in two steps, to an operand and then to an `Array`.
 */
#include "ops/shape_ops/view_binding.h"

#include "ops/common/operand.h"
#include "storage/params.h"

namespace voq::py {

PyResult<Ref> view_input_array(PyObject* array) {
  VOQ_TRY(Operand operand, operand_from_object(array, ArrayParams{}, false));
  return operand_into_array_object(std::move(operand));
}

}  // namespace voq::py
