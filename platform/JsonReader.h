#pragma once
// The first reader of outside JSON text (json::parseText): well-formed text
// read straight from its bytes into the library's value, by the library's own
// rules, so that the value is the one the library would build. The library's
// lexer costs several times more on the lane's 50 messages a second.
//
// It reads only what it is sure of: strict UTF-8 and the library's escapes,
// integers typed as the library types them (unsigned when not negative),
// finite doubles, nesting up to `maxDepth`. Everything else (every refusal,
// but also a byte-order mark, an integer beyond 64 bits, a double it cannot
// convert exactly) it declines, and the library reads the text instead, with
// its own verdict and error.

#include <cstddef>
#include <string_view>

#include <nlohmann/json.hpp>

#include "platform/JsonFwd.h"

namespace platform::json {

// True with `out` set to the value of the whole text; false when the library
// must read it (`out` is then unspecified).
bool readDirect(std::string_view text, std::size_t maxDepth, Json& out);

// One member of a flat object, read in place.
struct FlatMember {
  std::string_view name;
  bool isString = false;
  std::string_view text;  // a string's characters, when the value is a string
  Json scalar;            // the number, boolean or null otherwise
};
using FlatVisitor = void (*)(void* context, const FlatMember& member);

// Reads a text that is one object whose values are no arrays or objects and
// whose names and strings hold no escapes, by the rules readDirect reads it
// with, handing `visit` each member in turn (a repeated name comes again; the
// later one stands, as in the value). False for any other text, also once
// some members have been handed over: they then mean nothing.
bool readFlatObject(std::string_view text, FlatVisitor visit, void* context);

}  // namespace platform::json
