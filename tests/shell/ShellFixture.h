#pragma once
// What the shell's suites share: the outcome of a command run to its end on
// the virtual clock, and native services over in-memory stores, a scripted
// HTTP transport, a recording link opener and a throw-away folder.

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <string>

#include "app/shell/DesktopSystem.h"
#include "platform/Errors.h"
#include "platform/Json.h"
#include "platform/runtime/Task.h"
#include "platform/testing/ManualExecutor.h"
#include "platform/testing/MemoryKeychain.h"
#include "platform/testing/RecordingLinkOpener.h"
#include "platform/testing/ScriptedHttpTransport.h"
#include "tests/support/TempFolder.h"

namespace shell_testing {

constexpr const char* kCenter = "https://center.quorvane.com";

inline std::string contents(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// How a command ended: its value, or the text (and URL error code) of its failure.
struct Outcome {
  bool done = false;
  std::optional<platform::Json> value;
  std::optional<std::string> error;
  std::optional<platform::URLError::Code> code;

  bool failedWith(platform::URLError::Code expected) const { return code == expected; }
};

inline platform::Task<> runInto(platform::Task<platform::Json> task, std::shared_ptr<Outcome> out) {
  try {
    out->value = co_await std::move(task);
  } catch (const platform::URLError& e) {
    out->error = e.what();
    out->code = e.code();
  } catch (const std::exception& e) {
    out->error = e.what();
  }
  out->done = true;
}

// DesktopSystem over test doubles; commands run to their end on the virtual clock.
struct SystemFixture : ::testing::Test {
  platform::ManualExecutor main;
  platform::ScopedMainExecutor scope{main};
  testing_support::TempFolder temp;
  std::shared_ptr<platform::MemoryKeychain> keychain = std::make_shared<platform::MemoryKeychain>();
  std::shared_ptr<platform::ScriptedHttpTransport> http = std::make_shared<platform::ScriptedHttpTransport>();
  std::shared_ptr<platform::RecordingLinkOpener> links = std::make_shared<platform::RecordingLinkOpener>();
  std::shared_ptr<DesktopSystem> system = make(kCenter);

  std::shared_ptr<DesktopSystem> make(const std::string& center) {
    DesktopSystem::Environment environment;
    environment.keychain = keychain;
    environment.http = http;
    environment.links = links;
    environment.temporaryFolder = temp.path.string();
    return DesktopSystem::make(center, environment);
  }

  // Starts a command; the test answers its requests and runs the clock.
  std::shared_ptr<Outcome> start(const std::string& method, platform::Json payload) {
    auto outcome = std::make_shared<Outcome>();
    platform::spawn(runInto(system->handle(method, std::move(payload)), outcome));
    return outcome;
  }

  Outcome run(const std::string& method, platform::Json payload) {
    auto outcome = start(method, std::move(payload));
    main.runUntilIdle();
    EXPECT_TRUE(outcome->done) << method;
    return *outcome;
  }
};

}  // namespace shell_testing
