/*
 * Implements the life cycle, the cache, the getters and some protocol slots of the Python array
 * object. wrap_array builds the C++ value inside freshly allocated Python memory, and
 * array_dealloc takes it apart again. The dtype object and one idle read context share a mutex and
 * a poison flag. A read moves the context out through take_read_context, and the guard's
 * destructor puts it back, so overlapping reads work on separate contexts.
 */
#include "array_object.h"

#include <exception>
#include <limits>
#include <new>
#include <string>
#include <utility>

#include "numpy_dtype.h"
#include "util/text.h"

namespace voq::py {

namespace {

// Holds the cache lock; poisons the cache when an internal failure unwinds
// through the section that holds it.
class CacheLock {
 public:
  // The count of exceptions in flight is stored, not just whether there is one. A lock taken by a
  // destructor during unwinding starts at 1 and ends at 1, so it does not poison the cache; only
  // an exception raised while the lock is held raises the count.
  explicit CacheLock(ArrayCache& cache)
      : cache_(cache), lock_(cache.mutex), exceptions_(std::uncaught_exceptions()) {}
  ~CacheLock() {
    // Runs before lock_ is destroyed, so the flag is written with the mutex still held.
    if (std::uncaught_exceptions() > exceptions_) cache_.poisoned = true;
  }
  CacheLock(const CacheLock&) = delete;
  CacheLock& operator=(const CacheLock&) = delete;

 private:
  ArrayCache& cache_;
  std::lock_guard<std::mutex> lock_;
  int exceptions_;
};

PyErr cache_lock_error() {
  return PyErr::lazy(PyExc_RuntimeError, "Failed to acquire cache lock");
}

std::unique_ptr<ReadContext> new_read_context() {
  std::unique_ptr<ReadContext> context;
  try {
    context = std::make_unique<ReadContext>();
  } catch (const InternalError&) {
    // panic must not return, because the code below uses the context without a null test.
    panic("failed to create read context");
  }
  // Long reads answer Ctrl-C.
  context->set_interrupt_check(signal_check_for_reads());
  return context;
}

bool is_pass_through(std::string_view name) {
  return name == "IntoType" || name == "IntoDim" || name == "View" || name == "Any";
}

// Writes the tree depth first, with one count shared by the whole recursion. Wrappers with a
// single input are replaced by that input and not counted.
void write_storage_tree(const Storage& storage, size_t& count, std::string& out) {
  StorageDescription description = storage.describe();
  if (is_pass_through(description.name) && description.inputs.size() == 1) {
    write_storage_tree(*description.inputs.front(), count, out);
    return;
  }
  out += description.name;
  ++count;
  if (description.inputs.empty()) return;
  out += '<';
  for (size_t i = 0; i < description.inputs.size(); ++i) {
    if (i > 0) out += ", ";
    // Stops once eight names are written. A root with nine leaf inputs has count 8 after its
    // seventh leaf, so the output ends in ", ...>". The break still reaches the closing bracket,
    // which keeps the brackets balanced at each level.
    if (count > 7) {
      out += "...";
      break;
    }
    write_storage_tree(*description.inputs[i], count, out);
  }
  out += '>';
}

}  // namespace

bool is_array(PyObject* object) {
  return PyObject_TypeCheck(object, array_type());
}

PyResult<ArrayValue*> downcast_array(PyObject* object) {
  if (!is_array(object)) {
    return raise(PyExc_TypeError,
                 format("'{}' object is not an instance of '{}'", type_name(object), "Array"));
  }
  // The pointer leads into the Python object, so it is valid only while the caller keeps that
  // object alive.
  return &array_value(object);
}

PyResult<Ref> wrap_array(ArrayRef array, PyObject* numpy_dtype) {
  PyTypeObject* type = array_type();
  PyObject* object = type->tp_alloc(type, 0);
  if (object == nullptr) return fetched();  // `array` is released on return
  auto* self = reinterpret_cast<ArrayObjectPy*>(object);
  // tp_alloc hands out zeroed memory and runs no C++ constructor, so the mutex and the handle are
  // constructed in place. No failing step may come between the allocation and this line, since
  // array_dealloc would then destroy a value that was never built.
  new (&self->value) ArrayValue(std::move(array));
  // No lock is needed, as no other thread can know the object yet.
  if (numpy_dtype != nullptr) self->value.cache.numpy_dtype = Py_NewRef(numpy_dtype);
  return Ref::steal(object);
}

void array_dealloc(PyObject* self) {
  PyTypeObject* type = Py_TYPE(self);
  ArrayValue& value = array_value(self);
  // The handle first (it may free the storage chain), then the dtype object,
  // then the read context with its pooled buffers.
  {
    // Moving into a local frees the handle at the end of this block, ahead of the members cleared
    // below.
    ArrayRef released = std::move(value.array);
  }
  Py_CLEAR(value.cache.numpy_dtype);
  value.cache.read_context.reset();
  // The members are empty by now, but the mutex and the emptied holders still need their
  // destructors before the memory goes.
  value.~ArrayValue();
  type->tp_free(self);
  // An instance holds a reference to its heap type. It is dropped last, through the saved pointer,
  // because self is already freed.
  Py_DECREF(type);
}

PyResult<Ref> cached_numpy_dtype(ArrayValue& value) {
  {
    CacheLock lock(value.cache);
    if (value.cache.poisoned) return std::unexpected(cache_lock_error());
    if (value.cache.numpy_dtype != nullptr) return Ref::borrow(value.cache.numpy_dtype);
  }
  // Converted without the cache lock: the conversion calls into NumPy.
  VOQ_TRY(Ref converted, dtype_to_numpy(value.array.meta().dtype));
  PyObject* cached = nullptr;
  {
    CacheLock lock(value.cache);
    if (value.cache.poisoned) return std::unexpected(cache_lock_error());
    // Tested again because another thread may have stored its result during the conversion. The
    // first stored object wins, so callers keep getting the same one, and a later duplicate is
    // dropped when `converted` goes out of scope.
    if (value.cache.numpy_dtype == nullptr) value.cache.numpy_dtype = converted.clone().release();
    cached = value.cache.numpy_dtype;
  }
  // The interpreter lock keeps the cached object alive: it is only released
  // when the array object is deallocated.
  return Ref::borrow(cached);
}

PyResult<ReadContextGuard> take_read_context(ArrayValue& value) {
  std::unique_ptr<ReadContext> context;
  {
    CacheLock lock(value.cache);
    if (value.cache.poisoned) return std::unexpected(cache_lock_error());
    // Leaves the slot null, so a second read that overlaps this one finds nothing and makes its
    // own context, outside the lock.
    context = std::move(value.cache.read_context);
  }
  if (!context) context = new_read_context();
  // The guard keeps a plain pointer to the value, so the array object must outlive it.
  return ReadContextGuard(value, std::move(context));
}

ReadContextGuard::~ReadContextGuard() {
  // A guard that was moved from has no context and nothing to put back.
  if (!context_) return;
  context_->end_read();  // an idle context keeps no decoded blocks
  // Declared outside the locked block so that a context put back earlier by an overlapping read is
  // destroyed after the mutex is released.
  std::unique_ptr<ReadContext> displaced;
  {
    CacheLock lock(value_->cache);
    if (value_->cache.poisoned) return;  // the guard frees its context
    displaced = std::exchange(value_->cache.read_context, std::move(context_));
  }
}

PyResult<Ref> array_get_shape(PyObject* self) {
  std::span<const uint64_t> shape = array_value(self).array.meta().shape.span();
  Ref tuple = Ref::steal(PyTuple_New(static_cast<Py_ssize_t>(shape.size())));
  if (!tuple) return fetched();
  for (size_t i = 0; i < shape.size(); ++i) {
    PyObject* extent = PyLong_FromUnsignedLongLong(shape[i]);
    if (extent == nullptr) return fetched();
    // The tuple takes over the reference to the extent. On an early return above, the Ref frees
    // the partly filled tuple.
    PyTuple_SET_ITEM(tuple.get(), static_cast<Py_ssize_t>(i), extent);
  }
  return tuple;
}

PyResult<Ref> array_get_ndim(PyObject* self) {
  return check(PyLong_FromSize_t(array_value(self).array.meta().shape.size()));
}

// The product starts at 1, so a 0-d array has size 1, and a zero extent makes the result 0.
PyResult<Ref> array_get_size(PyObject* self) {
  // A Python int: the product of huge broadcast extents may not fit 64 bits.
  Ref size = Ref::steal(PyLong_FromLong(1));
  if (!size) return fetched();
  for (uint64_t extent : array_value(self).array.meta().shape) {
    Ref factor = Ref::steal(PyLong_FromUnsignedLongLong(extent));
    if (!factor) return fetched();
    size = Ref::steal(PyNumber_Multiply(size.get(), factor.get()));
    if (!size) return fetched();
  }
  return size;
}

PyResult<Ref> array_get_dtype(PyObject* self) {
  return cached_numpy_dtype(array_value(self));
}

std::string format_array_repr(const ArrayValue& value) {
  const ArrayMeta& meta = value.array.meta();
  std::string shape;
  for (size_t i = 0; i < meta.shape.size(); ++i) {
    if (i > 0) shape += ' ';
    shape += format("{},", meta.shape[i]);
  }
  std::string storage;
  size_t count = 0;
  write_storage_tree(value.array, count, storage);
  return format("Array(shape=({}), dtype={}, storage={})", shape, meta.dtype, storage);
}

Py_ssize_t array_slot_len(PyObject* self) {
  return trampoline<Py_ssize_t>(-1, [&]() -> PyResult<Py_ssize_t> {
    std::span<const uint64_t> shape = array_value(self).array.meta().shape.span();
    if (shape.empty()) return raise(PyExc_ValueError, "zero-dimensional array has no length");
    // The slot's result is signed and -1 signals an error, so a larger extent would turn negative
    // in the cast.
    if (shape[0] > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) {
      return std::unexpected(PyErr::lazy_no_args(PyExc_OverflowError));
    }
    return static_cast<Py_ssize_t>(shape[0]);
  });
}

// Raises for an array of any shape, even one with a single element.
int array_slot_bool(PyObject*) {
  return trampoline<int>(-1, []() -> PyResult<int> {
    return raise(PyExc_ValueError,
                 "the truth value of a voq.Array is ambiguous; use .any() or .all(), and .item() "
                 "to get a Python bool");
  });
}

PyObject* array_slot_repr(PyObject* self) {
  return object_trampoline([&]() -> PyResult<Ref> {
    std::string text = format_array_repr(array_value(self));
    return check(PyUnicode_FromStringAndSize(text.data(), static_cast<Py_ssize_t>(text.size())));
  });
}

PyObject* array_slot_pos(PyObject* self) {
  return object_trampoline([&]() -> PyResult<Ref> {
    const Dtype& dtype = array_value(self).array.meta().dtype;
    // Bool and dtypes that are not canonical scalars are refused. For the rest the result is the
    // same object with a new reference, not a copy.
    if (dtype.is_canonical_scalar() && dtype.scalar() != ScalarKind::Bool) {
      return Ref::borrow(self);
    }
    return raise(PyExc_RuntimeError,
                 format("Op positive does not support operands with dtypes [{}]", dtype));
  });
}

}  // namespace voq::py
