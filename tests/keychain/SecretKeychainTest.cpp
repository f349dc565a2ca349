/*
 * Exercises lookup, add, update and remove of SecretKeychain on a Secret Service and checks the
 * status each one reports. The steps build on each other: what one call stores or removes decides
 * what the next must answer.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "platform/linux/SecretKeychain.h"

using platform::Keychain;

namespace {

TEST(SecretKeychain, AddsLooksUpAndRemovesBinarySecrets) {
  const char* service = std::getenv("QUORVANE_SECRET_SERVICE");
  if (!service || std::string(service) != "running")
    GTEST_SKIP() << "no session bus with a Secret Service could be started here";

  platform::SecretKeychain keychain;
  const std::string kService = "com.quorvane.test";
  // Zero bytes at the start and in the middle, and bytes that are not UTF-8, would be cut or
  // altered if the secret were handled as text.
  platform::Bytes secret = {0x00, 0xff, 0x10, 0x00, 0x7f, 0x80};

  // Needs a keyring without this test's items, which is why both scopes are removed again by the
  // end.
  EXPECT_EQ(keychain.lookup(kService, "scope-a").status, Keychain::Status::notFound);
  EXPECT_EQ(keychain.add(kService, "scope-a", secret), Keychain::Status::success);
  EXPECT_EQ(keychain.add(kService, "scope-a", {1, 2, 3}), Keychain::Status::duplicate);
  EXPECT_EQ(keychain.add(kService, "scope-b", {4}), Keychain::Status::success);

  auto item = keychain.lookup(kService, "scope-a");
  EXPECT_EQ(item.status, Keychain::Status::success);
  EXPECT_EQ(item.data, secret);  // the duplicate add changed nothing
  // The service is part of an item's identity: the same scope name under another service finds
  // nothing.
  EXPECT_EQ(keychain.lookup("com.quorvane.other", "scope-a").status, Keychain::Status::notFound);

  EXPECT_EQ(keychain.remove(kService, "scope-a"), Keychain::Status::success);
  EXPECT_EQ(keychain.lookup(kService, "scope-a").status, Keychain::Status::notFound);
  EXPECT_EQ(keychain.remove(kService, "scope-a"), Keychain::Status::notFound);
  // Removing one scope leaves its neighbour under the same service in place.
  EXPECT_EQ(keychain.lookup(kService, "scope-b").data, platform::Bytes{4});

  EXPECT_EQ(keychain.update(kService, "scope-a", {5}), Keychain::Status::notFound);
  EXPECT_EQ(keychain.lookup(kService, "scope-a").status, Keychain::Status::notFound);  // update never adds
  EXPECT_EQ(keychain.update(kService, "scope-b", {6, 7}), Keychain::Status::success);
  EXPECT_EQ(keychain.lookup(kService, "scope-b").data, (platform::Bytes{6, 7}));
  EXPECT_EQ(keychain.remove(kService, "scope-b"), Keychain::Status::success);
}

}  // namespace
