#pragma once
// A web centre and its cloud lanes that a whole translated call can be made
// against on one machine: what LoopbackWorld serves on loopback, and what a
// demo without an account signs in to.
//
// The web centre (HTTPS, under "/api/"), for any bearer token and
// organisation (the demo has no accounts, but every request must carry both):
//   GET   /api/user                                   who is signed in
//   GET   /api/live-translation/languages             {"languages":[{"code","name"}]}
//   GET   /api/live-translation/voices                {"voices":[{"id","name","kind"}]}, presets and uploads
//   POST  /api/live-translation/sessions              {"selection":{...}, "interaction_mode"?, "retain_text"?}
//                                                     -> the session object a translation starts from
//   POST  /api/live-translation/sessions/ID/stop      {"reason"}; the lanes are refused afterwards
//   PATCH /api/live-translation/sessions/ID/languages the live change: new lane tickets, revision + 1
//   POST  /api/live-translation/voices?name=N         a 24 kHz mono 16-bit WAV voice sample
// Anything else under "/api/" (WeChat sign-in among it) is 404.
//
// The cloud (WebSocket, "/ws/live-translation/ID/LANE?protocol=2"): a lane
// opens only with its session's current ticket while the session runs. It
// says "lane.ready" (Ogg Opus up, Opus down); every `turnChunks` uplink
// chunks of a call (and at each release of a face-to-face talk turn, on the
// local lane) it answers with one turn: a growing caption that a final one
// replaces, in the lane's two languages, then about a second of translated
// speech and its end.
//
// Every entry point may be called from any thread (the servers' own).

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "platform/Json.h"
#include "tests/support/LoopbackCloud.h"
#include "tests/support/LoopbackHttpsServer.h"

namespace testing_support {

class LoopbackWebCentre {
 public:
  struct Options {
    std::int64_t approvedSeconds = 1800;
    int turnChunks = 75;  // 3 s of uplink speech per turn
  };

  explicit LoopbackWebCentre(Options options);
  ~LoopbackWebCentre();
  LoopbackWebCentre(const LoopbackWebCentre&) = delete;
  LoopbackWebCentre& operator=(const LoopbackWebCentre&) = delete;

  // A LoopbackCloud's options that serve this centre and its lanes; the
  // centre must outlive the cloud.
  LoopbackCloud::Options cloudOptions(bool record);

  // A web-centre request.
  CannedResponse answer(const ReceivedRequest& request);
  // A lane's opening: 0 to accept it, or the HTTP status that refuses it.
  int admit(const std::string& target, const std::string& authorization);
  // The frames the lane at `target` sends after receiving `frame`.
  std::vector<std::string> reply(const std::string& target, std::size_t index, const std::string& frame);
  // The first frames of every lane.
  static std::vector<std::string> laneOpening();

  // The language codes offered, and the preset voices.
  static const std::vector<std::string>& languageCodes();
  static const std::vector<std::string>& presetVoices();

  struct Session;
  struct Lane;

 private:
  CannedResponse createSession(const ReceivedRequest& request);
  CannedResponse stopSession(Session& session, const ReceivedRequest& request);
  CannedResponse changeLanguages(Session& session, const ReceivedRequest& request);
  CannedResponse uploadVoice(const ReceivedRequest& request);
  CannedResponse listVoices();
  std::vector<std::string> turn(Session& session, const std::string& lane);

  const Options options_;
  std::mutex mutex_;
  std::map<std::string, std::unique_ptr<Session>> sessions_;
  std::map<std::string, std::unique_ptr<Lane>> lanes_;  // by opening target
  std::vector<platform::Json> uploads_;
  std::vector<std::string> speech_[2];  // base64 Opus packets of translated speech, per lane
};

}  // namespace testing_support
