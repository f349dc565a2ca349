#pragma once
// What a voice sample runs on in tests, without the test framework: the
// virtual clock, the computer's own fake microphone (24 kHz mono, so that
// what is pumped is what is recorded) and speaker, an active application, a
// microphone question the test may hold, and a scripted HTTP session for
// every upload. The voice sample's fixture and its fuzz target build on it.

#include <cmath>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "app/audio/QuorvaneVoiceSample.h"
#include "platform/ApplicationActivity.h"
#include "platform/testing/FakeAudioSystem.h"
#include "platform/testing/ManualExecutor.h"
#include "platform/testing/ScriptedHttpTransport.h"
#include "platform/testing/ScriptedMicrophoneAccess.h"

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
  return platform::makeFakeDevice(std::move(name), transport, inputs, outputs, rate);
}

struct VoiceSampleDoubles {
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

  // The microphone hears `seconds` of a constant level, in whole taps.
  void speak(double seconds, std::int16_t level = kSpeechLevel) {
    const auto frames = static_cast<std::size_t>(std::ceil(seconds * 24000 / 1024)) * 1024;
    audio.inputStream().pump(std::vector<float>(frames, static_cast<float>(level) / 32768.0f));
  }
};

}  // namespace audiotest
