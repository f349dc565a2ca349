// The web centre's answer to a voice-sample upload: status, header fields
// and body, or a transport failure. The upload ends exactly once: with the
// answer's text, only for a successful answer that is a JSON object in
// UTF-8 (and then the sample is gone), or with one of the upload's own
// messages, the web centre's own reason (bounded), the reader's error or the
// transport's, leaving the sample ready for another try.
//
// Input: one byte; when it is odd a transport failure (its code from the
// next byte); else two bytes of status, a count byte and that many header
// lines ("name:value"), and the rest as the body.

#include <cstdint>
#include <iterator>
#include <memory>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "fuzz/FuzzInput.h"
#include "platform/Errors.h"
#include "platform/Json.h"
#include "platform/Text.h"
#include "platform/testing/ScriptedHttpTransport.h"
#include "tests/audio/VoiceSampleDoubles.h"
#include "tests/support/TaskOutcome.h"

namespace {

using platform::Json;

const std::set<std::string> kOwnMessages = {"音色回执过大或格式无效，请刷新列表核对", "音色回执过大，请刷新列表核对",
                                            "音色回执无法处理，请刷新列表核对",
                                            "音色上传未完成，请刷新列表核对权限和额度"};

// A graded sample on the fake microphone, made once and made again after each
// upload that the web centre took (which wipes it).
struct World : audiotest::VoiceSampleDoubles {
  void recordSample() {
    auto outcome = testing_support::startTask(voice->record(10));
    main.runUntilIdle();
    speak(10);
    main.advance(0.1);
    FUZZ_CHECK(outcome->done && outcome->error.empty());
    FUZZ_CHECK(voice->state() == "ready");
  }
};

World& world() {
  static World made;
  return made;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto& w = world();
  if (w.voice->state() != "ready") w.recordSample();
  // A fresh web centre each time: the old one would keep every request's sample.
  w.http = std::make_shared<platform::ScriptedHttpTransport>();
  w.sessions.clear();

  FuzzInput in(data, size);
  const bool transportFails = in.byte() & 1;
  auto answer = std::make_shared<std::string>();
  auto outcome = testing_support::startTask(
      audiotest::keepAnswer(w.voice->upload("https://center.example", "org-7", "token-abc", "My voice", true), answer));
  w.main.runUntilIdle();
  FUZZ_CHECK(!w.http->calls.empty());
  const std::size_t index = w.http->calls.size() - 1;
  FUZZ_CHECK(!w.http->calls[index]->completed);
  FUZZ_CHECK(w.voice->state() == "uploading");

  int status = 0;
  std::string body;
  if (transportFails) {
    static constexpr platform::URLError::Code kCodes[] = {
        platform::URLError::Code::timedOut, platform::URLError::Code::cannotConnectToHost,
        platform::URLError::Code::networkConnectionLost, platform::URLError::Code::secureConnectionFailed,
        platform::URLError::Code::cancelled};
    w.http->fail(index, kCodes[in.byte() % std::size(kCodes)]);
  } else {
    status = in.u16() % 1000;
    platform::HttpHeaders headers;
    for (int count = in.byte() % 8; count > 0; --count) {
      auto line = in.line();
      auto colon = line.find(':');
      headers.emplace_back(std::string(line.substr(0, colon)),
                           colon == std::string_view::npos ? std::string() : std::string(line.substr(colon + 1)));
    }
    body = std::string(in.rest());
    w.http->answer(index, status, body, headers);
  }
  w.main.runUntilIdle();
  FUZZ_CHECK(outcome->done);

  if (outcome->error.empty()) {
    // Taken: the answer as it came, and the sample wiped.
    FUZZ_CHECK(!transportFails && status >= 200 && status <= 299);
    FUZZ_CHECK(*answer == body);
    FUZZ_CHECK(platform::text::isValidUTF8(body) && platform::json::parseObject(body).has_value());
    FUZZ_CHECK(w.voice->state() != "ready" && w.voice->state() != "uploading");
    return 0;
  }
  // Not taken: the sample stays for another try, with the upload's message.
  FUZZ_CHECK(w.voice->state() == "ready");
  FUZZ_CHECK(platform::text::isValidUTF8(outcome->error));
  if (!transportFails && status >= 200 && status <= 299) return 0;
  if (transportFails) return 0;
  // A refusal says the web centre's reason (bounded) or the general one, unless the answer was unusable.
  FUZZ_CHECK(kOwnMessages.count(outcome->error) == 1 || platform::text::characterCount(outcome->error) <= 240 ||
             !platform::json::parseObject(body));
  return 0;
}
