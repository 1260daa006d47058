// The lazy reductions: sum, product, mean, variance, standard deviation,
// max, min, argmax, argmin, all and any over a set of dims of one input.
//
// Building a reduction computes only its output shape, its layout hint and
// the set of reduced dims; reading a region runs the block-wise engine
// (reduce_engine.h) with the constants of the operation and input dtype,
// which a table fixes once (`reduction_constants`).
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>

#include "array.h"
#include "decoded_block_cache.h"
#include "dimension.h"
#include "dtype.h"
#include "error.h"
#include "ops/reduction/reduce_kernel.h"
#include "scalar_type.h"
#include "storage/layout_hint.h"

namespace voq {

// The eleven reductions; each is one storage type per accepted input dtype.
enum class ReductionKind : uint8_t {
  Sum,
  Product,
  Mean,
  Variance,
  StandardDeviation,
  Max,
  Min,
  ArgMax,
  ArgMin,
  All,
  Any,
};
inline constexpr size_t REDUCTION_KIND_COUNT = 11;

// The describe name of a reduction ("Sum", "StandardDeviation", ...).
std::string_view reduction_name(ReductionKind kind);

// One flag per input dim, set where the dim is reduced.
struct ReducedDims {
  std::array<uint8_t, NDIM_MAX> flags{};
  uint8_t len = 0;

  size_t size() const { return len; }
  bool operator[](size_t dim) const { return flags[dim] != 0; }
  friend bool operator==(const ReducedDims&, const ReducedDims&) = default;
};

// What a builder derives from the input's meta: the kept dims' extents in
// input order, the output hint, and the reduced dims.
struct ReductionLayout {
  Dims out_shape;
  LayoutHint layout;
  ReducedDims reduced;
};

// The builders. Each reads only the input's meta and fails with an
// InvalidArgument error: "dim {} out of bounds for array of ndim {}" and
// "duplicate dim {}" for the first offending entry of `dims` (bound test
// first), then, after the whole list passed and except for
// `build_reduction`, "reduction on empty dimension not supported" when a
// reduced dim has extent 0.
Result<ReductionLayout> build_reduction(const ArrayMeta& input, std::span<const uint64_t> dims);
Result<ReductionLayout> build_reduction_nonempty(const ArrayMeta& input,
                                                 std::span<const uint64_t> dims);
Result<ReductionLayout> build_variance_reduction(const ArrayMeta& input,
                                                 std::span<const uint64_t> dims);
Result<ReductionLayout> build_arg_reduction(const ArrayMeta& input, uint64_t dim);

// How a finish turns `count` accumulators into output elements, and how a
// fill writes the empty value; both read `ddof` (variance and standard
// deviation only).
using ReduceFinishFn = void (*)(double ddof, const ReduceFinishArgs& args);
using ReduceFillFn = void (*)(double ddof, std::byte* out, uint64_t count, int64_t stride);

// The constants of one reduction and input dtype, handed to the engine.
struct ReductionConstants {
  ReductionKind kind;
  ScalarKind input;
  const Dtype* out_dtype;
  const ReduceKernelSet* kernels;
  uint16_t acc_size;
  uint16_t acc_alignment;
  // The finish must run even when the accumulators are the output elements:
  // it transforms them (a mean, a variance, an index) rather than copying.
  bool finish_in_place;
  ReduceFinishFn finish;
  ReduceFillFn fill_empty;
};

// The constants of a pair, or none where the reduction does not take the
// dtype (complex max, bool product, all of a non-bool, ...).
std::optional<ReductionConstants> reduction_constants(ReductionKind kind, ScalarKind input);

class ReduceFold;
struct ReducedBlocking;

// A storage that reduces its one input with the engine (a reduction): what
// a read plan needs to fold several of one input in one pass over it.
class FoldsInput {
 public:
  // Starts `fold` (in place) as a fold of `region` of the output into a new
  // buffer, its chunks widened for `chunk_acc_size` (see ReduceFold::start).
  virtual Status start_fold(ReduceFold& fold, std::span<const Range> region, ReadContext& ctx,
                            uint16_t chunk_acc_size) const = 0;
  // The size of one accumulator of the fold.
  virtual uint16_t fold_acc_size() const = 0;
  // The storage whose bands the fold reads (its typed input), and the array
  // it reads through.
  virtual const Storage& fold_input() const = 0;
  virtual const ArrayRef& fold_input_array() const = 0;
  // Whether `other` reduces as this does: the same kernels, parameters,
  // accumulators, reduced dims and output layout.
  virtual bool reduces_like(const FoldsInput& other) const = 0;
  virtual const ReducedDims& fold_reduced() const = 0;
  // Starts `fold` as this reduction's fold, but over `input` (an array of
  // the input's dtype whose output has `out_extents`), with `blocking`
  // along the reduced dims (see ReduceFold::start).
  virtual Status start_fold_over(ReduceFold& fold, const Storage& input,
                                 std::span<const uint64_t> out_extents,
                                 std::span<const Range> region, ReadContext& ctx,
                                 uint16_t chunk_acc_size,
                                 const ReducedBlocking& blocking) const = 0;

 protected:
  ~FoldsInput() = default;
};

// A reduction over an input of kind K.
template <ScalarKind K>
class Reduction final : public Storage, public FoldsInput {
 public:
  Reduction(IntoType<K> input, ReductionConstants constants, ReductionLayout layout, double ddof)
      : input_(std::move(input)),
        constants_(constants),
        layout_(std::move(layout)),
        ddof_(ddof),
        node_id_(DecodedBlockCache::new_source_id()) {}

  // A region that fits the read context's node-output memo is computed once
  // per read: later reads of it in the same read (the pieces of a broadcast
  // of a keepdim reduction, say) copy the kept output.
  Result<StridedBuf> read(std::span<const Range> region, ReadContext& ctx,
                          StridedBuf* out) const override;
  std::optional<Region> input_region(size_t input, std::span<const uint64_t> input_shape,
                                     std::span<const Range> region) const override;
  std::span<const uint64_t> shape() const override { return layout_.out_shape.span(); }
  const Dtype& dtype() const override { return *constants_.out_dtype; }
  StorageParamsView params() const override {
    return {input_.array().meta().params.shared, layout_.layout, 0};
  }
  StorageDescription describe() const override { return {reduction_name(constants_.kind), {&input_}}; }
  bool folds_its_input() const override { return true; }
  bool maps_input_regions() const override { return true; }

  Status start_fold(ReduceFold& fold, std::span<const Range> region, ReadContext& ctx,
                    uint16_t chunk_acc_size) const override;
  uint16_t fold_acc_size() const override { return constants_.acc_size; }
  const Storage& fold_input() const override { return input_; }
  const ArrayRef& fold_input_array() const override { return input_.array(); }
  bool reduces_like(const FoldsInput& other) const override;
  const ReducedDims& fold_reduced() const override { return layout_.reduced; }
  Status start_fold_over(ReduceFold& fold, const Storage& input,
                         std::span<const uint64_t> out_extents, std::span<const Range> region,
                         ReadContext& ctx, uint16_t chunk_acc_size,
                         const ReducedBlocking& blocking) const override;

  const IntoType<K>& input() const { return input_; }
  const ReductionConstants& constants() const { return constants_; }
  const ReductionLayout& layout() const { return layout_; }
  double ddof() const { return ddof_; }

 private:
  // The fold of `input` with this reduction's closures; `blocking` as in
  // ReduceFold::start.
  Status start_fold_on(ReduceFold& fold, const Storage& input,
                       std::span<const uint64_t> out_extents, std::span<const Range> region,
                       ReadContext& ctx, uint16_t chunk_acc_size,
                       const ReducedBlocking* blocking) const;

  IntoType<K> input_;
  ReductionConstants constants_;
  ReductionLayout layout_;
  double ddof_;
  uint64_t node_id_;  // the reduction's name in the read's node-output memo
};

#define VOQ_REDUCTION_EXTERN(KIND, NAME, TYPE, CLS, WIDTH) \
  extern template class Reduction<ScalarKind::KIND>;
VOQ_SCALAR_TYPES(VOQ_REDUCTION_EXTERN)
#undef VOQ_REDUCTION_EXTERN

// A new reduction of `kind` over `input` (taken over; released on failure).
// `dims` are the reduced dims (for ArgMax and ArgMin exactly one); `ddof`
// counts for Variance and StandardDeviation only. The input's dtype must be
// a plain scalar dtype the reduction takes: anything else is the
// UnsupportedDtype error "expected dtype ..." or "{name} does not support
// dtype {}". Builder errors pass up unchanged. Nothing is read.
Result<ArrayRef> new_reduction_array(ReductionKind kind, ArrayRef input,
                                     std::span<const uint64_t> dims, double ddof = 0.0);

}  // namespace voq
