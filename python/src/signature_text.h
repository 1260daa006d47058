// Compile-time text building: every docstring and stub record is a
// constant array of characters, sized by a first counting pass over the
// same writer.
#pragma once

#include <array>
#include <cstddef>
#include <span>
#include <string_view>

#include "members.h"

namespace voq::py {

// Runs in two modes: with a null `out` it only counts, otherwise it also stores each character.
// Nothing checks bounds, so the buffer must hold what the counting pass measured, and a write
// function must emit the same text on both passes.
struct TextWriter {
  char* out = nullptr;
  size_t length = 0;

  constexpr void put(char c) {
    if (out != nullptr) out[length] = c;
    ++length;
  }
  constexpr void put(std::string_view text) {
    for (char c : text) put(c);
  }
  constexpr void json_string(std::string_view text) {
    constexpr char kHex[] = "0123456789abcdef";
    put('"');
    for (char c : text) {
      // Plain char may be signed; without the cast a UTF-8 byte such as 0xC3 would be negative and
      // pass for a control character. Bytes from 0x80 up are copied unchanged.
      const auto byte = static_cast<unsigned char>(c);
      if (c == '"' || c == '\\') {
        put('\\');
        put(c);
      } else if (c == '\n') {
        put("\\n");
      } else if (c == '\r') {
        put("\\r");
      } else if (c == '\t') {
        put("\\t");
      } else if (byte < 0x20) {
        put("\\u00");
        put(kHex[byte >> 4]);
        put(kHex[byte & 0xF]);
      } else {
        put(c);
      }
    }
    put('"');
  }
};

// N must be text_length of the same `write`. The extra element stays zero from the initialization,
// so data() can be used as a C string.
template <size_t N, class Write>
constexpr std::array<char, N + 1> build_text(Write write) {
  std::array<char, N + 1> text{};
  TextWriter writer{text.data(), 0};
  write(writer);
  return text;
}

// Leaves out the terminator, which build_text adds itself.
template <class Write>
constexpr size_t text_length(Write write) {
  TextWriter writer;
  write(writer);
  return writer.length;
}

// A method with a required `a`, `b` defaulting to None and a keyword-only `c` defaulting to 1
// yields "$self, a, b=None, *, c=1". CPython reads the `$` as marking the parameter that a bound
// method hides.
constexpr void write_parameter_list(TextWriter& w, std::span<const Param> params, bool method) {
  bool first = true;
  bool star = false;
  if (method) {
    w.put("$self");
    first = false;
  }
  for (const Param& p : params) {
    if (!first) w.put(", ");
    first = false;
    // The bare star goes in once, before the first keyword-only parameter.
    if (p.keyword_only() && !star) {
      w.put("*, ");
      star = true;
    }
    w.put(p.name_in(method));
    if (!p.required()) {
      w.put('=');
      w.put(p.default_text);
    }
  }
}

// The docstring: the text signature line, "--", an empty line, the prose.
// Getters have prose only.
constexpr void write_docstring(TextWriter& w, const FunctionEntry& e, bool method) {
  if (e.kind != MemberKind::Getter) {
    w.put(e.name);
    w.put('(');
    write_parameter_list(w, e.params, method);
    // CPython looks for exactly this separator to split the docstring into __text_signature__ and
    // __doc__; with other bytes the signature line would show up in the prose.
    w.put(")\n--\n\n");
  }
  w.put(e.doc);
}

constexpr std::string_view param_kind_name(ParamKind kind) {
  switch (kind) {
    case ParamKind::PositionalOrKeyword:
      return "positional_or_keyword";
    case ParamKind::KeywordOnly:
      return "keyword_only";
    case ParamKind::PositionalOnly:
      return "positional_only";
  }
  // Reached only for a value outside the enumerators.
  return "positional_or_keyword";
}

// The leading self entry carries a name and a kind but no annotation. With neither self nor
// parameters the result is an empty list.
constexpr void write_json_arguments(TextWriter& w, std::span<const Param> params, bool with_self,
                                    ParamKind self_kind) {
  w.put("\"arguments\":[");
  bool first = true;
  if (with_self) {
    w.put("{\"name\":\"self\",\"kind\":");
    w.json_string(param_kind_name(self_kind));
    w.put('}');
    first = false;
  }
  for (const Param& p : params) {
    if (!first) w.put(',');
    first = false;
    w.put("{\"name\":");
    w.json_string(p.name_in(with_self));
    w.put(",\"kind\":");
    w.json_string(param_kind_name(p.kind));
    w.put(",\"annotation\":");
    w.json_string(p.annotation);
    // A missing "default" key marks a required parameter. The default is source text in a JSON
    // string, so None appears as "None", not as null.
    if (!p.required()) {
      w.put(",\"default\":");
      w.json_string(p.default_text);
    }
    w.put('}');
  }
  w.put(']');
}

// The record of a callable: its kind, name and parent, its arguments (self
// first for a member of `Array`), its result annotation and docstring prose.
constexpr void write_callable_record(TextWriter& w, std::string_view kind, std::string_view name,
                                     bool member, std::span<const Param> params,
                                     std::string_view returns, std::string_view doc) {
  // Keys and punctuation are written raw, while the values go through json_string, which adds
  // their quotes and escapes.
  w.put("{\"kind\":");
  w.json_string(kind);
  w.put(",\"name\":");
  w.json_string(name);
  w.put(",\"parent\":");
  w.json_string(member ? "voq.Array" : "voq");
  w.put(',');
  write_json_arguments(w, params, member, ParamKind::PositionalOnly);
  w.put(",\"returns\":");
  w.json_string(returns);
  w.put(",\"doc\":");
  w.json_string(doc);
  w.put('}');
}

constexpr void write_function_record(TextWriter& w, const FunctionEntry& e, bool method) {
  // `method` is tested first, so a module-level entry is a "function" whatever its MemberKind.
  const std::string_view kind = !method                        ? "function"
                                : e.kind == MemberKind::Getter ? "property"
                                                               : "method";
  write_callable_record(w, kind, e.name, method, e.params, e.returns, e.doc);
}

// The name is a separate argument because one slot row can list several method names, each with
// its own record.
constexpr void write_slot_record(TextWriter& w, const SlotEntry& s, std::string_view name) {
  write_callable_record(w, "slot_method", name, true, s.params, s.returns, s.doc);
}

// Parent and annotation are fixed, so this fits only string attributes of the module.
constexpr void write_attribute_record(TextWriter& w, std::string_view name, std::string_view value,
                                      std::string_view doc) {
  w.put("{\"kind\":\"attribute\",\"name\":");
  w.json_string(name);
  w.put(",\"parent\":\"voq\",\"annotation\":\"str\",\"value\":");
  w.json_string(value);
  w.put(",\"doc\":");
  w.json_string(doc);
  w.put('}');
}

}  // namespace voq::py
