/*
 * Turns index expressions on an array into filled NumPy arrays. The Python-facing entry points all
 * go through read_to_numpy, which resolves the index into one range per array dim, checks the
 * caller's `out` or allocates a result, describes that memory as a strided buffer and passes it to
 * the region reader. Region, extents and strides cover all dims of the array, even those the index
 * drops from the result, so the three stay parallel. Work on Python objects comes before and after
 * the read itself, because larger reads run without the interpreter lock.
 */
#include "read.h"

#include <algorithm>
#include <array>
#include <optional>
#include <utility>

#include "index.h"
#include "numpy_dtype.h"
#include "ops/common/operand.h"
#include "region_read.h"
#include "util/text.h"

namespace voq::py {

namespace {

// Reads of at most this many bytes from storages whose data lie in memory
// keep the interpreter lock: releasing it would cost more than the read.
constexpr uint64_t SMALL_READ_BYTES = 4096;

// `region` and `dropped` are indexed by the array's dims, `out_shape` by the kept dims alone. For
// an array of shape (4, 5, 6), an index that keeps 2 entries of dim 0, drops dim 1 and keeps all
// of dim 2 gives three ranges, dropped = {false, true, false} and out_shape (2, 6).
struct ResolvedIndex {
  Region region;
  std::array<bool, NDIM_MAX> dropped{};
  Dims out_shape;
};

// `index` (nullptr: none) resolved against `dims`.
PyResult<ResolvedIndex> resolve_read_index(PyObject* index, std::span<const uint64_t> dims) {
  VOQ_TRY(IndexRanges ranges, resolve_index(index, dims));
  ResolvedIndex resolved;
  for (size_t d = 0; d < ranges.size(); ++d) {
    const IndexRange& part = ranges[d];
    resolved.region.push_back(part.range);
    resolved.dropped[d] = part.dropped;
    if (!part.dropped) resolved.out_shape.push_back(part.range.len());
  }
  return resolved;
}

// Serves error messages only, so a failing str() yields "?" and its exception is cleared;
// otherwise it would still be pending when the real ValueError is raised.
std::string dtype_str(PyObject* descr) {
  Ref text = Ref::steal(PyObject_Str(descr));
  const char* utf8 = text ? PyUnicode_AsUTF8(text.get()) : nullptr;
  if (utf8 == nullptr) {
    PyErr_Clear();
    return "?";
  }
  return utf8;
}

// Validates a caller's `out` in the order dtype, shape, writability, memory layout, and raises the
// first mismatch. The stride arithmetic further down casts strides to unsigned and relies on the
// layout checks made here.
PyStatus check_out(PyArrayObject* out, PyObject* expected_descr, std::span<const uint64_t> shape,
                   uint16_t alignment) {
  PyObject* out_descr = as_object(PyArray_DESCR(out));
  // Equivalence rather than identity: another descriptor object for the same type passes, a
  // different byte order does not.
  if (!PyArray_EquivTypes(PyArray_DESCR(out), reinterpret_cast<PyArray_Descr*>(expected_descr))) {
    return raise(PyExc_ValueError, format("out has dtype {}, expected {}", dtype_str(out_descr),
                                          dtype_str(expected_descr)));
  }
  const int ndim = PyArray_NDIM(out);
  bool same_shape = static_cast<size_t>(ndim) == shape.size();
  // `same_shape` starts as the comparison of ranks and guards the loop, so `shape` is not indexed
  // past its end when `out` has more dims.
  for (int k = 0; same_shape && k < ndim; ++k) {
    same_shape = static_cast<uint64_t>(PyArray_DIM(out, k)) == shape[k];
  }
  if (!same_shape) {
    InlineVec<uint64_t, NPY_MAXDIMS> out_shape;
    for (int k = 0; k < ndim; ++k) out_shape.push_back(static_cast<uint64_t>(PyArray_DIM(out, k)));
    return raise(PyExc_ValueError,
                 format("out has shape {}, expected {}", out_shape.span(), shape));
  }
  if (!PyArray_ISWRITEABLE(out)) return raise(PyExc_ValueError, "out is not writeable");
  // An empty `out` has no element to address, so its data pointer and strides are accepted as they
  // are.
  for (uint64_t extent : shape) {
    if (extent == 0) return {};
  }
  if (reinterpret_cast<uintptr_t>(PyArray_DATA(out)) % alignment != 0) {
    return raise(PyExc_ValueError, format("out array is not aligned to {} bytes", alignment));
  }
  for (int k = 0; k < ndim; ++k) {
    // A dim of extent 1 is never stepped along, so its stride may hold any value.
    if (PyArray_DIM(out, k) <= 1) continue;
    const npy_intp s = PyArray_STRIDE(out, k);
    if (s < 0) {
      return raise(PyExc_ValueError,
                   format("out array has a negative stride {} on dim {}, unsupported", s, k));
    }
    // With a zero stride all positions along the dim share the same bytes, and each write would
    // replace the one before.
    if (s == 0) {
      return raise(PyExc_ValueError,
                   format("out has a zero stride on dim {}, broadcast views cannot be written "
                          "into",
                          k));
    }
    // An aligned start and strides that are multiples of the alignment together keep every element
    // aligned. With alignment 8, a stride of 12 would put the second element 4 bytes off.
    if (s % alignment != 0) {
      return raise(PyExc_ValueError,
                   format("out has stride {} on dim {}, which is not a multiple of the dtype "
                          "alignment {}",
                          s, k, alignment));
    }
  }
  return {};
}

// The layout of a new result: the array's dimension list without the dropped
// dims, renumbered among the kept ones.
InlineVec<uint8_t, NDIM_MAX> output_order(const ArrayMeta& meta, const ResolvedIndex& index) {
  // With the dimension list 2, 0, 1 and dim 1 dropped, dim 0 gets position 0 and dim 2 position 1,
  // so the order returned is 1, 0. A dropped dim keeps a meaningless 0 here, which the second loop
  // skips.
  std::array<uint8_t, NDIM_MAX> position{};
  uint8_t next = 0;
  const size_t ndim = std::min(meta.shape.size(), NDIM_MAX);
  for (size_t d = 0; d < ndim; ++d) {
    if (!index.dropped[d]) position[d] = next++;
  }
  InlineVec<uint8_t, NDIM_MAX> order;
  for (uint8_t d : meta.params.hint.dim_order) {
    VOQ_ASSERT(d < meta.shape.size(), "dimension list entry out of range");
    if (!index.dropped[d]) order.push_back(position[d]);
  }
  return order;
}

// Byte strides of the destination over all dims of the array: kept dims take
// the NumPy array's strides; dropped ones (and kept ones NumPy reports
// negative, possible only for an extent of at most 1) the contiguous stride.
StridedBuf::StrideList destination_strides(PyArrayObject* target, const ResolvedIndex& index,
                                           uint64_t itemsize) {
  const size_t ndim = index.region.size();
  StridedBuf::StrideList strides = StridedBuf::StrideList::with_len(ndim);
  // NumPy lists a sub-array dtype's own dims after the array's: the kept
  // dims of the array come first.
  int numpy_dim = -1;
  // Ends as the NumPy index of the last kept dim, or -1 when the index drops them all.
  for (size_t k = 0; k < ndim; ++k) numpy_dim += index.dropped[k] ? 0 : 1;
  VOQ_ASSERT(numpy_dim < PyArray_NDIM(target), "destination has fewer dims than the index keeps");
  // Runs from the last dim to the first, since a contiguous stride is derived from the extent and
  // stride of the dim after it.
  for (size_t k = ndim; k-- > 0;) {
    int64_t stride = -1;
    if (!index.dropped[k]) {
      stride = PyArray_STRIDE(target, numpy_dim--);
    }
    if (stride < 0) {
      // With 8-byte items the last dim gets 8, and a dim followed by one of extent 6 and stride 8
      // gets 48.
      stride = k + 1 == ndim ? static_cast<int64_t>(itemsize)
                             : static_cast<int64_t>(index.region[k + 1].len()) * strides[k + 1];
    }
    strides[k] = stride;
  }
  return strides;
}

// The writable destination over `data`: its length reaches the last element
// the strides address.
StridedBuf destination_buffer(std::byte* data, std::span<const uint64_t> extents,
                              std::span<const int64_t> strides, uint64_t itemsize) {
  VOQ_ASSERT(strides.size() <= NDIM_MAX, "assertion failed: ndim <= NDIM_MAX");
  // One item plus the distance to the last element: extents (2, 3) with strides (32, 8) and 8-byte
  // items give 8 + 32 * 1 + 8 * 2 = 56 bytes.
  uint64_t length = itemsize;
  const size_t n = std::min(extents.size(), strides.size());
  for (size_t k = 0; k < n; ++k) {
    // Handled before the product, where `extents[k] - 1` would wrap around for an extent of 0.
    if (extents[k] == 0) {
      length = 0;
      break;
    }
    length += checked_mul_or_panic(static_cast<uint64_t>(strides[k]), extents[k] - 1);
  }
  return StridedBuf::writable_borrow(std::span<std::byte>(data, length), strides);
}

// `streamed`: the destination is the caller's own `out`, which it is not
// expected to read back at once (see ReadContext::set_streamed_destination).
PyStatus read_with_context(ArrayValue& source, StridedBuf& destination,
                           std::span<const Range> region, bool streamed) {
  // Small reads get here with the interpreter lock held, others after it was released, so code
  // added here must not assume the lock. The guard has to outlive the read, which uses its context
  // by reference.
  VOQ_TRY(ReadContextGuard guard, take_read_context(source));
  if (streamed) guard.context().set_streamed_destination(destination.data_mut());
  VOQ_TRY_STATUS(from_core(read_array_region(source.array, region, guard.context(), destination)));
  return {};
}

// Half-open: `end` is one past the last addressed byte.
struct ByteRange {
  uintptr_t begin;
  uintptr_t end;
};

// The bytes an n-d buffer addresses (none when an extent is 0).
std::optional<ByteRange> byte_range(const std::byte* data, std::span<const uint64_t> extents,
                                    std::span<const int64_t> strides, uint64_t itemsize) {
  // Gaps between strided elements count as covered, so an overlap test on the range can report a
  // clash where no element is shared; that costs a temporary, not a wrong result. `data` is the
  // lowest address only because check_out refuses negative strides on extents above 1, while an
  // extent of 1 adds 0.
  uint64_t span = itemsize;
  for (size_t k = 0; k < extents.size(); ++k) {
    if (extents[k] == 0) return std::nullopt;
    span += checked_mul_or_panic(static_cast<uint64_t>(strides[k]), extents[k] - 1);
  }
  const auto begin = reinterpret_cast<uintptr_t>(data);
  return ByteRange{begin, begin + span};
}

}  // namespace

PyStatus read_region_into_buffer(ArrayValue& source, std::byte* data,
                                 std::span<const uint64_t> extents,
                                 std::span<const int64_t> strides, uint64_t itemsize,
                                 std::span<const Range> region, bool streamed) {
  // Declared first and so destroyed last: the buffer and the read context are gone before the lock
  // is taken back.
  GilRelease unlocked;
  StridedBuf destination = destination_buffer(data, extents, strides, itemsize);
  return read_with_context(source, destination, region, streamed);
}

// `out` is cast without a type check, so callers must pass an ndarray or null. When given, the
// same object is returned.
PyResult<Ref> read_to_numpy(PyObject* self, PyObject* index, PyObject* out) {
  ArrayValue& value = array_value(self);
  const ArrayMeta& meta = value.array.meta();
  VOQ_TRY(ResolvedIndex resolved, resolve_read_index(index, meta.shape.span()));

  VOQ_TRY(Ref descr, cached_numpy_dtype(value));
  const uint64_t itemsize = meta.dtype.itemsize();

  Ref target;
  if (out != nullptr) {
    VOQ_TRY_STATUS(
        check_out(as_ndarray(out), descr.get(), resolved.out_shape.span(), meta.dtype.alignment()));
    target = Ref::borrow(out);
  } else {
    VOQ_TRY(Ref created, numpy_array_empty_ordered(std::move(descr), resolved.out_shape.span(),
                                                   output_order(meta, resolved).span()));
    target = std::move(created);
  }

  Dims extents = region_extents(resolved.region.span());
  // An empty selection returns before any read context is taken, but after check_out, so a wrong
  // `out` is still reported.
  for (uint64_t extent : extents) {
    if (extent == 0) return target;
  }

  // A caller's `out` that overlaps memory the chain reads is filled through a
  // temporary, so the result never depends on the order of reads and writes.
  PyArrayObject* destination = as_ndarray(target.get());
  Ref temporary;
  if (out != nullptr) {
    InlineVec<int64_t, NPY_MAXDIMS> out_strides;
    InlineVec<uint64_t, NPY_MAXDIMS> out_extents;
    for (int k = 0; k < PyArray_NDIM(destination); ++k) {
      out_strides.push_back(PyArray_STRIDE(destination, k));
      out_extents.push_back(static_cast<uint64_t>(PyArray_DIM(destination, k)));
    }
    std::optional<ByteRange> out_range =
        byte_range(static_cast<const std::byte*>(PyArray_DATA(destination)), out_extents.span(),
                   out_strides.span(), itemsize);
    if (out_range && value.array.object().reads_memory_in(
                         reinterpret_cast<const std::byte*>(out_range->begin),
                         static_cast<size_t>(out_range->end - out_range->begin))) {
      VOQ_TRY(Ref again, cached_numpy_dtype(value));
      VOQ_TRY(Ref created, numpy_array_empty(std::move(again), resolved.out_shape.span()));
      temporary = std::move(created);
      destination = as_ndarray(temporary.get());
    }
  }

  // Must follow the choice of `destination`: a temporary has strides of its own, unrelated to
  // those of `out`.
  StridedBuf::StrideList strides = destination_strides(destination, resolved, itemsize);
  auto* data = static_cast<std::byte*>(PyArray_DATA(destination));
  // Counts elements, not bytes, hence the item size of 1 here and the division of the limit below:
  // with 8-byte items, up to 512 elements are small.
  const uint64_t count = shape_byte_size(extents.span(), 1).value_or(0);
  const bool small =
      (meta.params.flags & STORAGE_FLAG_IN_MEMORY) != 0 && count <= SMALL_READ_BYTES / itemsize;
  // A fresh array's pages are first touched by the read, which leaves them
  // in cache: only a caller's own `out` is worth storing around the cache.
  const bool streamed = out != nullptr && !temporary;
  if (small) {
    StridedBuf buffer = destination_buffer(data, extents.span(), strides.span(), itemsize);
    VOQ_TRY_STATUS(read_with_context(value, buffer, resolved.region.span(), false));
  } else {
    VOQ_TRY_STATUS(read_region_into_buffer(value, data, extents.span(), strides.span(), itemsize,
                                           resolved.region.span(), streamed));
  }

  // The copy runs only after the whole read succeeded, so a failed read through a temporary leaves
  // `out` as it was.
  if (temporary) {
    if (PyArray_CopyInto(as_ndarray(target.get()), as_ndarray(temporary.get())) < 0) {
      return fetched();
    }
  }
  return target;
}

PyResult<Ref> bind_array_numpy(const BoundArgs& args) {
  PyObject* self = args.required(0);
  PyObject* index = args.absent(1) ? nullptr : args[1];
  PyObject* out = args.absent(2) ? nullptr : args[2];
  // Checked here because read_to_numpy casts `out` unconditionally.
  if (out != nullptr && !PyArray_Check(out)) {
    return std::unexpected(add_argument_note("out", not_an_instance(out, "ndarray")));
  }
  return read_to_numpy(self, index, out);
}

PyResult<Ref> bind_array_plain(const BoundArgs& args) {
  // Reads into a fresh NumPy array and wraps that as a new array object with default ArrayParams,
  // so the source's own params are not passed on.
  VOQ_TRY(Ref read, read_to_numpy(args.required(0), args.absent(1) ? nullptr : args[1], nullptr));
  VOQ_TRY(Operand operand, operand_from_object(read.get(), ArrayParams{}, false));
  return operand_into_array_object(std::move(operand));
}

PyResult<Ref> bind_array_item(PyObject* self) {
  // Tests the rank, not the element count, and does so before reading: shape (1,) is refused too.
  const size_t ndim = array_value(self).array.meta().shape.size();
  if (ndim != 0) {
    return raise(
        PyExc_ValueError,
        format("item() requires a zero-dimensional array, got an array with ndim {}", ndim));
  }
  VOQ_TRY(Ref read, read_to_numpy(self, nullptr, nullptr));
  return check(PyObject_CallMethod(read.get(), "item", nullptr));
}

PyObject* array_slot_getitem(PyObject* self, PyObject* key) {
  // The slot has to return a bare object pointer, so the trampoline stands between it and the
  // PyResult.
  return object_trampoline([&]() { return read_to_numpy(self, key, nullptr); });
}

}  // namespace voq::py
