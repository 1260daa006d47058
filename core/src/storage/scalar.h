// The leaf storage that presents one value as an array of any shape, every
// element equal to it. It exists for each of the 14 scalar dtypes.
#pragma once

#include <complex>
#include <cstddef>
#include <cstdint>
#include <span>
#include <utility>

#include "array.h"
#include "dimension.h"
#include "dtype.h"
#include "error.h"
#include "storage/buf.h"
#include "storage/params.h"
#include "storage/storage_params.h"

namespace voq {

// The scalar storages, one row per dtype: name suffix, kind, value type.
// f16 is held as its bit pattern, bool as one byte 0 or 1, complex numbers as
// the (real, imaginary) pair of std::complex.
#define VOQ_SCALAR_STORAGE_KINDS(X)         \
  X(c128, ComplexF64, std::complex<double>) \
  X(c64, ComplexF32, std::complex<float>)   \
  X(f16, F16, uint16_t)                     \
  X(i8, I8, int8_t)                         \
  X(bool, Bool, uint8_t)                    \
  X(f64, F64, double)                       \
  X(f32, F32, float)                        \
  X(u8, U8, uint8_t)                        \
  X(i32, I32, int32_t)                      \
  X(u32, U32, uint32_t)                     \
  X(i16, I16, int16_t)                      \
  X(u16, U16, uint16_t)                     \
  X(i64, I64, int64_t)                      \
  X(u64, U64, uint64_t)

template <ScalarKind K>
struct ScalarValue;
#define VOQ_SCALAR_VALUE_TYPE(name, kind, T) \
  template <>                                \
  struct ScalarValue<ScalarKind::kind> {     \
    using type = T;                          \
  };
VOQ_SCALAR_STORAGE_KINDS(VOQ_SCALAR_VALUE_TYPE)
#undef VOQ_SCALAR_VALUE_TYPE

template <ScalarKind K>
class Scalar final : public Storage {
 public:
  using Value = typename ScalarValue<K>::type;

  // A scalar of `shape` (at most NDIM_MAX extents) with `params` resolved for
  // it; a bool built from any nonzero byte holds 1.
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

#define VOQ_SCALAR_DECLARE(name, kind, T)                                     \
  extern template class Scalar<ScalarKind::kind>;                             \
  inline Result<Scalar<ScalarKind::kind>> scalar_storage_new_##name(          \
      T value, std::span<const uint64_t> shape, ArrayParams params) {         \
    return Scalar<ScalarKind::kind>::create(value, shape, std::move(params)); \
  }                                                                           \
  ArrayRef new_array_scalar_##name(Scalar<ScalarKind::kind> storage);
VOQ_SCALAR_STORAGE_KINDS(VOQ_SCALAR_DECLARE)
#undef VOQ_SCALAR_DECLARE

// True when some extent is 0 (the region or shape holds no element); false
// for no extents at all.
bool dims_any_zero(std::span<const uint64_t> extents);

}  // namespace voq
