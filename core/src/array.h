// The storage interface, immutable array objects and their shared handles.
//
// Every array is an `ArrayObject`: one storage (a leaf holding data, or an op
// storage recording an operation on other arrays) plus the `ArrayMeta`
// computed once when the object is built. Arrays are shared through
// `ArrayRef`, so an operation chain is a DAG of immutable nodes.
#pragma once

#include <algorithm>
#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string_view>
#include <utility>
#include <vector>

#include "dimension.h"
#include "dtype.h"
#include "error.h"
#include "panic.h"
#include "read_graph.h"
#include "storage/buf.h"
#include "storage/encoded_blocks.h"
#include "storage/storage_params.h"

namespace voq {

class ReadContext;
class Storage;

// The parts of one input that a read of a storage asks for (see
// Storage::input_boxes).
using InputBoxes = InlineVec<Region, 3>;

// The storages a storage reads from: up to three held inline, so that
// describing an op (which graph walks do for every node of every new array)
// allocates nothing; more (a concatenation's parts) live in a vector.
class StorageInputs {
 public:
  StorageInputs() = default;
  StorageInputs(std::initializer_list<const Storage*> inputs) {
    for (const Storage* input : inputs) push_back(input);
  }
  StorageInputs(std::vector<const Storage*> inputs) : many_(std::move(inputs)) {
    if (many_.size() <= few_.size()) {
      std::copy(many_.begin(), many_.end(), few_.begin());
      count_ = many_.size();
      many_.clear();
    } else {
      count_ = many_.size();
    }
  }

  void push_back(const Storage* input) {
    if (count_ < few_.size()) {
      few_[count_++] = input;
      return;
    }
    if (count_ == few_.size()) many_.assign(few_.begin(), few_.end());
    many_.push_back(input);
    ++count_;
  }
  size_t size() const { return count_; }
  bool empty() const { return count_ == 0; }
  const Storage* const* begin() const { return count_ <= few_.size() ? few_.data() : many_.data(); }
  const Storage* const* end() const { return begin() + count_; }
  const Storage* operator[](size_t i) const { return begin()[i]; }
  const Storage* front() const { return at(0); }
  const Storage* at(size_t i) const {
    VOQ_ASSERT(i < count_, "index out of bounds: the storage has fewer inputs");
    return begin()[i];
  }

 private:
  std::array<const Storage*, 3> few_{};
  std::vector<const Storage*> many_;
  size_t count_ = 0;
};

// The describe name of a storage and the storages it reads from, borrowed
// from the described storage (valid while it is held).
struct StorageDescription {
  std::string_view name;
  StorageInputs inputs;
};

// Every leaf and op storage. Storages never change after construction; all
// operations are const and may run on many threads at once.
class Storage {
 public:
  virtual ~Storage() = default;

  // Reads `region` (one range per dimension). With `out` the storage writes
  // every element of the region into it and returns a writable borrow of it;
  // without, it returns a view of memory it holds or a buffer from ctx's pool.
  virtual Result<StridedBuf> read(std::span<const Range> region, ReadContext& ctx,
                                  StridedBuf* out) const = 0;
  virtual std::span<const uint64_t> shape() const = 0;
  virtual const Dtype& dtype() const = 0;
  virtual StorageParamsView params() const = 0;
  virtual StorageDescription describe() const = 0;
  // The part of input `input` (numbered as `describe().inputs` lists them,
  // of shape `input_shape`) that a read of the non-empty `region` of this
  // storage asks for: a box holding every element the read may ask of it,
  // or none when it asks for none. The default serves any storage whose
  // inputs have its shape and are read over the region itself (elementwise
  // ops), and asks for the whole of an input of another shape; a storage
  // that maps regions otherwise says how. A read plan carries a read's
  // region down the graph with it.
  virtual std::optional<Region> input_region(size_t input, std::span<const uint64_t> input_shape,
                                             std::span<const Range> region) const;
  // The same as a few boxes: a storage whose read takes far-apart parts of
  // an input (a roll's tail and head) names them apart, so that a plan
  // computes those parts and not the span between them, and says so
  // (`names_parts_apart`: a plan asks the others for one box). The default
  // is `input_region`'s box.
  virtual InputBoxes input_boxes(size_t input, std::span<const uint64_t> input_shape,
                                 std::span<const Range> region) const;
  virtual bool names_parts_apart() const { return false; }
  // Whether `input_region` maps regions otherwise than the default does (a
  // view, a join, a reduction): a read plan asks only such storages.
  virtual bool maps_input_regions() const { return false; }
  // Whether a read of this storage folds its one input block by block over
  // the whole of its reduced dims (a reduction): a read plan folds several
  // such storages of one input in one pass over that input.
  virtual bool folds_its_input() const { return false; }
  // Only a block-compressed storage answers; the view borrows its bytes.
  virtual std::optional<EncodedBlocks> encoded_blocks() const;
  // The memory a leaf reads its elements from when that memory is not its
  // own (a caller's buffer): the bytes from the first element to the end of
  // the last one it addresses, none when it addresses none. Every other
  // storage has none. Writers into caller memory test it for aliasing.
  virtual std::optional<std::span<const std::byte>> memory_range() const;
};

struct ArrayMeta {
  Dtype dtype;
  StorageParams params;
  Dims shape;
};

// Calls `shape`, `dtype` and `params` once; more than NDIM_MAX dimensions is
// an internal failure.
ArrayMeta compute_array_meta(const Storage& storage);

class ArrayObject {
 public:
  explicit ArrayObject(ArrayMeta meta) : meta_(std::move(meta)) {}
  virtual ~ArrayObject() = default;
  ArrayObject(const ArrayObject&) = delete;
  ArrayObject& operator=(const ArrayObject&) = delete;

  virtual const Storage& as_storage() const = 0;
  const ArrayMeta& meta() const { return meta_; }

  // The leaf storages that a read of this array reaches along more than one
  // path (`a` in `(a - b) * (a + b)`), sorted by address: a node is read more
  // than once when it has two parents or a parent that is. The graph never
  // changes, so the first call walks it (each node once) and every later
  // call, on any thread, returns the same list.
  std::span<const Storage* const> leaves_read_more_than_once() const;

  // The graph under the array as read plans see it (see ReadGraph); found by
  // the same walk.
  const ReadGraph& read_graph() const;

  // The blocks of the compressed leaves under the array when they share one
  // block shape and every node between is an elementwise operation or a
  // view that moves boxes without resizing them (a flip, a roll, a slice of
  // unit steps, a permutation): their shape along the array's dims and the
  // bytes of the largest decoded one. None otherwise.
  struct LeafBlocks {
    Dims shape;
    uint64_t bytes = 0;
  };
  const std::optional<LeafBlocks>& leaf_blocks() const;

  // Whether a storage of the graph reads its elements from memory that meets
  // the `size` bytes at `begin` (see `Storage::memory_range`). Costs a
  // binary search once the graph has been walked.
  bool reads_memory_in(const std::byte* begin, size_t size) const;

 private:
  friend class ArrayRef;

  // What reads need to know of the graph under the array, which never
  // changes: found by one walk, on first use.
  struct GraphFacts {
    std::vector<const Storage*> reread_leaves;  // sorted
    // The memory ranges the leaves read, as [begin, end) addresses sorted by
    // begin, with the largest end among each range and those before it.
    std::vector<std::pair<uintptr_t, uintptr_t>> memory;
    std::vector<uintptr_t> memory_end_so_far;
    ReadGraph read_graph;
    std::optional<LeafBlocks> leaf_blocks;  // see leaf_blocks()
  };
  const GraphFacts& graph_facts() const;

  ArrayMeta meta_;
  mutable std::once_flag graph_facts_once_;
  mutable GraphFacts graph_facts_;
  // Links the object into its thread's queue of pending releases once its
  // last handle is gone, so queueing never allocates (see `ArrayRef`).
  mutable std::shared_ptr<const ArrayObject> next_release_;
};

// The object of one concrete storage type: storage and meta in one block.
template <class S>
class ArrayObjectOf final : public ArrayObject {
 public:
  ArrayObjectOf(S storage, ArrayMeta meta)
      : ArrayObject(std::move(meta)), storage_(std::move(storage)) {}
  const Storage& as_storage() const override { return storage_; }
  const S& storage() const { return storage_; }

 private:
  S storage_;
};

// Shared, atomically counted handle to an `ArrayObject`, itself a `Storage`
// that forwards to the object. Releasing the last handle of a long chain does
// not recurse: nested releases are queued and run iteratively, and the queue
// is linked through the objects themselves, so a release never allocates.
class ArrayRef final : public Storage {
 public:
  explicit ArrayRef(std::shared_ptr<const ArrayObject> object);
  ArrayRef(const ArrayRef&) = default;
  ArrayRef(ArrayRef&&) noexcept = default;
  ArrayRef& operator=(const ArrayRef& other);
  ArrayRef& operator=(ArrayRef&& other) noexcept;
  ~ArrayRef() override;

  const ArrayObject& object() const { return *object_; }
  const ArrayMeta& meta() const { return object_->meta(); }
  const Storage& as_storage() const { return object_->as_storage(); }
  long use_count() const { return object_.use_count(); }
  bool same_object(const ArrayRef& other) const { return object_ == other.object_; }

  Result<StridedBuf> read(std::span<const Range> region, ReadContext& ctx,
                          StridedBuf* out) const override;
  std::span<const uint64_t> shape() const override { return meta().shape.span(); }
  const Dtype& dtype() const override { return meta().dtype; }
  StorageParamsView params() const override { return meta().params.view(); }
  StorageDescription describe() const override;
  std::optional<EncodedBlocks> encoded_blocks() const override;
  std::optional<std::span<const std::byte>> memory_range() const override;

 private:
  static void release(std::shared_ptr<const ArrayObject>&& object) noexcept;
  // The outermost read through a handle of a read (the others are nested in
  // it), made again when the read unwound to it for its interrupt check's
  // work.
  Result<StridedBuf> read_outermost(std::span<const Range> region, ReadContext& ctx,
                                    StridedBuf* out) const;

  std::shared_ptr<const ArrayObject> object_;
};

// Wraps a finished storage (its constructor has checked it) into a new
// array; the only failure is the internal one of `compute_array_meta`, and the
// storage is destroyed before it propagates.
template <class S>
ArrayRef new_array(S storage) {
  ArrayMeta meta = compute_array_meta(storage);
  return ArrayRef(std::make_shared<const ArrayObjectOf<S>>(std::move(storage), std::move(meta)));
}

// An array handle known to hold an array of scalar kind K. Op storages hold
// their inputs this way so that their reads need no dtype decision.
template <ScalarKind K>
class IntoType final : public Storage {
 public:
  const ArrayRef& array() const { return array_; }

  Result<StridedBuf> read(std::span<const Range> region, ReadContext& ctx,
                          StridedBuf* out) const override {
    // Through the handle, so that a chain of typed inputs checks the stack
    // left like any other chain.
    return array_.read(region, ctx, out);
  }
  std::span<const uint64_t> shape() const override { return array_.shape(); }
  const Dtype& dtype() const override { return canonical_dtype(K); }
  StorageParamsView params() const override { return array_.params(); }
  StorageDescription describe() const override { return {"IntoType", {&array_}}; }
  std::optional<EncodedBlocks> encoded_blocks() const override { return array_.encoded_blocks(); }

 private:
  template <ScalarKind T>
  friend Result<IntoType<T>> typed_downcast(ArrayRef array);
  explicit IntoType(ArrayRef array) : array_(std::move(array)) {}

  ArrayRef array_;
};

// The same handle as an `IntoType<K>` when the array's dtype is K's canonical
// dtype; otherwise the handle is released and the error is "expected dtype
// {K} but got {actual}".
template <ScalarKind K>
Result<IntoType<K>> typed_downcast(ArrayRef array) {
  if (!(array.meta().dtype == canonical_dtype(K))) {
    return std::unexpected(dtype_mismatch_error(array.meta().dtype, canonical_dtype(K)));
  }
  return IntoType<K>(std::move(array));
}

}  // namespace voq
