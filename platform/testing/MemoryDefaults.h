/*
 * Keeps settings in a public map that a test can fill or inspect directly; get returns a copy, or
 * nullopt for an absent key.
 */
#pragma once
// User defaults in memory, for tests.

#include <map>

#include "platform/Defaults.h"

namespace platform {

class MemoryDefaults final : public Defaults {
 public:
  std::optional<Json> get(const std::string& key) const override {
    auto it = values.find(key);
    if (it == values.end()) return std::nullopt;
    return it->second;
  }
  void set(const std::string& key, const Json& value) override { values[key] = value; }
  void remove(const std::string& key) override { values.erase(key); }

  std::map<std::string, Json> values;
};

}  // namespace platform
