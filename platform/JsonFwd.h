#pragma once
// The JSON value type, declared without the full library header.

#include <nlohmann/json_fwd.hpp>

namespace platform {
using Json = nlohmann::json;
}
