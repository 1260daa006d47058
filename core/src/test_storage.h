// Test-only storages for the tests of the array handles, region reads and
// compaction: an in-memory array whose reads can be logged and made to fail,
// and which may hold input handles like an op storage does.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <limits>
#include <optional>
#include <memory>
#include <span>
#include <thread>
#include <utility>
#include <vector>

#include "array.h"
#include "read_context.h"
#include "storage/buf.h"
#include "storage/params.h"
#include "util/nd_copy.h"

namespace voq::testing {

inline const Dtype& u64_dtype() {
  return canonical_dtype(ScalarKind::U64);
}

// What the storage's reads received, shared with the test.
struct ReadLog {
  std::vector<Region> regions;
  // The read with this 0-based number fails with kind Io "test read {n} failed".
  size_t fail_at = std::numeric_limits<size_t>::max();
  // How long each read takes at least.
  std::chrono::milliseconds duration{0};
  // How often each metadata operation was called.
  int shape_calls = 0;
  int dtype_calls = 0;
  int params_calls = 0;
  std::atomic<int> describe_calls = 0;
};

// Row-major bytes of an array; reads copy the region out of them. Reports
// the extents it is given, even more than NDIM_MAX of them.
class MemoryStorage final : public Storage {
 public:
  MemoryStorage(std::vector<uint64_t> shape, Dtype dtype, std::vector<std::byte> data,
                StorageParams params)
      : shape_(std::move(shape)),
        dtype_(std::move(dtype)),
        data_(std::move(data)),
        params_(std::move(params)) {}

  std::shared_ptr<ReadLog> log;
  // Held like an op storage holds its inputs; released with the storage.
  std::vector<ArrayRef> inputs;
  // Expires when the last copy of the storage is destroyed.
  std::shared_ptr<int> alive = std::make_shared<int>(0);
  // What `memory_range` reports, as if the data lay there.
  std::optional<std::span<const std::byte>> memory;

  Result<StridedBuf> read(std::span<const Range> region, ReadContext& ctx,
                          StridedBuf* out) const override {
    if (log) {
      log->regions.push_back(Region::from(region));
      if (log->regions.size() - 1 == log->fail_at) {
        return fail(ErrorKind::Io, "test read {} failed", log->fail_at);
      }
      std::this_thread::sleep_for(log->duration);
    }
    VOQ_TRY_STATUS(check_region(region, shape_));
    VOQ_TRY_STATUS(check_out_buffer(out, shape_.size()));
    const Dims extents = region_extents(region);
    if (out != nullptr) VOQ_TRY_STATUS(check_out_covers_region(*out, extents, dtype_.itemsize()));
    StridedBuf view = output_view_for_region(out, ctx.pool(), extents, dtype_.itemsize(),
                                             dtype_.alignment(), params_.hint.dim_order);
    for (uint64_t extent : extents) {
      if (extent == 0) return view;
    }
    StridedBuf::StrideList strides = StridedBuf::StrideList::with_len(shape_.size());
    int64_t stride = dtype_.itemsize();
    uint64_t offset = 0;
    for (size_t d = shape_.size(); d-- > 0;) {
      strides[d] = stride;
      offset += region[d].begin * static_cast<uint64_t>(stride);
      stride *= static_cast<int64_t>(shape_[d]);
    }
    strided_buf_copy_from(view, std::span(data_).subspan(offset), strides, extents, dtype_);
    return view;
  }
  std::span<const uint64_t> shape() const override {
    if (log) ++log->shape_calls;
    return shape_;
  }
  const Dtype& dtype() const override {
    if (log) ++log->dtype_calls;
    return dtype_;
  }
  StorageParamsView params() const override {
    if (log) ++log->params_calls;
    return params_.view();
  }
  std::optional<std::span<const std::byte>> memory_range() const override { return memory; }
  StorageDescription describe() const override {
    if (log) ++log->describe_calls;
    StorageDescription description{"Memory", {}};
    for (const ArrayRef& input : inputs) description.inputs.push_back(&input);
    return description;
  }

  StorageParams& mutable_params() { return params_; }

 private:
  std::vector<uint64_t> shape_;
  Dtype dtype_;
  std::vector<std::byte> data_;
  StorageParams params_;
};

// The leaf params `resolve_leaf_params` makes from `params`, with `flags`.
inline StorageParams leaf_params(std::span<const uint64_t> shape, const Dtype& dtype, uint8_t flags,
                                 ArrayParams params = {}) {
  Result<StorageParams> out = resolve_leaf_params(std::move(params), shape, dtype, flags);
  VOQ_ASSERT(out.has_value(), "test params do not resolve");
  return *std::move(out);
}

// Bytes 0, 1, 2, ... (mod 251) for `n` items of `itemsize` bytes.
inline std::vector<std::byte> counting_bytes(uint64_t n, uint64_t itemsize) {
  std::vector<std::byte> bytes(n * itemsize);
  for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = std::byte(i % 251);
  return bytes;
}

}  // namespace voq::testing
