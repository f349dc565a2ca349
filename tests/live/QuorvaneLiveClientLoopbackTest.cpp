/*
 * Runs the client against a loopback cloud that plays three scripted messages, then compares both
 * ends of the exchange: the events the client raised and the opening request, text and close code
 * the cloud received. The order matters: the events come first, then one control is sent and its
 * write awaited, and the close comes last.
 */
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "app/live/QuorvaneLiveClient.h"
#include "platform/Json.h"
#include "platform/WebSocket.h"
#include "platform/linux/BeastWebSocket.h"
#include "platform/testing/ManualExecutor.h"
#include "tests/live/LaneTestMessages.h"
#include "tests/support/LoopbackCloud.h"

using namespace platform;
using testing_support::LoopbackCloud;

namespace {

// The whole lane over the real backend: TLS on loopback, the cloud's script,
// events on the main executor. Virtual time stands still, so no time-out fires.
TEST(QuorvaneLiveClientLoopback, CarriesTheLaneOverTheRealBackend) {
  ManualExecutor main;
  ScopedMainExecutor mainScope(main);
  LoopbackCloud cloud({.script = {R"({"type":"lane.ready","input_format":"ogg_opus","output_format":"opus"})",
                                  R"({"type":"caption","turn":"t1","source":{"text":"你好","final":true}})",
                                  lanetest::opusMessage("r1")}});
  BeastWebSocket network(cloud.certificatePem());
  ScopedWebSocketLayer layer(network);
  std::vector<std::string> events;
  auto client = std::make_shared<QuorvaneLiveClient>(
      QuorvaneLiveLaneConfiguration{cloud.url("/ws/live-translation/S1/local?protocol=2"), "ticket-1", false}, 6400,
      [&events](const QuorvaneLiveEvent& event) { events.push_back(lanetest::describe(event)); }, nullptr);

  client->connect();
  ASSERT_TRUE(main.runUntil([&] { return events.size() >= 4; }));
  EXPECT_EQ(events, (std::vector<std::string>{"state connecting", "state ready",
                                              "caption t1 replaces=- source=你好/final translation=-",
                                              "audio r1 960B"}));
  auto opening = cloud.waitForOpening();
  ASSERT_TRUE(opening);
  // The lane URL already has a query, so the two formats are joined to it with an ampersand.
  EXPECT_EQ(opening->target, "/ws/live-translation/S1/local?protocol=2&input_format=ogg_opus&output_format=opus");
  EXPECT_EQ(opening->authorization, "Bearer ticket-1");

  client->queueControl({{"type", "playout"}, {"response", "r1"}, {"status", "done"}, {"played_ms", 20}});
  // The control is fully written once the queue is empty and neither a write nor the sending task
  // remains. Closing sooner could cancel the write, and the cloud would then have no playout to
  // show.
  ASSERT_TRUE(main.runUntil([&] { return client->controls.empty() && !client->writeID && !client->sender; }));

  client->close();
  EXPECT_EQ(cloud.waitForClose(), 1001);
  // The keys come out in alphabetical order, not in the order they were given to queueControl.
  EXPECT_EQ(cloud.received(),
            std::vector<std::string>{R"({"played_ms":20,"response":"r1","status":"done","type":"playout"})"});
  // Closing from this side raises no event, so the count stays at the four seen before.
  EXPECT_EQ(events.size(), 4u);
}

}  // namespace
