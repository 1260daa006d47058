/*
 * A cast node is built just for two differing canonical scalar dtypes whose pair has a kernel set.
 */
#include "ops/cast/cast_storage.h"

#include "ops/cast/cast_kernels.h"

namespace voq {

Result<ArrayRef> cast_array(ArrayRef input, const Dtype& target) {
  const Dtype& source = input.meta().dtype;
  // Tested before the scalar check, so equal struct or shaped dtypes also pass through without
  // needing kernels.
  if (source == target) return input;
  if (source.is_canonical_scalar() && target.is_canonical_scalar()) {
    const ScalarKind from = source.scalar();
    const ScalarKind to = target.scalar();
    if (const KernelSet* kernels = cast_kernel_set(from, to)) {
      return new_unary_op_array(std::move(input), from,
                                {CAST_NAME, &canonical_dtype(to), kernels});
    }
  }
  return fail(ErrorKind::UnsupportedDtype, "Unsupported cast from {} to {}", source, target);
}

}  // namespace voq
