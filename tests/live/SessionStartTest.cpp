// Starting a translation: the refusals, what a start sets up, the lanes it
// opens, and the moment every lane is ready.

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "app/live/QuorvaneLiveHistory.h"
#include "platform/Url.h"
#include "tests/live/CallFixture.h"

using platform::Json;

namespace {

// These three messages are each expected by several rows below, so those rows compare against one
// spelling.
const std::string kInvalidAnswer = "翻译会话或短期通道票据无效";
const std::string kNotReady = "请先准备耳机并结束当前翻译";
const std::string kNoSample = "当前安装包缺少音色试听样本";

// Appends whole strings, because std::string(n, c) can repeat just a single char. repeated("声",
// 129) gives 129 characters, which are 387 bytes in UTF-8, so the voice rows can tell a limit in
// characters from one in bytes.
std::string repeated(const std::string& unit, std::size_t n) {
  std::string s;
  for (std::size_t i = 0; i < n; ++i) s += unit;
  return s;
}

// One way for start to refuse. The test runs prepare on the session, then alter on the parsed
// answer, then text to turn the answer into the string that start receives. A message of "parse
// error" is a marker for the exception type, not text that the exception has to carry.
struct RefusalCase {
  std::string name;
  std::function<void(Json&)> alter;
  std::string message;
  // Runs before the snapshot is taken, so the state it sets up is part of what the refusal must
  // leave untouched.
  std::function<void(QuorvaneLiveSession&)> prepare = [](QuorvaneLiveSession&) {};
  // Rows replace this when the input cannot be written as a Json value, such as broken syntax,
  // padding or a number out of range.
  std::function<std::string(const Json&)> text = [](const Json& input) { return platform::json::dump(input); };
};
QUORVANE_PRINT_BY_NAME(RefusalCase)

class StartRefusal : public CallFixture, public ::testing::WithParamInterface<RefusalCase> {};

// A refusal has to be complete: the right message, and no trace in the state, the counters, the
// packet, the log or the sockets. The "before" values are read after prepare and before start, so
// any difference comes from start itself.
TEST_P(StartRefusal, ThrowsItsMessageAndChangesNothing) {
  const auto& c = GetParam();
  c.prepare(*session);
  Json input = callAnswer();
  c.alter(input);
  auto before = session->snapshot();
  // Compared separately from the snapshot, so a counter that moved is noticed even if the snapshot
  // does not show it.
  auto counters = std::vector<std::int64_t>{session->generation, session->settingsGeneration, session->playbackEpoch};
  auto packet = session->packet;
  // Drops whatever the setup and prepare logged. The empty log expected at the end then speaks for
  // start alone.
  clearLog();

  try {
    session->start(c.text(input));
    // FAIL returns from the test, so the comparisons below run just for a start that threw.
    FAIL() << "started";
  } catch (const QuorvaneLiveError& e) {
    EXPECT_EQ(e.message(), c.message);
  } catch (const Json::parse_error&) {
    // Text that the parser rejects leaves start as the parser's own exception. A row that expects
    // a worded message fails here, and a row marked "parse error" fails in the branch above if it
    // gets a QuorvaneLiveError.
    EXPECT_EQ(c.message, "parse error");
  }
  // Runs the work still queued on the main loop first. A publish or lane opening that start had
  // merely postponed would otherwise escape the checks below.
  main.runUntilIdle();
  EXPECT_EQ(session->snapshot(), before);
  EXPECT_EQ(counters, (std::vector<std::int64_t>{session->generation, session->settingsGeneration,
                                                  session->playbackEpoch}));
  EXPECT_EQ(session->packet, packet);
  EXPECT_TRUE(log.empty());
  EXPECT_EQ(sockets.taskCount(), 0u);
}

// Builds an edit of one field inside "selection". Key and value are captured by copy because the
// edit runs long after the table was built.
auto selection(const std::string& key, Json value) {
  return [key, value](Json& input) { input["selection"][key] = value; };
}
auto top(const std::string& key, Json value) {
  return [key, value](Json& input) { input[key] = value; };
}
// Removes a top-level field altogether, which is a different case from a field that is present
// with a bad value.
auto without(const std::string& key) {
  return [key](Json& input) { input.erase(key); };
}
// Gives the session a voice sample of the stated size. Start judges a preview by this sample, so
// the accepting and refusing rows differ in its size and not in the answer.
auto withFixture(std::size_t bytes) {
  return [bytes](QuorvaneLiveSession& s) { s.previewFixture = platform::Bytes(bytes); };
}
// Changes the purpose and nothing else. Without a sample put in place by prepare, an answer edited
// this way is refused with kNoSample.
auto asPreview = [](Json& input) { input["selection"]["purpose"] = "voice_preview"; };

INSTANTIATE_TEST_SUITE_P(
    Start, StartRefusal,
    ::testing::Values(
        RefusalCase{"NotConfigured", [](Json&) {}, kNotReady, [](QuorvaneLiveSession& s) { s.configured = false; }},
        RefusalCase{"OutputNotReady", [](Json&) {}, kNotReady, [](QuorvaneLiveSession& s) { s.hardwareReady = false; }},
        RefusalCase{"Translating", [](Json&) {}, kNotReady,
                    [](QuorvaneLiveSession& s) {
                      // The fields are set directly instead of through a first start, so no lane
                      // opens and the socket count can still be expected to be zero.
                      s.translating = true;
                      s.activeID = "live_1";
                    }},
        RefusalCase{"Draining", [](Json&) {}, kNotReady,
                    [](QuorvaneLiveSession& s) {
                      s.translating = true;
                      s.activeID = "live_1";
                      // Translating stays true while the last sound plays out, and a new start is
                      // refused with the same message as in the middle of a call.
                      s.playoutDraining = true;
                    }},
        RefusalCase{"HistoryFailed", [](Json&) {}, "通话记录无法安全保存，请检查后重试",
                    [](QuorvaneLiveSession& s) { s.history->failed = true; }},
        RefusalCase{"TextOver65536Bytes", [](Json&) {}, "翻译会话数据无效", [](QuorvaneLiveSession&) {},
                    [](const Json& input) {
                      // JSON allows spaces after the value, so the size is the one thing wrong
                      // here. An answer of 500 bytes would get 65037 spaces, making 65537 in
                      // total, one over the limit.
                      auto text = platform::json::dump(input);
                      return text + std::string(65537 - text.size(), ' ');
                    }},
        RefusalCase{"JsonArray", [](Json&) {}, "翻译会话数据无效", [](QuorvaneLiveSession&) {},
                    [](const Json&) { return std::string("[1]"); }},
        RefusalCase{"MalformedJson", [](Json&) {}, "parse error", [](QuorvaneLiveSession&) {},
                    [](const Json&) { return std::string("{\"id\":"); }},
        RefusalCase{"NulAfterTheObject", [](Json&) {}, "parse error", [](QuorvaneLiveSession&) {},
                    [](const Json& input) { return platform::json::dump(input) + '\0' + "\xff\xfe"; }},
        RefusalCase{"ApprovedSecondsBeyondADouble", [](Json&) {}, "parse error", [](QuorvaneLiveSession&) {},
                    [](const Json& input) {
                      // Cuts off the closing brace and splices the field in as text, since a
                      // double ends near 1.8e308 and cannot hold 1e400. The row expects the parser
                      // to refuse it before the value is looked at.
                      auto text = platform::json::dump(input);
                      return text.substr(0, text.size() - 1) + ",\"approved_seconds\":1e400}";
                    }},
        // Within the size limit, but too deep to copy safely.
        RefusalCase{"NestedThirtyThousandLevels", [](Json&) {}, "parse error", [](QuorvaneLiveSession&) {},
                    [](const Json& input) {
                      // The brackets are balanced and add 60000 bytes, which leaves more than 5000
                      // for the rest of the answer below 65536. Depth is therefore what gets
                      // refused, not size or syntax.
                      auto text = platform::json::dump(input);
                      return text.substr(0, text.size() - 1) + ",\"x\":" + std::string(30000, '[') +
                             std::string(30000, ']') + "}";
                    }},
        RefusalCase{"IdWith81HexDigits", top("id", "live_" + std::string(81, 'a')), kInvalidAnswer},
        RefusalCase{"IdWithCapitalHex", top("id", "live_AB12"), kInvalidAnswer},
        RefusalCase{"IdWithATrailingLineBreak", top("id", "live_ab12\n"), kInvalidAnswer},
        RefusalCase{"IdPathEscape", top("id", "live_ab/../x"), kInvalidAnswer},
        RefusalCase{"NoSelection", without("selection"), kInvalidAnswer},
        RefusalCase{"ModeThree", selection("mode", 3), kInvalidAnswer},
        RefusalCase{"ModeAsFloat", selection("mode", 2.0), kInvalidAnswer},
        RefusalCase{"SameLanguages", selection("local_language", "en"), kInvalidAnswer},
        RefusalCase{"LanguageWithUnderscore", selection("local_language", "zh_CN"), kInvalidAnswer},
        RefusalCase{"LanguageWithDigit", selection("peer_language", "en1"), kInvalidAnswer},
        RefusalCase{"LanguageOfOneLetter", selection("peer_language", "e"), kInvalidAnswer},
        RefusalCase{"LanguageOfThirteenLetters", selection("peer_language", std::string(13, 'e')), kInvalidAnswer},
        RefusalCase{"NoApprovedSeconds", without("approved_seconds"), kInvalidAnswer},
        RefusalCase{"ZeroApprovedSeconds", top("approved_seconds", 0), kInvalidAnswer},
        RefusalCase{"NoModel", without("model"), kInvalidAnswer},
        RefusalCase{"OtherModel", top("model", "qwen3.6-livetranslate-flash"), kInvalidAnswer},
        RefusalCase{"EmptyLocalTicket", [](Json& input) { input["lane_tickets"]["local"] = ""; }, kInvalidAnswer},
        RefusalCase{"MissingPeerTicket", [](Json& input) { input["lane_tickets"].erase("peer"); }, kInvalidAnswer},
        RefusalCase{"EmptyVoice", selection("voice", ""), kInvalidAnswer},
        RefusalCase{"VoiceOf129Characters", selection("voice", repeated("声", 129)), kInvalidAnswer},
        RefusalCase{"SpeedAbove1_4", selection("playback_speed", 1.41), "译声语速无效"},
        RefusalCase{"SpeedBelow0_8", selection("playback_speed", 0.79), "译声语速无效"},
        RefusalCase{"CallPreparation", top("call_preparation", "p-1"), "翻译准备已取消或设置已变化，请重新开始"},
        RefusalCase{"PreviewWithoutSample", asPreview, kNoSample},
        RefusalCase{"PreviewWithEmptySample", asPreview, kNoSample, withFixture(0)},
        RefusalCase{"PreviewWithOddSample", asPreview, kNoSample, withFixture(1001)},
        RefusalCase{"PreviewSampleTooLong", asPreview, kNoSample, withFixture(960001)},
        RefusalCase{"FaceToFaceWithOneLane",
                    [](Json& input) {
                      // Replaces the whole answer with a one-lane one. This has to come before the
                      // mode is set, or the assignment would wipe the mode out again.
                      input = callAnswer(0);
                      input["interaction_mode"] = "hands_free";
                    },
                    "面对面模式需要双向翻译"}),
    [](const auto& info) { return info.param.name; });

// The counterpart of RefusalCase: inputs at the edge of what is allowed, with a check of what
// start made of them.
struct AcceptCase {
  std::string name;
  std::function<void(Json&)> alter;
  std::function<void(const QuorvaneLiveSession&)> check;
  // Runs before start. The row with the speed given as text uses it to set 1.1, so that keeping
  // the old speed can be told apart from taking 1.3 or falling back to a default.
  std::function<void(QuorvaneLiveSession&)> prepare = [](QuorvaneLiveSession&) {};
};
QUORVANE_PRINT_BY_NAME(AcceptCase)

class StartAccepts : public CallFixture, public ::testing::WithParamInterface<AcceptCase> {};

TEST_P(StartAccepts, BeginsTheCall) {
  GetParam().prepare(*session);
  Json input = callAnswer();
  GetParam().alter(input);
  start(input);
  EXPECT_TRUE(session->translating);
  GetParam().check(*session);
}

// For rows where being accepted is the whole claim.
auto nothingElse = [](const QuorvaneLiveSession&) {};
// Returns a check of both lanes' input capacity. It uses at(), which throws for a missing lane and
// so fails the test instead of adding an empty entry.
auto capacities = [](std::int64_t local, std::int64_t peer) {
  return [local, peer](const QuorvaneLiveSession& s) {
    EXPECT_EQ(s.clients.at("local")->input.capacity, local);
    EXPECT_EQ(s.clients.at("peer")->input.capacity, peer);
  };
};

INSTANTIATE_TEST_SUITE_P(
    Start, StartAccepts,
    ::testing::Values(
        AcceptCase{"IdOfOneHexDigit", top("id", "live_a"),
                   [](const QuorvaneLiveSession& s) { EXPECT_EQ(s.activeID, "live_a"); }},
        AcceptCase{"LanguagesDifferingInCase", selection("peer_language", "ZH"),
                   [](const QuorvaneLiveSession& s) { EXPECT_EQ(s.peerLanguage, "ZH"); }},
        AcceptCase{"PeerOnlyWithOnlyThePeerTicket", [](Json& input) { input = callAnswer(1); },
                   [](const QuorvaneLiveSession& s) {
                     // Size and key together show that the local lane is absent, so its ticket is
                     // not needed in this mode.
                     EXPECT_EQ(s.clients.size(), 1u);
                     EXPECT_EQ(s.clients.count("peer"), 1u);
                   }},
        AcceptCase{"VoiceOf128Characters", selection("voice", repeated("声", 128)),
                   [](const QuorvaneLiveSession& s) { EXPECT_EQ(s.peerVoice, repeated("声", 128)); }},
        AcceptCase{"Speed1_4", selection("playback_speed", 1.4),
                   [](const QuorvaneLiveSession& s) { EXPECT_EQ(s.speed, 1.4); }},
        AcceptCase{"Speed0_8", selection("playback_speed", 0.8),
                   [](const QuorvaneLiveSession& s) { EXPECT_EQ(s.speed, 0.8); }},
        AcceptCase{"SpeedAsTextKeepsTheSpeed", selection("playback_speed", "1.3"),
                   [](const QuorvaneLiveSession& s) { EXPECT_EQ(s.speed, 1.1); },
                   [](QuorvaneLiveSession& s) { s.speed = 1.1; }},
        AcceptCase{"CallPreparationNotAString", top("call_preparation", 1), nothingElse},
        AcceptCase{"HandsFreeLanesHold10s", top("interaction_mode", "hands_free"),
                   [](const QuorvaneLiveSession& s) {
                     // 320000 for 10 s is 32000 a second. The same rate gives the 6400 of the 200
                     // ms row below. The value "hands_free" is not stored as it stands: it becomes
                     // conversation mode "listen" with history mode "face".
                     capacities(320000, 320000)(s);
                     EXPECT_EQ(s.conversationMode, "listen");
                     EXPECT_EQ(s.historyMode, "face");
                     EXPECT_TRUE(s.isHandsFree());
                     EXPECT_EQ(s.conversationPlaybackReturn,
                               QuorvaneLiveSession::PlaybackMap({{"micOriginal", false}, {"micTranslated", true},
                                                                 {"spkOriginal", false}, {"spkTranslated", true}}));
                   }},
        AcceptCase{"CallLanesHold200ms", [](Json&) {},
                   [](const QuorvaneLiveSession& s) {
                     capacities(6400, 6400)(s);
                     EXPECT_EQ(s.conversationMode, "none");
                     EXPECT_EQ(s.historyMode, "call");
                   }},
        AcceptCase{"PreviewWithTheLargestSample",
                   [](Json& input) {
                     // The answer also asks for a conversation, kept text and continuous mode. A
                     // preview must override all three, so the check expects "none", false and
                     // false.
                     asPreview(input);
                     input["interaction_mode"] = "conversation";
                     input["retain_text"] = true;
                     input["selection"]["continuous"] = true;
                   },
                   [](const QuorvaneLiveSession& s) {
                     EXPECT_EQ(s.purpose, "voice_preview");
                     EXPECT_EQ(s.conversationMode, "none");
                     EXPECT_FALSE(s.retainText);
                     EXPECT_FALSE(s.continuous);
                     EXPECT_TRUE(s.clients.at("local")->configuration.preview);
                     EXPECT_TRUE(s.previewSettingsReturn);
                   },
                   withFixture(960000)}),
    [](const auto& info) { return info.param.name; });

// The selection fields are merged into the standard answer. A null presets value means that the
// answer's own presets entry is left alone, and choices is the list expected afterwards.
struct VoiceCase {
  std::string name;
  Json selection;
  Json presets;
  std::string voice;
  std::string mode;
  std::vector<std::string> choices = {};
};
QUORVANE_PRINT_BY_NAME(VoiceCase)

class StartVoice : public CallFixture, public ::testing::WithParamInterface<VoiceCase> {};

TEST_P(StartVoice, ComesFromTheSelection) {
  Json input = callAnswer();
  // update overwrites the keys named by the row and keeps the others, so the languages and the
  // mode of the standard answer remain valid.
  input["selection"].update(GetParam().selection);
  if (!GetParam().presets.is_null()) input["voice_presets"] = GetParam().presets;
  start(input);
  // A peer_voice wins over voice and does not take over voice_mode: "Ethan" beside a voice_mode of
  // "clone" is still a "preset". Its mode changes through peer_voice_mode. With voice alone,
  // voice_mode does count.
  EXPECT_EQ(session->peerVoice, GetParam().voice);
  EXPECT_EQ(session->peerVoiceMode, GetParam().mode);
  // The flag and the mode describe the same choice and must not drift apart.
  EXPECT_EQ(session->peerVoicePreset, GetParam().mode == "preset");
  // The presets are taken as a whole or not at all: {"Cherry", 1} yields an empty list, not one
  // holding just "Cherry".
  EXPECT_EQ(session->voiceChoices, GetParam().choices);
}

INSTANTIATE_TEST_SUITE_P(
    Start, StartVoice,
    ::testing::Values(
        VoiceCase{"VoiceAlone", {{"voice", "Cherry"}}, nullptr, "Cherry", "preset"},
        VoiceCase{"VoiceWithItsMode", {{"voice", "Cherry"}, {"voice_mode", "clone"}}, nullptr, "Cherry", "clone"},
        VoiceCase{"PeerVoiceIsAPreset", {{"voice", "Cherry"}, {"peer_voice", "Ethan"}, {"voice_mode", "clone"}},
                  nullptr, "Ethan", "preset"},
        VoiceCase{"PeerVoiceMode", {{"voice", "Cherry"}, {"peer_voice", "v-9"}, {"peer_voice_mode", "clone"}},
                  nullptr, "v-9", "clone"},
        VoiceCase{"Presets", {{"voice", "Cherry"}}, {"Cherry", "Ethan"}, "Cherry", "preset", {"Cherry", "Ethan"}},
        VoiceCase{"PresetsNotAllStrings", {{"voice", "Cherry"}}, {"Cherry", 1}, "Cherry", "preset"}),
    [](const auto& info) { return info.param.name; });

class StartCall : public CallFixture {};

TEST_F(StartCall, SetsUpTheCallAndOpensLocalThenPeer) {
  // Leftovers of an earlier call, planted so that the reset to no turns and -1 can be seen.
  session->turns.resize(2);
  session->firstTextMS = 12;
  start();

  EXPECT_TRUE(session->translating);
  EXPECT_EQ(session->cloudDetail, "正在连接翻译");
  EXPECT_TRUE(session->turns.empty());
  EXPECT_EQ(session->firstTextMS, -1);
  EXPECT_EQ(session->remainingSeconds, 600);
  EXPECT_EQ(session->acceptedApprovedSeconds, 600);
  EXPECT_EQ(session->sessionStartedUptime, main.now());
  EXPECT_TRUE(session->tickTask);
  auto state = states.back();
  EXPECT_EQ(state["starting"], true);
  EXPECT_EQ(state["cloudState"], "CONNECTING");
  // Both lanes report "connecting" as they open; the start publishes last.
  EXPECT_EQ(log, (std::vector<std::string>{"gain 1.000000 1.000000", "playback", "state", "state", "state"}));
  // Until the lanes are ready: original sound only, the user's own voice as the map says.
  EXPECT_EQ(playbackMaps[0], (QuorvaneLiveSession::PlaybackMap{
                                 {"micOriginal", false}, {"micTranslated", false}, {"spkOriginal", true},
                                 {"spkTranslated", false}}));

  ASSERT_EQ(sockets.taskCount(), 2u);
  EXPECT_EQ(session->clients.at("local")->configuration.url,
            "wss://center.example/ws/live-translation/live_ab12/local?protocol=2");
  EXPECT_EQ(session->clients.at("peer")->configuration.url,
            "wss://center.example/ws/live-translation/live_ab12/peer?protocol=2");
  // The socket request is the configured URL with the two audio formats added. Task 0 is local and
  // task 1 is peer, which fixes the order of opening.
  EXPECT_EQ(sockets.task(0).request.url,
            "wss://center.example/ws/live-translation/live_ab12/local?protocol=2&input_format=ogg_opus&output_format=opus");
  // Each lane has a ticket of its own, so the second socket must carry the peer's and not the
  // local one.
  EXPECT_EQ(sockets.task(1).request.headers[0].second, "Bearer ticket-peer");
  EXPECT_EQ(session->laneEpochs, (std::map<std::string, std::int64_t>{{"local", 1}, {"peer", 1}}));
  EXPECT_FALSE(session->clients.at("local")->configuration.preview);
}

struct CentreCase {
  std::string name;
  std::string center;
  std::string laneUrl;
};
QUORVANE_PRINT_BY_NAME(CentreCase)

class LaneHost : public CallFixture, public ::testing::WithParamInterface<CentreCase> {};

// The lane's ticket goes to the host and port the web-centre requests go to.
TEST_P(LaneHost, IsTheCentresHostAndPort) {
  // Start refuses unless the session is configured and the output is ready, so both are set up
  // again after the reset, this time with the row's centre.
  session->reset("org_switched");
  configure("u-1", "org-1", GetParam().center);
  session->setHardwareReady(true);
  start();
  const auto& url = session->clients.at("local")->configuration.url;
  // The exact text shows what is kept and what is normalised: capitals and the long form of an
  // IPv6 address stay, while port 08443 becomes 8443.
  EXPECT_EQ(url, GetParam().laneUrl);
  auto lane = platform::Url::parse(url);
  auto centre = platform::Url::parse(session->makeRequest("/api/x", "POST").url);
  // Both results are dereferenced next, so a URL that does not parse must end the test here.
  ASSERT_TRUE(lane && centre);
  EXPECT_EQ(lane->host, centre->host);
  EXPECT_EQ(lane->port, centre->port);
}

INSTANTIATE_TEST_SUITE_P(
    Start, LaneHost,
    ::testing::Values(
        CentreCase{"PortKept", "https://center.example:8443/",
                   "wss://center.example:8443/ws/live-translation/live_ab12/local?protocol=2"},
        CentreCase{"HostAsWritten", "https://Center.EXAMPLE",
                   "wss://Center.EXAMPLE/ws/live-translation/live_ab12/local?protocol=2"},
        CentreCase{"Ipv4", "https://127.0.0.1:9443", "wss://127.0.0.1:9443/ws/live-translation/live_ab12/local?protocol=2"},
        CentreCase{"Ipv6", "https://[::1]:9443/", "wss://[::1]:9443/ws/live-translation/live_ab12/local?protocol=2"},
        CentreCase{"Ipv6AsWritten", "https://[0:0::1]", "wss://[0:0::1]/ws/live-translation/live_ab12/local?protocol=2"},
        CentreCase{"PortWithALeadingZero", "https://center.example:08443",
                   "wss://center.example:8443/ws/live-translation/live_ab12/local?protocol=2"}),
    [](const auto& info) { return info.param.name; });

// An epoch counts the clients a lane has had within one call. A second call starts at 1 again, and
// reopening a lane in the same call moves it to 2.
TEST_F(StartCall, EpochsStartAgainWithEveryCallAndCountClientsOfALane) {
  start();
  // Needed because start refuses while a translation is running.
  session->stop("user_stop");
  start();
  EXPECT_EQ(session->laneEpochs, (std::map<std::string, std::int64_t>{{"local", 1}, {"peer", 1}}));
  // Keeps hold of the first client, to compare it with its replacement and to close it at the end,
  // when the session's map no longer refers to it.
  auto first = session->clients.at("local");
  session->openLane("local", callAnswer());
  EXPECT_EQ(session->laneEpochs.at("local"), 2);
  EXPECT_NE(session->clients.at("local"), first);
  first->close();
}

// Unlike the refusals above, this failure comes after the call has begun and one lane is open.
// Start must therefore undo its work through a stop as well as throw.
TEST_F(StartCall, LaneThatCannotOpenStopsTheNewCall) {
  Json input = callAnswer();
  // A line break would end the header that carries the ticket and begin another one, so the lane
  // has to reject this ticket before a second socket is created.
  input["lane_tickets"]["peer"] = "ticket\r\nX-Other: 1";
  try {
    start(input);
    FAIL() << "started";
  } catch (const QuorvaneLiveError& e) {
    EXPECT_EQ(e.message(), "翻译通道票据无效");
  }
  EXPECT_FALSE(session->translating);
  EXPECT_EQ(session->lastStopReason, "start_failed");
  EXPECT_TRUE(session->clients.empty());
  ASSERT_EQ(sockets.taskCount(), 1u);  // the local lane had opened, and was closed by the stop
  EXPECT_EQ(sockets.task(0).closeCode, QuorvaneLiveClient::kCloseCode);
}

TEST_F(StartCall, EveryLaneReadySwitchesPlaybackOnOnce) {
  start();
  // Also forgets the playback map sent by start, so the single map expected below is the one sent
  // when the lanes became ready.
  clearLog();
  deliver("local", R"({"type":"lane.ready"})");
  // One ready lane out of two changes nothing yet: the outputs keep the map from the start and the
  // text still says connecting.
  EXPECT_FALSE(session->hardwarePlaybackStarted);
  EXPECT_EQ(session->cloudDetail, "正在连接翻译");
  deliver("peer", R"({"type":"lane.ready"})");
  EXPECT_TRUE(session->hardwarePlaybackStarted);
  EXPECT_EQ(session->cloudDetail, "翻译已连接");
  EXPECT_EQ(playbackMaps, std::vector<QuorvaneLiveSession::PlaybackMap>{session->playback});
  EXPECT_EQ(states.back()["cloudState"], "READY");

  // A lane reconnected within the call says nothing new to the outputs.
  session->readyLanes.erase("local");
  session->openLane("local", callAnswer());
  // Lets the queued work of the new client finish before its ready message is delivered.
  main.runUntilIdle();
  deliver("local", R"({"type":"lane.ready"})");
  EXPECT_EQ(playbackMaps.size(), 1u);
  EXPECT_EQ(states.back()["cloudState"], "READY");
}

TEST_F(StartCall, PreviewStartsItsFeederOnceAllLanesAreReady) {
  // An even size well under 960000, so start accepts the sample.
  session->previewFixture = platform::Bytes(2560);
  Json input = callAnswer();
  asPreview(input);
  start(input);
  EXPECT_FALSE(session->fixtureTask);
  readyAll();
  ASSERT_TRUE(session->fixtureTask);
  // Kept to show later that the same task is still in place, not merely that some task exists.
  auto feeder = session->fixtureTask;
  // Plays a lane dropping out and coming back. The first call to lanesReady finds a lane missing
  // and the second finds the set complete again, and neither may replace the feeder, or the sample
  // would be fed a second time.
  session->readyLanes.erase("peer");
  session->lanesReady();
  session->readyLanes.insert("peer");
  session->lanesReady();
  EXPECT_EQ(session->fixtureTask, feeder);
}

}  // namespace
