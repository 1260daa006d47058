// Helpers of the read cost tests: a read of a region of an f64 array into a
// row-major vector, with a plan budget and an observer of what it computes,
// and which storages count as computing.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include <gtest/gtest.h>

#include "array.h"
#include "dimension.h"
#include "read_context.h"
#include "region_read.h"
#include "storage/buf.h"
#include "storage/compact_testing.h"
#include "util/iter/strides.h"

namespace voq::testing::read_cost {

// Reads `region` of the f64 `array` row-major, as the module does, with
// plans of `budget` bytes (0: the read's own), telling `observer` (none: no
// one) what it computes; `planned_peak`, when given, receives the most bytes
// the read's plans held at once.
inline std::vector<double> read_f64_region(const ArrayRef& array, std::span<const Range> region,
                                           ReadContext::ReadObserver* observer,
                                           uint64_t budget = 0, uint64_t* planned_peak = nullptr) {
  const Dims extents = region_extents(region);
  std::vector<double> got(product(extents.span()));
  const Strides strides = row_major_strides(extents.span(), sizeof(double));
  StridedBuf out =
      StridedBuf::writable_borrow(std::as_writable_bytes(std::span(got)), strides.span());
  ReadContext ctx;
  ctx.set_plan_budget(budget);
  ctx.set_read_observer(observer);
  const Status status = read_array_region(array, region, ctx, out);
  EXPECT_TRUE(status.has_value()) << status.error().message();
  if (planned_peak != nullptr) *planned_peak = ctx.planned_peak_bytes();
  return got;
}

// Whether a read of `storage` computes anything: a leaf in memory is read
// as a view of it, at no cost.
inline bool computes(const Storage& storage) {
  return !storage.describe().inputs.empty() ||
         (storage.params().flags & STORAGE_FLAG_IN_MEMORY) == 0;
}

}  // namespace voq::testing::read_cost
