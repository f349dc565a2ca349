// Changing the languages or the peer voice: kept for the next start while
// idle; during a call agreed with the web centre (scripted transport), after
// which only the lanes it names reconnect (scripted sockets), on the virtual
// clock.

#include <gtest/gtest.h>

#include <functional>

#include "app/live/QuorvaneLiveDSPState.h"
#include "app/live/QuorvaneLiveSettingsChangeCancelled.h"
#include "tests/live/CallFixture.h"
#include "tests/live/CommandOutcome.h"

using platform::Json;
namespace json = platform::json;

namespace {

// changeRequests() compares whole URLs with this one, so a stop report sent to another address
// does not count as a change request. Every call here has the id live_ab12, so the requests of two
// successive calls share this URL and are told apart only by their order.
const std::string kChangeURL = "https://center.example/api/live-translation/sessions/live_ab12/languages";
// What the command throws for every refused status in ChangeFailure, whether retried (500, 429) or
// not (401, 403, 409). The reason the call stops with differs between them; this text does not. A
// timeout carries its own text instead.
const std::string kUnconfirmed = "企业翻译状态未能确认，请检查网络或登录状态";
const std::string kCannotChange = "翻译设置正在更新或当前不能修改";
const std::string kFaceToFace = "请先结束面对面翻译再切换语言或音色";
const std::string kStale = "翻译已结束或设置已变化，本次切换未生效";

// The call every test of a running call starts: two lanes, two preset voices.
Json runningCall() {
  // Revision 2 lets the tests tell three things apart: the revision sent as expected_revision (2),
  // the one adopted from a good answer (3), and the one kept when an answer is turned down (2).
  // The preset list decides which voices can be asked for: Raymond is on offer, Luna is not.
  Json input = callAnswer();
  input["language_revision"] = 2;
  input["voice_presets"] = {"Cherry", "Raymond"};
  return input;
}

// The helpers split a change into two halves. languages() and voice() start the command and run
// the main loop until nothing is left to do, which during a call leaves the request waiting in
// http->calls. answer() then completes that request and runs the loop again, so a test can look at
// the session, or interrupt it, between the halves.
class LiveChange : public CallFixture {
 protected:
  std::shared_ptr<CommandOutcome> languages(const std::string& local, const std::string& peer) {
    auto outcome = startCommand(QuorvaneLiveSession::setLanguages(session, local, peer));
    main.runUntilIdle();
    return outcome;
  }
  std::shared_ptr<CommandOutcome> voice(const std::string& name, const std::string& mode) {
    auto outcome = startCommand(QuorvaneLiveSession::setPeerVoice(session, name, mode));
    main.runUntilIdle();
    return outcome;
  }
  // The change requests made so far (a stop report may stand between them).
  std::vector<std::size_t> changeRequests() {
    // Holds positions in http->calls rather than a count of its own, so an entry can be handed
    // straight to bodyOf() and answer() even when other requests stand between the changes.
    std::vector<std::size_t> found;
    for (std::size_t i = 0; i < http->calls.size(); ++i)
      if (http->calls[i]->request.url == kChangeURL) found.push_back(i);
    return found;
  }
  Json bodyOf(std::size_t index) {
    // The request must have a body, since the optional is dereferenced unchecked; a position that
    // does not exist throws through at().
    const auto& body = *http->calls.at(index)->request.body;
    return Json::parse(body.begin(), body.end());
  }
  // Only for replies that carry an HTTP status, 500 included. A transport error such as a timeout
  // has no status and goes through http->fail, after which the caller must run the main loop
  // itself.
  void answer(std::size_t index, const Json& body, int status = 200) {
    http->answer(index, status, json::dump(body));
    main.runUntilIdle();
  }
  std::optional<Json> storedSettings() { return defaults->get("quorvane.live.settings.ios." + scopeOf()); }
  // Lane sockets made so far on the lane's path, oldest first.
  std::vector<platform::ScriptedWebSocket::Task*> socketsOf(const std::string& lane) {
    std::vector<platform::ScriptedWebSocket::Task*> found;
    for (std::size_t i = 0; i < sockets.taskCount(); ++i) {
      auto& task = sockets.task(static_cast<std::ptrdiff_t>(i));
      // The slash before and the question mark after pin the match to the last path segment, as in
      // /live_ab12/peer?protocol=2, so a lane name elsewhere in the URL does not count.
      if (task.request.url.find("/" + lane + "?") != std::string::npos) found.push_back(&task);
    }
    return found;
  }
  // Gives the whole header value, "Bearer " included. A socket without the header yields nullopt,
  // which then fails the comparison instead of throwing.
  static std::optional<std::string> ticketOf(const platform::ScriptedWebSocket::Task& task) {
    for (const auto& [name, value] : task.request.headers)
      if (name == "Authorization") return value;
    return std::nullopt;
  }
};

// --- Outside a call only the settings change.

TEST_F(LiveChange, IdleLanguagesAreStoredForTheNextStartWithoutAsking) {
  auto outcome = languages("en", "ja");
  EXPECT_TRUE(outcome->done);
  EXPECT_EQ(outcome->error, "");
  EXPECT_EQ(session->localLanguage, "en");
  EXPECT_EQ(session->peerLanguage, "ja");
  EXPECT_EQ((*storedSettings())["peerLanguage"], "ja");
  // Exactly one state report and nothing else: the whole log is compared, so a second report or a
  // lane being cancelled would fail here too.
  EXPECT_EQ(log, (std::vector<std::string>{"state"}));
  EXPECT_TRUE(http->calls.empty());

  clearLog();
  outcome = languages("en", "ja");
  EXPECT_TRUE(outcome->done);
  EXPECT_TRUE(log.empty());  // the current codes: no effect at all
}

TEST_F(LiveChange, IdleVoiceIsKeptButNotStored) {
  // Compared with its own earlier value rather than with an expected one, so the test holds
  // whether or not the fixture has already stored settings for this scope.
  auto before = storedSettings();
  auto outcome = voice("default", "realtime");
  EXPECT_EQ(outcome->error, "");
  EXPECT_EQ(session->peerVoice, "default");
  EXPECT_EQ(session->peerVoiceMode, "realtime");
  EXPECT_FALSE(session->peerVoicePreset);
  EXPECT_EQ(states.back()["peerVoiceMode"], "realtime");
  EXPECT_EQ(storedSettings(), before);
  EXPECT_TRUE(http->calls.empty());

  // No start has offered any preset yet.
  EXPECT_EQ(voice("Raymond", "preset")->error, "当前企业不支持此音色");
}

// --- Refusals change nothing and ask nobody.

struct RefusalCase {
  std::string name;
  // Runs once the call is up and both lanes are ready, and writes session fields directly, to put
  // the call into a state that would otherwise take a longer sequence to reach.
  std::function<void(QuorvaneLiveSession&)> arrange;
  // Takes the session as an argument because the cases are built when the suite is registered,
  // before a fixture and its session exist.
  std::function<platform::Task<>(std::shared_ptr<QuorvaneLiveSession>)> command;
  std::string message;
};
QUORVANE_PRINT_BY_NAME(RefusalCase)

auto setLanguages(std::string local, std::string peer) {
  return [local, peer](std::shared_ptr<QuorvaneLiveSession> s) {
    return QuorvaneLiveSession::setLanguages(s, local, peer);
  };
}
auto setVoice(std::string name, std::string mode) {
  return [name, mode](std::shared_ptr<QuorvaneLiveSession> s) { return QuorvaneLiveSession::setPeerVoice(s, name, mode); };
}
void asIs(QuorvaneLiveSession&) {}

class ChangeRefusal : public LiveChange, public ::testing::WithParamInterface<RefusalCase> {};

TEST_P(ChangeRefusal, ThrowsItsMessageAndTheCallKeepsItsSettings) {
  const auto& c = GetParam();
  start(runningCall());
  readyAll();
  c.arrange(*session);
  // Read after arrange, not assumed false: ChangeAlreadyUnderWay sets the flag itself, and a
  // refusal must not clear the flag of the change that owns it. In NotSignedIn the change does
  // begin, so there the same check shows that the flag is put back to false.
  auto changing = session->languageChanging;
  auto outcome = startCommand(c.command(session));
  main.runUntilIdle();

  EXPECT_TRUE(outcome->done);
  EXPECT_EQ(outcome->error, c.message);
  EXPECT_TRUE(http->calls.empty());
  EXPECT_TRUE(session->translating);
  EXPECT_EQ(session->languageChanging, changing);
  EXPECT_TRUE(session->replacingLanes.empty());
  EXPECT_EQ(session->localLanguage, "zh");
  EXPECT_EQ(session->peerLanguage, "en");
  EXPECT_EQ(session->peerVoice, "Cherry");
  // The two sockets are those of the call's start; a third would mean that a refused change had
  // reopened a lane.
  EXPECT_EQ(sockets.taskCount(), 2u);
}

auto faceToFace = [](QuorvaneLiveSession& s) { s.conversationMode = "listen"; };

// The invalid codes each break one rule. "ja" with "ja" is refused although both are well formed
// and differ from the call's zh and en. One letter is too short and thirteen are too long. "ja"
// followed by a line break checks that the code is matched to its very end, not just up to the
// last letter.
INSTANTIATE_TEST_SUITE_P(
    Refusals, ChangeRefusal,
    ::testing::Values(
        RefusalCase{"LanguagesFaceToFace", faceToFace, setLanguages("zh", "ja"), kFaceToFace},
        RefusalCase{"VoiceFaceToFace", faceToFace, setVoice("Raymond", "preset"), kFaceToFace},
        RefusalCase{"EqualCodes", asIs, setLanguages("ja", "ja"), "请选择不同的有效语言"},
        RefusalCase{"CodeOfOneLetter", asIs, setLanguages("zh", "j"), "请选择不同的有效语言"},
        RefusalCase{"CodeOfThirteenLetters", asIs, setLanguages("zh", std::string(13, 'j')), "请选择不同的有效语言"},
        RefusalCase{"CodeWithUnderscore", asIs, setLanguages("zh_CN", "en"), "请选择不同的有效语言"},
        RefusalCase{"CodeWithALineBreak", asIs, setLanguages("zh", "ja\n"), "请选择不同的有效语言"},
        RefusalCase{"UnknownVoiceMode", asIs, setVoice("Raymond", "clone"), "对方译声音色模式无效"},
        RefusalCase{"PresetNotOffered", asIs, setVoice("Luna", "preset"), "当前企业不支持此音色"},
        RefusalCase{"EmptyPreset", asIs, setVoice("", "preset"), "当前企业不支持此音色"},
        RefusalCase{"RealtimeVoiceThatIsNotDefault", asIs, setVoice("Raymond", "realtime"), "实时跟随音色参数无效"},
        RefusalCase{"ChangeAlreadyUnderWay", [](QuorvaneLiveSession& s) { s.languageChanging = true; },
                    setLanguages("zh", "ja"), kCannotChange},
        RefusalCase{"VoicePreview", [](QuorvaneLiveSession& s) { s.purpose = "voice_preview"; },
                    setVoice("Raymond", "preset"), kCannotChange},
        RefusalCase{"BacklogDraining", [](QuorvaneLiveSession& s) { s.playoutDraining = true; },
                    setLanguages("zh", "ja"), kCannotChange},
        // The change began and ends at once: nobody to ask.
        RefusalCase{"NotSignedIn", [](QuorvaneLiveSession& s) { s.configured = false; }, setLanguages("zh", "ja"),
                    "请先登录当前企业"}),
    [](const auto& info) { return info.param.name; });

// zh, en and Cherry as a preset are what runningCall() starts with. Such a command succeeds before
// any state report or request, so repeating the current choice costs a running call nothing.
TEST_F(LiveChange, TheCallsOwnSettingsAreNoChange) {
  start(runningCall());
  readyAll();
  clearLog();
  EXPECT_EQ(languages("zh", "en")->error, "");
  EXPECT_EQ(voice("Cherry", "preset")->error, "");
  EXPECT_TRUE(log.empty());
  EXPECT_TRUE(http->calls.empty());
}

// --- A change the web centre agrees to.

TEST_F(LiveChange, OnlyTheNamedLaneReconnectsWithItsNewTicketWhileTheOtherKeepsRunning) {
  session->onPCM = [](const std::string&, const std::string&, const platform::Bytes&) { return true; };
  start(runningCall());
  readyAll();
  // Holding the client itself lets the later comparison prove that it is the same object, not a
  // new one that looks alike. The sockets are also taken now, because after the change the peer
  // path has two of them.
  auto local = session->clients.at("local");
  auto& localSocket = socketOf("local");
  auto& oldPeerSocket = socketOf("peer");
  // Speech of both lanes in the middle of a response.
  for (const char* lane : {"local", "peer"}) {
    // Both lanes get the same response id and the same epoch, so only the lane tells the two
    // playouts apart. Dropping the peer's speech by response id alone would take the local speech
    // with it.
    session->playouts[QuorvaneLiveSession::responseKey(session->generation, lane, 1, "r1")] = {.lane = lane,
                                                                                             .id = "r1",
                                                                                             .epoch = 1};
    session->submitAudio(platform::Bytes(960), lane, "r1", 1, false);
  }
  // Set by hand, after the audio is submitted, to give the two queues known and different values:
  // after the change the local 200 must still be there and the peer's 300 must be 0.
  session->playoutQueueMS = {{"local", 200}, {"peer", 300}};
  // The submitted audio is processed on the DSP queue, which moves only when the test runs it.
  // Without this step the two processors expected below would not exist yet.
  dspQueue->runAll();
  main.runUntilIdle();
  ASSERT_EQ(session->dsp->processors.size(), 2u);
  clearLog();

  auto outcome = languages("zh", "ja");
  EXPECT_FALSE(outcome->done);
  EXPECT_TRUE(session->languageChanging);
  // Until the answer arrives it is not known which lanes will be reconnected, so a language change
  // holds back both. The answer then names only the peer, and the local lane is released without
  // having been touched.
  EXPECT_EQ(session->replacingLanes, (std::set<std::string>{"local", "peer"}));
  EXPECT_EQ(states.back()["languageChanging"], true);
  ASSERT_EQ(changeRequests(), (std::vector<std::size_t>{0}));
  const auto& request = http->calls[0]->request;
  EXPECT_EQ(request.method, "PATCH");
  EXPECT_EQ(request.header("Authorization"), "Bearer token-1");
  EXPECT_EQ(bodyOf(0), (Json{{"local_language", "zh"},
                             {"peer_language", "ja"},
                             {"expected_revision", 2},
                             {"preserve_unchanged_lanes", true}}));
  // Microphone speech for the lanes being replaced is not taken meanwhile.
  auto offered = session->clients.at("peer")->offeredBytes;
  session->ingest("peer", platform::Bytes(1280));
  EXPECT_EQ(session->clients.at("peer")->offeredBytes, offered);
  clearLog();

  answer(0, changeAnswer());
  EXPECT_TRUE(outcome->done);
  EXPECT_EQ(outcome->error, "");
  EXPECT_EQ(session->peerLanguage, "ja");
  EXPECT_EQ(session->languageRevision, 3);
  EXPECT_EQ((*storedSettings())["peerLanguage"], "ja");
  EXPECT_EQ(session->packet, changeAnswer());
  EXPECT_EQ(session->selection["peer_language"], "ja");
  EXPECT_FALSE(session->languageChanging);
  EXPECT_TRUE(session->replacingLanes.empty());
  EXPECT_EQ(states.back()["languageChanging"], false);
  EXPECT_EQ(std::count(log.begin(), log.end(), "cancel peer"), 1);
  EXPECT_EQ(std::count(log.begin(), log.end(), "cancel local"), 0);

  // The local lane: the same client on the same socket, its speech and queue kept.
  EXPECT_EQ(session->clients.at("local"), local);
  EXPECT_EQ(localSocket.closeCode, std::nullopt);
  // Only the reopened lane moves to a new epoch. The epoch is one of the parts that make up a
  // response key, so speech of the new peer connection is not confused with an old response of the
  // same id.
  EXPECT_EQ(session->laneEpochs, (std::map<std::string, std::int64_t>{{"local", 1}, {"peer", 2}}));
  EXPECT_EQ(session->playoutQueueMS, (std::map<std::string, std::int64_t>{{"local", 200}, {"peer", 0}}));
  ASSERT_EQ(session->playouts.size(), 1u);
  EXPECT_EQ(session->playouts.begin()->second.lane, "local");
  // The peer's processor is removed on the DSP queue as well, so the count falls from two to one
  // only once that queue has run.
  dspQueue->runAll();
  ASSERT_EQ(session->dsp->processors.size(), 1u);
  // Processor keys begin with generation and lane, and the colon after each closes that part, so
  // the prefix matches exactly this call's local lane.
  EXPECT_TRUE(session->dsp->processors.begin()->first.starts_with(std::to_string(session->generation) + ":local:"));

  // The peer lane: closed without a report of its speech, opened anew with its new ticket.
  EXPECT_EQ(oldPeerSocket.closeCode, QuorvaneLiveClient::kCloseCode);
  for (const auto& write : oldPeerSocket.writes) EXPECT_EQ(write.text.find("playout"), std::string::npos);
  auto peers = socketsOf("peer");
  ASSERT_EQ(peers.size(), 2u);
  EXPECT_TRUE(peers[1]->request.url.starts_with("wss://center.example/ws/live-translation/live_ab12/peer?protocol=2"))
      << peers[1]->request.url;
  EXPECT_EQ(ticketOf(*peers[1]), "Bearer ticket-peer-2");
  EXPECT_EQ(socketsOf("local").size(), 1u);
  EXPECT_EQ(session->readyLanes, (std::set<std::string>{"local"}));

  // Ready again: connected, but headset playback was switched on once per call.
  auto maps = playbackMaps.size();
  peers[1]->deliver(R"({"type":"lane.ready"})");
  main.runUntilIdle();
  EXPECT_EQ(session->readyLanes, (std::set<std::string>{"local", "peer"}));
  EXPECT_EQ(session->cloudDetail, "翻译已连接");
  EXPECT_EQ(playbackMaps.size(), maps);
}

TEST_F(LiveChange, ANewVoiceReplacesThePeerLaneAndTheAnswerMayNameBoth) {
  start(runningCall());
  readyAll();
  auto outcome = voice("Raymond", "preset");
  // A voice change holds back the peer lane alone, as only that lane speaks with the voice. The
  // answer below names both lanes all the same, and the local one is then reopened too: the answer
  // decides, not the set held back while waiting.
  EXPECT_EQ(session->replacingLanes, (std::set<std::string>{"peer"}));
  ASSERT_EQ(changeRequests().size(), 1u);
  EXPECT_EQ(bodyOf(0), (Json{{"local_language", "zh"},
                             {"peer_language", "en"},
                             {"expected_revision", 2},
                             {"preserve_unchanged_lanes", true},
                             {"peer_voice", "Raymond"},
                             {"peer_voice_mode", "preset"}}));

  Json changed = changeAnswer("en");
  changed["selection"]["peer_voice"] = "Raymond";
  changed["selection"]["peer_voice_mode"] = "preset";
  // The answer's list replaces the one from the start instead of being added to it: Cherry is gone
  // and Luna is now on offer.
  changed["voice_presets"] = {"Raymond", "Luna"};
  changed["reconnect_lanes"] = {"local", "peer"};
  answer(0, changed);
  EXPECT_EQ(outcome->error, "");
  EXPECT_EQ(session->peerVoice, "Raymond");
  EXPECT_TRUE(session->peerVoicePreset);
  EXPECT_EQ(session->voiceChoices, (std::vector<std::string>{"Raymond", "Luna"}));
  EXPECT_EQ(ticketOf(*socketsOf("local").back()), "Bearer ticket-local-2");
  EXPECT_EQ(ticketOf(*socketsOf("peer").back()), "Bearer ticket-peer-2");
  EXPECT_EQ(session->laneEpochs, (std::map<std::string, std::int64_t>{{"local", 2}, {"peer", 2}}));
}

TEST_F(LiveChange, AContinuousCallKeepsTheSecondsItAccepted) {
  Json input = runningCall();
  input["selection"]["continuous"] = true;
  start(input);
  readyAll();
  // Stands for seconds accepted during the call. The new packet must carry this 900 over, whereas
  // in a call that is not continuous the packet is taken exactly as the answer gives it.
  session->acceptedApprovedSeconds = 900;
  languages("zh", "ja");
  answer(0, changeAnswer());
  EXPECT_EQ(session->packet["approved_seconds"], 900);
}

// --- Which lanes an answer reconnects.

struct ReconnectCase {
  std::string name;
  // 0 is the local lane alone, 1 the peer lane alone and 2 both, as the cases without a list show.
  std::int64_t laneMode;
  std::optional<Json> named;  // "reconnect_lanes"; none: absent
  std::vector<std::string> lanes;
};
QUORVANE_PRINT_BY_NAME(ReconnectCase)

class ReconnectLanes : public LiveChange, public ::testing::WithParamInterface<ReconnectCase> {};

TEST_P(ReconnectLanes, OnlyTheCallsOwnLanesOnceEachInTheAnswersOrder) {
  const auto& c = GetParam();
  // No call is started: the result depends only on the mode and the answer, so setting the mode is
  // enough.
  session->mode = c.laneMode;
  Json answer = Json::object();
  if (c.named) answer["reconnect_lanes"] = *c.named;
  EXPECT_EQ(session->lanesToReconnect(answer), c.lanes);
}

const std::vector<std::string> kBoth = {"local", "peer"};

// An unknown name is dropped by itself, but one entry that is not a string voids the whole list.
// In mode 0, ["peer", "local"] loses the peer and leaves local; ["peer"] leaves nothing, and an
// empty result falls back to all lanes of the mode, again local. So a change always reconnects at
// least one lane.
INSTANTIATE_TEST_SUITE_P(
    Answers, ReconnectLanes,
    ::testing::Values(ReconnectCase{"AbsentInModeTwo", 2, std::nullopt, kBoth},
                      ReconnectCase{"AbsentInModeOne", 1, std::nullopt, {"peer"}},
                      ReconnectCase{"AbsentInModeZero", 0, std::nullopt, {"local"}},
                      ReconnectCase{"InTheAnswersOrder", 2, Json{"peer", "local"}, {"peer", "local"}},
                      ReconnectCase{"EachOnce", 2, Json{"peer", "local", "peer"}, {"peer", "local"}},
                      ReconnectCase{"PathSegmentsAreNoLanes", 2, Json{"x/../..", "peer", "Peer"}, {"peer"}},
                      ReconnectCase{"ALaneTheCallHasNot", 0, Json{"peer", "local"}, {"local"}},
                      ReconnectCase{"NothingLeft", 0, Json{"peer"}, {"local"}},
                      ReconnectCase{"EmptyList", 1, Json::array(), {"peer"}},
                      ReconnectCase{"NotAllStrings", 2, Json{"peer", 1}, kBoth},
                      ReconnectCase{"NotAList", 2, Json("peer"), kBoth}),
    [](const auto& info) { return info.param.name; });

TEST_F(LiveChange, AnEntryThatIsNoLaneOpensNothing) {
  start(runningCall());
  readyAll();
  languages("zh", "ja");
  Json changed = changeAnswer();
  // The same filtering as above, now through a whole change: of three entries one socket is
  // opened, making three with the two from the start, and the peer's epoch rises by one, not two.
  changed["reconnect_lanes"] = {"x/../..", "peer", "peer"};
  answer(0, changed);
  EXPECT_EQ(sockets.taskCount(), 3u);
  EXPECT_EQ(socketsOf("peer").size(), 2u);
  EXPECT_EQ(session->clients.size(), 2u);
  EXPECT_EQ(session->laneEpochs["peer"], 2);
}

// --- Failures of the request and of the answer.

struct Reply {
  // The defaults make an empty Reply a good answer with status 200, which is how the cases write a
  // retry that succeeds. When error is set, status and body are not used.
  int status = 200;
  Json body = changeAnswer();
  std::optional<platform::URLError::Code> error = std::nullopt;
};

struct FailureCase {
  std::string name;
  std::vector<Reply> replies;
  // Also compared with lastStopReason, so a call that goes on must have no stop reason recorded at
  // all.
  std::string stopReason;  // empty: the call goes on
  std::string message;     // what the command throws; empty: it succeeds
  // The peer language left at the end. It is "ja" not only on success but also in
  // LaneThatCannotBeReopened: there the answer has been adopted before reopening the lane fails
  // and stops the call.
  std::string peerLanguage = "en";
};
QUORVANE_PRINT_BY_NAME(FailureCase)

class ChangeFailure : public LiveChange, public ::testing::WithParamInterface<FailureCase> {};

TEST_P(ChangeFailure, RetriesOnceAtOnceUnlessRefusedThenStopsOrKeepsTheCall) {
  const auto& c = GetParam();
  start(runningCall());
  readyAll();
  auto outcome = languages("zh", "ja");
  for (std::size_t i = 0; i < c.replies.size(); ++i) {
    // Each retry is already out: the clock never moved.
    ASSERT_EQ(changeRequests().size(), i + 1) << "request " << i;
    // Looked up afresh for each reply, since the position of the retry in http->calls is known
    // only once it has been sent. Its body must equal the first one, expected_revision included.
    auto index = changeRequests()[i];
    EXPECT_EQ(http->calls[index]->request.body, http->calls[changeRequests()[0]]->request.body);
    const auto& reply = c.replies[i];
    if (reply.error) {
      http->fail(index, *reply.error);
      main.runUntilIdle();
    } else {
      answer(index, reply.body, reply.status);
    }
  }
  // Counted again after the last reply: a third attempt after two failures, or a second one after
  // a 401, 403 or 409, would show up here.
  EXPECT_EQ(changeRequests().size(), c.replies.size());
  EXPECT_TRUE(outcome->done);
  EXPECT_FALSE(outcome->cancelled);
  EXPECT_EQ(outcome->error, c.message);
  EXPECT_EQ(session->translating, c.stopReason.empty());
  EXPECT_EQ(session->lastStopReason, c.stopReason);
  EXPECT_FALSE(session->languageChanging);
  if (session->translating) {
    EXPECT_TRUE(session->replacingLanes.empty());
  }
  EXPECT_EQ(session->peerLanguage, c.peerLanguage);
}

// Starts from a valid answer and changes one thing, so a failure can only come from that change.
Json breaking(std::function<void(Json&)> change) {
  Json answer = changeAnswer();
  change(answer);
  return answer;
}

// What stops the call and what does not: an answer that breaks the rules ends it, while a sound
// answer with another session's id only fails the command. The ticket with a line break would add
// a header of its own to the socket request, so the lane is not opened with it.
INSTANTIATE_TEST_SUITE_P(
    Failures, ChangeFailure,
    ::testing::Values(
        FailureCase{"TwoServerErrorsStop", {{.status = 500}, {.status = 500}}, "cloud_error", kUnconfirmed},
        FailureCase{"ServerErrorThenTheAnswer", {{.status = 500}, {}}, "", "", "ja"},
        FailureCase{"TooManyRequestsIsRetried", {{.status = 429}, {.status = 429}}, "cloud_error", kUnconfirmed},
        FailureCase{"TwoTimeOutsStopWithTheirOwnText",
                    {{.error = platform::URLError::Code::timedOut}, {.error = platform::URLError::Code::timedOut}},
                    "cloud_error", "请求超时"},
        FailureCase{"ForbiddenIsNotRetried", {{.status = 403}}, "admin_disabled", kUnconfirmed},
        FailureCase{"UnauthorisedIsNotRetried", {{.status = 401}}, "auth_expired", kUnconfirmed},
        FailureCase{"OtherRefusalIsNotRetried", {{.status = 409}}, "cloud_error", kUnconfirmed},
        FailureCase{"AnswerBreakingTheRules", {{.body = breaking([](Json& a) { a.erase("model"); })}}, "cloud_error",
                    "翻译会话或短期通道票据无效"},
        FailureCase{"AnswerWithoutAnId", {{.body = breaking([](Json& a) { a.erase("id"); })}}, "cloud_error",
                    "翻译会话或短期通道票据无效"},
        FailureCase{"AnswerSpeedOutOfRange",
                    {{.body = breaking([](Json& a) { a["selection"]["playback_speed"] = 1.5; })}}, "cloud_error",
                    "译声语速无效"},
        FailureCase{"AnswerForAnotherSession", {{.body = breaking([](Json& a) { a["id"] = "live_cd34"; })}}, "",
                    "翻译设置会话不匹配"},
        FailureCase{"LaneThatCannotBeReopened",
                    {{.body = breaking([](Json& a) { a["lane_tickets"]["peer"] = "ticket\r\nX-Other: 1"; })}},
                    "cloud_error", "翻译通道票据无效", "ja"}),
    [](const auto& info) { return info.param.name; });

// The parameterised case shows that the call goes on; this one shows that nothing was adopted
// before the id was compared: revision, packet, client and sockets are those of the start.
TEST_F(LiveChange, AnAnswerForAnotherSessionLeavesTheLanesAlone) {
  start(runningCall());
  readyAll();
  auto peer = session->clients.at("peer");
  languages("zh", "ja");
  answer(0, breaking([](Json& a) { a["id"] = "live_cd34"; }));
  EXPECT_EQ(session->clients.at("peer"), peer);
  EXPECT_EQ(sockets.taskCount(), 2u);
  EXPECT_EQ(session->languageRevision, 2);
  EXPECT_EQ(session->packet, runningCall());
}

// --- A change the call has moved past.

struct StaleCase {
  std::string name;
  std::function<void(QuorvaneLiveSession&)> interrupt;
  Reply reply;
};
QUORVANE_PRINT_BY_NAME(StaleCase)

class StaleChange : public LiveChange, public ::testing::WithParamInterface<StaleCase> {};

TEST_P(StaleChange, TheLateAnswerEndsInTheCancellationAndDoesNothing) {
  const auto& c = GetParam();
  start(runningCall());
  readyAll();
  auto outcome = languages("zh", "ja");
  c.interrupt(*session);
  main.runUntilIdle();
  auto tasks = sockets.taskCount();
  // Taken after the interruption, like the socket count, so whatever stop or reset left behind is
  // the baseline. The log is cleared for the same reason: only effects of the late answer may fail
  // the test.
  auto changing = session->languageChanging;
  clearLog();

  answer(changeRequests().at(0), c.reply.body, c.reply.status);
  EXPECT_TRUE(outcome->done);
  EXPECT_TRUE(outcome->cancelled);
  EXPECT_EQ(outcome->error, kStale);
  EXPECT_EQ(std::string(QuorvaneLiveSettingsChangeCancelled().what()), kStale);
  EXPECT_EQ(changeRequests().size(), 1u);  // not retried either
  EXPECT_EQ(session->peerLanguage, "en");
  EXPECT_EQ(sockets.taskCount(), tasks);
  EXPECT_EQ(session->languageChanging, changing);
  EXPECT_TRUE(log.empty());
}

// The 500 matters because a live call would retry it at once. That only one request is made shows
// that the check for a call that has moved on comes before the retry.
INSTANTIATE_TEST_SUITE_P(
    Interruptions, StaleChange,
    ::testing::Values(StaleCase{"StopThenTheAnswer", [](QuorvaneLiveSession& s) { s.stop("user_stop"); }, {}},
                      StaleCase{"StopThenAFailure", [](QuorvaneLiveSession& s) { s.stop("user_stop"); }, {.status = 500}},
                      StaleCase{"ResetThenTheAnswer", [](QuorvaneLiveSession& s) { s.reset("signed_out"); }, {}}),
    [](const auto& info) { return info.param.name; });

TEST_F(LiveChange, AChangeOfTheNextCallSupersedesTheLateOne) {
  start(runningCall());
  readyAll();
  auto first = languages("zh", "ja");
  session->stop("user_stop");
  start(runningCall());
  readyAll();
  auto second = languages("zh", "ko");
  ASSERT_EQ(changeRequests().size(), 2u);

  // Both calls have the same session id, so this answer would pass the id check; it must be
  // recognised as belonging to the earlier call. It must also leave languageChanging alone, since
  // by now the flag belongs to the second change.
  answer(changeRequests()[0], changeAnswer("ja"));
  EXPECT_TRUE(first->cancelled);
  EXPECT_FALSE(second->done);
  EXPECT_TRUE(session->languageChanging);  // the second change is still under way
  EXPECT_EQ(session->peerLanguage, "en");

  answer(changeRequests()[1], changeAnswer("ko"));
  EXPECT_EQ(second->error, "");
  EXPECT_EQ(session->peerLanguage, "ko");
  EXPECT_FALSE(session->languageChanging);
}

}  // namespace
