#include "index.h"

#include <array>
#include <optional>
#include <utility>

#include "util/call.h"
#include "util/text.h"

namespace voq::py {

PyResult<IndexItems> parse_index_items(std::span<PyObject* const> items) {
  IndexItems parsed;
  for (PyObject* item : items) {
    if (item == Py_Ellipsis) {
      parsed.push_back({IndexItemKind::Ellipsis});
    } else if (Py_IS_TYPE(item, &PySlice_Type)) {
      parsed.push_back({IndexItemKind::Slice, false, true, 0, item});
    } else {
      // The interpreter takes a bool for the int 0 or 1, where NumPy reads
      // it as a mask: refused, as masks are.
      if (!PyLong_CheckExact(item) && is_bool_scalar(item)) {
        return raise(PyExc_IndexError,
                     "bool indexes are not supported: only integers, slices (`:`), and "
                     "ellipsis (`...`) are valid indices");
      }
      if (PyLong_CheckExact(item)) {
        // The usual index, an int of 64 bits, without the general
        // conversion's new reference.
        int overflow = 0;
        const long long value = PyLong_AsLongLongAndOverflow(item, &overflow);
        if (overflow == 0 && !(value == -1 && PyErr_Occurred())) {
          const auto bits = static_cast<uint64_t>(value);
          parsed.push_back({IndexItemKind::Integer, value < 0, true, value < 0 ? 0 - bits : bits,
                            item});
          continue;
        }
        PyErr_Clear();
      }
      PyResult<IntParts> integer = to_int_parts(item);
      if (!integer) {
        // The conversion's own exception is dropped.
        return raise(PyExc_TypeError,
                     "only integers, slices (`:`), and ellipsis (`...`) are valid indices");
      }
      parsed.push_back(
          {IndexItemKind::Integer, integer->negative, integer->fits(), integer->magnitude, item});
    }
  }
  return parsed;
}

namespace {

// The value of sign `negative` and `magnitude`, plus `extent` when
// negative, if the result lies in 0..=last.
std::optional<uint64_t> from_end(bool negative, uint64_t magnitude, uint64_t extent,
                                 uint64_t last) {
  if (!negative) return magnitude <= last ? std::optional(magnitude) : std::nullopt;
  if (magnitude > extent || extent - magnitude > last) return std::nullopt;
  return extent - magnitude;
}

// A slice bound within 0..=extent, counted from the end when negative.
std::optional<uint64_t> from_end(const IntParts& bound, uint64_t extent) {
  if (!bound.fits()) return std::nullopt;
  return from_end(bound.negative, bound.magnitude, extent, extent);
}

// A slice's start or stop exactly, whatever the int's size (nullopt for
// None). `clamped` is the value the interpreter's unpacking gave it, exact
// unless it sits at a limit of the signed size range.
PyResult<std::optional<IntParts>> slice_bound(PyObject* bound, Py_ssize_t clamped) {
  if (bound == Py_None) return std::optional<IntParts>();
  if (clamped > -PY_SSIZE_T_MAX && clamped < PY_SSIZE_T_MAX) {
    IntParts parts;
    parts.negative = clamped < 0;
    const auto bits = static_cast<uint64_t>(clamped);
    parts.magnitude = parts.negative ? 0 - bits : bits;
    return std::optional(std::move(parts));
  }
  VOQ_TRY(IntParts parts, to_int_parts(bound));
  return std::optional(std::move(parts));
}

}  // namespace

PyResult<IndexRanges> resolve_index(PyObject* index, std::span<const uint64_t> extents) {
  const size_t ndim = extents.size();
  std::array<PyObject*, NDIM_MAX> raw{};
  size_t count = 0;
  if (index != nullptr) {
    if (PyTuple_Check(index)) {
      count = static_cast<size_t>(PyTuple_GET_SIZE(index));
      if (count > NDIM_MAX) {
        return raise(PyExc_IndexError,
                     format("too many indices for array: array is {}-dimensional, but {} were "
                            "indexed",
                            ndim, count));
      }
      for (size_t i = 0; i < count; ++i) raw[i] = PyTuple_GET_ITEM(index, i);
    } else {
      raw[0] = index;
      count = 1;
    }
  }
  VOQ_TRY(IndexItems items, parse_index_items(std::span<PyObject* const>(raw.data(), count)));

  size_t ellipses = 0;
  for (const IndexItem& item : items) ellipses += item.kind == IndexItemKind::Ellipsis ? 1 : 0;
  if (ellipses > 1) {
    return raise(PyExc_IndexError, "an index can only have a single ellipsis ('...')");
  }
  const size_t named = items.size() - ellipses;
  if (named > ndim) {
    return raise(PyExc_IndexError,
                 format("too many indices for array: array is {}-dimensional, but {} were indexed",
                        ndim, named));
  }

  IndexRanges resolved;
  size_t d = 0;
  for (const IndexItem& item : items) {
    if (item.kind == IndexItemKind::Ellipsis) {
      for (size_t k = 0; k < ndim - named; ++k, ++d) resolved.push_back({{0, extents[d]}});
      continue;
    }
    const uint64_t extent = extents[d];
    if (item.kind == IndexItemKind::Integer) {
      const std::optional<uint64_t> at =
          extent == 0 || !item.fits ? std::nullopt
                                    : from_end(item.negative, item.magnitude, extent, extent - 1);
      if (!at) {
        // The int's text, converted again on this way out only.
        VOQ_TRY(const IntParts value, to_int_parts(item.object));
        return raise(PyExc_IndexError, format("index {} is out of bounds for dim {} with size {}",
                                              value.text(), d, extent));
      }
      resolved.push_back({{*at, *at + 1}, true});
    } else {
      Py_ssize_t start = 0;
      Py_ssize_t stop = 0;
      Py_ssize_t step = 0;
      // Checks the three parts (ints or None, a step other than 0); its
      // start and stop are clamped to the signed size range.
      if (PySlice_Unpack(item.object, &start, &stop, &step) < 0) return fetched();
      if (step != 1) return raise(PyExc_ValueError, "slice step must be 1");
      auto* const slice = reinterpret_cast<PySliceObject*>(item.object);
      VOQ_TRY(const std::optional<IntParts> first, slice_bound(slice->start, start));
      VOQ_TRY(const std::optional<IntParts> last, slice_bound(slice->stop, stop));
      const std::optional<uint64_t> begin = first ? from_end(*first, extent) : 0;
      if (!begin) {
        return raise(PyExc_IndexError, format("slice start {} is out of bounds for dim {} with "
                                              "size {}",
                                              first->text(), d, extent));
      }
      const std::optional<uint64_t> end = last ? from_end(*last, extent) : extent;
      if (!end) {
        return raise(PyExc_IndexError, format("slice stop {} is out of bounds for dim {} with "
                                              "size {}",
                                              last->text(), d, extent));
      }
      if (*begin > *end) {
        // A missing stop is named by the extent it stands for.
        return raise(PyExc_IndexError,
                     format("slice start {} must be <= stop {} for dim {}", first->text(),
                            last ? last->text() : format("{}", extent), d));
      }
      resolved.push_back({{*begin, *end}});
    }
    ++d;
  }
  for (; d < ndim; ++d) resolved.push_back({{0, extents[d]}});
  return resolved;
}

}  // namespace voq::py
