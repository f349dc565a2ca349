/*
 * Stores bytes in a map keyed by service and account, with mutex_ held for each access. The four
 * requests first ask their override, when one is set: a status it returns ends the call with the
 * map untouched, and nullopt lets the call go on. store and find skip the overrides, so a test can
 * prepare or check the contents whatever is scripted.
 */
#include "platform/testing/MemoryKeychain.h"

namespace platform {

Keychain::Item MemoryKeychain::lookup(const std::string& service, const std::string& account) {
  // Called before the lock is taken, so an override may itself use store or find.
  if (lookupOverride)
    if (auto status = lookupOverride()) return {*status, {}};
  std::lock_guard lock(mutex_);
  auto it = items_.find({service, account});
  if (it == items_.end()) return {Status::notFound, {}};
  return {Status::success, it->second};
}

Keychain::Status MemoryKeychain::add(const std::string& service, const std::string& account, const Bytes& data) {
  if (addOverride)
    if (auto status = addOverride()) return *status;
  std::lock_guard lock(mutex_);
  // emplace leaves an existing item as it is and reports false, which becomes duplicate.
  return items_.emplace(std::make_pair(service, account), data).second ? Status::success : Status::duplicate;
}

Keychain::Status MemoryKeychain::update(const std::string& service, const std::string& account, const Bytes& data) {
  if (updateOverride)
    if (auto status = updateOverride()) return *status;
  std::lock_guard lock(mutex_);
  auto it = items_.find({service, account});
  if (it == items_.end()) return Status::notFound;
  it->second = data;
  return Status::success;
}

Keychain::Status MemoryKeychain::remove(const std::string& service, const std::string& account) {
  if (removeOverride)
    if (auto status = removeOverride()) return *status;
  std::lock_guard lock(mutex_);
  return items_.erase({service, account}) ? Status::success : Status::notFound;
}

void MemoryKeychain::store(const std::string& service, const std::string& account, const Bytes& data) {
  std::lock_guard lock(mutex_);
  items_[{service, account}] = data;
}

std::optional<Bytes> MemoryKeychain::find(const std::string& service, const std::string& account) const {
  std::lock_guard lock(mutex_);
  auto it = items_.find({service, account});
  if (it == items_.end()) return std::nullopt;
  return it->second;
}

}  // namespace platform
