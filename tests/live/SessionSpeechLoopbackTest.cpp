// Translated speech end to end: a two-lane call over the real WebSocket
// backend whose loopback cloud answers the first speech of each lane with a
// caption and a spoken response in "audio.opus"; the speech reaches `onPCM`
// at 16 kHz, each response is reported "played" up its lane, and a user stop
// is reported to the web centre on the same loopback address through the
// real HTTPS client.

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "platform/Json.h"
#include "tests/live/CallFixture.h"
#include "tests/live/LaneTestMessages.h"
#include "tests/live/LoopbackCallFixture.h"

using platform::Json;
namespace json = platform::json;
using testing_support::LoopbackCloud;

namespace {

constexpr int kPackets = 25;  // 500 ms of translated speech per lane

std::vector<std::string> translatedReply() {
  std::vector<std::string> reply = {
      R"({"type":"caption","turn":"t1","source":{"text":"你好","final":true},"translation":{"text":"Hello","final":true}})"};
  for (int i = 0; i < kPackets; ++i) reply.push_back(lanetest::opusMessage("r1"));
  reply.push_back(R"({"type":"audio.end","response":"r1"})");
  return reply;
}

class SessionSpeechLoopback : public LoopbackCallFixture {
 protected:
  SessionSpeechLoopback()
      : LoopbackCallFixture({.script = {R"({"type":"lane.ready","input_format":"ogg_opus","output_format":"opus"})"},
                             .replies = translatedReply(),
                             .webCentre = [](const testing_support::ReceivedRequest&) {
                               return testing_support::CannedResponse{200, {}, R"({"stop_reason":"call_ended"})"};
                             }}) {}

  // What the cloud received on a lane, as JSON objects of one type.
  std::vector<Json> receivedOfType(const std::string& lane, const std::string& type) {
    std::vector<Json> found;
    for (const auto& text : cloud.receivedOn("/ws/live-translation/live_ab12/" + lane + "?"))
      if (auto message = json::parseObject(text); message && json::string(*message, "type") == type)
        found.push_back(*message);
    return found;
  }
};

TEST_F(SessionSpeechLoopback, TranslatedSpeechIsPlayedReportedAndTheStopReachesTheWebCentre) {
  configure("u-1", "org-1", center());
  session->setHardwareReady(true);
  session->start(json::dump(callAnswer()));
  ASSERT_TRUE(main.runUntil([&] { return session->hardwarePlaybackStarted; }));

  // The first speech of each lane makes its cloud answer.
  for (const char* lane : {"local", "peer"}) session->ingest(lane, platform::Bytes(1280));
  ASSERT_TRUE(main.runUntil([&] {
    return session->completedResponses["local"] == 1 && session->completedResponses["peer"] == 1;
  }));
  EXPECT_EQ(session->turns.size(), 2u);
  for (const char* lane : {"local", "peer"}) {
    SCOPED_TRACE(lane);
    EXPECT_EQ(played[lane], kPackets * 480 * 2 * 2 / 3);  // 500 ms at 16 kHz
    EXPECT_EQ(session->processedBytes[lane], played[lane]);
  }
  EXPECT_EQ(session->pendingDSP, 0);

  main.advance(0.4);  // the outputs stay empty for the settling time
  ASSERT_TRUE(main.runUntil([&] {
    return receivedOfType("local", "playout").size() == 1 && receivedOfType("peer", "playout").size() == 1;
  }));
  for (const char* lane : {"local", "peer"}) {
    EXPECT_EQ(receivedOfType(lane, "playout")[0],
              (Json{{"type", "playout"}, {"response", "r1"}, {"played_ms", 500}, {"status", "done"}, {"muted", false}}))
        << lane;
  }
  EXPECT_TRUE(session->playouts.empty());

  session->stop("user_stop");
  EXPECT_EQ(cloud.waitForClose(), QuorvaneLiveClient::kCloseCode);
  ASSERT_TRUE(main.runUntil([&] { return session->lastStopReason == "call_ended"; }));
  auto reports = cloud.webCentreRequests();
  ASSERT_EQ(reports.size(), 1u);
  EXPECT_EQ(reports[0].method, "POST");
  EXPECT_EQ(reports[0].path, "/api/live-translation/sessions/live_ab12/stop");
  EXPECT_EQ(reports[0].header("Authorization"), "Bearer token-1");
  EXPECT_EQ(reports[0].header("X-Org-ID"), "org-1");
  EXPECT_EQ(reports[0].header("X-AI-Consent"), "1");
  EXPECT_EQ(json::parseObject(reports[0].body), (Json{{"reason", "user_stop"}}));
}

}  // namespace
