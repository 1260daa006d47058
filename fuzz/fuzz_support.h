// What the libFuzzer harnesses share: how a broken invariant is reported,
// and region reads into plain row-major bytes.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <new>
#include <string>
#include <string_view>
#include <vector>

#include "array.h"
#include "dimension.h"
#include "dtype.h"
#include "panic.h"
#include "read_context.h"
#include "storage/buf.h"
#include "util/aligned_alloc.h"
#include "util/inline_vec.h"

namespace voq::fuzz {

// Ends the run as a finding: libFuzzer keeps the input that got here.
[[noreturn]] inline void broken(std::string_view what, std::string_view detail = {}) {
  std::fprintf(stderr, "fuzz invariant broken: %.*s\n%.*s\n", static_cast<int>(what.size()),
               what.data(), static_cast<int>(detail.size()), detail.data());
  std::abort();
}

// Blocks and outputs a run may take from the pool; larger requests fail as
// heap exhaustion does (std::bad_alloc), so a hostile size costs nothing.
inline constexpr uint64_t ALLOC_LIMIT = uint64_t{64} << 20;

// How one read ended: the bytes, an error's message, or heap exhaustion.
struct ReadOutcome {
  enum class Kind : uint8_t { Ok, Error, BadAlloc };
  Kind kind = Kind::Ok;
  std::string message;
  std::vector<std::byte> bytes;
  friend bool operator==(const ReadOutcome&, const ReadOutcome&) = default;

  std::string describe() const {
    switch (kind) {
      case Kind::Ok:
        return "ok, " + std::to_string(bytes.size()) + " bytes";
      case Kind::Error:
        return "error: " + message;
      case Kind::BadAlloc:
        return "bad_alloc";
    }
    return {};
  }
};

// Reads `region` of `array` into row-major bytes through a fresh context,
// under ALLOC_LIMIT. Every pooled buffer must be back in the pool afterwards,
// whatever the outcome; an internal failure is a finding.
inline ReadOutcome read_region_bytes(const Storage& storage, std::span<const Range> region) {
  const uint64_t itemsize = storage.dtype().itemsize();
  const size_t n = region.size();
  InlineVec<int64_t, NDIM_MAX> strides = InlineVec<int64_t, NDIM_MAX>::with_len(n);
  uint64_t count = 1;
  for (size_t d = n; d-- > 0;) {
    strides[d] = static_cast<int64_t>(count * itemsize);
    count *= region[d].end - region[d].begin;
  }
  ReadOutcome outcome;
  outcome.bytes.resize(static_cast<size_t>(count * itemsize));
  ReadContext ctx;
  try {
    AllocLimit limit(ALLOC_LIMIT);
    StridedBuf dest = StridedBuf::writable_borrow(outcome.bytes, strides.span());
    if (count != 0) {
      Result<StridedBuf> read = storage.read(region, ctx, &dest);
      if (!read) {
        outcome.kind = ReadOutcome::Kind::Error;
        outcome.message = read.error().message();
        outcome.bytes.clear();
      }
    }
  } catch (const std::bad_alloc&) {
    outcome.kind = ReadOutcome::Kind::BadAlloc;
    outcome.bytes.clear();
  } catch (const InternalError& e) {
    broken("internal failure during a read", e.what());
  }
  if (ctx.pool().outstanding() != 0) broken("a read left pooled buffers out");
  return outcome;
}

// The block target's dtype for its first input byte: item sizes of every
// shape the filters treat apart (1, powers of two, odd sizes, a wide
// sub-array item).
inline Dtype block_fuzz_dtype(uint8_t selector) {
  static const std::array<ScalarKind, 6> kinds = {ScalarKind::U8,         ScalarKind::U16,
                                                  ScalarKind::F32,        ScalarKind::F64,
                                                  ScalarKind::ComplexF64, ScalarKind::Bool};
  Dtype dtype = canonical_dtype(kinds[selector % kinds.size()]);
  static const std::array<uint16_t, 4> extents = {1, 3, 5, 129};
  const uint16_t extent = extents[(selector / kinds.size()) % extents.size()];
  if (extent > 1) {
    const uint16_t shape[] = {extent};
    if (!dtype_set_shape(dtype, shape)) broken("a sub-array dtype of the table");
  }
  return dtype;
}

}  // namespace voq::fuzz
