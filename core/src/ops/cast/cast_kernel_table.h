// How the cast kernel sets are instantiated: one set per serving pair (see
// `cast_kernel_pair`), gathered into a table indexed by (from, to). The
// table is built in two translation units, split by the target's class, to
// keep each one's compile time short.
#pragma once

#include <array>
#include <cstring>
#include <utility>

#include "ops/cast/cast_kernels.h"
#include "ops/cast/cast_rules.h"
#include "ops/elementwise/kernel.h"

namespace voq::cast_detail {

inline constexpr size_t kCastTableSize = SCALAR_KIND_COUNT * SCALAR_KIND_COUNT;
using CastTable = std::array<const KernelSet*, kCastTableSize>;

constexpr size_t cast_table_index(ScalarKind from, ScalarKind to) {
  return static_cast<size_t>(from) * SCALAR_KIND_COUNT + static_cast<size_t>(to);
}

// The contiguous variant of a bit copy: one bulk copy of the run's bytes.
template <size_t ItemSize>
void copy_row_contiguous(const KernelContext* ctx, std::byte* out, uint64_t /*out_span*/,
                         int64_t /*out_stride*/, uint64_t count) {
  if (count != 0) std::memcpy(out, ctx->inputs[0].ptr, count * ItemSize);
}

template <ScalarKind From, ScalarKind To>
constexpr KernelSet make_cast_kernel_set() {
  using Op = CastOp<From, To>;
  KernelSet set = unary_kernel_set<typename Op::In, typename Op::Out, Op>();
  // An integer pair of one width (after sharing: the kind onto itself) moves
  // the bits unchanged.
  if constexpr (From == To) set.cc = &copy_row_contiguous<sizeof(typename Op::In)>;
  return set;
}

// The one kernel set of a serving pair, referred to by every pair it serves.
template <ScalarKind From, ScalarKind To>
inline constexpr KernelSet kCastKernelSet = make_cast_kernel_set<From, To>();

// The entry of (from, to) when `Selected(to)` holds for the target, nullptr
// otherwise (or when the pair has no kernels).
template <size_t Index, class Selected>
constexpr const KernelSet* cast_table_entry() {
  constexpr auto from = static_cast<ScalarKind>(Index / SCALAR_KIND_COUNT);
  constexpr auto to = static_cast<ScalarKind>(Index % SCALAR_KIND_COUNT);
  if constexpr (from == to || !cast_supported(from, to) || !Selected{}(to)) {
    return nullptr;
  } else {
    constexpr CastPair pair = cast_kernel_pair(from, to);
    return &kCastKernelSet<pair.from, pair.to>;
  }
}

template <class Selected, size_t... Index>
constexpr CastTable make_cast_table(std::index_sequence<Index...>) {
  return {cast_table_entry<Index, Selected>()...};
}

// The table of the pairs whose target satisfies `Selected`.
template <class Selected>
constexpr CastTable make_cast_table() {
  return make_cast_table<Selected>(std::make_index_sequence<kCastTableSize>{});
}

// Targets with an integer class or bool; the rest (f16, f32, f64, complex).
struct IntegerOrBoolTarget {
  constexpr bool operator()(ScalarKind to) const {
    const NumberClass c = scalar_kind_info(to).number_class;
    return c != NumberClass::Float && c != NumberClass::Complex;
  }
};
struct FloatingTarget {
  constexpr bool operator()(ScalarKind to) const { return !IntegerOrBoolTarget{}(to); }
};

// Defined in cast_kernels_into_integers.cc and cast_kernels_into_floats.cc.
extern const CastTable kCastTableIntoIntegers;
extern const CastTable kCastTableIntoFloats;

}  // namespace voq::cast_detail
