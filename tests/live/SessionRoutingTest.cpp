// Playback routing and the face-to-face turns, as one table of transitions:
// a running two-lane call with a ready client and an open response on each
// lane, one command, and everything the command changed or told.

#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <sstream>

#include "tests/live/SpeechFixture.h"

using platform::Json;
using Map = QuorvaneLiveSession::PlaybackMap;

namespace {

// The map with exactly the named flags on ("micTranslated spkTranslated").
Map flags(const std::string& on) {
  // All four keys are present from the start, so at() below throws on a misspelled flag name
  // instead of quietly adding a fifth key.
  Map map = {{"micOriginal", false}, {"micTranslated", false}, {"spkOriginal", false}, {"spkTranslated", false}};
  std::istringstream names(on);
  for (std::string name; names >> name;) map.at(name) = true;
  return map;
}

// The user's own map differs from both turn maps, so a case can tell a restored map from one left
// over from a turn.
const Map kListening = flags("spkTranslated");
const Map kTalking = flags("micTranslated");
const Map kUsersOwn = flags("micOriginal micTranslated spkTranslated");
const std::vector<std::string> kNothing = {};
// The callbacks of a switch between listening and talking, in order: both lanes' output is
// cancelled before the new map is handed over, and the state is published last.
const std::vector<std::string> kCancelBoth = {"cancel local", "cancel peer", "playback", "state"};
const std::vector<std::string> kBothOpen = {"local r1", "peer p1"};
// Both queues start above zero and differ, so a case shows which lane was emptied and which was
// left alone.
const std::map<std::string, std::int64_t> kQueues = {{"local", 120}, {"peer", 80}};

using Arrange = std::function<void(QuorvaneLiveSession&)>;
using Act = std::function<void(QuorvaneLiveSession&)>;

// The defaults describe a command that does nothing, so a case names only what it expects to
// change. Every field is checked in every case, which makes an unexpected side effect fail too.
struct RoutingCase {
  std::string name;
  Arrange arrange;
  Act act;
  std::string error = "";                       // what the command threw
  std::vector<std::string> log = kNothing;      // callbacks, in order ("state" is a publish)
  std::vector<Map> told = {};                   // maps handed to onPlaybackChanged
  std::optional<Map> playback = std::nullopt;   // the map in use after; none: unchanged
  // Compared with the session's whole lanePlaybackEpochs map, so a lane that has not moved must be
  // missing from it, not present with 0.
  std::map<std::string, std::int64_t> laneEpochs = {};
  // A difference, not an absolute value: the test subtracts the epoch read after the arrange step.
  std::int64_t playbackEpochMoves = 0;
  std::optional<std::string> conversation = std::nullopt;  // none: unchanged
  std::vector<std::string> localControls = {};  // sent on each lane
  std::vector<std::string> peerControls = {};
  std::vector<std::string> open = kBothOpen;    // open responses, "<lane> <id>[ muted]"
  std::map<std::string, std::int64_t> queues = kQueues;
};
QUORVANE_PRINT_BY_NAME(RoutingCase)

Arrange nothing() {
  return [](QuorvaneLiveSession&) {};
}
Arrange withMap(Map map) {
  // Writes the field directly instead of calling setPlayback, so arranging a case moves no epoch
  // and logs no callback.
  return [map](QuorvaneLiveSession& s) { s.playback = map; };
}
// A face-to-face call in `turn`, the user's own map kept for its end.
Arrange faceToFace(const std::string& turn, Arrange more = nothing()) {
  // Any turn but "listen" gets the talking map, "draining-talk" included, since the speech of the
  // turn is still playing then. The extra step runs last and can therefore override what was set
  // here.
  return [turn, more](QuorvaneLiveSession& s) {
    s.conversationMode = turn;
    s.conversationPlaybackReturn = kUsersOwn;
    s.playback = turn == "listen" ? kListening : kTalking;
    more(s);
  };
}
Arrange set(std::function<void(QuorvaneLiveSession&)> change, Arrange more = nothing()) {
  // Runs the other way round from faceToFace: the extra arrangement comes first and the change has
  // the last word.
  return [change, more](QuorvaneLiveSession& s) {
    more(s);
    change(s);
  };
}
Act setPlayback(bool micOriginal, bool micTranslated, bool spkOriginal, bool spkTranslated) {
  // The captures are copies, because the case is built long before the test calls the command.
  return [=](QuorvaneLiveSession& s) { s.setPlayback(micOriginal, micTranslated, spkOriginal, spkTranslated); };
}
Act turn(const std::string& mode) {
  return [mode](QuorvaneLiveSession& s) { s.setConversationMode(mode); };
}
Act routing(std::int64_t mode) {
  return [mode](QuorvaneLiveSession& s) { s.applyRouting(mode); };
}

class RoutingTransition : public SpeechFixture, public ::testing::WithParamInterface<RoutingCase> {
 protected:
  // Gives each lane an open socket and one response with some speech played. The log is cleared
  // last, so that only callbacks of the command under test are compared.
  void SetUp() override {
    SpeechFixture::SetUp();
    localSocket = &openLane("local");
    peerSocket = &openLane("peer");
    openPlayout("local", "r1").playedBytes = 4800;
    openPlayout("peer", "p1").playedBytes = 9600;
    // Set after the playouts are opened, so that every case starts from exactly these queue
    // lengths.
    session->playoutQueueMS = kQueues;
    clearLog();
  }

  // Each control a lane carried, short: "conversation.talk", "playout r1 failed".
  std::vector<std::string> controls(platform::ScriptedWebSocket::Task& socket) {
    // A playout report is cut down to its response and status; the played milliseconds are left
    // out, so this table does not check them.
    std::vector<std::string> sent;
    for (const auto& control : controlsSent(socket)) {
      std::string text = control["type"];
      if (text == "playout") text += " " + std::string(control["response"]) + " " + std::string(control["status"]);
      sent.push_back(text);
    }
    return sent;
  }
  std::vector<std::string> openResponses() {
    // Follows the key order of the playouts map, which puts local before peer as kBothOpen
    // expects.
    std::vector<std::string> open;
    for (const auto& [key, playout] : session->playouts)
      open.push_back(playout.lane + " " + playout.id + (playout.muted ? " muted" : ""));
    return open;
  }

  platform::ScriptedWebSocket::Task* localSocket = nullptr;
  platform::ScriptedWebSocket::Task* peerSocket = nullptr;
};

TEST_P(RoutingTransition, ChangesAndTellsExactlyWhatTheCommandMeans) {
  const auto& c = GetParam();
  c.arrange(*session);
  // Taken after the arrange step, so "unchanged" means unchanged by the command and not by the
  // preparation of the case.
  Map before = session->playback;
  auto conversationBefore = session->conversationMode;
  auto epochBefore = session->playbackEpoch;
  std::string error;
  // Only the session's own error type is turned into text to compare. Any other exception escapes
  // and fails the test.
  try {
    c.act(*session);
  } catch (const QuorvaneLiveError& e) {
    error = e.message();
  }

  EXPECT_EQ(error, c.error);
  EXPECT_EQ(log, c.log);
  EXPECT_EQ(playbackMaps, c.told);
  // A case without a map expects the one in use before the command, so a refused or ignored
  // command must leave it alone.
  EXPECT_EQ(session->playback, c.playback.value_or(before));
  EXPECT_EQ(session->lanePlaybackEpochs, c.laneEpochs);
  EXPECT_EQ(session->playbackEpoch - epochBefore, c.playbackEpochMoves);
  auto conversation = c.conversation.value_or(conversationBefore);
  EXPECT_EQ(session->conversationMode, conversation);
  // Commands that do nothing publish nothing, so there may be no state to look at. When there is
  // one, it must carry the same turn as the session.
  if (!states.empty()) {
    EXPECT_EQ(states.back()["conversationMode"], conversation);
  }
  EXPECT_EQ(controls(*localSocket), c.localControls);
  EXPECT_EQ(controls(*peerSocket), c.peerControls);
  EXPECT_EQ(openResponses(), c.open);
  EXPECT_EQ(session->playoutQueueMS, c.queues);
}

// micTranslated belongs to the local lane and spkTranslated to the peer lane. Turning one off
// mutes that lane's open responses, cancels its output and sets its queue to 0; turning it on only
// moves the lane's epoch. Changes between listening and talking move the session-wide
// playbackEpoch instead, leave lane epochs alone and clear the queue map entirely. Starting to
// talk from listening also fails the open responses, while the end of a drained turn keeps them.
// The map told to the callback can differ from the stored one, as in
// LanesNotReadyGetThePreparationMap.
INSTANTIATE_TEST_SUITE_P(
    Routing, RoutingTransition,
    ::testing::Values(
        // The default maps of the lane modes.
        RoutingCase{.name = "ModeZeroDefault", .arrange = nothing(), .act = routing(0),
                    .playback = flags("micTranslated spkOriginal")},
        RoutingCase{.name = "ModeOneDefault", .arrange = nothing(), .act = routing(1),
                    .playback = flags("micOriginal spkTranslated")},
        RoutingCase{.name = "ModeTwoDefault", .arrange = withMap(flags("spkOriginal")), .act = routing(2),
                    .playback = flags("micTranslated spkTranslated")},

        // The page's map during a call whose translated speech plays.
        RoutingCase{.name = "PeerTranslationOffMutesCancelsAndEmptiesItsQueue",
                    .arrange = nothing(), .act = setPlayback(false, true, false, false),
                    .log = {"cancel peer", "playback", "state"}, .told = {flags("micTranslated")},
                    .playback = flags("micTranslated"), .laneEpochs = {{"peer", 1}},
                    .open = {"local r1", "peer p1 muted"}, .queues = {{"local", 120}, {"peer", 0}}},
        RoutingCase{.name = "PeerTranslationBackOnCancelsNothing",
                    .arrange = withMap(flags("micTranslated")), .act = setPlayback(false, true, false, true),
                    .log = {"playback", "state"}, .told = {flags("micTranslated spkTranslated")},
                    .playback = flags("micTranslated spkTranslated"), .laneEpochs = {{"peer", 1}}},
        RoutingCase{.name = "BothTranslationsOffLocalFirst",
                    .arrange = nothing(), .act = setPlayback(true, false, true, false),
                    .log = {"cancel local", "cancel peer", "playback", "state"},
                    .told = {flags("micOriginal spkOriginal")}, .playback = flags("micOriginal spkOriginal"),
                    .laneEpochs = {{"local", 1}, {"peer", 1}},
                    .open = {"local r1 muted", "peer p1 muted"}, .queues = {{"local", 0}, {"peer", 0}}},
        RoutingCase{.name = "OriginalSoundAloneMovesNoEpoch",
                    .arrange = nothing(), .act = setPlayback(true, true, true, true),
                    .log = {"playback", "state"}, .told = {flags("micOriginal micTranslated spkOriginal spkTranslated")},
                    .playback = flags("micOriginal micTranslated spkOriginal spkTranslated")},
        RoutingCase{.name = "LanesNotReadyGetThePreparationMap",
                    .arrange = set([](QuorvaneLiveSession& s) { s.hardwarePlaybackStarted = false; }),
                    .act = setPlayback(true, true, false, false),
                    .log = {"cancel peer", "playback", "state"}, .told = {flags("micOriginal spkOriginal")},
                    .playback = flags("micOriginal micTranslated"), .laneEpochs = {{"peer", 1}},
                    .open = {"local r1", "peer p1 muted"}, .queues = {{"local", 120}, {"peer", 0}}},
        RoutingCase{.name = "IdleTheShellIsNotTold",
                    .arrange = set([](QuorvaneLiveSession& s) { s.translating = false; }),
                    .act = setPlayback(false, false, false, true),
                    .log = {"cancel local", "state"}, .playback = flags("spkTranslated"),
                    .laneEpochs = {{"local", 1}}, .open = {"local r1 muted", "peer p1"},
                    .queues = {{"local", 0}, {"peer", 80}}},
        RoutingCase{.name = "IgnoredFaceToFace", .arrange = faceToFace("listen"),
                    .act = setPlayback(true, true, true, true)},

        // Face-to-face turns.
        RoutingCase{.name = "TalkFromListeningDropsAllSpeech", .arrange = faceToFace("listen"), .act = turn("talk"),
                    .log = kCancelBoth, .told = {kTalking}, .playback = kTalking, .playbackEpochMoves = 1,
                    .conversation = "talk", .localControls = {"conversation.talk", "playout r1 failed"},
                    .peerControls = {"playout p1 failed"}, .open = {}, .queues = {}},
        RoutingCase{.name = "TalkWithoutALocalSocketStillTalks",
                    .arrange = faceToFace("listen", [](QuorvaneLiveSession& s) {
                      // With the lane's client closed and forgotten, neither the talk control nor
                      // r1's failed report has a socket to go up. The turn must still start, r1
                      // must still be dropped, and the peer lane still gets its report.
                      s.clients.at("local")->close();
                      s.clients.erase("local");
                    }),
                    .act = turn("talk"), .log = kCancelBoth, .told = {kTalking}, .playback = kTalking,
                    .playbackEpochMoves = 1, .conversation = "talk", .peerControls = {"playout p1 failed"},
                    .open = {}, .queues = {}},
        RoutingCase{.name = "TalkWhileTalkingIsNothing", .arrange = faceToFace("talk"), .act = turn("talk")},
        RoutingCase{.name = "ListenWhileListeningIsNothing", .arrange = faceToFace("listen"), .act = turn("listen")},
        RoutingCase{.name = "ListenWhileDrainingIsNothing", .arrange = faceToFace("draining-talk"),
                    .act = turn("listen")},
        RoutingCase{.name = "ListenReleasesTheTurn", .arrange = faceToFace("talk"), .act = turn("listen"),
                    .log = {"state"}, .conversation = "draining-talk", .localControls = {"conversation.release"}},
        RoutingCase{.name = "TalkFromDrainingKeepsTheTurnsSpeechPlaying", .arrange = faceToFace("draining-talk"),
                    .act = turn("talk"), .log = {"state"}, .conversation = "talk",
                    .localControls = {"conversation.talk"}},
        RoutingCase{.name = "DrainedTurnEndsInListening", .arrange = faceToFace("draining-talk"),
                    .act = [](QuorvaneLiveSession& s) { s.endTalkTurn(); }, .log = kCancelBoth,
                    .told = {kListening}, .playback = kListening, .playbackEpochMoves = 1, .conversation = "listen",
                    .queues = {}},
        RoutingCase{.name = "TurnEndOutsideDrainingIsNothing", .arrange = faceToFace("talk"),
                    .act = [](QuorvaneLiveSession& s) { s.endTalkTurn(); }},
        RoutingCase{.name = "CallEndingInTalkRestoresTheUsersMap", .arrange = faceToFace("listen"),
                    .act = [](QuorvaneLiveSession& s) {
                      // Two commands in one case: each gives the four callbacks of kCancelBoth and
                      // moves playbackEpoch by one, hence the eight log entries and the 2.
                      s.setConversationMode("talk");
                      // The stop hands out the pass-through map while the session's own playback
                      // returns to the map kept in conversationPlaybackReturn, so the user's
                      // choice outlives the call.
                      s.stop("user_stop");
                    },
                    .log = {"cancel local", "cancel peer", "playback", "state", "cancel local", "cancel peer",
                            "playback", "state"},
                    .told = {kTalking, QuorvaneLiveSession::passThroughMap()}, .playback = kUsersOwn,
                    .playbackEpochMoves = 2, .conversation = "none", .open = {}, .queues = {}},

        // Refused turns change nothing.
        RoutingCase{.name = "TurnOutsideACall",
                    .arrange = faceToFace("listen", [](QuorvaneLiveSession& s) { s.translating = false; }),
                    .act = turn("talk"), .error = "请先开始面对面翻译"},
        RoutingCase{.name = "TurnInLaneModeZero",
                    .arrange = faceToFace("listen", [](QuorvaneLiveSession& s) { s.mode = 0; }), .act = turn("talk"),
                    .error = "请先开始面对面翻译"},
        RoutingCase{.name = "TurnWhileTheBacklogDrains",
                    .arrange = faceToFace("listen", [](QuorvaneLiveSession& s) { s.playoutDraining = true; }),
                    .act = turn("talk"), .error = "请先开始面对面翻译"},
        RoutingCase{.name = "TurnOfACallThatIsNotFaceToFace", .arrange = nothing(), .act = turn("talk"),
                    .error = "请先开始面对面翻译"},
        RoutingCase{.name = "TurnDuringAVoicePreview",
                    .arrange = faceToFace("listen", [](QuorvaneLiveSession& s) { s.purpose = "voice_preview"; }),
                    .act = turn("talk"), .error = "请先开始面对面翻译"},
        RoutingCase{.name = "UnknownTurn", .arrange = faceToFace("talk"), .act = turn("Listen"),
                    .error = "无效的面对面模式"}),
    [](const auto& info) { return info.param.name; });

class SessionRouting : public SpeechFixture {};

// Sets the map with no call running, then loads the settings again: the map in use afterwards must
// be the one the page chose.
TEST_F(SessionRouting, ThePagesMapIsStoredForTheAccount) {
  session->translating = false;
  session->setPlayback(true, false, false, true);
  session->loadSettings();
  EXPECT_EQ(session->playback, flags("micOriginal spkTranslated"));
}

TEST_F(SessionRouting, SpeechInFlightWhenTheFlagMovedIsNotPlayed) {
  openPlayout("peer", "p1");
  // These packets are submitted while the peer's translation is on, but stay unprocessed until
  // process() below, after both changes of the flag.
  submitResponse("peer", "p1", 3);
  session->setPlayback(false, true, false, false);
  // The flag is on again before the speech is processed, so looking at the flag alone would let it
  // play. The lane's epoch, moved by each of the two changes, is what marks the speech as old.
  session->setPlayback(false, true, false, true);
  process();
  EXPECT_EQ(pcmBytes["peer"], 0);

  // Speech submitted after the last change belongs to the current epoch and is played, which shows
  // that the lane was not left silent.
  submitResponse("peer", "p2", 3);
  process();
  EXPECT_GT(pcmBytes["peer"], 0);
}

}  // namespace
