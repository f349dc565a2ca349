#pragma once
// The user defaults: small JSON values stored by string key.
// FileDefaults (platform/linux) keeps them in one JSON file; MemoryDefaults
// (platform/testing) keeps them in memory for tests.

#include <memory>
#include <optional>
#include <string>

#include "platform/Json.h"

namespace platform {

class Defaults {
 public:
  virtual ~Defaults() = default;
  virtual std::optional<Json> get(const std::string& key) const = 0;
  virtual void set(const std::string& key, const Json& value) = 0;
  virtual void remove(const std::string& key) = 0;
};

// The application's user defaults: one store per process, so that every
// owner sees the others' changes (main thread).
std::shared_ptr<Defaults> standardDefaults();

}  // namespace platform
