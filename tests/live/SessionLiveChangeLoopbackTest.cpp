// A peer language change in the middle of a two-lane call, over the real
// WebSocket and HTTPS backends and a loopback cloud that also plays the web
// centre: the peer lane is opened anew with its new ticket, the local lane
// keeps its one connection, and speech goes on flowing both ways on both.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/Json.h"
#include "tests/live/CallFixture.h"
#include "tests/live/CommandOutcome.h"
#include "tests/live/LaneTestMessages.h"
#include "tests/live/LoopbackCallFixture.h"

using platform::Json;
namespace json = platform::json;
using testing_support::LoopbackCloud;

namespace {

constexpr int kPackets = 10;  // 200 ms of translated speech per response
const char* const kLanes = "/ws/live-translation/live_ab12/";

// Every speech frame the client sends is answered with a caption and a short spoken response.
std::vector<std::string> translate(const std::string&, std::size_t index, const std::string& frame) {
  if (frame.find(R"("type":"input_audio_buffer.append")") == std::string::npos) return {};
  auto response = "r" + std::to_string(index);
  std::vector<std::string> reply = {R"({"type":"caption","turn":"t)" + std::to_string(index) +
                                    R"(","source":{"text":"你好","final":true},"translation":{"text":"Hello","final":true}})"};
  for (int i = 0; i < kPackets; ++i) reply.push_back(lanetest::opusMessage(response));
  reply.push_back(R"({"type":"audio.end","response":")" + response + R"("})");
  return reply;
}

class SessionLiveChangeLoopback : public LoopbackCallFixture {
 protected:
  SessionLiveChangeLoopback()
      : LoopbackCallFixture({.script = {R"({"type":"lane.ready","input_format":"ogg_opus","output_format":"opus"})"},
                             .replyTo = translate,
                             .webCentre = [](const testing_support::ReceivedRequest& request) {
                               if (request.method == "PATCH")
                                 return testing_support::CannedResponse{200, {}, json::dump(changeAnswer("ja"))};
                               return testing_support::CannedResponse{200, {}, "{}"};
                             }}) {}

  // One 40 ms block of microphone speech up each lane, and the translated answer of each back.
  void speakOnBothLanes() {
    auto done = session->completedResponses;
    main.advance(0.04);  // the uplink paces its chunks 40 ms apart
    for (const char* lane : {"local", "peer"}) session->ingest(lane, platform::Bytes(1280));
    ASSERT_TRUE(main.runUntil([&] {
      return session->completedResponses["local"] == done["local"] + 1 &&
             session->completedResponses["peer"] == done["peer"] + 1;
    }));
  }
  std::vector<LoopbackCloud::Connection> connectionsOf(const std::string& lane) {
    std::vector<LoopbackCloud::Connection> found;
    for (auto& connection : cloud.connections())
      if (connection.opening.target.starts_with(kLanes + lane + "?")) found.push_back(std::move(connection));
    return found;
  }
};

TEST_F(SessionLiveChangeLoopback, PeerLanguageChangeReconnectsOnlyThePeerLaneAndSpeechGoesOn) {
  configure("u-1", "org-1", center());
  session->setHardwareReady(true);
  session->start(json::dump(callAnswer()));
  ASSERT_TRUE(main.runUntil([&] { return session->hardwarePlaybackStarted; }));
  speakOnBothLanes();
  auto local = session->clients.at("local");
  auto localSocket = local->socket;
  auto playedBefore = played;

  auto outcome = startCommand(QuorvaneLiveSession::setLanguages(session, "zh", "ja"));
  ASSERT_TRUE(main.runUntil([&] { return outcome->done; }));
  EXPECT_EQ(outcome->error, "");
  EXPECT_EQ(session->peerLanguage, "ja");
  auto requests = cloud.webCentreRequests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].path, "/api/live-translation/sessions/live_ab12/languages");
  EXPECT_EQ(json::parseObject(requests[0].body), (Json{{"local_language", "zh"},
                                                       {"peer_language", "ja"},
                                                       {"expected_revision", 0},
                                                       {"preserve_unchanged_lanes", true}}));

  ASSERT_TRUE(main.runUntil([&] { return session->readyLanes.size() == 2; }));
  EXPECT_EQ(session->cloudDetail, "翻译已连接");
  speakOnBothLanes();

  // The peer lane: a second connection, opened with the new ticket; the first was closed.
  auto peers = connectionsOf("peer");
  ASSERT_EQ(peers.size(), 2u);
  EXPECT_EQ(peers[0].opening.authorization, "Bearer ticket-peer");
  EXPECT_EQ(peers[1].opening.authorization, "Bearer ticket-peer-2");
  EXPECT_TRUE(peers[1].opening.target.starts_with(std::string(kLanes) + "peer?protocol=2"));
  EXPECT_EQ(cloud.waitForClose(), QuorvaneLiveClient::kCloseCode);
  EXPECT_EQ(session->laneEpochs["peer"], 2);

  // The local lane: one connection all along, the same client on the same socket.
  auto locals = connectionsOf("local");
  ASSERT_EQ(locals.size(), 1u);
  EXPECT_EQ(session->clients.at("local"), local);
  EXPECT_EQ(session->clients.at("local")->socket, localSocket);
  EXPECT_EQ(session->laneEpochs["local"], 1);

  // Speech up both lanes after the change, and translated speech played from both.
  EXPECT_EQ(locals[0].received.size(), 2u);
  EXPECT_EQ(peers[1].received.size(), 1u);
  for (const char* lane : {"local", "peer"}) EXPECT_GT(played[lane], playedBefore[lane]) << lane;
  EXPECT_EQ(session->turns.size(), 4u);

  session->stop("user_stop");
  ASSERT_TRUE(main.runUntil([&] { return cloud.webCentreRequests().size() == 2; }));
}

}  // namespace
