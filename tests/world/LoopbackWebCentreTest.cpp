// The demo world's web centre and cloud lanes: a real session, over the real
// HTTPS and WebSocket clients, makes a call from a session the centre created,
// hears captions that grow and are replaced in the languages chosen and the
// translated speech, changes the peer language mid-call onto new lane tickets
// and has its stop reported; and the centre's own rules (who may open a lane,
// what a voice upload must be) are held.

#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "platform/Json.h"
#include "platform/linux/BeastWebSocket.h"
#include "platform/linux/SoupHttpTransport.h"
#include "platform/runtime/SerialQueue.h"
#include "tests/live/SessionFixture.h"
#include "tests/support/LoopbackCloud.h"
#include "tests/support/TaskOutcome.h"
#include "tests/support/world/LoopbackWebCentre.h"

namespace {

using platform::Json;
namespace json = platform::json;
using testing_support::CannedResponse;
using testing_support::LoopbackWebCentre;
using testing_support::ReceivedRequest;

constexpr int kTurnChunks = 3;
// Worked out as 60 * 480 * 2 * 2 = 115200, divided by 3 to give 38400 bytes, which is 1.2 s of
// 16000 two-byte samples a second. The division comes last so that nothing is rounded away.
constexpr std::int64_t kTurnSpeechBytes = 60 * 480 * 2 * 2 / 3;  // 1.2 s at 16 kHz

// The body comes before the query here, the other way round from ReceivedRequest, because more
// callers pass a body. Both headers are needed: the centre answers 401 when either is missing.
ReceivedRequest signedIn(std::string method, std::string path, std::string body = {}, std::string query = {}) {
  return {std::move(method), std::move(path), std::move(query),
          {{"Authorization", "Bearer token-1"}, {"X-Org-ID", "org-1"}}, std::move(body)};
}

// A body that is not a JSON object becomes a default Json, so a bad answer shows up in the
// caller's own checks.
Json body(const CannedResponse& response) { return json::parseObject(response.body).value_or(Json()); }

// Asks the centre directly, without the network. In WorldCall the cloud is built from the same
// centre, so a session made here is known when the live session connects to its lanes. A wrong
// status is reported but does not stop the test.
Json createdSession(LoopbackWebCentre& centre, const Json& request) {
  auto response = centre.answer(signedIn("POST", "/api/live-translation/sessions", json::dump(request)));
  EXPECT_EQ(response.status, 201) << response.body;
  return body(response);
}

class WorldCall : public SessionFixture {
 protected:
  void SetUp() override {
    SessionFixture::SetUp();
    // The HTTP client is given the loopback cloud's certificate, as `network` is below; without it
    // the HTTPS requests would meet a certificate they have no reason to trust.
    session = std::make_shared<QuorvaneLiveSession>(
        services(std::make_shared<platform::ThreadSerialQueue>("com.quorvane.live.responses"),
                 std::make_shared<platform::SoupHttpTransport>(platform::HttpConfiguration{8, 10}, cloud.certificatePem())));
    session->onState = [this](const Json&) {};
    // Adds up the bytes of translated speech per lane instead of playing them, so a test can
    // compare them with the length of a turn.
    session->onPCM = [this](const std::string& lane, const std::string&, const platform::Bytes& pcm) {
      played[lane] += static_cast<std::int64_t>(pcm.size());
      return true;
    };
  }

  std::string center() const { return "https" + cloud.url("").substr(3); }

  // Speaks on both lanes, 40 ms at a time on the virtual clock, until `done`.
  bool speakUntil(const std::function<bool()>& done) {
    // Gives up after 200 chunks, 8 s of virtual time, so a session that never answers fails the
    // caller's assertion instead of looping on.
    for (int chunk = 0; chunk < 200 && !done(); ++chunk) {
      // 1280 bytes are 640 two-byte samples, 40 ms at 16 kHz, and match the step of the clock
      // below.
      for (const char* lane : {"local", "peer"}) session->ingest(lane, platform::Bytes(1280));
      main.advance(0.04);
      // Advancing the virtual clock does not move the real sockets, so the loop is also run for a
      // moment to let their answers in.
      main.runUntil(done, 0.05);
    }
    return done();
  }

  // The final texts of every turn, "source > translation", in turn order.
  std::vector<std::string> finalTurns() const {
    std::vector<std::string> out;
    // Turns still waiting for their full translation are left out, so drafts do not appear in this
    // list.
    for (const auto& turn : session->turns)
      if (turn.translationComplete) out.push_back(turn.lane + ": " + turn.sourceText + " > " + turn.translatedText);
    return out;
  }

  // The order of these members matters: the cloud takes its options from the centre, the socket
  // layer takes the cloud's certificate, and the scope refers to the socket layer. Destruction
  // runs the other way, so the scope ends before what it refers to.
  LoopbackWebCentre centre{{.approvedSeconds = 600, .turnChunks = kTurnChunks}};
  testing_support::LoopbackCloud cloud{centre.cloudOptions(true)};
  platform::BeastWebSocket network{cloud.certificatePem()};
  platform::ScopedWebSocketLayer layerScope{network};
  std::map<std::string, std::int64_t> played;
};

TEST_F(WorldCall, ACallFromTheCentresSessionIsTranslatedChangedMidCallAndItsStopReported) {
  // Mode 2 gives both lanes, as the two turns below show; the mode 1 session in a later test gets
  // a ticket for the peer lane alone.
  Json answer = createdSession(
      centre, {{"selection", {{"mode", 2}, {"local_language", "zh"}, {"peer_language", "en"}, {"voice", "Cherry"}}}});
  std::string id = json::string(answer, "id").value_or("");
  configure("u-1", "org-1", center());
  session->setHardwareReady(true);
  // The centre's answer is passed on whole, since it carries the session's id and the lane
  // tickets.
  session->start(json::dump(answer));
  ASSERT_TRUE(main.runUntil([&] { return session->hardwarePlaybackStarted; }));

  // One turn per lane, each draft replaced by its final caption, with speech.
  ASSERT_TRUE(speakUntil([&] { return session->completedResponses["local"] >= 1 && session->completedResponses["peer"] >= 1; }));
  EXPECT_EQ(finalTurns(), (std::vector<std::string>{"local: 你好，能听到我说话吗？ > Hello, can you hear me?",
                                                    "peer: Let's confirm the delivery date. > 我们确认一下交货日期。"}));
  // finalTurns hides unfinished turns, so a leftover draft would show only in the raw count.
  EXPECT_EQ(session->turns.size(), 2u) << "a draft caption was kept beside the caption that replaced it";
  // The exact size of one turn's speech shows that no part of it was lost or played twice.
  EXPECT_EQ(played["local"], kTurnSpeechBytes);
  EXPECT_EQ(played["peer"], kTurnSpeechBytes);

  // The peer language changes: both lanes come back on new tickets.
  auto before = cloud.connections();
  auto change = testing_support::startTask(QuorvaneLiveSession::setLanguages(session, "zh", "ja"));
  // The list keeps the connections that have closed: entries 0 and 1 are the first two lanes, and
  // the change adds 2 and 3.
  ASSERT_TRUE(main.runUntil([&] { return change->done && cloud.connections().size() == 4; }));
  EXPECT_EQ(change->error, "");
  auto after = cloud.connections();
  for (std::size_t i : {2u, 3u}) {
    // Compared with both old tickets, because the new connections may open in either lane order.
    EXPECT_NE(after[i].opening.authorization, before[0].opening.authorization);
    EXPECT_NE(after[i].opening.authorization, before[1].opening.authorization);
  }
  // An open connection is not yet a ready lane, so speaking waits for the session to count both as
  // ready.
  ASSERT_TRUE(main.runUntil([&] { return session->readyLanes.size() == 2; }));
  // A turn the old lanes answered before the change may still have landed, so
  // only what comes on the new lanes counts: one turn per lane, zh <-> ja.
  const std::size_t changedAt = finalTurns().size();
  auto newTurns = [&] {
    auto all = finalTurns();
    return std::vector<std::string>(all.begin() + static_cast<std::ptrdiff_t>(changedAt), all.end());
  };
  auto heard = [&](const char* lane) {
    // Searching backwards from position 0 can match only at the start, so a lane's name inside the
    // text is not taken for the speaker.
    for (const auto& turn : newTurns())
      if (turn.rfind(std::string(lane) + ": ", 0) == 0) return true;
    return false;
  };
  ASSERT_TRUE(speakUntil([&] { return heard("local") && heard("peer"); }));
  // Japanese always holds kana here; the old peer language was English.
  auto kana = [](const std::string& text) {
    // Hiragana and katakana are encoded in UTF-8 as E3 followed by 81, 82 or 83. The unsigned
    // subtraction checks both ends at once: 83 gives 2 and passes, 84 gives 3 and fails, and 80
    // wraps to a huge number and fails, which keeps out the full stop 。 (E3 80 82) that Chinese
    // uses too. Writing the bound as i + 1 keeps an empty text from underflowing.
    for (std::size_t i = 0; i + 1 < text.size(); ++i)
      if (static_cast<unsigned char>(text[i]) == 0xE3 && static_cast<unsigned char>(text[i + 1]) - 0x81u < 3u) return true;
    return false;
  };
  for (const auto& turn : newTurns()) {
    auto split = turn.find(" > ");
    ASSERT_NE(split, std::string::npos) << turn;
    // The local speaker's Japanese is in the translation and the peer's is in the source, so the
    // lane decides which half is searched for kana.
    bool local = turn.rfind("local: ", 0) == 0;
    // In "local: A > B" the first ": " is at 5, so the source starts at 7 and runs up to the
    // separator; the translation starts three bytes after `split`.
    std::string source = turn.substr(turn.find(": ") + 2, split - turn.find(": ") - 2), translation = turn.substr(split + 3);
    EXPECT_TRUE(kana(local ? translation : source)) << turn;
    // The English captions contain lower-case Latin letters, so any found here would mean that a
    // lane still used the old language.
    EXPECT_EQ((source + translation).find_first_of("abcdefghijklmnopqrstuvwxyz"), std::string::npos) << turn;
  }

  session->stop("user_stop");
  // The report is an HTTP request sent while the loop runs, so the cloud's list of requests is
  // polled for this session's stop address.
  ASSERT_TRUE(main.runUntil([&] {
    for (const auto& request : cloud.webCentreRequests())
      if (request.path == "/api/live-translation/sessions/" + id + "/stop") return true;
    return false;
  }));
  // A stopped session's lanes stay shut, whatever ticket is shown.
  EXPECT_EQ(centre.admit("/ws/live-translation/" + id + "/local?protocol=2", after[2].opening.authorization), 401);
}

TEST(LoopbackWebCentre, ALaneOpensOnlyWithItsSessionsCurrentTicket) {
  LoopbackWebCentre centre({});
  Json answer = createdSession(
      centre, {{"selection", {{"mode", 1}, {"local_language", "zh"}, {"peer_language", "en"}}}});
  std::string id = *json::string(answer, "id");
  std::string peer = "Bearer " + *json::string(answer["lane_tickets"], "peer");
  // Mode 1 has the peer lane alone, which is also why the language change below reconnects only
  // that one.
  EXPECT_FALSE(answer["lane_tickets"].contains("local")) << "a lane of another mode got a ticket";
  // The request named no voice, so this is the centre's own default.
  EXPECT_EQ(json::string(answer["selection"], "voice"), "Raymond");

  // A status of 0 means the lane is admitted. The other rows change one thing in the first: a
  // wrong ticket, or the peer's ticket on the local lane, gives 401, while an unknown session, a
  // missing protocol or a foreign path gives 404.
  struct Case {
    std::string target;
    std::string authorization;
    int status;
  } cases[] = {
      {"/ws/live-translation/" + id + "/peer?protocol=2", peer, 0},
      {"/ws/live-translation/" + id + "/peer?protocol=2", "Bearer other", 401},
      {"/ws/live-translation/" + id + "/local?protocol=2", peer, 401},
      {"/ws/live-translation/live_0000/peer?protocol=2", peer, 404},
      {"/ws/live-translation/" + id + "/peer", peer, 404},
      {"/elsewhere/" + id + "/peer?protocol=2", peer, 404},
  };
  for (const auto& c : cases) EXPECT_EQ(centre.admit(c.target, c.authorization), c.status) << c.target << " " << c.authorization;

  // A change of languages replaces the tickets of the lanes it reconnects.
  auto changed = centre.answer(signedIn("PATCH", "/api/live-translation/sessions/" + id + "/languages",
                                        R"({"local_language":"zh","peer_language":"fr","expected_revision":1})"));
  ASSERT_EQ(changed.status, 200) << changed.body;
  EXPECT_EQ(body(changed)["reconnect_lanes"], Json::array({"peer"}));
  // The revision goes from 1 to 2, so the second change below, which still expects 1, is out of
  // date and gets 409.
  EXPECT_EQ(json::integer(body(changed), "language_revision"), 2);
  // Refused with 401 and not 404: the lane still exists, but the ticket that opened it a moment
  // ago has been replaced.
  EXPECT_EQ(centre.admit("/ws/live-translation/" + id + "/peer?protocol=2", peer), 401);
  // The old revision is refused.
  EXPECT_EQ(centre.answer(signedIn("PATCH", "/api/live-translation/sessions/" + id + "/languages",
                                   R"({"local_language":"zh","peer_language":"de","expected_revision":1})"))
                .status,
            409);
}

TEST(LoopbackWebCentre, NothingIsAnsweredWithoutASignIn) {
  LoopbackWebCentre centre({});
  // The three sets are no headers at all, an organisation with an empty token, and a token without
  // an organisation. Each must fail on each path, so neither header is enough alone.
  for (auto headers : {platform::HttpHeaders{}, platform::HttpHeaders{{"Authorization", "Bearer "}, {"X-Org-ID", "o"}},
                       platform::HttpHeaders{{"Authorization", "Bearer t"}}}) {
    for (const char* path : {"/api/user", "/api/live-translation/languages", "/api/live-translation/sessions"}) {
      ReceivedRequest request{"POST", path, "", headers, R"({"selection":{}})"};
      EXPECT_EQ(centre.answer(request).status, 401) << path;
    }
  }
}

// Builds a mono 16-bit PCM file of silence with a 44-byte header. wav(48000) is 2 s at the default
// rate and holds 96000 bytes of sound.
std::string wav(std::uint32_t samples, std::uint32_t rate = 24000) {
  // The four dots fill the place of the RIFF size. The centre accepts files built this way, so it
  // does not depend on that field.
  std::string out = "RIFF....WAVEfmt ";
  auto put32 = [&](std::uint32_t v) {
    // WAV numbers are little-endian, lowest byte first: 24000 is 0x5DC0 and is written as C0 5D 00
    // 00.
    for (int i = 0; i < 4; ++i) out += static_cast<char>((v >> (8 * i)) & 0xFF);
  };
  auto put16 = [&](std::uint16_t v) {
    out += static_cast<char>(v & 0xFF);
    out += static_cast<char>(v >> 8);
  };
  // The order is fixed by the format: chunk length 16, PCM, one channel, sample rate, bytes per
  // second, bytes per frame and bits per sample. The byte rate and the frame size both follow from
  // two bytes a sample and must change with it.
  put32(16), put16(1), put16(1), put32(rate), put32(rate * 2), put16(2), put16(16);
  out += "data";
  put32(samples * 2);
  out.append(samples * 2, '\0');
  return out;
}

TEST(LoopbackWebCentre, AVoiceSampleIsKeptOnceWhenItIsAnAllowedWavFile) {
  LoopbackWebCentre centre({});
  auto upload = [&](std::string body, std::string query, platform::HttpHeaders extra) {
    auto request = signedIn("POST", "/api/live-translation/voices", std::move(body), std::move(query));
    // The extra headers are added to the sign-in ones, so a refusal here is about the upload and
    // not about who sends it.
    for (auto& header : extra) request.headers.push_back(header);
    return centre.answer(request);
  };
  // Most of the refused uploads send the same Idempotency-Key as the good one, so the 201 further
  // down also shows that a refusal does not use up the key.
  platform::HttpHeaders consent = {{"X-Voice-Consent", "1"}, {"X-AI-Consent", "1"}, {"Content-Type", "audio/wav"},
                                   {"Idempotency-Key", "K-1"}};
  // The rows are told apart by what they break. 48000 samples at 16000 are 3 s, so that file is
  // long enough and fails on its rate; 12000 samples at 24000 are half a second and fail on
  // length.
  struct Case {
    const char* name;
    std::string body;
    std::string query;
    platform::HttpHeaders headers;
    int status;
  } refused[] = {
      {"without consent", wav(48000), "name=A", {{"Content-Type", "audio/wav"}}, 403},
      {"without a name", wav(48000), "", consent, 422},
      {"not a WAV file", std::string(200, 'x'), "name=A", consent, 422},
      {"another rate", wav(48000, 16000), "name=A", consent, 422},
      {"shorter than a second", wav(12000), "name=A", consent, 422},
  };
  for (const auto& c : refused) {
    auto response = upload(c.body, c.query, c.headers);
    EXPECT_EQ(response.status, c.status) << c.name;
    EXPECT_TRUE(json::string(body(response)["detail"], "message")) << c.name;
  }

  // 240000 samples make 10 s. The name is percent-encoded UTF-8, and the centre must decode it to
  // give the characters expected below.
  auto first = upload(wav(10 * 24000), "name=%E6%88%91%E7%9A%84%E5%A3%B0%E9%9F%B3", consent);
  ASSERT_EQ(first.status, 201) << first.body;
  EXPECT_EQ(json::string(body(first)["voice"], "name"), "我的声音");
  // Another name under the same key still returns the first voice, so the key decides what counts
  // as a repeat.
  auto again = upload(wav(10 * 24000), "name=x", consent);
  EXPECT_EQ(body(again)["voice"]["id"], body(first)["voice"]["id"]) << "a repeated upload made a second voice";
  auto voices = body(centre.answer(signedIn("GET", "/api/live-translation/voices")))["voices"];
  // One more than the presets: neither the refused uploads nor the repeated one left a voice
  // behind.
  EXPECT_EQ(voices.size(), LoopbackWebCentre::presetVoices().size() + 1);
}

}  // namespace
