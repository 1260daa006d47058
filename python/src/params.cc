/*
 * Reads the Python `params` dict into an `ArrayParams` in three stages. The entries are first
 * copied into a sorted map, then each known key is taken out of it and converted to its C++ type,
 * and finally the converted values are checked and applied. Keys still in the map after the second
 * stage are unknown and raise a TypeError. A wrongly typed known key is therefore reported before
 * an unknown key, and an unknown key before a value that has the right type but is not accepted.
 */
#include "params.h"

#include <limits>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "args/dim_args.h"
#include "codec/codec_config.h"
#include "util/call.h"
#include "util/sequence.h"
#include "util/text.h"

namespace voq::py {

namespace {

// "TypeError: message": how a conversion failure is quoted inside the
// per-key TypeError.
std::string cause_text(PyErr& error) {
  PyObject* exception = error.object();
  std::string text = Py_TYPE(exception)->tp_name;
  Ref message = Ref::steal(PyObject_Str(exception));
  const char* message_text = message ? PyUnicode_AsUTF8(message.get()) : nullptr;
  if (message_text == nullptr) {
    // An exception whose text cannot be had is quoted by its type name alone; the new failure is
    // cleared because the caller raises its own TypeError.
    PyErr_Clear();
    return text;
  }
  text += ": ";
  text += message_text;
  return text;
}

// Turns a failure of any kind into a TypeError that names the key. A `block_shape` of [4294967296]
// fails in `to_u32` and reads "block_shape must be of type list[u32]: OverflowError: int too big
// to convert to u32".
template <class T>
PyResult<T> typed(std::string_view key, std::string_view type, PyResult<T> result) {
  if (result) return result;
  return raise(PyExc_TypeError,
               format("{} must be of type {}: {}", key, type, cause_text(result.error())));
}

PyResult<uint32_t> to_u32(PyObject* object) {
  VOQ_TRY(uint64_t value, to_u64(object));
  // 4294967295 is the largest value that passes; testing before the cast keeps a larger one from
  // wrapping around.
  if (value > std::numeric_limits<uint32_t>::max()) {
    return raise(PyExc_OverflowError, "int too big to convert to u32");
  }
  return static_cast<uint32_t>(value);
}

// The items of a list-like value (a sequence other than str), each through
// `convert`.
template <class T, class Convert>
PyResult<std::vector<T>> sequence_of(PyObject* value, Convert convert) {
  // `is_sequence` refuses a str as well; testing here first gives it a message of its own.
  if (PyUnicode_Check(value)) return raise(PyExc_TypeError, "a str cannot be taken as a list");
  // The same sequences as every other list argument: a list, a tuple or a
  // registered `collections.abc.Sequence` (so not a NumPy array).
  VOQ_TRY(bool sequence, is_sequence(value));
  if (!sequence) {
    return raise(PyExc_TypeError,
                 format("'{}' object cannot be converted to 'Sequence'", type_qualname(value)));
  }
  const Py_ssize_t size = PySequence_Size(value);
  if (size < 0) return fetched();
  std::vector<T> items;
  items.reserve(static_cast<size_t>(size));
  for (Py_ssize_t i = 0; i < size; ++i) {
    // Each item is fetched through the sequence protocol as a new reference. `convert` may run
    // Python code that shortens the sequence, in which case a later fetch fails and its exception
    // is returned.
    Ref item = Ref::steal(PySequence_GetItem(value, i));
    if (!item) return fetched();
    VOQ_TRY(T converted, convert(item.get()));
    items.push_back(std::move(converted));
  }
  return items;
}

PyResult<std::string> to_owned_str(PyObject* object) {
  VOQ_TRY(std::string_view text, to_str(object));
  // Copies the text, so the result does not depend on the Python str staying alive.
  return std::string(text);
}

// The converted values of the known keys, before any value check.
struct ParsedValues {
  // An empty optional means that the key was absent or None, and the matching setting of
  // `ArrayParams` keeps its default.
  std::optional<std::vector<uint32_t>> block_shape;
  std::optional<std::vector<bool>> fixed_dims;
  std::optional<uint64_t> block_size;
  std::optional<std::vector<uint64_t>> read_size;
  bool read_size_is_tuple = false;
  std::optional<std::string> codec;
  std::optional<int32_t> compression_level;
  std::optional<std::vector<std::string>> filters;
};

PyResult<std::vector<uint64_t>> convert_read_size(PyObject* value, bool& is_tuple) {
  is_tuple = PyTuple_Check(value);
  return int_or_tuple_arg(value, to_u64);
}

}  // namespace

// Passes null, None and a dict through as the same pointer, without taking a reference; anything
// else is a TypeError noted with the argument's name.
PyResult<PyObject*> params_argument(PyObject* value) {
  if (value == nullptr || value == Py_None || PyDict_Check(value)) return value;
  return std::unexpected(add_argument_note("params", not_an_instance(value, "dict")));
}

// `params` must be null, None or a dict, which is what `params_argument` lets through. The result
// is built in a local, so a failure leaves no half-filled params with the caller.
PyResult<ArrayParams> parse_array_params(PyObject* params) {
  if (params == nullptr || params == Py_None) return ArrayParams{};

  // Byte order of the UTF-8 keys (std::string compares as unsigned bytes).
  std::map<std::string, Ref> entries;
  PyObject* key = nullptr;
  PyObject* value = nullptr;
  Py_ssize_t position = 0;
  while (PyDict_Next(params, &position, &key, &value)) {
    VOQ_TRY(std::string_view text, to_str(key));
    // `PyDict_Next` lends its references, so the map takes its own: the conversions below may run
    // Python code that changes the dict.
    entries.insert_or_assign(std::string(text), Ref::borrow(value));
  }
  // The value of a known key, taken out of the map; None counts as absent.
  auto take = [&entries](const char* name) -> Ref {
    auto it = entries.find(name);
    if (it == entries.end()) return Ref();
    // The reference is moved out before the erase, which destroys the map's entry.
    Ref taken = std::move(it->second);
    entries.erase(it);
    // By now the entry is erased, so a known key set to None is not reported as unexpected.
    if (taken.get() == Py_None) return Ref();
    return taken;
  };

  ParsedValues parsed;
  // The order of these blocks decides which failure is raised when several keys have the wrong
  // type.
  if (Ref v = take("block_shape")) {
    VOQ_TRY(parsed.block_shape,
            typed("block_shape", "list[u32]", sequence_of<uint32_t>(v.get(), to_u32)));
  }
  if (Ref v = take("block_shape_fixed_dims")) {
    VOQ_TRY(parsed.fixed_dims,
            typed("block_shape_fixed_dims", "list[bool]", sequence_of<bool>(v.get(), to_bool)));
  }
  if (Ref v = take("block_size")) {
    VOQ_TRY(parsed.block_size, typed("block_size", "u64", to_u64(v.get())));
  }
  if (Ref v = take("read_size")) {
    VOQ_TRY(parsed.read_size, typed("read_size", "ItemOrTuple<u64>",
                                    convert_read_size(v.get(), parsed.read_size_is_tuple)));
  }
  if (Ref v = take("codec")) {
    VOQ_TRY(parsed.codec, typed("codec", "str", to_owned_str(v.get())));
  }
  if (Ref v = take("compression_level")) {
    VOQ_TRY(parsed.compression_level, typed("compression_level", "i32", to_i32(v.get())));
  }
  if (Ref v = take("filters")) {
    VOQ_TRY(parsed.filters,
            typed("filters", "list[str]", sequence_of<std::string>(v.get(), to_owned_str)));
  }

  // An unknown key is refused even when its value is None. The map's order makes the message
  // independent of the dict's: {"zeta": 1, "alpha": 2} lists "alpha, zeta".
  if (!entries.empty()) {
    std::string keys;
    for (const auto& [name, unused] : entries) {
      if (!keys.empty()) keys += ", ";
      keys += name;
    }
    return raise_with_accepted(PyExc_TypeError, format("Unexpected array params kwargs: {}", keys),
                               "accepted keys: block_shape, block_shape_fixed_dims, block_size, "
                               "read_size, codec, compression_level, filters");
  }

  ArrayParams out;
  if (parsed.block_shape) {
    VOQ_TRY_STATUS(from_core(params_set_block_shape(out, *parsed.block_shape)));
  }
  if (parsed.fixed_dims) {
    const std::vector<bool>& flags = *parsed.fixed_dims;
    // `std::vector<bool>` packs its flags into bits and has no array of bool to point a span at,
    // so they are copied into one.
    auto copy = std::make_unique<bool[]>(flags.size());
    for (size_t i = 0; i < flags.size(); ++i) copy[i] = flags[i];
    VOQ_TRY_STATUS(
        from_core(params_set_fixed_dims(out, std::span<const bool>(copy.get(), flags.size()))));
  }
  if (parsed.block_size) out.block_size = *parsed.block_size;
  if (parsed.read_size) {
    const std::vector<uint64_t>& sizes = *parsed.read_size;
    // This also turns away the empty tuple, on which `front()` and `back()` below would be
    // undefined.
    if (sizes.size() != 1 && sizes.size() != 2) {
      return raise(
          PyExc_ValueError,
          format("read_size must be a scalar or a 2-element tuple, got {} elements", sizes.size()));
    }
    // With one element, front and back are the same: 4096 sets both sizes to 4096, while (4096,
    // 1024) sets 4096 and 1024.
    set_read_size(out, sizes.front(), sizes.back());
  }
  if (parsed.codec) {
    // The comparison is exact, so "ZSTD" is refused.
    if (*parsed.codec != "zstd") {
      return raise_with_accepted(PyExc_ValueError, format("Unsupported codec: {}", *parsed.codec),
                                 "accepted codecs: 'zstd'");
    }
    params_ensure_codec(out);
  }
  if (parsed.compression_level) {
    VOQ_TRY_STATUS(from_core(params_set_codec_level(out, *parsed.compression_level)));
  }
  if (parsed.filters) {
    std::vector<Filter> codes;
    for (const std::string& name : *parsed.filters) {
      std::optional<Filter> code = filter_from_name(name);
      if (!code) {
        return raise_with_accepted(PyExc_ValueError, format("Unsupported filter: {}", name),
                                   "accepted filters: 'byte-shuffle', 'bit-shuffle'");
      }
      // The codes keep the order of the names, repeats included, and are handed over only once
      // every name is known.
      codes.push_back(*code);
    }
    VOQ_TRY_STATUS(from_core(params_set_filters(out, codes)));
  }
  return out;
}

}  // namespace voq::py
