// The conversation audio and the USB earbud playback through the libpulse
// backend against the private server's null sinks, with the audio thread and
// the main thread both running. A sink's monitor, remapped into a source,
// stands in for a microphone that hears the sink.

#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "app/audio/DesktopConversationAudio.h"
#include "headset/K7USBPlayback.h"
#include "platform/testing/MemoryUsbRegistry.h"
#include "tests/live/CommandOutcome.h"
#include "tests/pulseaudio/PulseAudioTestSupport.h"

using namespace pulsetest;
using platform::Bytes;

namespace {

// Mono 16 kHz tone as signed 16-bit PCM, low byte first, so 640 samples give 1280 bytes. `start`
// is the index of the first sample: consecutive chunks that pass their offset join into one tone
// without a phase jump. `tone` peaks at 0.5, so samples stay within about ±16383 and cannot
// overflow.
Bytes speechTone(double frequency, std::size_t samples, std::size_t start = 0) {
  Bytes out;
  for (float x : tone(frequency, 16000, samples, start)) {
    // The unsigned copy keeps the bit pattern of negative samples: -256 becomes 0xFF00 and is
    // stored as 0x00, 0xFF.
    const auto s = static_cast<std::uint16_t>(static_cast<std::int16_t>(x * 32767));
    out.push_back(static_cast<std::uint8_t>(s & 0xFF));
    out.push_back(static_cast<std::uint8_t>(s >> 8));
  }
  return out;
}

// Speech PCM as floats, for measuring it.
std::vector<float> floatsOf(const Bytes& pcm) {
  // Two bytes make one sample and an odd last byte is dropped. The narrowing to 16 bits below
  // restores the sign: 0x00, 0xC0 reads as 49152, becomes -16384 and ends as -0.5.
  std::vector<float> out(pcm.size() / 2);
  for (std::size_t i = 0; i < out.size(); ++i)
    out[i] = static_cast<float>(static_cast<std::int16_t>(pcm[2 * i] | (pcm[2 * i + 1] << 8))) / 32768;
  return out;
}

// The tone stands out of what was heard.
bool heardTone(const std::vector<float>& samples, double frequency, double other, double rate) {
  // Half a second must have arrived before anything is judged, 8000 samples at 16 kHz. The ratio
  // alone could be met by two tiny values in near silence, hence the absolute floor as well.
  return samples.size() > rate / 2 && powerAt(samples, frequency, rate) > 100 * powerAt(samples, other, rate) &&
         powerAt(samples, frequency, rate) > 1e3;
}

// `out` points at the caller's variable, which must outlive the coroutine; the serial is taken by
// value so that the coroutine owns it. `done` is set after the result is stored, so whoever sees
// it may read `*out`.
platform::Task<> openPlayback(std::string serial, std::shared_ptr<K7MacSDK::K7USBPlayback>* out,
                              std::shared_ptr<CommandOutcome> outcome) {
  *out = co_await K7MacSDK::K7USBPlayback::open(std::move(serial));
  outcome->done = true;
}

class DesktopAudioPulseTest : public PulseAudioTest {
 protected:
  void SetUp() override {
    PulseAudioTest::SetUp();
    // A skip or fatal failure in the base only returns from the base's SetUp, and `audio` may then
    // be null.
    if (IsSkipped() || HasFatalFailure()) return;
    installed.emplace(*audio);
  }

  // A source that records what `sink` plays.
  platform::AudioDeviceID monitorOf(std::unique_ptr<LoadedModule>& module, const std::string& sink,
                                    const std::string& description) {
    // The caller owns the module, since its destructor unloads it and the source disappears with
    // it.
    module = std::make_unique<LoadedModule>(std::vector<std::string>{
        "module-remap-source", "master=" + sink + ".monitor", "source_name=" + sink + "_heard",
        "source_properties=device.description=" + description});
    EXPECT_TRUE(until([&] { return named(description).has_value(); }));
    // 0 tells the caller that the source did not appear in time.
    return named(description) ? named(description)->id : 0;
  }

  // Moves the virtual clock on in 20 ms steps, each after the audio that
  // arrived meanwhile has been handled, until `done` holds.
  bool advanceUntil(const std::function<bool()>& done) {
    // 250 steps of 0.02 s move the clock by at most 5 s, with up to 20 ms of real time in each
    // step for audio to arrive.
    for (int step = 0; step < 250; ++step) {
      if (main.runUntil(done, 0.02)) return true;
      main.advance(0.02);
    }
    return done();
  }

  platform::MemoryUsbRegistry usb{main};
  platform::ScopedUsbRegistry usbInstalled{usb};
  // Filled in SetUp, as the audio system does not exist before. Being the derived fixture's last
  // member, it is destroyed before the base's `audio` that it refers to.
  std::optional<platform::ScopedAudioSystem> installed;
};

TEST_F(DesktopAudioPulseTest, ConversationHearsWhatItsSpeakersPlay) {
  std::unique_ptr<LoadedModule> loopback;
  auto microphone = monitorOf(loopback, "quorvane_test_speakers", "Loopback");
  auto speakers = named("Test Speakers")->id;
  auto conversation = std::make_shared<DesktopConversationAudio>();
  auto outcome = startCommand(conversation->start(microphone, speakers));
  ASSERT_TRUE(advanceUntil([&] { return outcome->done; }));
  ASSERT_EQ(outcome->error, "");
  EXPECT_TRUE(conversation->routeIsCurrent());

  Bytes heard;
  std::int64_t played = 0;
  conversation->onInput = [&heard](const Bytes& frame) { heard.insert(heard.end(), frame.begin(), frame.end()); };
  conversation->onPlayed = [&played](std::int64_t bytes, std::int64_t) { played += bytes; };
  conversation->setListening(true);
  // 16000 samples in steps of 640 make 25 buffers of 40 ms, one second or 32000 bytes in all.
  for (std::size_t at = 0; at < 16000; at += 640) ASSERT_TRUE(conversation->play(speechTone(440, 640, at), 1.0));
  EXPECT_EQ(conversation->queuedBuffers(), 25);

  ASSERT_TRUE(until([&] { return played == 32000; }, kSoundWait)) << "played " << played;
  EXPECT_EQ(conversation->queuedBytes(), 0);
  // A separate wait, because the sound returns through the monitor later than it is reported as
  // played.
  ASSERT_TRUE(until([&] { return heardTone(floatsOf(heard), 440, 1000, 16000); }, kSoundWait))
      << heard.size() << " bytes heard without the tone";
  EXPECT_EQ(heard.size() % 2, 0u);
  // The callbacks refer to locals declared after `conversation`, which are destroyed before it, so
  // it is stopped and the executor drained while they still exist.
  conversation->stop();
  main.runUntilIdle();
  EXPECT_FALSE(conversation->active());
}

TEST_F(DesktopAudioPulseTest, USBPlaybackRendersItsQueueOnTheAdaptersOutput) {
  std::unique_ptr<LoadedModule> loopback;
  auto heardSource = monitorOf(loopback, "quorvane_test_headset", "HeadsetLoopback");
  auto recording = std::make_shared<std::pair<std::mutex, std::vector<float>>>();
  auto capture = audio->makeInputStream();
  ASSERT_TRUE(capture->setCurrentDevice(heardSource));
  ASSERT_TRUE(capture->installTap(1024, [recording, main = &main](const platform::AudioTapBuffer& b) {
    {
      // The lock is released before the post, so the woken wait can take it. Only the first
      // channel is kept: with two channels, samples 0, 2, 4 and so on.
      std::lock_guard lock(recording->first);
      for (std::uint32_t i = 0; i < b.frames; ++i) recording->second.push_back(b.samples[i * b.format.channels]);
    }
    main->post([] {});  // wakes the wait below
  }));
  capture->start();
  // The recording has the source's rate, not the 16 kHz of the speech, and the tone must be
  // measured at that rate.
  const double rate = capture->format()->sampleRate;

  std::shared_ptr<K7MacSDK::K7USBPlayback> playback;
  auto outcome = std::make_shared<CommandOutcome>();
  platform::spawn(openPlayback("QVTEST000001", &playback, outcome));  // the test headset's serial
  ASSERT_TRUE(until([&] { return outcome->done; }));
  EXPECT_EQ(playback->device(), named("Doruna K7 Test Headset")->id);
  std::int64_t rendered = 0;
  std::int64_t reports = 0;
  playback->onRendered = [&](std::int64_t bytes, std::int64_t) {
    rendered += bytes;
    ++reports;
  };
  int failures = 0;
  playback->onFailure = [&failures] { ++failures; };

  // Four chunks of 2000 samples are 8000 samples: 500 ms in the queue and 16000 bytes to be
  // rendered.
  for (std::size_t at = 0; at < 8000; at += 2000)
    ASSERT_TRUE(playback->enqueue(speechTone(1000, 2000, at), "response-" + std::to_string(at), 1.0));
  EXPECT_EQ(playback->queueMS(), 500);
  ASSERT_TRUE(until([&] { return rendered == 16000; }, kSoundWait)) << "rendered " << rendered;
  EXPECT_EQ(playback->queueMS(), 0);
  EXPECT_GE(reports, 1);
  ASSERT_TRUE(until(
      [&] {
        std::lock_guard lock(recording->first);
        return heardTone(recording->second, 1000, 440, rate);
      },
      kSoundWait))
      << "the tone did not come back from the adapter's output";

  // Let go of it while the audio thread pulls from a full queue.
  ASSERT_TRUE(playback->enqueue(speechTone(1000, 80000), "long", 1.0));
  // The long chunk lasts 5 s, more than the two seconds an idle sink renders ahead, so much of it
  // is still queued at the first new report.
  ASSERT_TRUE(until([&] { return rendered > 16000; }, kSoundWait));
  playback.reset();
  // Runs whatever was posted before the release, so that a late failure report would be counted
  // below.
  main.runUntilIdle();
  EXPECT_EQ(failures, 0);
  capture->stop();
}

}  // namespace
