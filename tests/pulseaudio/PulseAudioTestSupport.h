#pragma once
// What the suites against the private PulseAudio server of
// tests/with-pulseaudio share: pactl as a client of its own, modules loaded
// for one test, the fixture with a connected backend, and tones.

#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cmath>
#include <cstdlib>
#include <functional>
#include <memory>
#include <numbers>
#include <optional>
#include <string>
#include <vector>

#include "platform/linux/PulseAudioSystem.h"
#include "platform/testing/ManualExecutor.h"

extern char** environ;

namespace pulsetest {

using platform::AudioDevice;
using platform::AudioProperty;

inline constexpr double kWait = 5.0;  // real seconds an answer of the server may take
// An idle null sink renders two seconds ahead; sound played into it comes
// back from its monitor only after that block.
inline constexpr double kSoundWait = 10.0;

// Runs pactl with these arguments (no shell) and returns what it printed.
inline std::string pactl(const std::vector<std::string>& arguments) {
  std::vector<char*> argv;
  std::vector<std::string> all = {"pactl"};
  all.insert(all.end(), arguments.begin(), arguments.end());
  for (auto& a : all) argv.push_back(a.data());
  argv.push_back(nullptr);
  int out[2];
  if (pipe(out) != 0) return {};
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
  posix_spawn_file_actions_addclose(&actions, out[0]);
  pid_t pid = 0;
  int spawned = posix_spawnp(&pid, "pactl", &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  close(out[1]);
  std::string text;
  char buffer[512];
  for (ssize_t n; (n = read(out[0], buffer, sizeof buffer)) > 0;) text.append(buffer, static_cast<std::size_t>(n));
  close(out[0]);
  int status = 0;
  if (spawned == 0) waitpid(pid, &status, 0);
  EXPECT_TRUE(spawned == 0 && WIFEXITED(status) && WEXITSTATUS(status) == 0) << "pactl " << arguments.front();
  while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.pop_back();
  return text;
}

// The `field`-th tab-separated field of a line of pactl's short listing.
inline std::string column(const std::string& line, std::size_t field) {
  std::string rest = line.substr(0, line.find('\n'));
  for (std::size_t i = 0; i < field; ++i) rest = rest.substr(rest.find('\t') + 1);
  return rest.substr(0, rest.find('\t'));
}

// The server's index of the sink named `name`.
inline std::string sinkIndex(const std::string& name) {
  auto listing = pactl({"list", "short", "sinks"});
  for (std::size_t start = 0; start < listing.size(); start = listing.find('\n', start) + 1) {
    auto line = listing.substr(start, listing.find('\n', start) - start);
    if (column(line, 1) == name) return column(line, 0);
    if (listing.find('\n', start) == std::string::npos) break;
  }
  return "";
}

// A module loaded for one test and unloaded after it.
struct LoadedModule {
  explicit LoadedModule(const std::vector<std::string>& arguments) {
    std::vector<std::string> all = {"load-module"};
    all.insert(all.end(), arguments.begin(), arguments.end());
    index = pactl(all);
  }
  ~LoadedModule() { unload(); }
  void unload() {
    if (!index.empty()) pactl({"unload-module", index});
    index.clear();
  }
  std::string index;
};

class PulseAudioTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const char* server = std::getenv("QUORVANE_PULSEAUDIO");
    if (!server || std::string(server) != "running") GTEST_SKIP() << "no PulseAudio server could be started here";
    audio = std::make_unique<platform::PulseAudioSystem>(main);
    ASSERT_TRUE(audio->isConnected());
  }

  void TearDown() override {
    if (audio) pactl({"set-default-sink", "quorvane_test_speakers"});
    main.runUntilIdle();
  }

  std::optional<AudioDevice> named(const std::string& name) {
    for (const auto& d : audio->devices()) {
      if (d.name == name) return d;
    }
    return std::nullopt;
  }

  // Runs the main executor until `done` holds, for at most kWait real seconds.
  bool until(const std::function<bool()>& done, double realSeconds = kWait) { return main.runUntil(done, realSeconds); }

  // Counts how often a listener ran.
  std::shared_ptr<int> count(AudioProperty property, platform::AudioDeviceID object = platform::kAudioDeviceUnknown) {
    auto counter = std::make_shared<int>(0);
    EXPECT_TRUE(audio->addListener(property, object, [counter] { ++*counter; }));
    return counter;
  }

  platform::ManualExecutor main;
  platform::ScopedMainExecutor scope{main};
  std::unique_ptr<platform::PulseAudioSystem> audio;
};

// Power of one frequency in the samples (Goertzel).
inline double powerAt(const std::vector<float>& samples, double frequency, double rate) {
  double k = 2 * std::cos(2 * std::numbers::pi * frequency / rate), s1 = 0, s2 = 0;
  for (float x : samples) {
    double s = x + k * s1 - s2;
    s2 = s1;
    s1 = s;
  }
  return s1 * s1 + s2 * s2 - k * s1 * s2;
}

inline std::vector<float> tone(double frequency, double rate, std::size_t count, std::size_t start = 0) {
  std::vector<float> out(count);
  for (std::size_t i = 0; i < count; ++i)
    out[i] = 0.5f * static_cast<float>(std::sin(2 * std::numbers::pi * frequency * double(start + i) / rate));
  return out;
}

}  // namespace pulsetest
