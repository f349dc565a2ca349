#pragma once
// A K7HardwareLink on the virtual clock among simulated headsets, with what
// its callbacks report recorded: every publication as (state, detail) with
// its time, the failures, the microphone lanes, the submitted and discarded
// translated audio.

#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "headset/K7HardwareLink.h"
#include "platform/Json.h"
#include "platform/testing/ManualExecutor.h"
#include "tests/support/headset/K7LinkWorld.h"
#include "tests/support/headset/K7SimulatedDevice.h"

namespace k7link {

using K7MacSDK::K7HardwareLink;
using Options = k7sim::K7HeadsetSimulator::Options;
using platform::Bytes;
using platform::Json;

inline constexpr const char* kSerial = "ABCDEF123456";

struct Publication {
  std::string state;
  std::string detail;
  double at = 0;
  bool linkReady = false;
};

struct Submission {
  std::string lane;
  std::int64_t bytes = 0;
  std::int64_t queueMS = 0;
  std::int64_t hadSignal = 0;
};

// Translated speech: a tone, as 16-bit PCM bytes.
inline Bytes speechBytes(std::size_t samples, double hz = 440, double amplitude = 9000) {
  auto pcm = k7test::tone(hz, amplitude, samples);
  return Bytes(reinterpret_cast<const std::uint8_t*>(pcm.data()),
               reinterpret_cast<const std::uint8_t*>(pcm.data() + pcm.size()));
}

// Headset options under which the link writes with response: a write
// without response carries too little.
inline Options writesWithResponse(Options options = {}) {
  options.maximumWriteWithoutResponse = 100;  // too small: writes go with response
  return options;
}

// Public, so that case tables can reach it from their lambdas.
struct LinkFixture : ::testing::Test {
  platform::ManualExecutor main;
  platform::ScopedMainExecutor scope{main};
  k7sim::K7SimulatedLinkWorld world{&main};
  std::shared_ptr<K7HardwareLink> link = world.makeLink();

  std::vector<Publication> published;
  std::vector<std::string> failures;          // onFailure
  std::vector<std::string> failureStates;     // the state each onFailure saw
  std::vector<std::string> playoutFailures;   // onPlayoutFailure
  std::vector<std::string> inputLanes;        // onInput, in order
  std::vector<Bytes> inputs[2];               // onInput PCM of "local" and "peer"
  std::vector<Submission> submitted;
  std::vector<std::pair<std::string, std::int64_t>> discarded;

  void SetUp() override { record(*link); }

  void record(K7HardwareLink& l) {
    l.onChange = [this, &l] { published.push_back({l.state, l.detail, main.now(), l.linkReady()}); };
    l.onFailure = [this, &l](const std::string& message) {
      failures.push_back(message);
      failureStates.push_back(l.state);
    };
    l.onPlayoutFailure = [this](const std::string& message) { playoutFailures.push_back(message); };
    l.onInput = [this](const std::string& lane, const Bytes& pcm) {
      inputLanes.push_back(lane);
      inputs[lane == "local" ? 0 : 1].push_back(pcm);
    };
    l.onSubmitted = [this](const std::string& lane, std::int64_t bytes, std::int64_t queue, std::int64_t signal) {
      submitted.push_back({lane, bytes, queue, signal});
    };
    l.onDiscardedPCM = [this](const std::string& lane, std::int64_t bytes) { discarded.emplace_back(lane, bytes); };
  }

  std::shared_ptr<k7sim::K7HeadsetSimulator> addHeadset(Options options = {}) {
    return world.makeHeadset(std::move(options));
  }

  // A headset added and the link connected to it, audio flowing.
  std::shared_ptr<k7sim::K7HeadsetSimulator> connectHeadset(Options options = {}) {
    auto serial = options.serial;
    auto headset = addHeadset(std::move(options));
    EXPECT_TRUE(k7sim::connectLink(world, *link, serial)) << "state " << link->state << ": " << link->detail;
    return headset;
  }

  template <class T>
  std::shared_ptr<k7sim::TaskOutcome<T>> start(platform::Task<T> task) {
    auto outcome = k7sim::startTask(std::move(task));
    main.runUntilIdle();
    return outcome;
  }

  void run(double seconds) { main.advance(seconds); }
  bool runUntil(const std::function<bool()>& done, double seconds) { return world.runUntil(done, seconds); }

  // The published (state, detail) pairs from `from` on, a repeated pair once.
  std::vector<std::pair<std::string, std::string>> changes(std::size_t from = 0) const {
    std::vector<std::pair<std::string, std::string>> out;
    for (std::size_t i = from; i < published.size(); ++i) {
      std::pair<std::string, std::string> pair{published[i].state, published[i].detail};
      if (out.empty() || out.back() != pair) out.push_back(pair);
    }
    return out;
  }

  Json metrics() const { return link->metadata()["hardwareMetrics"]; }
};

}  // namespace k7link
