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

#include <cstdint>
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

// Parses JSON text; absent when it is not valid JSON (including invalid UTF-8).
std::optional<Json> parse(std::string_view text);
// An object parsed from text; absent when the text is not a JSON object.
std::optional<Json> parseObject(std::string_view text);

// Compact text. Never throws: invalid UTF-8 in strings is replaced with U+FFFD,
// and non-finite numbers are written as null.
std::string dump(const Json& value);
// As dump, with every "/" written as "\/", as the platform's JSON writer does.
std::string dumpEscapingSlashes(const Json& value);

}  // namespace platform::json
