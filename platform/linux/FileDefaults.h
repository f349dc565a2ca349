#pragma once
// The user defaults kept in one JSON object file, rewritten atomically on every
// change. A file that cannot be read or parsed counts as empty and is replaced
// at the next change.

#include <string>

#include "platform/Defaults.h"

namespace platform {

class FileDefaults final : public Defaults {
 public:
  explicit FileDefaults(std::string path);
  // $XDG_CONFIG_HOME/<folder>/defaults.json
  static std::string defaultPath(const std::string& folder);

  std::optional<Json> get(const std::string& key) const override;
  void set(const std::string& key, const Json& value) override;
  void remove(const std::string& key) override;

 private:
  void save() const;

  std::string path_;
  Json values_ = Json::object();
};

}  // namespace platform
