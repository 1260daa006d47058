// The stub records of the module, one JSON text per Python-visible
// item, built at compile time from the member tables and exported for stub
// generators.
#include <array>
#include <cstddef>
#include <iterator>
#include <string_view>
#include <utility>

#include "member_tables.h"
#include "signature_text.h"

namespace voq::py {

namespace {

// The k-th name of a blank-separated list (empty past the end).
constexpr std::string_view nth_name(std::string_view names, size_t k) {
  while (true) {
    const size_t blank = names.find(' ');
    if (k == 0) return names.substr(0, blank);
    if (blank == std::string_view::npos) return {};
    names.remove_prefix(blank + 1);
    --k;
  }
}

constexpr size_t name_count(std::string_view names) {
  size_t n = 0;
  while (!nth_name(names, n).empty()) ++n;
  return n;
}

// Slot methods flattened: (slot row, method name) in table order.
constexpr size_t SLOT_METHOD_COUNT = [] {
  size_t n = 0;
  for (size_t i = 0; i < std::size(ARRAY_SLOTS); ++i) n += name_count(ARRAY_SLOTS[i].methods);
  return n;
}();
static_assert(SLOT_METHOD_COUNT == 37);

struct SlotMethodRef {
  const SlotEntry* slot;
  std::string_view name;
};
constexpr SlotMethodRef slot_method(size_t k) {
  for (size_t i = 0; i < std::size(ARRAY_SLOTS); ++i) {
    const size_t n = name_count(ARRAY_SLOTS[i].methods);
    if (k < n) return {&ARRAY_SLOTS[i], nth_name(ARRAY_SLOTS[i].methods, k)};
    k -= n;
  }
  return {nullptr, {}};
}

// Record numbering: the module, the class, the functions, the members of
// `Array`, its slot methods, the two attributes.
constexpr size_t FUNCTIONS_BASE = 2;
constexpr size_t MEMBERS_BASE = FUNCTIONS_BASE + std::size(MODULE_FUNCTIONS);
constexpr size_t SLOTS_BASE = MEMBERS_BASE + std::size(ARRAY_MEMBERS);
constexpr size_t ATTRIBUTES_BASE = SLOTS_BASE + SLOT_METHOD_COUNT;
constexpr size_t RECORD_COUNT = ATTRIBUTES_BASE + 2;

constexpr bool record_present(size_t i) {
  if (i >= FUNCTIONS_BASE && i < MEMBERS_BASE)
    return MODULE_FUNCTIONS[i - FUNCTIONS_BASE].present();
  if (i >= MEMBERS_BASE && i < SLOTS_BASE) return ARRAY_MEMBERS[i - MEMBERS_BASE].present();
  if (i >= SLOTS_BASE && i < ATTRIBUTES_BASE) return slot_method(i - SLOTS_BASE).slot->present();
  return true;
}

constexpr void write_record(TextWriter& w, size_t i) {
  if (i == 0) {
    w.put("{\"kind\":\"module\",\"name\":\"voq\",\"parent\":null,\"doc\":");
    w.json_string(MODULE_DOC);
    w.put('}');
  } else if (i == 1) {
    w.put("{\"kind\":\"class\",\"name\":\"Array\",\"parent\":\"voq\",\"final\":true,\"doc\":");
    w.json_string(CLASS_DOC);
    w.put('}');
  } else if (i < MEMBERS_BASE) {
    write_function_record(w, MODULE_FUNCTIONS[i - FUNCTIONS_BASE], false);
  } else if (i < SLOTS_BASE) {
    write_function_record(w, ARRAY_MEMBERS[i - MEMBERS_BASE], true);
  } else if (i < ATTRIBUTES_BASE) {
    SlotMethodRef ref = slot_method(i - SLOTS_BASE);
    write_slot_record(w, *ref.slot, ref.name);
  } else if (i == ATTRIBUTES_BASE) {
    write_attribute_record(w, "__version__", VERSION, VERSION_DOC);
  } else {
    write_attribute_record(w, "_build_profile", BUILD_PROFILE, BUILD_PROFILE_DOC);
  }
}

template <size_t I>
struct RecordText {
  static constexpr auto write = [](TextWriter& w) { write_record(w, I); };
  static constexpr auto text = build_text<text_length(write)>(write);
};

constexpr size_t PRESENT_RECORD_COUNT = [] {
  size_t n = 0;
  for (size_t i = 0; i < RECORD_COUNT; ++i) n += record_present(i) ? 1 : 0;
  return n;
}();

// The present records, then a null pointer.
template <size_t... I>
constexpr std::array<const char*, PRESENT_RECORD_COUNT + 1> present_records(
    std::index_sequence<I...>) {
  std::array<const char*, PRESENT_RECORD_COUNT + 1> out{};
  size_t n = 0;
  ((record_present(I) ? (out[n++] = RecordText<I>::text.data(), 0) : 0), ...);
  out[n] = nullptr;
  return out;
}
constexpr auto PRESENT_RECORDS = present_records(std::make_index_sequence<RECORD_COUNT>{});

}  // namespace

}  // namespace voq::py

extern "C" {

// One JSON record per Python-visible item, for stub generators; the module
// never reads them. A null pointer ends the list.
__attribute__((visibility("default"))) extern const char* const* const voq_introspection_records;
__attribute__((visibility("default"))) extern const size_t voq_introspection_record_count;
const char* const* const voq_introspection_records = voq::py::PRESENT_RECORDS.data();
const size_t voq_introspection_record_count = voq::py::PRESENT_RECORD_COUNT;
}
