#pragma once
// A voice sample on the virtual clock with the computer's own fake microphone
// (24 kHz mono, so that what is pumped is what is recorded) and speaker, an
// active application, a microphone question the test may hold, and a scripted
// HTTP session for every upload; every published state is kept.

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "platform/Json.h"
#include "tests/audio/AudioSignals.h"
#include "tests/audio/VoiceSampleDoubles.h"
#include "tests/live/CommandOutcome.h"

namespace audiotest {

struct VoiceSampleFixture : ::testing::Test, VoiceSampleDoubles {
  std::vector<platform::Json> states;  // every published state text, parsed

  void SetUp() override {
    voice->onState = [this](const std::string& text) { states.push_back(platform::Json::parse(text)); };
  }

  // What the voice sample cancels as it goes still reaches its waiters.
  void TearDown() override {
    voice.reset();
    main.runUntilIdle();
  }

  const platform::Json& last() const { return states.back(); }

  // The latest streams, kept for checks after the voice sample let them go.
  std::shared_ptr<platform::FakeAudioInputStream> latestInput() {
    return std::static_pointer_cast<platform::FakeAudioInputStream>(audio.inputStream().shared_from_this());
  }
  std::shared_ptr<platform::FakeAudioOutputStream> latestOutput() {
    return std::static_pointer_cast<platform::FakeAudioOutputStream>(audio.outputStream().shared_from_this());
  }

  std::shared_ptr<CommandOutcome> record(std::int64_t seconds) {
    auto outcome = startCommand(voice->record(seconds));
    main.runUntilIdle();
    return outcome;
  }

  // A complete recording of `seconds`, graded; the state is "ready".
  void recordSample(std::int64_t seconds = 10, std::int16_t level = kSpeechLevel) {
    auto outcome = record(seconds);
    ASSERT_TRUE(outcome->done && outcome->error.empty()) << outcome->error;
    speak(static_cast<double>(seconds), level);
    main.advance(0.1);
    ASSERT_EQ(last()["state"], "ready");
  }

  // The text `f` throws, or "" when it throws nothing.
  template <class F>
  static std::string failureOf(F&& f) {
    try {
      f();
    } catch (const std::exception& e) {
      return e.what();
    }
    return "";
  }
};

}  // namespace audiotest
