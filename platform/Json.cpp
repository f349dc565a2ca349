/*
 * Strict lookups on parsed JSON values, and the way text becomes such a value and goes back to
 * text. The keyed accessors find the member first and then apply the accessor for a bare value, so
 * a missing key and a wrong type give the same empty answer. parseText() tries readDirect() and,
 * when that declines, runs the library's SAX parser into DepthLimitedBuilder, which remembers why
 * it stopped. The other reading functions repackage the ParseResult as an optional or as an
 * exception.
 */
#include "platform/Json.h"

#include <cmath>
#include <cstring>
#include <limits>
#include <type_traits>

#include "platform/JsonReader.h"

namespace platform::json {

// The pointer leads into `object`, so it is good only while that value lives and keeps the member.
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
  // The unsigned case has to come first, because is_number_integer() is true for unsigned values
  // too. 9223372036854775807 passes; 9223372036854775808 is absent instead of wrapping to a
  // negative number.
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
  // Integers beyond 2^53 may be rounded here: 9007199254740993 comes back as 9007199254740992.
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

const std::string* stringRef(const Json& o, std::string_view key) {
  auto* m = member(o, key);
  return m && m->is_string() ? m->get_ptr<const std::string*>() : nullptr;
}

namespace {

// The library's own value builder, stopped at the first level beyond the limit.
class DepthLimitedBuilder {
 public:
  using Builder = nlohmann::detail::json_sax_dom_parser<Json>;

  // With exceptions off, the builder signals an error by returning false instead of throwing,
  // which lets parse_error() below keep it. `root` is filled in place and must outlive this
  // object.
  DepthLimitedBuilder(Json& root, std::size_t maxDepth) : builder_(root, /*allow_exceptions_=*/false), maxDepth_(maxDepth) {}

  bool null() { return builder_.null(); }
  bool boolean(bool value) { return builder_.boolean(value); }
  bool number_integer(Json::number_integer_t value) { return builder_.number_integer(value); }
  bool number_unsigned(Json::number_unsigned_t value) { return builder_.number_unsigned(value); }
  bool number_float(Json::number_float_t value, const std::string& text) { return builder_.number_float(value, text); }
  bool string(std::string& value) { return builder_.string(value); }
  bool binary(Json::binary_t& value) { return builder_.binary(value); }
  bool start_object(std::size_t elements) { return enter() && builder_.start_object(elements); }
  bool key(std::string& value) { return builder_.key(value); }
  bool end_object() {
    --depth_;
    return builder_.end_object();
  }
  bool start_array(std::size_t elements) { return enter() && builder_.start_array(elements); }
  bool end_array() {
    --depth_;
    return builder_.end_array();
  }
  template <class Exception>
  bool parse_error(std::size_t position, const std::string& token, const Exception& error) {
    // The error is kept as an exception_ptr so that it outlasts the parse and read() can rethrow
    // it with its type intact.
    if constexpr (std::is_same_v<Exception, Json::parse_error>) {
      error_ = std::make_exception_ptr(error);
    } else {  // a number beyond a double comes as out_of_range: callers expect the reader's error
      error_ = std::make_exception_ptr(Json::parse_error::create(101, position, error.what(), nullptr));
    }
    return builder_.parse_error(position, token, error);
  }

  bool tooDeep() const { return tooDeep_; }
  std::exception_ptr error() const { return error_; }

 private:
  // Counts the level being opened; the end_ methods give it back, so siblings do not add up. With
  // a limit of 2, [[1],[2]] is read, while [[[1]]] stops at its third bracket. Returning false
  // ends the parse without a call to parse_error(), so error_ stays null and tooDeep_ alone tells
  // the cause.
  bool enter() {
    if (++depth_ <= maxDepth_) return true;
    tooDeep_ = true;
    return false;
  }

  Builder builder_;
  const std::size_t maxDepth_;
  std::size_t depth_ = 0;
  bool tooDeep_ = false;
  std::exception_ptr error_;
};

}  // namespace

ParseResult parseText(std::string_view text, std::size_t maxDepth) {
  ParseResult result;
  {
    // Most text is read directly; the library reads the rest and has the last word on every refusal.
    Json value;
    if (readDirect(text, maxDepth, value)) {
      result.value = std::move(value);
      return result;
    }
  }
  // No JSON text holds a raw NUL, but the library takes one for the end of the input.
  if (const void* nul = text.empty() ? nullptr : std::memchr(text.data(), 0, text.size())) {
    // The reported position counts from 1: a NUL at index 1 is reported at 2.
    auto at = static_cast<std::size_t>(static_cast<const char*>(nul) - text.data());
    result.error = std::make_exception_ptr(Json::parse_error::create(101, at + 1, "NUL byte in JSON text", nullptr));
    return result;
  }
  // Starts from a fresh value, since the one readDirect() declined may be partly filled.
  Json value;
  DepthLimitedBuilder builder(value, maxDepth);
  const char* begin = text.data();
  bool ok = Json::sax_parse(begin, begin + text.size(), &builder);
  if (ok) {
    result.value = std::move(value);
  } else if (builder.tooDeep()) {
    result.tooDeep = true;
    result.error = std::make_exception_ptr(Json::parse_error::create(
        101, 0, "nesting deeper than " + std::to_string(maxDepth) + " levels", nullptr));
  } else {
    result.error = builder.error();
    // A refusal has to carry an error, because read() rethrows it and rethrowing a null
    // exception_ptr is undefined.
    if (!result.error)
      result.error = std::make_exception_ptr(Json::parse_error::create(101, 0, "invalid JSON text", nullptr));
  }
  return result;
}

std::optional<Json> parse(std::string_view text, std::size_t maxDepth) {
  return std::move(parseText(text, maxDepth).value);
}

std::optional<Json> parseObject(std::string_view text, std::size_t maxDepth) {
  auto value = parse(text, maxDepth);
  if (!value || !value->is_object()) return std::nullopt;
  return value;
}

Json read(std::string_view text) {
  auto result = parseText(text);
  if (!result.value) std::rethrow_exception(result.error);
  return std::move(*result.value);
}

std::string dump(const Json& value) {
  return value.dump(-1, ' ', /*ensure_ascii=*/false, Json::error_handler_t::replace);
}

std::string dumpEscapingSlashes(const Json& value) {
  // In compact JSON text a "/" can only stand inside a string.
  std::string text = dump(value);
  // The text a/b becomes a\/b. The reserve leaves room for eight slashes before the string may
  // have to grow.
  std::string out;
  out.reserve(text.size() + 8);
  for (char c : text) {
    if (c == '/') out += '\\';
    out += c;
  }
  return out;
}

}  // namespace platform::json
