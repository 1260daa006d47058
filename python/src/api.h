// The public surface of the module as data: one table per kind of member
// (module functions, `Array` members, `Array` slots). Registration, text
// signatures, docstrings, argument specs and the exported introspection
// records are all derived from these tables (api.cc).
#pragma once

#include "util/py.h"

#include <array>
#include <span>
#include <string_view>

#include "util/call.h"

namespace voq::py {

enum class MemberKind : uint8_t {
  FastCall,  // positional and keyword arguments
  NoArgs,    // a method without arguments
  Getter,    // a read-only property
};

using FastBody = PyResult<Ref> (*)(PyObject* self, const BoundArgs& args);
using NoArgsBody = PyResult<Ref> (*)(PyObject* self);

// A module function or a member of `Array`. An entry without a body is an
// operation that has not landed yet: it keeps its place in the table (and so
// in the registration order) but is not registered.
struct FunctionEntry {
  std::string_view name;
  MemberKind kind = MemberKind::FastCall;
  std::span<const Param> params;  // without self
  std::string_view returns;       // annotation of the result
  std::string_view doc;           // prose; the text signature is prepended
  FastBody fast = nullptr;
  NoArgsBody noargs = nullptr;  // no-argument methods and getters
  // Kept apart from the body pointers: whether a function's address is null
  // is not a constant expression in every build (sanitizers).
  bool available = false;

  constexpr bool present() const { return available; }
};

// One type slot of `Array` and the Python methods it answers.
struct SlotEntry {
  int slot;
  std::string_view methods;       // the method names, separated by single blanks
  std::span<const Param> params;  // without self
  std::string_view returns;
  std::string_view doc;
  void* (*function)() = nullptr;  // the slot function
  bool available = false;         // false while its operation is missing

  constexpr bool present() const { return available; }
};

// Builds the `Array` type (once per process) from the member and slot tables.
PyResult<PyTypeObject*> create_array_type();

}  // namespace voq::py
