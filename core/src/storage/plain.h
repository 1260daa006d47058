// The leaf storage over an existing strided buffer (a NumPy array's memory),
// read without copying it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>

#include "array.h"
#include "dimension.h"
#include "dtype.h"
#include "error.h"
#include "storage/buf.h"
#include "storage/external_ref.h"
#include "storage/params.h"
#include "storage/storage_params.h"

namespace voq {

// Elements of any dtype (structured ones included) at `data` plus
// sum(index * stride). The buffer belongs to `array`, whose reference the
// storage holds for its whole life; the storage never writes to it. Strides
// are never negative; 0 repeats one element (a broadcast view).
class Plain final : public Storage {
 public:
  // Wraps the buffer of `array` (taken over: released exactly once, also when
  // this fails) whose element (0, ..., 0) is at `data`, with one extent and one
  // byte stride per dimension. Every element the shape and strides address
  // must lie inside memory that `array` keeps alive. The params are resolved
  // with flags 2 (in memory); the layout hint's dimension order follows the
  // strides, largest outermost.
  static Result<Plain> create(ExternalRef array, const std::byte* data,
                              std::span<const uint64_t> shape, std::span<const uint64_t> strides,
                              Dtype dtype, ArrayParams params);

  Plain(Plain&&) = default;
  Plain& operator=(Plain&&) = default;

  // Without `out`: a read-only view straight into the buffer with this
  // storage's strides. With `out`: a strided copy into it.
  Result<StridedBuf> read(std::span<const Range> region, ReadContext& ctx,
                          StridedBuf* out) const override;
  std::span<const uint64_t> shape() const override { return shape_.span(); }
  const Dtype& dtype() const override { return dtype_; }
  StorageParamsView params() const override { return params_.view(); }
  StorageDescription describe() const override { return {"Plain", {}}; }
  // The caller's buffer: the bytes the shape and strides address.
  std::optional<std::span<const std::byte>> memory_range() const override;

  const std::byte* data() const { return data_; }
  std::span<const int64_t> strides() const { return strides_.span(); }
  const ExternalRef& array() const { return array_; }

 private:
  Plain(Dtype dtype, ExternalRef array, StorageParams params, const std::byte* data, Dims shape,
        StridedBuf::StrideList strides);

  Dtype dtype_;
  ExternalRef array_;
  StorageParams params_;
  const std::byte* data_;
  Dims shape_;
  StridedBuf::StrideList strides_;
};

extern template ArrayRef new_array(Plain);

}  // namespace voq
