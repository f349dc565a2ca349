#include "platform/linux/SecretKeychain.h"

#include <libsecret/secret.h>

namespace platform {

namespace {

const SecretSchema kSchema = {
    "com.quorvane.GenericPassword",
    SECRET_SCHEMA_NONE,
    {{"service", SECRET_SCHEMA_ATTRIBUTE_STRING}, {"account", SECRET_SCHEMA_ATTRIBUTE_STRING}, {nullptr, SECRET_SCHEMA_ATTRIBUTE_STRING}},
    0, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr};

// Stores the item, replacing one with the same service and account.
Keychain::Status store(const std::string& service, const std::string& account, const Bytes& data) {
  // The platform's "after first unlock, this device only" has no counterpart
  // here: the collection's own lock protects the item.
  SecretValue* value =
      secret_value_new(reinterpret_cast<const gchar*>(data.data()), static_cast<gssize>(data.size()), "application/octet-stream");
  GError* error = nullptr;
  std::string label = service + " " + account;
  gboolean stored = secret_password_store_binary_sync(&kSchema, SECRET_COLLECTION_DEFAULT, label.c_str(), value, nullptr,
                                                      &error, "service", service.c_str(), "account", account.c_str(),
                                                      nullptr);
  secret_value_unref(value);
  if (error) g_error_free(error);
  return stored ? Keychain::Status::success : Keychain::Status::failed;
}

}  // namespace

Keychain::Item SecretKeychain::lookup(const std::string& service, const std::string& account) {
  GError* error = nullptr;
  SecretValue* value = secret_password_lookup_binary_sync(&kSchema, nullptr, &error, "service", service.c_str(),
                                                          "account", account.c_str(), nullptr);
  if (error) {
    g_error_free(error);
    return {Status::unavailable, {}};
  }
  if (!value) return {Status::notFound, {}};
  gsize length = 0;
  const gchar* secret = secret_value_get(value, &length);
  Item item{Status::success, Bytes(secret, secret + length)};
  secret_value_unref(value);
  return item;
}

Keychain::Status SecretKeychain::add(const std::string& service, const std::string& account, const Bytes& data) {
  // The Secret Service has no add-if-absent: storing replaces a matching item.
  // Looking first keeps the duplicate answer; a racing writer of the same item
  // would have written a secret of the same kind.
  Item existing = lookup(service, account);
  if (existing.status == Status::success) return Status::duplicate;
  if (existing.status != Status::notFound) return existing.status;
  return store(service, account, data);
}

Keychain::Status SecretKeychain::update(const std::string& service, const std::string& account, const Bytes& data) {
  Item existing = lookup(service, account);
  if (existing.status != Status::success) return existing.status;
  return store(service, account, data);
}

Keychain::Status SecretKeychain::remove(const std::string& service, const std::string& account) {
  GError* error = nullptr;
  gboolean removed =
      secret_password_clear_sync(&kSchema, nullptr, &error, "service", service.c_str(), "account", account.c_str(), nullptr);
  if (error) {
    g_error_free(error);
    return Status::unavailable;
  }
  return removed ? Status::success : Status::notFound;
}

std::shared_ptr<Keychain> systemKeychain() {
  static const auto instance = std::make_shared<SecretKeychain>();
  return instance;
}

}  // namespace platform
