// The strict JSON reader and writer: whatever text comes in, the reader
// refuses it or gives a value that the writer turns back into the same value,
// and the strict accessors never convert between types.

#include <cmath>
#include <cstdint>
#include <string_view>
#include <utility>
#include <vector>

#include "fuzz/FuzzInput.h"
#include "platform/Json.h"
#include "platform/Text.h"

namespace json = platform::json;
using platform::Json;

namespace {

void checkAccessors(const Json& value) {
  auto integer = json::integer(value);
  auto number = json::number(value);
  FUZZ_CHECK(!integer || value.is_number_integer());
  FUZZ_CHECK(!integer || number);
  FUZZ_CHECK(!number || (value.is_number() && std::isfinite(*number)));
  FUZZ_CHECK(json::boolean(value).has_value() == value.is_boolean());
  FUZZ_CHECK(json::string(value).has_value() == value.is_string());
  FUZZ_CHECK((json::object(value) != nullptr) == value.is_object());
  FUZZ_CHECK((json::array(value) != nullptr) == value.is_array());
  if (const auto* text = value.get_ptr<const std::string*>()) FUZZ_CHECK(platform::text::isValidUTF8(*text));
}

// Every value of a tree with its nesting level (0 for the whole value, 1
// inside the outermost array or object), without recursing once per level.
template <class Visit>
void forEachValue(const Json& root, Visit visit) {
  std::vector<std::pair<const Json*, std::size_t>> open{{&root, 0}};
  while (!open.empty()) {
    auto [value, level] = open.back();
    open.pop_back();
    visit(*value, level);
    if (value->is_structured())
      for (const auto& child : *value) open.emplace_back(&child, level + 1);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto result = json::parseText(text);
  // Refused with the reader's error, or read: never both, never neither.
  FUZZ_CHECK(result.value.has_value() != static_cast<bool>(result.error));
  FUZZ_CHECK(!result.tooDeep || result.error);
  auto& value = result.value;
  FUZZ_CHECK(json::parseObject(text).has_value() == (value && value->is_object()));
  try {
    FUZZ_CHECK(json::read(text) == value);
  } catch (const Json::parse_error&) {
    FUZZ_CHECK(!value);
  }
  if (!value) return 0;

  // JSON text is UTF-8 throughout, and a NUL can only stand escaped in it.
  FUZZ_CHECK(platform::text::isValidUTF8(text));
  FUZZ_CHECK(text.find('\0') == std::string_view::npos);

  forEachValue(*value, [](const Json& v, std::size_t level) {
    // Only kMaxDepth arrays and objects may stand one inside another.
    FUZZ_CHECK(level < json::kMaxDepth || !v.is_structured());
    checkAccessors(v);
    if (v.is_object())
      for (const auto& [key, member] : v.items()) FUZZ_CHECK(json::member(v, key) == &member);
  });

  std::string written = json::dump(*value);
  FUZZ_CHECK(json::parse(written) == *value);
  FUZZ_CHECK(json::parse(json::dumpEscapingSlashes(*value)) == *value);
  FUZZ_CHECK(written.find('\n') == std::string::npos);
  return 0;
}
