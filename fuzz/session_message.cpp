// Cloud frames into a running call: "session.state" messages, captions that
// replace earlier turns, speech and its ends, arriving on both lanes of a
// call whose outputs take everything. The session's bounded state stays
// within its bounds, the published state serialises, and the call stops
// cleanly afterwards.
//
// Input: one step per line, by its first character:
//   l<frame>  the local lane receives the frame    p<frame>  the peer lane does
//   t<ms>     the clock moves on (at most 70 s)     w         pending writes complete
// A call of lane mode 2 has been started before the first step; its lanes
// are not ready until a frame says so.

#include <algorithm>
#include <charconv>
#include <cstdint>
#include <map>
#include <string>
#include <string_view>

#include "fuzz/FuzzSession.h"
#include "platform/Text.h"

namespace {

void checkBounds(const QuorvaneLiveSession& session) {
  FUZZ_CHECK(session.turns.size() <= QuorvaneLiveSession::kMaxTurns);
  FUZZ_CHECK(session.cancelledAudio.size() <= QuorvaneLiveSession::kMaxCancelledResponses);
  FUZZ_CHECK(session.cancelledAudio.size() == session.cancelledAudioOrder.size());
  for (const auto& turn : session.turns) {
    FUZZ_CHECK(turn.lane == "local" || turn.lane == "peer");
    // No text of 4000 bytes or fewer can hold more characters.
    for (const auto* text : {&turn.sourceText, &turn.translatedText})
      FUZZ_CHECK(text->size() <= 4000 || platform::text::characterCount(*text) <= 4000);
  }
  for (const auto& [lane, client] : session.clients) FUZZ_CHECK(client->decoders.size() <= QuorvaneLiveDecoders::kLimit);
  std::map<std::string, std::size_t> open;
  for (const auto& [key, playout] : session.playouts) FUZZ_CHECK(++open[playout.lane] <= QuorvaneLiveSession::kMaxOpenResponses);
  FUZZ_CHECK(session.pendingDSP >= 0 && session.pendingDSPBytes >= 0);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  FuzzSession world;
  world.configure();
  world.session->start(platform::json::dump(callAnswer(2)));
  world.settle();

  FuzzInput in(data, size);
  while (!in.empty()) {
    std::string_view step = in.line();
    if (step.empty()) continue;
    std::string_view rest = step.substr(1);
    switch (step[0]) {
      case 'l': world.deliver("local", std::string(rest)); break;
      case 'p': world.deliver("peer", std::string(rest)); break;
      case 't': {
        unsigned ms = 0;
        std::from_chars(rest.data(), rest.data() + rest.size(), ms);
        world.advance(std::min(ms, 70000u) / 1000.0);
        break;
      }
      case 'w': world.completeWrites(); break;
      default: break;
    }
    checkBounds(*world.session);
  }
  world.finish();
  FUZZ_CHECK(!world.session->translating);
  return 0;
}
