// The leaf storage that presents one value as an array of any shape, every
// element equal to it. It exists for each of the 14 scalar dtypes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <utility>

#include "array.h"
#include "dimension.h"
#include "dtype.h"
#include "error.h"
#include "scalar_type.h"
#include "storage/buf.h"
#include "storage/params.h"
#include "storage/storage_params.h"

namespace voq {

template <ScalarKind K>
class Scalar final : public Storage {
 public:
  // The element type of the table: f16 as its bit pattern, bool as one byte
  // 0 or 1, complex numbers as their (real, imaginary) pair.
  using Value = scalar_type_t<K>;

  // A scalar of `shape` (at most NDIM_MAX extents) with `params` resolved for
  // it.
  static Result<Scalar> create(Value value, std::span<const uint64_t> shape, ArrayParams params);

  Scalar(Scalar&&) = default;
  Scalar& operator=(Scalar&&) = default;

  // Without `out`: a read-only view of the one value with every stride 0,
  // valid while the storage is held. With `out`: the value written into
  // every element of the region.
  Result<StridedBuf> read(std::span<const Range> region, ReadContext& ctx,
                          StridedBuf* out) const override;
  std::span<const uint64_t> shape() const override { return shape_.span(); }
  const Dtype& dtype() const override { return canonical_dtype(K); }
  StorageParamsView params() const override { return params_.view(); }
  StorageDescription describe() const override { return {"Scalar", {}}; }

  const Value& value() const { return value_; }

 private:
  Scalar(Value value, Dims shape, StorageParams params)
      : value_(value), shape_(shape), params_(std::move(params)) {}

  Value value_;
  Dims shape_;
  StorageParams params_;
};

// One instantiation of each in scalar.cc.
#define VOQ_SCALAR_DECLARE(KIND, NAME, TYPE, CLS, WIDTH) \
  extern template class Scalar<ScalarKind::KIND>;        \
  extern template ArrayRef new_array(Scalar<ScalarKind::KIND>);
VOQ_SCALAR_TYPES(VOQ_SCALAR_DECLARE)
#undef VOQ_SCALAR_DECLARE

}  // namespace voq
