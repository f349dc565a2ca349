#pragma once
// JSON values (nlohmann) read with strict types, and written compactly.
//
// Types are never converted: a boolean is not a number, an integer is a JSON
// integer (5.0 is not), a number is an integer or a finite float. Read outside
// values only through these accessors, never with `get<>()` on an unchecked one.
//
//   if (auto seconds = platform::json::integer(answer, "approved_seconds")) ...
//
// The header is heavy; include platform/JsonFwd.h where a declaration will do.

#include <cstddef>
#include <cstdint>
#include <exception>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "platform/JsonFwd.h"

namespace platform::json {

// The member `key` of an object, or null when `object` is not an object or lacks it.
const Json* member(const Json& object, std::string_view key);

std::optional<bool> boolean(const Json& value);
std::optional<std::int64_t> integer(const Json& value);
std::optional<double> number(const Json& value);
std::optional<std::string> string(const Json& value);
const Json* object(const Json& value);
const Json* array(const Json& value);

std::optional<bool> boolean(const Json& object, std::string_view key);
std::optional<std::int64_t> integer(const Json& object, std::string_view key);
std::optional<double> number(const Json& object, std::string_view key);
std::optional<std::string> string(const Json& object, std::string_view key);
const Json* object(const Json& object, std::string_view key);
const Json* array(const Json& object, std::string_view key);
// The string member itself, without a copy; null when it is missing or not a string.
const std::string* stringRef(const Json& object, std::string_view key);

// The deepest nesting of arrays and objects taken from outside text. The
// library copies and serialises values recursively, one stack frame per
// level, so deeper text could exhaust the stack wherever a value is copied.
constexpr std::size_t kMaxDepth = 128;

// What reading a text gave: the value, or why there is none.
struct ParseResult {
  std::optional<Json> value;
  bool tooDeep = false;      // well-formed as far as read, but nested beyond the limit
  std::exception_ptr error;  // when refused: a Json::parse_error describing why
};

// Reads the whole text as one JSON value. Refused: invalid JSON (invalid
// UTF-8 included), a NUL byte anywhere (the library would stop reading
// there), a number beyond a double, and nesting deeper than `maxDepth`.
ParseResult parseText(std::string_view text, std::size_t maxDepth = kMaxDepth);
// The value, or absent when parseText refuses the text.
std::optional<Json> parse(std::string_view text, std::size_t maxDepth = kMaxDepth);
// An object parsed from text; absent when the text is refused or not a JSON object.
std::optional<Json> parseObject(std::string_view text, std::size_t maxDepth = kMaxDepth);
// As parse, for callers that take the reader's error: every refusal, whatever
// its cause, throws Json::parse_error.
Json read(std::string_view text);

// Compact text. Never throws: invalid UTF-8 in strings is replaced with U+FFFD,
// and non-finite numbers are written as null.
std::string dump(const Json& value);
// As dump, with every "/" written as "\/", as the platform's JSON writer does.
std::string dumpEscapingSlashes(const Json& value);

}  // namespace platform::json
