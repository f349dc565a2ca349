#pragma once
// A keychain in memory, for tests. Any answer can be scripted: an override
// that returns a status answers in place of the store.
//
//   keychain->addOverride = [] { return platform::Keychain::Status::duplicate; };

#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <utility>

#include "platform/Keychain.h"

namespace platform {

class MemoryKeychain final : public Keychain {
 public:
  Item lookup(const std::string& service, const std::string& account) override;
  Status add(const std::string& service, const std::string& account, const Bytes& data) override;
  Status update(const std::string& service, const std::string& account, const Bytes& data) override;
  Status remove(const std::string& service, const std::string& account) override;

  // Sets or replaces an item directly.
  void store(const std::string& service, const std::string& account, const Bytes& data);
  std::optional<Bytes> find(const std::string& service, const std::string& account) const;

  // Called before each request (on the caller's thread); a status it returns is the answer.
  std::function<std::optional<Status>()> lookupOverride;
  std::function<std::optional<Status>()> addOverride;
  std::function<std::optional<Status>()> updateOverride;
  std::function<std::optional<Status>()> removeOverride;

 private:
  mutable std::mutex mutex_;
  std::map<std::pair<std::string, std::string>, Bytes> items_;
};

}  // namespace platform
