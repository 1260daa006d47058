// The public surface of the module as data: the row types of the member
// tables (module functions, `Array` members, `Array` slots) and the row
// constructors. Registration, text signatures, docstrings, argument specs and
// the exported stub records are all derived from the rows.
#pragma once

#include "util/py.h"

#include <span>
#include <string_view>

#include "util/call.h"

namespace voq::py {

enum class MemberKind : uint8_t {
  FastCall,  // positional and keyword arguments
  NoArgs,    // a method without arguments
  Getter,    // a read-only property
};

// The body of a function, method or getter. A method's (and a getter's)
// arguments hold the array in slot 0, so a function whose first parameter
// is the array serves as its method unchanged.
using Body = PyResult<Ref> (*)(const BoundArgs& args);

// A module function or a member of `Array`. An entry without a body is an
// operation that has not landed yet: it keeps its place in the table (and so
// in the registration order) but is not registered.
struct FunctionEntry {
  std::string_view name;
  MemberKind kind = MemberKind::FastCall;
  std::span<const Param> params;  // a method's without self
  std::string_view returns;       // annotation of the result
  std::string_view doc;           // prose; the text signature is prepended
  Body body = nullptr;
  // Kept apart from the body pointer: whether a function's address is null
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

constexpr Param req(std::string_view name, std::string_view annotation) {
  return {name, annotation, {}, ParamKind::PositionalOrKeyword, {}};
}
constexpr Param opt(std::string_view name, std::string_view annotation,
                    std::string_view default_text) {
  return {name, annotation, default_text, ParamKind::PositionalOrKeyword, {}};
}
constexpr Param kw(std::string_view name, std::string_view annotation,
                   std::string_view default_text) {
  return {name, annotation, default_text, ParamKind::KeywordOnly, {}};
}
constexpr Param posonly(std::string_view name, std::string_view annotation,
                        std::string_view default_text = {}) {
  return {name, annotation, default_text, ParamKind::PositionalOnly, {}};
}

inline constexpr std::string_view ANNOTATION_ARRAY = "Array";

// A module function (or a method of its own, params without self); one
// without a body keeps its place only.
constexpr FunctionEntry fn(std::string_view name, std::span<const Param> params,
                           std::string_view doc, std::string_view returns = ANNOTATION_ARRAY) {
  return {name, MemberKind::FastCall, params, returns, doc, nullptr, false};
}
constexpr FunctionEntry fn(std::string_view name, std::span<const Param> params,
                           std::string_view doc, Body body,
                           std::string_view returns = ANNOTATION_ARRAY) {
  return {name, MemberKind::FastCall, params, returns, doc, body, true};
}
// A method without parameters of its own.
constexpr FunctionEntry noargs(std::string_view name, std::string_view doc, Body body,
                               std::string_view returns) {
  return {name, MemberKind::NoArgs, {}, returns, doc, body, true};
}
constexpr FunctionEntry getter(std::string_view name, std::string_view returns,
                               std::string_view doc, Body body) {
  return {name, MemberKind::Getter, {}, returns, doc, body, true};
}

// The row of the function `name` in `functions`; a name that is not there
// stops the compilation.
template <size_t N>
constexpr const FunctionEntry& function_row(const FunctionEntry (&functions)[N],
                                            std::string_view name) {
  for (const FunctionEntry& entry : functions) {
    if (entry.name == name) return entry;
  }
  throw "no module function of that name";
}

// The `Array` method `name` derived from the module function `function`
// whose first parameter is the array: the function's other parameters, its
// result and body (present when the function is), its own one-sentence
// `doc`. Without other parameters it is a method taking no arguments.
constexpr FunctionEntry method_of(const FunctionEntry& function, std::string_view name,
                                  std::string_view doc) {
  std::span<const Param> params = function.params.subspan(1);
  return {name,
          params.empty() ? MemberKind::NoArgs : MemberKind::FastCall,
          params,
          function.returns,
          doc,
          function.body,
          function.available};
}

// The read-only property `name` of `Array` derived from the module function
// `function` the same way: the function's body run with the array alone
// (its other parameters absent), its result, its own `doc`.
constexpr FunctionEntry getter_of(const FunctionEntry& function, std::string_view name,
                                  std::string_view doc) {
  return {name, MemberKind::Getter, {}, function.returns, doc, function.body, function.available};
}

// Builds the `Array` type (once per process) from the member and slot tables.
PyResult<PyTypeObject*> create_array_type();

}  // namespace voq::py
