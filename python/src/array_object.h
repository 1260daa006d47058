// The Python class `Array`: one shared array handle plus a small lock-guarded
// cache (the NumPy dtype object and one idle read context), its read-only
// properties and the protocol slots that need no operation table.
#pragma once

#include "util/py.h"

#include <memory>
#include <mutex>

#include "array.h"
#include "read_context.h"
#include "util/call.h"

namespace voq::py {

// The cache of one `Array`. The lock is held only to take or put back a
// slot's content, never across a read and never while calling into Python or
// NumPy, so it cannot deadlock with the interpreter lock. It is poisoned when
// an internal failure unwinds while it is held; a poisoned cache refuses
// every later use of that one object.
struct ArrayCache {
  std::mutex mutex;
  bool poisoned = false;
  PyObject* numpy_dtype = nullptr;  // strong reference or null
  std::unique_ptr<ReadContext> read_context;
};

// What an `Array` object holds after its header. The handle never changes.
struct ArrayValue {
  ArrayRef array;
  ArrayCache cache;

  explicit ArrayValue(ArrayRef a) : array(std::move(a)) {}
};

struct ArrayObjectPy {
  PyObject ob_base;
  ArrayValue value;
};

// The class, built once per process from the member and slot tables (see
// module.cc). A failure to build it here is an internal failure.
PyTypeObject* array_type();
bool is_array(PyObject* object);
// The value of an object known to be an `Array`.
inline ArrayValue& array_value(PyObject* object) {
  return reinterpret_cast<ArrayObjectPy*>(object)->value;
}
// The value of an `Array`, or TypeError "'{}' object is not an instance of 'Array'".
PyResult<ArrayValue*> downcast_array(PyObject* object);

// A new `Array` holding `array`; `numpy_dtype` (borrowed, may be null) seeds
// the dtype cache.
PyResult<Ref> wrap_array(ArrayRef array, PyObject* numpy_dtype = nullptr);

// Releases the object's parts (handle, dtype object, read context), then the
// object itself.
void array_dealloc(PyObject* self);

// The NumPy dtype object of the array, converted on first use and then kept.
PyResult<Ref> cached_numpy_dtype(ArrayValue& value);

// A read context borrowed from the cache for one read; it goes back when the
// guard is dropped. Usable without the interpreter lock.
class ReadContextGuard {
 public:
  ReadContextGuard(ArrayValue& value, std::unique_ptr<ReadContext> context)
      : value_(&value), context_(std::move(context)) {}
  ReadContextGuard(ReadContextGuard&&) = default;
  ReadContextGuard& operator=(ReadContextGuard&&) = delete;
  ~ReadContextGuard();

  ReadContext& context() { return *context_; }

 private:
  ArrayValue* value_;
  std::unique_ptr<ReadContext> context_;
};

// Takes the cached context out (or makes a new one). A poisoned cache gives
// RuntimeError "Failed to acquire cache lock".
PyResult<ReadContextGuard> take_read_context(ArrayValue& value);

// Getters.
PyResult<Ref> array_get_shape(PyObject* self);
PyResult<Ref> array_get_ndim(PyObject* self);
PyResult<Ref> array_get_size(PyObject* self);
PyResult<Ref> array_get_dtype(PyObject* self);

// Slot entries (each runs the trampoline itself).
Py_ssize_t array_slot_len(PyObject* self);
int array_slot_bool(PyObject* self);
PyObject* array_slot_repr(PyObject* self);
PyObject* array_slot_pos(PyObject* self);

// "Array(shape=(3, 4,), dtype=f32, storage=Compact)".
std::string format_array_repr(const ArrayValue& value);

}  // namespace voq::py
