// The session's side of the uplink: which microphone blocks reach a lane
// client, and which are counted as dropped.

#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <string>

#include "tests/live/CallFixture.h"

namespace {

// Tells three outcomes apart: a block taken by the lane client, one refused and counted as
// dropped, and one ignored before it reaches the client. `dropped` without a value means that the
// lane has no entry at all, which is not the same as an entry of 0.
struct IngestCase {
  std::string name;
  std::string lane;
  std::size_t bytes;
  std::int64_t offered;                // bytes the lane client took
  std::optional<std::int64_t> dropped;  // the lane's entry of droppedInputBytes
  bool inputStarted;
  std::function<void(QuorvaneLiveSession&)> prepare = [](QuorvaneLiveSession&) {};
};
QUORVANE_PRINT_BY_NAME(IngestCase)

class Ingest : public CallFixture, public ::testing::WithParamInterface<IngestCase> {};

// Starts from a call in which both lanes would accept audio; `prepare` then changes the one
// condition under test, so it has to run after `readyAll()`.
TEST_P(Ingest, OffersWantedBlocksToTheLane) {
  const auto& c = GetParam();
  start();
  readyAll();
  c.prepare(*session);
  auto client = session->clients.at(c.lane);
  session->ingest(c.lane, platform::Bytes(c.bytes));
  EXPECT_EQ(client->offeredBytes, c.offered);
  auto dropped = session->droppedInputBytes.find(c.lane);
  EXPECT_EQ(dropped == session->droppedInputBytes.end() ? std::nullopt : std::optional(dropped->second), c.dropped);
  // The input clock starts for a refused block too, but not for an ignored one.
  EXPECT_EQ(session->inputStartedAt.has_value(), c.inputStarted);
}

// The lambda owns its copy of the mode, because it runs long after this call has returned.
auto conversation(std::string mode) {
  return [mode](QuorvaneLiveSession& s) { s.conversationMode = mode; };
}

// An odd block is dropped whole: 1279 bytes count as 1279 dropped, not as 1278 taken and one lost.
// An empty block leaves an entry of 0. The conversation modes choose by lane, talk taking local
// and listen taking peer, and the other lane's blocks are not counted as dropped.
INSTANTIATE_TEST_SUITE_P(
    Uplink, Ingest,
    ::testing::Values(
        IngestCase{"ReadyLaneTakesTheBlock", "local", 1280, 1280, std::nullopt, true},
        IngestCase{"OddBlockIsCountedAsDropped", "peer", 1279, 0, 1279, true},
        IngestCase{"EmptyBlockCountsZero", "local", 0, 0, 0, true},
        IngestCase{"FinishingLaneRefuses", "local", 640, 0, 640, true,
                   [](QuorvaneLiveSession& s) { s.clients.at("local")->finishing = true; }},
        IngestCase{"LaneNotReadyIsIgnored", "peer", 640, 0, std::nullopt, false,
                   [](QuorvaneLiveSession& s) { s.readyLanes.erase("peer"); }},
        IngestCase{"ReplacedLaneIsIgnored", "local", 640, 0, std::nullopt, false,
                   [](QuorvaneLiveSession& s) { s.replacingLanes.insert("local"); }},
        IngestCase{"DrainingCallIsIgnored", "local", 640, 0, std::nullopt, false,
                   [](QuorvaneLiveSession& s) { s.playoutDraining = true; }},
        IngestCase{"PlaybackNotStartedIsIgnored", "local", 640, 0, std::nullopt, false,
                   [](QuorvaneLiveSession& s) { s.hardwarePlaybackStarted = false; }},
        IngestCase{"VoicePreviewIgnoresTheMicrophone", "local", 640, 0, std::nullopt, false,
                   [](QuorvaneLiveSession& s) { s.purpose = "voice_preview"; }},
        IngestCase{"TalkTakesLocal", "local", 640, 640, std::nullopt, true, conversation("talk")},
        IngestCase{"TalkIgnoresPeer", "peer", 640, 0, std::nullopt, false, conversation("talk")},
        IngestCase{"ListenTakesPeer", "peer", 640, 640, std::nullopt, true, conversation("listen")},
        IngestCase{"ListenIgnoresLocal", "local", 640, 0, std::nullopt, false, conversation("listen")},
        IngestCase{"DrainingTalkIgnoresBoth", "local", 640, 0, std::nullopt, false, conversation("draining-talk")}),
    [](const auto& info) { return info.param.name; });

}  // namespace
