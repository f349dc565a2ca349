#include "platform/Json.h"

#include <cmath>
#include <limits>

namespace platform::json {

const Json* member(const Json& object, std::string_view key) {
  if (!object.is_object()) return nullptr;
  auto it = object.find(key);
  return it == object.end() ? nullptr : &*it;
}

std::optional<bool> boolean(const Json& value) {
  if (!value.is_boolean()) return std::nullopt;
  return value.get<bool>();
}

std::optional<std::int64_t> integer(const Json& value) {
  if (value.is_number_unsigned()) {
    auto v = value.get<std::uint64_t>();
    if (v > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) return std::nullopt;
    return static_cast<std::int64_t>(v);
  }
  if (value.is_number_integer()) return value.get<std::int64_t>();
  return std::nullopt;
}

std::optional<double> number(const Json& value) {
  if (value.is_number_float()) {
    double v = value.get<double>();
    if (!std::isfinite(v)) return std::nullopt;
    return v;
  }
  if (value.is_number_unsigned()) return static_cast<double>(value.get<std::uint64_t>());
  if (value.is_number_integer()) return static_cast<double>(value.get<std::int64_t>());
  return std::nullopt;
}

std::optional<std::string> string(const Json& value) {
  if (!value.is_string()) return std::nullopt;
  return value.get<std::string>();
}

const Json* object(const Json& value) { return value.is_object() ? &value : nullptr; }
const Json* array(const Json& value) { return value.is_array() ? &value : nullptr; }

std::optional<bool> boolean(const Json& o, std::string_view key) {
  auto* m = member(o, key);
  return m ? boolean(*m) : std::nullopt;
}
std::optional<std::int64_t> integer(const Json& o, std::string_view key) {
  auto* m = member(o, key);
  return m ? integer(*m) : std::nullopt;
}
std::optional<double> number(const Json& o, std::string_view key) {
  auto* m = member(o, key);
  return m ? number(*m) : std::nullopt;
}
std::optional<std::string> string(const Json& o, std::string_view key) {
  auto* m = member(o, key);
  return m ? string(*m) : std::nullopt;
}
const Json* object(const Json& o, std::string_view key) {
  auto* m = member(o, key);
  return m ? object(*m) : nullptr;
}
const Json* array(const Json& o, std::string_view key) {
  auto* m = member(o, key);
  return m ? array(*m) : nullptr;
}

std::optional<Json> parse(std::string_view text) {
  Json value = Json::parse(text.begin(), text.end(), nullptr, /*allow_exceptions=*/false);
  if (value.is_discarded()) return std::nullopt;
  return value;
}

std::optional<Json> parseObject(std::string_view text) {
  auto value = parse(text);
  if (!value || !value->is_object()) return std::nullopt;
  return value;
}

std::string dump(const Json& value) {
  return value.dump(-1, ' ', /*ensure_ascii=*/false, Json::error_handler_t::replace);
}

std::string dumpEscapingSlashes(const Json& value) {
  // In compact JSON text a "/" can only stand inside a string.
  std::string text = dump(value);
  std::string out;
  out.reserve(text.size() + 8);
  for (char c : text) {
    if (c == '/') out += '\\';
    out += c;
  }
  return out;
}

}  // namespace platform::json
