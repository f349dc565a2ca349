#pragma once
// The keychain: small secrets kept by the system as generic passwords, each
// named by a service and an account.
//
// SecretKeychain (platform/linux) keeps them in the Secret Service (the
// desktop's keyring, over D-Bus); MemoryKeychain (platform/testing) in memory,
// with scriptable answers for tests. Secrets never fall back to a plain file:
// without a keychain, callers get `unavailable` and fail.
//
//   auto item = keychain.lookup("com.quorvane.live.history.v1", scope);
//   if (item.status == platform::Keychain::Status::notFound) ...

#include <memory>
#include <string>

#include "platform/Bytes.h"

namespace platform {

class Keychain {
 public:
  enum class Status {
    success,
    notFound,     // lookup and remove: no such item
    duplicate,    // add: an item with that service and account exists already
    unavailable,  // no keychain could be reached, or it is locked
    failed,       // the keychain refused or failed the request
  };
  struct Item {
    Status status = Status::failed;
    Bytes data;  // the secret, when found
  };

  virtual ~Keychain() = default;
  // Any thread; blocks until the keychain answers.
  virtual Item lookup(const std::string& service, const std::string& account) = 0;
  // Never replaces an existing item: answers `duplicate` instead.
  virtual Status add(const std::string& service, const std::string& account, const Bytes& data) = 0;
  // Replaces the secret of an existing item; `notFound` when there is none.
  virtual Status update(const std::string& service, const std::string& account, const Bytes& data) = 0;
  virtual Status remove(const std::string& service, const std::string& account) = 0;
};

// The user's keychain (one per process).
std::shared_ptr<Keychain> systemKeychain();

}  // namespace platform
