#include "archive.h"

#include <fcntl.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <optional>
#include <string>
#include <utility>

#include "archive/byte_io.h"
#include "archive/file.h"
#include "archive/open.h"
#include "archive/writer.h"
#include "array_object.h"
#include "ops/common/operand.h"
#include "params.h"
#include "storage/compact.h"
#include "util/text.h"

namespace voq::py {

namespace {

enum class ValidationMode : uint8_t {
  Minimal = 0,
  Strict = 1,
  Unset = 2,  // treated as Strict
};

PyResult<ValidationMode> parse_validation_mode(PyObject* object) {
  VOQ_TRY(std::string_view text, to_str(object));
  if (text == "minimal") return ValidationMode::Minimal;
  if (text == "strict") return ValidationMode::Strict;
  return raise_with_accepted(PyExc_ValueError, format("invalid validation value: '{}'", text),
                             "accepted values: 'strict', 'minimal'");
}

// What a Python file-like object raised, kept while the core sees only an
// I/O failure carrying its text, and put back on the call's outcome.
class StreamExceptions {
 public:
  // Takes the pending exception: the I/O failure carrying its display form,
  // "ValueError: text". One that is not an `Exception` is kept over any that
  // comes after it.
  IoError take_pending() {
    PyErr error = PyErr::fetch();
    Ref exception = std::move(error).into_object();
    std::string text = type_qualname(exception.get());
    text += ": ";
    Ref message = Ref::steal(PyObject_Str(exception.get()));
    const char* utf8 = message ? PyUnicode_AsUTF8(message.get()) : nullptr;
    if (utf8 != nullptr) {
      text += utf8;
    } else {
      PyErr_Clear();
      text += "<exception str() failed>";
    }
    if (!raised_ || is_ordinary(raised_.get())) raised_ = std::move(exception);
    return IoError{IoErrorKind::Other, std::move(text), 0};
  }

  // The call's outcome with what the object raised put back: an exception
  // that is not an `Exception` (KeyboardInterrupt, SystemExit, the panic)
  // replaces it as it is, so that handlers for `Exception` never swallow it;
  // any other becomes the `__cause__` of the call's error.
  template <class T>
  PyResult<T> put_back(PyResult<T> outcome) {
    if (!raised_) return outcome;
    if (!is_ordinary(raised_.get())) return std::unexpected(PyErr::from_object(std::move(raised_)));
    if (outcome) return outcome;
    PyObject* error = outcome.error().object();
    Ref cause = Ref::steal(PyException_GetCause(error));
    if (error != raised_.get() && !cause) PyException_SetCause(error, raised_.release());
    return outcome;
  }

  // Forgets a kept `Exception`: the failure of a call the caller gets over
  // (a probe of whether a reader can seek). One that is not an `Exception`
  // stays, for `put_back`.
  void forget_ordinary() {
    if (raised_ && is_ordinary(raised_.get())) raised_ = Ref();
  }

 private:
  static bool is_ordinary(PyObject* exception) {
    return PyErr_GivenExceptionMatches(exception, PyExc_Exception) != 0;
  }

  Ref raised_;
};

// A stream position returned by `seek`, or by `tell` when `seek` returned None.
IoResult<uint64_t> position_from(StreamExceptions& raised, Ref result, PyObject* tell) {
  if (!result) return std::unexpected(raised.take_pending());
  if (result.get() == Py_None) {
    result = Ref::steal(PyObject_CallNoArgs(tell));
    if (!result) return std::unexpected(raised.take_pending());
  }
  PyResult<uint64_t> position = to_u64(result.get());
  if (!position) {
    std::move(position).error().restore();
    return std::unexpected(raised.take_pending());
  }
  return *position;
}

// Calls `method` with a memoryview over `buffer` (a Python object that owns
// the bytes) and releases the view afterwards: the method's result, or the
// first failure of the call and the release.
IoResult<Ref> call_with_view(StreamExceptions& raised, PyObject* method, PyObject* buffer) {
  Ref view = Ref::steal(PyMemoryView_FromObject(buffer));
  if (!view) return std::unexpected(raised.take_pending());
  Ref result = Ref::steal(PyObject_CallOneArg(method, view.get()));
  std::optional<IoError> failure;
  if (!result) failure = raised.take_pending();
  Ref released = Ref::steal(PyObject_CallMethod(view.get(), "release", nullptr));
  if (!released) {
    IoError release_error = raised.take_pending();
    if (!failure) failure = std::move(release_error);
  }
  if (failure) return std::unexpected(*std::move(failure));
  return result;
}

Ref call_seek(PyObject* seek, int64_t offset, Whence whence) {
  return Ref::steal(
      PyObject_CallFunction(seek, "Li", static_cast<long long>(offset), static_cast<int>(whence)));
}

// A readable Python object as a byte source (seekable or not). Used with the
// interpreter lock held throughout.
//
// An object with `readinto` is read through it (a raw stream's `read` is
// built on it and would turn a bad count into an interpreter error): it fills
// a memoryview over a Python bytearray, never our own buffers, so an export
// it keeps stays valid; the count it returns is checked against the view.
class PyReader final : public ByteSource {
 public:
  PyReader(Ref read, Ref readinto, Ref seek, Ref tell)
      : read_(std::move(read)),
        readinto_(std::move(readinto)),
        seek_(std::move(seek)),
        tell_(std::move(tell)) {}

  IoResult<size_t> read(std::span<std::byte> dst) override {
    if (readinto_) return read_into(dst);
    Ref request = Ref::steal(PyLong_FromSize_t(dst.size()));
    if (!request) return std::unexpected(raised_.take_pending());
    Ref result = Ref::steal(PyObject_CallOneArg(read_.get(), request.get()));
    if (!result) return std::unexpected(raised_.take_pending());
    if (result.get() == Py_None) return 0;
    // Anything but bytes goes through the bytes constructor's own
    // conversion: buffers and sequences of small integers, never a str.
    Ref bytes = PyBytes_Check(result.get()) ? std::move(result)
                                            : Ref::steal(PyBytes_FromObject(result.get()));
    if (!bytes) return std::unexpected(raised_.take_pending());
    const auto n = static_cast<size_t>(PyBytes_GET_SIZE(bytes.get()));
    if (n > dst.size()) {
      return io_fail(IoErrorKind::Other,
                     format("read() returned {} bytes for a request of {}", n, dst.size()));
    }
    if (n > 0) std::memcpy(dst.data(), PyBytes_AS_STRING(bytes.get()), n);
    return n;
  }

  IoResult<uint64_t> seek(int64_t offset, Whence whence) override {
    return position_from(raised_, call_seek(seek_.get(), offset, whence), tell_.get());
  }

  StreamExceptions& raised() { return raised_; }

 private:
  IoResult<size_t> read_into(std::span<std::byte> dst) {
    Ref buffer = Ref::steal(
        PyByteArray_FromStringAndSize(nullptr, static_cast<Py_ssize_t>(dst.size())));
    if (!buffer) return std::unexpected(raised_.take_pending());
    VOQ_TRY(Ref result, call_with_view(raised_, readinto_.get(), buffer.get()));
    // None: a non-blocking stream with nothing to give, read as the end.
    if (result.get() == Py_None) return 0;
    PyResult<int64_t> n = to_i64(result.get());
    if (!n) {
      std::move(n).error().restore();
      return std::unexpected(raised_.take_pending());
    }
    if (*n < 0 || static_cast<uint64_t>(*n) > dst.size()) {
      return io_fail(IoErrorKind::Other,
                     format("readinto returned {} for a buffer of {} bytes", *n, dst.size()));
    }
    const auto count = static_cast<size_t>(*n);
    if (count > 0) std::memcpy(dst.data(), PyByteArray_AS_STRING(buffer.get()), count);
    return count;
  }

  Ref read_, readinto_, seek_, tell_;
  StreamExceptions raised_;
};

// A writable, seekable Python object as a byte sink. Each call takes the
// interpreter lock for itself, so the blocks are computed without it: other
// Python threads (one that sends a signal, say) run meanwhile.
//
// `write` gets a read-only memoryview over a Python bytes object holding the
// data, never over our own buffers: a writer may keep an export of the view
// alive (its `release()` then fails), and the memory it sees must stay valid
// for as long as it does. Such a write fails.
class PyWriter final : public ByteSink {
 public:
  PyWriter(Ref write, Ref seek, Ref tell, Ref flush)
      : write_(std::move(write)),
        seek_(std::move(seek)),
        tell_(std::move(tell)),
        flush_(std::move(flush)) {}

  IoResult<size_t> write(std::span<const std::byte> src) override {
    GilHold locked;
    Ref bytes = Ref::steal(PyBytes_FromStringAndSize(reinterpret_cast<const char*>(src.data()),
                                                     static_cast<Py_ssize_t>(src.size())));
    if (!bytes) return std::unexpected(raised_.take_pending());
    VOQ_TRY(Ref result, call_with_view(raised_, write_.get(), bytes.get()));
    if (result.get() == Py_None) {
      bytes_written_ += src.size();
      return src.size();
    }
    PyResult<uint64_t> n = to_u64(result.get());
    if (!n) {
      std::move(n).error().restore();
      return std::unexpected(raised_.take_pending());
    }
    if (*n > src.size()) {
      return io_fail(IoErrorKind::Other, format("write() reported {} bytes written for a buffer "
                                                "of {}",
                                                *n, src.size()));
    }
    bytes_written_ += *n;
    return static_cast<size_t>(*n);
  }

  // The bytes the object has accepted so far.
  uint64_t bytes_written() const { return bytes_written_; }
  StreamExceptions& raised() { return raised_; }

  IoResult<uint64_t> seek(int64_t offset, Whence whence) override {
    GilHold locked;
    return position_from(raised_, call_seek(seek_.get(), offset, whence), tell_.get());
  }

  IoStatus flush() override {
    if (!flush_) return {};
    GilHold locked;
    Ref result = Ref::steal(PyObject_CallNoArgs(flush_.get()));
    if (!result) return std::unexpected(raised_.take_pending());
    return {};
  }

 private:
  Ref write_, seek_, tell_, flush_;
  uint64_t bytes_written_ = 0;
  StreamExceptions raised_;
};

// The exception for a failure at the file-system path `path`: the OSError
// subclass that matches errno (which the OSError constructor picks), with
// errno, the system's text as `strerror`, and the path as `filename`;
// MemoryError for exhausted memory; what the signal handler raised for an
// interruption.
PyErr path_exception(const IoError& error, const std::string& path) {
  if (error.kind == IoErrorKind::Interrupted) return error_to_exception(to_error(error));
  if (error.kind != IoErrorKind::Os) return PyErr::lazy(PyExc_OSError, error.text);
  if (error.os_code == ENOMEM) return PyErr::lazy(PyExc_MemoryError, error.text);
  return PyErr::lazy_os(PyExc_OSError, error.os_code, error.text, path);
}

// The file-system path of a str or of a path-like object that yields a str;
// nothing for any other object (bytes paths included).
PyResult<std::optional<std::string>> as_path(PyObject* object) {
  Ref path = Ref::steal(PyOS_FSPath(object));
  if (!path) {
    PyErr_Clear();
    return std::nullopt;
  }
  if (!PyUnicode_Check(path.get())) return std::nullopt;
  Ref encoded = Ref::steal(PyUnicode_EncodeFSDefault(path.get()));
  if (!encoded) return fetched();
  std::string text(PyBytes_AS_STRING(encoded.get()),
                   static_cast<size_t>(PyBytes_GET_SIZE(encoded.get())));
  if (text.find('\0') != std::string::npos) return raise(PyExc_ValueError, "embedded null byte");
  return text;
}

// The attribute, or a null reference when the object has none; any other
// failure of the lookup propagates.
PyResult<Ref> optional_attr(PyObject* object, const char* name) {
  Ref value = Ref::steal(PyObject_GetAttrString(object, name));
  if (value) return value;
  if (!PyErr_ExceptionMatches(PyExc_AttributeError)) return fetched();
  PyErr_Clear();
  return Ref();
}

// The bound method `name`, or TypeError "Object must have a '{name}' method".
PyResult<Ref> required_method(PyObject* object, const char* name) {
  Ref value = Ref::steal(PyObject_GetAttrString(object, name));
  if (value) return value;
  PyErr_Clear();
  return raise(PyExc_TypeError, format("Object must have a '{}' method", name));
}

// `read`, `seek` and `tell`, checked in that order after `primary` (the
// method that makes the object a reader or a writer).
struct StreamMethods {
  Ref primary, seek, tell;
};

PyResult<StreamMethods> stream_methods(PyObject* object, const char* primary) {
  VOQ_TRY(Ref has, optional_attr(object, primary));
  if (!has) {
    return raise(PyExc_TypeError,
                 format("Expected a file path or a file-like object with a '{}' method", primary));
  }
  StreamMethods methods;
  for (auto [name, slot] : {std::pair{primary, &methods.primary}, std::pair{"seek", &methods.seek},
                            std::pair{"tell", &methods.tell}}) {
    VOQ_TRY(Ref method, required_method(object, name));
    *slot = std::move(method);
  }
  return methods;
}

// ---------------------------------------------------------------------------
// Reading.

PyResult<Compact> read_path(const std::string& path, std::optional<uint64_t> offset,
                            std::optional<uint64_t> len, bool mmap, ArrayParams params,
                            bool strict) {
  GilRelease unlocked;
  const uint64_t start = offset.value_or(0);
  uint64_t length = 0;
  if (len) {
    length = *len;
  } else {
    IoResult<File> file = File::open_read(path, &check_signals_during_read);
    if (!file) return std::unexpected(path_exception(file.error(), path));
    IoResult<uint64_t> size = file->size();
    if (!size) return std::unexpected(path_exception(size.error(), path));
    if (start > *size) return raise(PyExc_ValueError, "offset is out of bounds");
    length = *size - start;
  }
  InterruptPoll interrupt(&check_signals_during_read);
  return from_core(
      mmap ? open_archive_mapped(path, start, length, std::move(params), strict, &interrupt)
           : open_archive_from_file(path, start, length, std::move(params), strict, &interrupt));
}

// How many bytes `reader` has from its position on, found by seeking to its
// end and back. Nothing when it cannot seek (its first `seek`, to where it
// is, raises an `Exception`, as a pipe's does, or gives no position): it is
// then read to the archive's end and no further, so what follows stays in it
// for the next read. A reader that seeks there but fails on the
// way to its end or back has failed: that is the call's error, as is an
// exception that is not an `Exception`.
PyResult<std::optional<uint64_t>> bytes_held(PyReader& reader) {
  StreamExceptions& raised = reader.raised();
  const IoResult<uint64_t> start = reader.seek(0, Whence::Current);
  if (!start) {
    raised.forget_ordinary();
    return raised.put_back(PyResult<std::optional<uint64_t>>(std::nullopt));
  }
  IoResult<uint64_t> end = reader.seek(0, Whence::End);
  if (end) {
    IoResult<uint64_t> back = reader.seek(static_cast<int64_t>(*start), Whence::Start);
    if (!back) end = std::unexpected(std::move(back).error());
  }
  if (!end) {
    return raised.put_back(
        from_core(Result<std::optional<uint64_t>>(std::unexpected(Error(end.error())))));
  }
  return std::optional(*end - std::min(*end, *start));
}

PyResult<Compact> read_reader(PyObject* object, std::optional<uint64_t> offset,
                              std::optional<uint64_t> len, bool mmap, ArrayParams params,
                              bool strict) {
  VOQ_TRY(StreamMethods methods, stream_methods(object, "read"));
  if (offset) return raise(PyExc_ValueError, "offset is not supported for file-like readers");
  if (mmap) return raise(PyExc_ValueError, "mmap=True is not supported for file-like readers");
  VOQ_TRY(Ref readinto, optional_attr(object, "readinto"));
  PyReader reader(std::move(methods.primary), std::move(readinto), std::move(methods.seek),
                  std::move(methods.tell));
  VOQ_TRY(const std::optional<uint64_t> held, bytes_held(reader));
  BufferedReader buffered(reader);
  InterruptPoll interrupt(&check_signals_during_read);
  return reader.raised().put_back(from_core(
      open_archive_from_stream(buffered, len, held, std::move(params), strict, &interrupt)));
}

PyResult<Ref> read_array_impl(PyObject* source, PyObject* params_dict,
                              std::optional<uint64_t> offset, std::optional<uint64_t> len,
                              bool mmap, ValidationMode validation) {
  VOQ_TRY(ArrayParams params, parse_array_params(params_dict));
  const bool strict = validation != ValidationMode::Minimal;
  VOQ_TRY(std::optional<std::string> path, as_path(source));
  VOQ_TRY(Compact compact, path
                               ? read_path(*path, offset, len, mmap, std::move(params), strict)
                               : read_reader(source, offset, len, mmap, std::move(params), strict));
  return wrap_array(new_array(std::move(compact)));
}

// ---------------------------------------------------------------------------
// Writing.

// Either the whole archive is in place at `path` or the file system is left
// as it was: a new file appears only when complete, and an append that fails
// is cut back off, whatever stops the write (an error, a panic, a failed
// allocation, an interruption).
PyStatus write_path(ArrayValue& value, const std::string& path, bool append, ArrayParams& params) {
  GilRelease unlocked;
  const InterruptCheck check = &check_signals_during_read;
  for (;;) {
    IoResult<PathWrite> target =
        append ? PathWrite::append(path, check) : PathWrite::create_new(path, check);
    if (!target) return std::unexpected(path_exception(target.error(), path));
    {
      BufferedWriter buffered(target->file());
      VOQ_TRY(ReadContextGuard guard, take_read_context(value));
      PyStatus written = from_core(write_array(value.array, buffered, params, guard.context()));
      if (!written) {
        buffered.discard();
        return written;
      }
      if (IoStatus out = buffered.write_out_buffer(); !out) {
        buffered.discard();
        return std::unexpected(path_exception(out.error(), path));
      }
    }
    IoStatus committed = target->commit();
    // An append that found no file lost the race to create it: it is made
    // again, appended to the file of the writer that won.
    if (!committed && append && committed.error().os_code == EEXIST) continue;
    if (!committed) return std::unexpected(path_exception(committed.error(), path));
    return {};
  }
}

// Whether `object` is a file opened for appending (a `mode` with "a", or a
// descriptor in O_APPEND mode). An object that cannot tell is taken not to be.
PyResult<bool> opened_for_appending(PyObject* object) {
  VOQ_TRY(Ref mode, optional_attr(object, "mode"));
  if (mode && PyUnicode_Check(mode.get())) {
    const char* text = PyUnicode_AsUTF8(mode.get());
    if (text == nullptr) return fetched();
    if (std::strchr(text, 'a') != nullptr) return true;
  }
  Ref fileno = Ref::steal(PyObject_CallMethod(object, "fileno", nullptr));
  const long fd = fileno ? PyLong_AsLong(fileno.get()) : -1;
  if (PyErr_Occurred()) {
    // Ctrl-C and the like pass; an object without a descriptor cannot tell.
    if (!PyErr_ExceptionMatches(PyExc_Exception)) return fetched();
    PyErr_Clear();
    return false;
  }
  const int flags = ::fcntl(static_cast<int>(fd), F_GETFL);
  return flags >= 0 && (flags & O_APPEND) != 0;
}

// What a writer took cannot be taken back: a failed write says how much of
// it reached the writer, in a note on its exception.
PyStatus write_writer(ArrayValue& value, PyObject* object, ArrayParams& params) {
  VOQ_TRY(StreamMethods methods, stream_methods(object, "write"));
  // Where every write goes to the end, the archive's tables, written after a
  // seek back, would not land where they belong: refused before anything is
  // written. (A writer that does so without saying it is caught after those
  // writes by the archive writer.)
  VOQ_TRY(const bool appending, opened_for_appending(object));
  if (appending) {
    return raise(PyExc_ValueError,
                 "cannot write an archive to a file opened for appending: every write would go "
                 "to its end, while the archive's tables are written after a seek back (open it "
                 "with 'r+b' and seek to its end instead)");
  }
  // A writer without `flush` is fine; so is one whose lookup fails.
  Ref flush = Ref::steal(PyObject_GetAttrString(object, "flush"));
  if (!flush) PyErr_Clear();
  PyWriter writer(std::move(methods.primary), std::move(methods.seek), std::move(methods.tell),
                  std::move(flush));
  BufferedWriter buffered(writer);
  PyStatus status = [&]() -> PyStatus {
    try {
      {
        GilRelease unlocked;
        VOQ_TRY(ReadContextGuard guard, take_read_context(value));
        VOQ_TRY_STATUS(from_core(write_array(value.array, buffered, params, guard.context())));
      }
      // The archive writer flushed already; this second flush reports a
      // failure of the object's own flush as OSError.
      if (IoStatus flushed = buffered.flush(); !flushed) {
        return raise(PyExc_OSError, flushed.error().text);
      }
      return {};
    } catch (...) {
      return std::unexpected(caught_exception_error());
    }
  }();
  status = writer.raised().put_back(std::move(status));
  if (!status) {
    buffered.discard();
    return std::unexpected(add_note(
        std::move(status).error(),
        format("{} bytes were written to the file-like object before the write failed",
               writer.bytes_written())));
  }
  return {};
}

PyResult<Ref> write_to_impl(PyObject* array, PyObject* destination, bool append,
                            PyObject* params_dict) {
  VOQ_TRY(ArrayParams params, parse_array_params(params_dict));
  VOQ_TRY(Operand operand, operand_from_object(array, params, false));
  // Always an `Array`, so the write can borrow its cached read context.
  VOQ_TRY(Ref source, operand_into_array_object(std::move(operand)));
  ArrayValue& value = array_value(source.get());
  VOQ_TRY(std::optional<std::string> path, as_path(destination));
  VOQ_TRY_STATUS(path ? write_path(value, *path, append, params)
                      : write_writer(value, destination, params));
  return Ref::borrow(Py_None);
}

// `mmap` and `append`: a bool (or NumPy bool) when given, else false.
PyResult<bool> flag_argument(const BoundArgs& args, size_t i, std::string_view name) {
  if (args[i] == nullptr) return false;
  return with_argument_note(name, to_bool(args[i]));
}

PyResult<std::optional<uint64_t>> optional_u64(const BoundArgs& args, size_t i,
                                               std::string_view name) {
  if (args.absent(i)) return std::nullopt;
  VOQ_TRY(uint64_t value, with_argument_note(name, to_u64(args[i])));
  return value;
}

}  // namespace

PyResult<Ref> bind_read_array(const BoundArgs& args) {
  VOQ_TRY(auto* params, params_argument(args[1]));
  VOQ_TRY(std::optional<uint64_t> offset, optional_u64(args, 2, "offset"));
  VOQ_TRY(std::optional<uint64_t> len, optional_u64(args, 3, "len"));
  VOQ_TRY(bool mmap, flag_argument(args, 4, "mmap"));
  ValidationMode validation = ValidationMode::Unset;
  if (!args.absent(5)) {
    VOQ_TRY(ValidationMode mode, with_argument_note("validation", parse_validation_mode(args[5])));
    validation = mode;
  }
  return read_array_impl(args.required(0), params, offset, len, mmap, validation);
}

PyResult<Ref> bind_write_array(const BoundArgs& args) {
  VOQ_TRY(bool append, flag_argument(args, 2, "append"));
  VOQ_TRY(auto* params, params_argument(args[3]));
  return write_to_impl(args.required(0), args.required(1), append, params);
}

}  // namespace voq::py
