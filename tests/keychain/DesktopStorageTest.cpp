/*
 * Drives the page's storage commands through DesktopSystem into a Secret Service keyring: a value
 * is read while missing, written, replaced, read back and removed. Each command is a coroutine, so
 * it is spawned on the manual executor, which runs until idle before the answer is read. One
 * lookup goes straight to the keychain, so the text is seen to be stored there and not merely
 * remembered by the system.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <memory>
#include <string>

#include "app/shell/DesktopSystem.h"
#include "platform/linux/SecretKeychain.h"
#include "platform/testing/ManualExecutor.h"

using platform::Json;

namespace {

// Takes everything by value so that the coroutine frame owns the system, the payload and the
// answer slot while it is suspended.
platform::Task<> run(std::shared_ptr<DesktopSystem> system, std::string method, Json payload,
                     std::shared_ptr<std::optional<Json>> out) {
  *out = co_await system->handle(std::move(method), std::move(payload));
}

// The page storage in the desktop's real keyring.
TEST(DesktopStorage, KeepsThePagesTextInTheKeyring) {
  const char* service = std::getenv("QUORVANE_SECRET_SERVICE");
  if (!service || std::string(service) != "running")
    GTEST_SKIP() << "no session bus with a Secret Service could be started here";

  platform::ManualExecutor main;
  platform::ScopedMainExecutor scope(main);
  DesktopSystem::Environment environment;
  environment.keychain = std::make_shared<platform::SecretKeychain>();
  auto system = DesktopSystem::make("https://center.quorvane.com", environment);
  auto command = [&](const std::string& method, Json payload) {
    auto out = std::make_shared<std::optional<Json>>();
    platform::spawn(run(system, method, std::move(payload), out));
    main.runUntilIdle();
    // A command still waiting when the executor is idle yields "not answered", which fails the
    // comparison instead of reading an empty optional.
    return out->value_or(Json("not answered"));
  };

  EXPECT_EQ(command("storage.get", {{"key", "quorvane.profile"}}), Json(nullptr));
  EXPECT_EQ(command("storage.set", {{"key", "quorvane.profile"}, {"value", "第一"}}), Json(nullptr));
  EXPECT_EQ(command("storage.set", {{"key", "quorvane.profile"}, {"value", "第二"}}), Json(nullptr));
  EXPECT_EQ(command("storage.get", {{"key", "quorvane.profile"}}), Json("第二"));
  // The keychain service is "com.quorvane.mobile." followed by the centre's host, so the stored
  // text belongs to that centre.
  auto item = environment.keychain->lookup("com.quorvane.mobile.center.quorvane.com", "quorvane.profile");
  EXPECT_EQ(std::string(item.data.begin(), item.data.end()), "第二");
  EXPECT_EQ(command("storage.remove", {{"key", "quorvane.profile"}}), Json(nullptr));
  EXPECT_EQ(command("storage.get", {{"key", "quorvane.profile"}}), Json(nullptr));
}

}  // namespace
