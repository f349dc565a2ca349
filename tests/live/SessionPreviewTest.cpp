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
  // A preview of a silent sample whose lanes are all ready: the feeder runs.
  void startPreview(std::size_t sampleBytes, std::int64_t laneMode = 2) {
    session->previewFixture = platform::Bytes(sampleBytes);
    Json input = callAnswer(laneMode);
    input["selection"]["purpose"] = "voice_preview";
    start(input);
    readyAll();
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

TEST_F(PreviewFeeder, FinishFollows80MsAfterTheLastChunkAndMustBeConfirmedIn3s) {
  startPreview(2560);

  // 27 chunks 40 ms apart: the last at 1.04 s, its wait ends at 1.08 s.
  runFor(1.07);
  EXPECT_FALSE(session->previewInputComplete);
  runFor(0.01);
  EXPECT_TRUE(session->previewInputComplete);
  runFor(0.07);
  for (const auto& [lane, client] : session->clients) EXPECT_FALSE(client->finishing) << lane;
  runFor(0.01);
  for (const auto& [lane, client] : session->clients) {
    EXPECT_TRUE(client->finishing) << lane;
    EXPECT_EQ(socketOf(lane).writes.back().text, R"({"type":"session.finish"})");
  }

  // Nobody confirms the finish.
  runFor(2.99);
  EXPECT_TRUE(session->translating);
  runFor(0.01);
  EXPECT_FALSE(session->translating);
  EXPECT_EQ(session->lastStopReason, "cloud_error");
  EXPECT_EQ(session->cloudDetail, "翻译连接或结束确认超时");
  EXPECT_FALSE(session->fixtureTask);
}

TEST_F(PreviewFeeder, EveryLanesResultIsKeptAndTheLastEndsThePreviewBeforeTheWait) {
  startPreview(2560);
  runFor(1.3);
  for (const char* lane : {"local", "peer"}) deliver(lane, R"({"type":"session.finished"})");
  EXPECT_TRUE(session->translating);  // a preview's lanes finish by design

  deliver("local", R"({"type":"preview.result","ok":true})");
  EXPECT_EQ(session->previewResults, (std::map<std::string, bool>{{"local", true}}));
  EXPECT_TRUE(session->translating);
  EXPECT_FALSE(session->previewComplete);

  deliver("peer", R"({"type":"preview.result","ok":true})");
  EXPECT_EQ(session->previewResults, (std::map<std::string, bool>{{"local", true}, {"peer", true}}));
  EXPECT_TRUE(session->previewComplete);
  EXPECT_EQ(states.back()["previewComplete"], true);
  EXPECT_EQ(session->lastStopReason, "user_stop");
  EXPECT_FALSE(session->fixtureTask);

  // The wait was cancelled with the preview: nothing stops it again.
  main.advance(15);
  EXPECT_EQ(session->lastStopReason, "user_stop");
  EXPECT_EQ(http->calls.size(), 1u);  // one stop report
  EXPECT_EQ(main.liveTasks(), 1u);    // that report, waiting for its answer
}

TEST_F(PreviewFeeder, ResultsAfterTheWaitAreTooLate) {
  startPreview(2560, 0);
  runFor(1.3);
  deliver("local", R"({"type":"session.finished"})");
  main.advance(15);
  EXPECT_EQ(session->lastStopReason, "preview_cancelled");
  EXPECT_EQ(session->cloudDetail, "试听结果确认超时，请检查耳机后重试");
  EXPECT_FALSE(session->previewComplete);
}

// The lane's input overflows while nothing completes its writes: the chunk
// that overflows it stops the preview, and with it closes and forgets the
// very client that is taking the chunk.
TEST_F(PreviewFeeder, AnOverflowingChunkEndsThePreviewFromInsideTheLane) {
  startPreview(64000, 0);
  auto& socket = socketOf("local");
  // The stop publishes once the client is closed and forgotten: the feeder,
  // still inside the client's call, must be holding it then.
  std::weak_ptr<QuorvaneLiveClient> fed = session->clients.at("local");
  std::optional<bool> heldAtTheStop;
  session->onState = [this, fed, &heldAtTheStop, logState = session->onState](const Json& state) {
    if (!state["translating"] && !heldAtTheStop) heldAtTheStop = !fed.expired();
    logState(state);
  };
  std::size_t chunks = 0;
  while (session->translating && chunks < 20) {
    main.advance(0.04);
    ++chunks;
  }
  EXPECT_FALSE(session->translating);
  EXPECT_EQ(session->lastStopReason, "preview_cancelled");
  EXPECT_EQ(session->cloudDetail, "示例音频上传不完整，请检查网络后重新试听");
  EXPECT_TRUE(session->clients.empty());
  EXPECT_EQ(socket.closeCode, QuorvaneLiveClient::kCloseCode);
  EXPECT_FALSE(session->fixtureTask);
  EXPECT_GT(session->droppedInputBytes["local"], 0);
  EXPECT_EQ(heldAtTheStop, true);
  EXPECT_TRUE(fed.expired());  // and let go of it once out

  // The feeder ended with the stop: no further chunk, no second stop.
  auto writes = socket.writes.size();
  main.advance(1);
  EXPECT_EQ(socket.writes.size(), writes);
  EXPECT_EQ(http->calls.size(), 1u);
}

TEST_F(PreviewFeeder, AStopWhileFeedingEndsTheFeederQuietly) {
  startPreview(64000);
  runFor(0.2);
  session->stop("user_stop");
  runFor(20);
  EXPECT_EQ(session->lastStopReason, "user_stop");
  EXPECT_EQ(http->calls.size(), 1u);
  EXPECT_FALSE(session->previewInputComplete);
}

}  // namespace
