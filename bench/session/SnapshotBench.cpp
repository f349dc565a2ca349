// The cost of publishing: building the state dictionary with 80 full caption
// turns and writing it as JSON text, beside writing the same, already built
// dictionary with the JSON library alone.

#include <benchmark/benchmark.h>

#include <memory>

#include "app/live/QuorvaneLiveHistory.h"
#include "app/live/QuorvaneLiveSession.h"
#include "platform/Json.h"
#include "platform/testing/ManualExecutor.h"
#include "platform/testing/ManualSerialQueue.h"
#include "platform/testing/MemoryDefaults.h"

namespace {

constexpr int kTurns = 80;
constexpr int kCharactersPerText = 4000;

struct Fixture {
  platform::ManualExecutor main;
  // Members are built top to bottom and destroyed in reverse, so scope refers to a live main for
  // its whole life and session is created and released inside it.
  platform::ScopedMainExecutor scope{main};
  std::shared_ptr<QuorvaneLiveSession> session = std::make_shared<QuorvaneLiveSession>(QuorvaneLiveSessionServices{
      std::make_shared<platform::MemoryDefaults>(),
      [](const std::string&, const std::string&, const std::string&) { return std::shared_ptr<QuorvaneLiveHistory>(); },
      std::make_shared<platform::ManualSerialQueue>()});

  Fixture() {
    session->configured = true;
    session->hardwareReady = true;
    session->translating = true;
    session->activeID = "live_ab";
    std::string source, translated;
    for (int i = 0; i < kCharactersPerText; ++i) {
      source += static_cast<char>('a' + i % 26);
      // The character is three bytes in UTF-8, so a turn holds 4000 + 12000 bytes of text and the
      // 80 turns together 1,280,000.
      translated += "译";
    }
    for (int i = 0; i < kTurns; ++i) {
      session->appendTurn(i % 2 ? "peer" : "local", "1:t" + std::to_string(i));
      session->turns.back().sourceText = source;
      session->turns.back().translatedText = translated;
    }
  }
};

void BM_SnapshotToJsonText(benchmark::State& state) {
  Fixture f;
  std::size_t bytes = 0;
  for (auto _ : state) {
    // Building the dictionary is inside the timed loop here, unlike in the bare benchmark below.
    auto text = platform::json::dump(f.session->snapshot());
    bytes = text.size();
    benchmark::DoNotOptimize(text);
  }
  // Only the last text's size is kept, so this takes each text to be as long as the last one.
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes));
}
BENCHMARK(BM_SnapshotToJsonText);

void BM_BareJsonDumpOfTheSameState(benchmark::State& state) {
  Fixture f;
  auto built = f.session->snapshot();
  std::size_t bytes = 0;
  for (auto _ : state) {
    // Indent -1 gives compact text, false keeps non-ASCII characters as UTF-8 instead of escaping
    // them, and replace substitutes invalid UTF-8 where the default handler would throw.
    auto text = built.dump(-1, ' ', false, platform::Json::error_handler_t::replace);
    bytes = text.size();
    benchmark::DoNotOptimize(text);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes));
}
BENCHMARK(BM_BareJsonDumpOfTheSameState);

}  // namespace
