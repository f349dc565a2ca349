#pragma once
// A voice sample on the virtual clock with the computer's own fake microphone
// (24 kHz mono, so that what is pumped is what is recorded) and speaker, an
// active application, a microphone question the test may hold, and a scripted
// HTTP session for every upload.

#include <gtest/gtest.h>

#include <cmath>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "app/audio/QuorvaneVoiceSample.h"
#include "platform/ApplicationActivity.h"
#include "platform/Json.h"
#include "platform/testing/FakeAudioSystem.h"
#include "platform/testing/ManualExecutor.h"
#include "platform/testing/ScriptedHttpTransport.h"
#include "platform/testing/ScriptedMicrophoneAccess.h"
#include "tests/audio/AudioSignals.h"
#include "tests/live/CommandOutcome.h"

namespace audiotest {

constexpr std::int16_t kSpeechLevel = 3277;  // about -20 dBFS: grades without issues

// An upload run as a command of its own (startCommand); its answer, when it
// has one, goes to `answer`.
inline platform::Task<> keepAnswer(platform::Task<std::string> upload, std::shared_ptr<std::string> answer = nullptr) {
  std::string text = co_await std::move(upload);
  if (answer) *answer = std::move(text);
}

// A fake device with channels in one or both directions.
inline platform::AudioDevice fakeDevice(std::string name, platform::AudioTransport transport,
                                        std::optional<double> rate, std::uint32_t inputs, std::uint32_t outputs) {
  platform::AudioDevice d;
  d.name = std::move(name);
  d.transport = transport;
  d.nominalSampleRate = rate;
  d.input.channels = inputs;
  d.output.channels = outputs;
  return d;
}

struct VoiceSampleFixture : ::testing::Test {
  platform::ManualExecutor main;
  platform::ScopedMainExecutor mainScope{main};
  platform::FakeAudioSystem audio;
  platform::ScopedAudioSystem audioScope{audio};
  platform::SettableApplicationActivity activity{true};
  platform::ScopedApplicationActivity activityScope{activity};
  platform::ScriptedMicrophoneAccess microphone;
  platform::ScopedMicrophoneAccess installedMicrophone{microphone};
  std::shared_ptr<platform::ScriptedHttpTransport> http = std::make_shared<platform::ScriptedHttpTransport>();
  std::vector<platform::HttpConfiguration> sessions;  // one per upload

  platform::AudioDeviceID mic =
      audio.addDevice(fakeDevice("Built-in Microphone", platform::AudioTransport::builtIn, 24000, 1, 0));
  platform::AudioDeviceID speaker =
      audio.addDevice(fakeDevice("Built-in Speakers", platform::AudioTransport::builtIn, 48000, 0, 2));

  std::shared_ptr<QuorvaneVoiceSample> voice =
      QuorvaneVoiceSample::create([this](platform::HttpConfiguration configuration) {
        sessions.push_back(configuration);
        return std::static_pointer_cast<platform::HttpTransport>(http);
      });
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

  // The microphone hears `seconds` of a constant level, in whole taps.
  void speak(double seconds, std::int16_t level = kSpeechLevel) {
    const auto frames = static_cast<std::size_t>(std::ceil(seconds * 24000 / 1024)) * 1024;
    audio.inputStream().pump(std::vector<float>(frames, static_cast<float>(level) / 32768.0f));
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
