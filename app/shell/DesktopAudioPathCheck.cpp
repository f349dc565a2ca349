// "checkAudioPathAsync": the page tries the computer's own microphone and
// speakers before a face-to-face translation. A test runs on an audio object
// of its own and holds an external-audio claim of its own while it runs; it
// ends by itself after 5.5 s (input) or 0.9 s (output), when the page
// cancels it, or at a disconnect or shutdown.
//
// Only one test runs at a time, and a test that has been replaced is
// recognised by the identity of its audio object: a start that finds another
// object in `testAudio` afterwards, or a stop timer of an earlier test,
// leaves the fields to whoever changed them.

#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <numbers>
#include <utility>

#include "app/shell/DesktopModel.h"
#include "platform/runtime/Guard.h"

using platform::Json;

namespace {

constexpr const char* kToneRefused = "测试音播放失败";
constexpr double kInputTestSeconds = 5.5;
constexpr double kOutputTestSeconds = 0.9;
constexpr std::size_t kToneSamples = 8000;
constexpr double kToneRate = 16000;
constexpr double kTonePeak = 3600;

using Weak = DesktopModel::Weak;

std::shared_ptr<DesktopModel> model(const Weak& weak) {
  auto self = weak.lock();
  if (!self) throw platform::CancellationError();
  return self;
}

// 440 Hz under a half sine of 1 Hz: silence, a peak of 3600 at 0.25 s, silence at 0.5 s.
const platform::Bytes& testTone() {
  static const platform::Bytes tone = [] {
    platform::Bytes pcm(kToneSamples * 2);
    for (std::size_t i = 0; i < kToneSamples; ++i) {
      const double t = static_cast<double>(i) / kToneRate;
      const double value = std::sin(2 * std::numbers::pi * 440 * t) * (std::sin(2 * std::numbers::pi * t) * kTonePeak);
      const auto sample = static_cast<std::uint16_t>(static_cast<std::int16_t>(std::trunc(value)));
      pcm[2 * i] = static_cast<std::uint8_t>(sample & 0xff);
      pcm[2 * i + 1] = static_cast<std::uint8_t>(sample >> 8);
    }
    return pcm;
  }();
  return tone;
}

// The devices of a running audio object, or "routeLost" when they are not, or no longer, in place.
Json describeRunning(const DesktopModel& m, const DesktopConversationAudio& audio) {
  if (audio.active() && audio.routeIsCurrent()) return m.audioRoute->deviceDescription(audio.inputID(), audio.outputID());
  return Json{{"routeLost", true}};
}

platform::Task<Json> check(Weak weak, std::string kind) {
  std::shared_ptr<DesktopConversationAudio> audio;
  std::pair<DesktopAudioRoute::DeviceID, DesktopAudioRoute::DeviceID> devices;
  {
    auto self = model(weak);
    if (kind == "cancel") {
      self->endAudioPathTest();
      co_return Json::object();
    }
    if (kind == "level") {
      Json reply = {{"testing", self->testAudio != nullptr}, {"level", self->testPeak}};
      self->testPeak = 0;  // each reading gives the peak since the one before
      co_return reply;
    }
    if (kind == "read") {
      const auto& running = self->conversationAudio ? self->conversationAudio : self->testAudio;
      if (running) co_return describeRunning(*self, *running);
      auto [input, output] = self->audioRoute->computerDevices();
      co_return self->audioRoute->deviceDescription(input, output);
    }

    // The devices first, whatever the kind: their error wins over every refusal.
    devices = self->audioRoute->computerDevices();
    const auto& session = *self->session;
    if ((kind != "input" && kind != "output") || self->preparingConversation || session.translating ||
        session.playoutDraining || self->externalAudio || self->sample->isBusy() || self->roomFrames ||
        self->testAudio)
      throw DesktopFailure(DesktopModel::kAudioBusy);
    audio = std::make_shared<DesktopConversationAudio>();
    self->beginAudioPathTest(audio);
  }

  try {
    auto starting = audio->start(devices.first, devices.second);
    co_await std::move(starting);
  } catch (...) {
    // Only while it is still the running test: a cancel meanwhile has already ended it.
    if (auto self = weak.lock()) self->endAudioPathTest(audio);
    throw;
  }

  auto self = weak.lock();
  if (!self || self->testAudio != audio) {
    audio->stop();
    throw platform::CancellationError();
  }
  const bool input = kind == "input";
  if (input) {
    audio->onInput = platform::guard(weak, [](DesktopModel& m, const platform::Bytes& frame) { m.measureTestLevel(frame); });
    audio->setListening(true);  // a real change starts the capture batch afresh
  } else if (!audio->play(testTone(), 1.0)) {
    self->endAudioPathTest(audio);
    throw DesktopFailure(kToneRefused);
  }
  platform::spawn(DesktopModel::scheduleTestStop(weak, audio, input));
  co_return describeRunning(*self, *audio);
}

}  // namespace

platform::Task<Json> DesktopModel::checkAudioPath(std::string kind) { return check(weak_from_this(), std::move(kind)); }

void DesktopModel::measureTestLevel(const platform::Bytes& frame) {
  // Not echo-gated; an odd trailing byte is not a sample.
  for (std::size_t i = 0; i + 1 < frame.size(); i += 2) {
    const auto sample = static_cast<std::int16_t>(static_cast<std::uint16_t>(frame[i] | (frame[i + 1] << 8)));
    testPeak = std::max(testPeak, std::abs(static_cast<int>(sample)) * 0x1p-15);
  }
}

platform::Task<> DesktopModel::scheduleTestStop(Weak weak, std::weak_ptr<DesktopConversationAudio> audio, bool input) {
  try {
    co_await platform::sleepFor(input ? kInputTestSeconds : kOutputTestSeconds);
  } catch (const platform::CancellationError&) {
    // Ended early: the same check follows.
  }
  auto self = weak.lock();
  auto ending = audio.lock();
  // A timer of an earlier test never ends a later one.
  if (self && ending && self->testAudio == ending) self->endAudioPathTest(ending);
}
