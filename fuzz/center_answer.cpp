// The web centre's answers to the running call's requests: the stop report
// (answered, retried at most twice, changing only the stop reason, and only
// to a non-empty "stop_reason" of a successful answer) and the live language
// or voice change (at most one retry; then either the new settings with the
// call running, the old ones with the call running, or the call stopped with
// the refusal's code or "cloud_error"). Nothing of it is left running.
//
// Input: one byte that picks the request (a stop with one of a few reasons, a
// language change, a voice change), then answers, each two bytes of status,
// two bytes of length and that many bytes of body, given to the oldest
// request still open, in turn; one more byte a record may skip ahead by the
// seconds it says (the report's retries wait).

#include <algorithm>
#include <array>
#include <cstdint>
#include <set>
#include <string>

#include "app/live/QuorvaneLiveControlFailure.h"
#include "fuzz/FuzzSession.h"
#include "platform/Json.h"
#include "tests/support/TaskOutcome.h"

namespace {

using platform::Json;

constexpr std::array<const char*, 4> kStopReasons = {"user_stop", "cloud_error", "preview_completed", "quota_exhausted"};
constexpr const char* kChangePath = "/languages";
constexpr const char* kStopPath = "/stop";

Json runningCall() {
  Json input = callAnswer(2);
  input["language_revision"] = 2;
  input["voice_presets"] = {"Cherry", "Raymond"};
  return input;
}

std::size_t requestsTo(const platform::ScriptedHttpTransport& http, const char* suffix) {
  return static_cast<std::size_t>(std::count_if(http.calls.begin(), http.calls.end(), [suffix](const auto& call) {
    return call->request.url.ends_with(suffix);
  }));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  FuzzInput in(data, size);
  FuzzSession world;
  world.configure();
  auto& session = *world.session;
  session.start(platform::json::dump(runningCall()));
  world.settle();
  for (const char* lane : {"local", "peer"}) world.deliver(lane, R"({"type":"lane.ready","output_format":"opus"})");
  FUZZ_CHECK(session.translating);

  const std::uint8_t what = in.byte() % 6;
  std::string stopReason;
  std::shared_ptr<testing_support::TaskOutcome<void>> change;
  if (what < kStopReasons.size()) {
    stopReason = kStopReasons[what];
    session.stop(stopReason);
  } else if (what == 4) {
    change = testing_support::startTask(QuorvaneLiveSession::setLanguages(world.session, "en", "ja"));
  } else {
    const char* voice = session.peerVoice == "Raymond" ? "Cherry" : "Raymond";
    change = testing_support::startTask(QuorvaneLiveSession::setPeerVoice(world.session, voice, "preset"));
  }
  world.settle();

  std::set<std::string> answeredReasons;  // non-empty "stop_reason" texts of successful report answers
  auto& http = *world.http;
  while (!in.empty()) {
    int status = in.u16() % 600;
    std::string body(in.bytes(in.u16() % 4096));
    double wait = in.byte() % 4;
    for (std::size_t i = 0; i < http.calls.size(); ++i) {
      auto& call = *http.calls[i];
      if (call.completed || call.cancelled) continue;
      if (call.request.url.ends_with(kStopPath) && status >= 200 && status <= 299) {
        if (auto answer = platform::json::parseObject(body))
          if (auto reason = platform::json::string(*answer, "stop_reason"); reason && !reason->empty())
            answeredReasons.insert(*reason);
      }
      http.answer(i, status, body);
      break;
    }
    world.settle();
    world.advance(wait);
  }

  // The stop report: three tries at most, one reason at the end.
  FUZZ_CHECK(requestsTo(http, kStopPath) <= 3);
  if (!stopReason.empty()) {
    FUZZ_CHECK(!session.translating);
    FUZZ_CHECK(session.lastStopReason == stopReason || answeredReasons.count(session.lastStopReason) == 1);
  }
  if (change) {
    // Two tries at most; until the command ends, the change is under way.
    FUZZ_CHECK(requestsTo(http, kChangePath) <= 2);
    FUZZ_CHECK(change->done || session.languageChanging);
    if (change->done) {
      // A stop ends a change too; only a running call must have given up its lanes' replacement.
      FUZZ_CHECK(!session.languageChanging);
      if (session.translating) FUZZ_CHECK(session.replacingLanes.empty());
      if (change->error.empty()) {
        FUZZ_CHECK(session.translating);
        FUZZ_CHECK(what == 5 || (session.localLanguage == "en" && session.peerLanguage == "ja"));
      }
      if (session.translating) {
        FUZZ_CHECK(session.clients.size() == 2);
      } else {
        const std::set<std::string> reasons = {"cloud_error", "auth_expired", "admin_disabled"};
        FUZZ_CHECK(reasons.count(session.lastStopReason) == 1 || answeredReasons.count(session.lastStopReason) == 1);
        FUZZ_CHECK(!change->error.empty());
      }
    }
  }
  world.finish();
  FUZZ_CHECK(!session.translating);
  return 0;
}
