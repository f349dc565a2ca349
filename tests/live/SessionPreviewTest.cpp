// The voice preview's feeder: the sample and its trailing silence up every
// lane of the preview in 40 ms chunks, then the finish, then the wait for
// the cloud's results.

#include <gtest/gtest.h>

#include <map>
#include <string>

#include "tests/live/CallFixture.h"

using platform::Json;

namespace {

const std::string kAppend = R"({"type":"input_audio_buffer.append","audio":")";

struct FeedCase {
  std::string name;
  std::size_t sampleBytes;
  std::int64_t laneMode;
  std::size_t chunks;
};
QUORVANE_PRINT_BY_NAME(FeedCase)

class PreviewFeeder : public CallFixture, public ::testing::WithParamInterface<FeedCase> {
 protected:
  // Moves time in 10 ms steps, completing every write at once, as a quick network would.
  void runFor(double seconds) {
    for (int step = 0; step < static_cast<int>(seconds * 100 + 0.5); ++step) {
      main.advance(0.01);
      for (std::size_t t = 0; t < sockets.taskCount(); ++t) {
        auto& task = sockets.task(static_cast<std::ptrdiff_t>(t));
        for (auto& done = completed[t]; done < task.writes.size(); ++done) task.completeWrite(done);
      }
      main.runUntilIdle();
    }
  }
  // The speech a lane sent, in order.
  platform::Bytes sentOn(const std::string& lane) {
    platform::Bytes speech;
    for (const auto& write : socketOf(lane).writes) {
      if (!write.text.starts_with(kAppend)) continue;
      auto audio = platform::base64::decode(write.text.substr(kAppend.size(), write.text.size() - kAppend.size() - 2));
      speech.insert(speech.end(), audio->begin(), audio->end());
    }
    return speech;
  }
  std::map<std::size_t, std::size_t> completed;
};

TEST_P(PreviewFeeder, FeedsTheSampleThenFinishesThenWaitsForTheResults) {
  const auto& c = GetParam();
  platform::Bytes sample(c.sampleBytes);
  for (std::size_t i = 0; i < sample.size(); ++i) sample[i] = static_cast<std::uint8_t>(i % 200 + 1);
  session->previewFixture = sample;
  Json input = callAnswer(c.laneMode);
  input["selection"]["purpose"] = "voice_preview";
  start(input);
  readyAll();

  runFor(1.3);
  platform::Bytes expected = sample;
  expected.resize(c.chunks * QuorvaneLiveClient::kChunkBytes, 0);
  for (const auto& [lane, client] : session->clients) {
    EXPECT_EQ(sentOn(lane), expected) << lane;
    EXPECT_TRUE(client->finishing);
    EXPECT_EQ(socketOf(lane).writes.back().text, R"({"type":"session.finish"})");
  }
  EXPECT_TRUE(session->previewInputComplete);
  EXPECT_TRUE(session->inputStartedAt);

  // The lanes confirm the finish, but the results never come.
  for (const auto& [lane, client] : session->clients) socketOf(lane).deliver(R"({"type":"session.finished"})");
  main.runUntilIdle();
  main.advance(14.5);
  EXPECT_TRUE(session->translating);
  main.advance(0.5);
  EXPECT_FALSE(session->translating);
  EXPECT_EQ(session->lastStopReason, "preview_cancelled");
  EXPECT_EQ(session->cloudDetail, "试听结果确认超时，请检查耳机后重试");
}

INSTANTIATE_TEST_SUITE_P(Preview, PreviewFeeder,
                         ::testing::Values(FeedCase{"SampleAndSilenceInWholeChunks", 2560, 2, 27},
                                           FeedCase{"LastChunkFilledUpWithZeros", 1000, 2, 26},
                                           FeedCase{"PeerOnly", 2560, 1, 27}),
                         [](const auto& info) { return info.param.name; });

TEST_F(PreviewFeeder, LaneAlreadyFinishingCancelsThePreview) {
  session->previewFixture = platform::Bytes(2560);
  Json input = callAnswer();
  input["selection"]["purpose"] = "voice_preview";
  start(input);
  readyAll();
  session->clients.at("peer")->finishing = true;
  main.advance(0.04);
  EXPECT_EQ(session->lastStopReason, "preview_cancelled");
  EXPECT_FALSE(session->fixtureTask);
}

}  // namespace
