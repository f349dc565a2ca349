// The fake audio system is what the desktop audio's tests stand on: these pin
// the behaviour they rely on.

#include <gtest/gtest.h>

#include <memory>
#include <numeric>
#include <vector>

#include "platform/testing/FakeAudioSystem.h"
#include "platform/testing/ManualExecutor.h"

using namespace platform;

namespace {

struct FakeAudioTest : ::testing::Test {
  ManualExecutor main;
  ScopedMainExecutor scope{main};
  FakeAudioSystem audio;

  AudioDeviceID add(std::uint32_t in, std::uint32_t out, double rate = 48000) {
    AudioDevice d;
    d.nominalSampleRate = rate;
    d.input.channels = in;
    d.output.channels = out;
    return audio.addDevice(d);
  }
};

TEST_F(FakeAudioTest, TapsGetBuffersOfExactlyTheirSizeInTheDevicesFormat) {
  auto mic = add(2, 0, 44100);
  auto stream = audio.makeInputStream();
  ASSERT_TRUE(stream->setCurrentDevice(mic));
  std::vector<float> seen;
  std::vector<AudioFormat> formats;
  ASSERT_TRUE(stream->installTap(4, [&](const AudioTapBuffer& b) {
    EXPECT_EQ(b.frames, 4u);
    seen.insert(seen.end(), b.samples, b.samples + b.frames * b.format.channels);
    formats.push_back(b.format);
  }));
  EXPECT_FALSE(stream->installTap(4, [](const AudioTapBuffer&) {}));  // one tap only
  std::vector<float> samples(20);
  std::iota(samples.begin(), samples.end(), 0.0f);
  EXPECT_EQ(audio.inputStream().pump(samples), 0u);  // not running
  stream->start();
  EXPECT_EQ(audio.inputStream().pump(samples), 2u);  // 10 frames: two taps, two frames wait
  EXPECT_EQ(audio.inputStream().pump({20, 21, 22, 23}), 1u);
  EXPECT_EQ(seen.size(), 24u);
  EXPECT_EQ(seen.back(), 23.0f);
  EXPECT_EQ(formats.front(), (AudioFormat{44100, 2}));
  stream->removeTap();
  EXPECT_EQ(audio.inputStream().pumpSilence(1), 0u);
}

TEST_F(FakeAudioTest, PlayerCompletesBuffersInOrderWhilePlayingAndDropsThemOnStop) {
  auto speaker = add(0, 2);
  audio.setDefault(AudioDefault::output, speaker);
  auto stream = audio.makeOutputStream(16000);
  std::vector<int> done;
  for (int i = 0; i < 3; ++i) stream->schedule({float(i)}, [&done, i] { done.push_back(i); });
  stream->start();
  EXPECT_EQ(audio.outputStream().playBack(), 0u);  // the player is stopped
  stream->play();
  EXPECT_EQ(audio.outputStream().playBack(2), 2u);
  EXPECT_EQ(done, (std::vector<int>{0, 1}));
  stream->stopPlayer();
  EXPECT_EQ(audio.outputStream().scheduledBuffers(), 0u);
  stream->play();
  EXPECT_EQ(audio.outputStream().playBack(), 0u);
  EXPECT_EQ(audio.outputStream().played(), (std::vector<float>{0, 1}));
  EXPECT_EQ(done.size(), 2u);  // a dropped buffer is never reported
}

TEST_F(FakeAudioTest, StreamsStayOnTheirDeviceAndStopWhenItGoes) {
  auto first = add(0, 2), second = add(0, 2);
  audio.setDefault(AudioDefault::output, first);
  auto stream = audio.makeOutputStream(24000);
  int changes = 0;
  stream->onConfigurationChange = [&] { ++changes; };
  stream->start();
  audio.setDefault(AudioDefault::output, second);
  EXPECT_EQ(stream->currentDevice(), first);  // it does not follow the default
  audio.removeDevice(first);
  EXPECT_FALSE(stream->isRunning());
  EXPECT_EQ(changes, 0);  // posted, delivered by the main executor
  main.runUntilIdle();
  EXPECT_EQ(changes, 1);
  EXPECT_EQ(stream->currentDevice(), second);  // unbound and stopped: the default
  EXPECT_FALSE(stream->setCurrentDevice(first));
  stream->start();
  EXPECT_EQ(stream->currentDevice(), second);
}

TEST_F(FakeAudioTest, StartFailsWithoutADeviceOrWhenTheTestSaysSo) {
  auto stream = audio.makeInputStream();
  EXPECT_THROW(stream->start(), AudioError);  // no default input
  EXPECT_EQ(stream->format(), std::nullopt);
  auto mic = add(1, 0);
  ASSERT_TRUE(stream->setCurrentDevice(mic));
  EXPECT_EQ(stream->format(), (AudioFormat{48000, 1}));
  audio.inputStream().failNextStart("Device or resource busy");
  try {
    stream->start();
    FAIL();
  } catch (const AudioError& e) {
    EXPECT_STREQ(e.what(), "Device or resource busy");
  }
  stream->start();
  EXPECT_TRUE(stream->isRunning());
  EXPECT_EQ(audio.makeRenderStream(0, nullptr), nullptr);
}

}  // namespace
