#pragma once
// The keychain in the desktop's Secret Service (GNOME Keyring, KWallet and
// the like), through libsecret. Items live in the default collection with the
// attributes "service" and "account"; their secret is stored as binary.

#include "platform/Keychain.h"

namespace platform {

class SecretKeychain final : public Keychain {
 public:
  Item lookup(const std::string& service, const std::string& account) override;
  Status add(const std::string& service, const std::string& account, const Bytes& data) override;
  Status update(const std::string& service, const std::string& account, const Bytes& data) override;
  Status remove(const std::string& service, const std::string& account) override;
};

}  // namespace platform
