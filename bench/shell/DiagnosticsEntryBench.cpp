// The main thread's cost of the audio diagnostics entry that follows every
// headset change, beside a bare copy of the state it starts from.
//
// The model runs connected to a simulated headset with 80 long caption turns
// in its state. Headset changes come tens of times a second, and most of
// their entries fall within the sample spacing; both cases are measured:
//  - throttled: the entry is composed and dropped by the throttle;
//  - sampled: every entry becomes a sample (the clock moves on a second
//    between entries), filtered and handed to the writer, whose work runs
//    off the main thread and is not counted.
// The bare figure is one copy of the state dictionary, what an entry built
// by copying the whole state would cost before anything else.

#include <benchmark/benchmark.h>

#include <stdexcept>
#include <string>

#include "tests/support/shell/DesktopModelWorld.h"

namespace {

using namespace model_testing;
using platform::Json;

constexpr int kTurns = 80;
constexpr int kCharactersPerText = 4000;

class ConnectedModel : public DesktopModelWorld {
 public:
  ConnectedModel() {
    makeModel();
    if (!signIn().empty() || !connectHeadset().empty()) throw std::runtime_error("the headset did not connect");
    auto& session = *model->session;
    const std::string text(kCharactersPerText, 'a');
    for (int i = 0; i < kTurns; ++i) {
      session.appendTurn(i % 2 ? "peer" : "local", "0:earlier" + std::to_string(i));
      session.turns.back().sourceText = text;
      session.turns.back().translatedText = text;
    }
    session.publish();
    diagnosticsQueue->runAll();
  }
};

void BM_DiagnosticsEntry(benchmark::State& state) {
  const bool sampled = state.range(0) != 0;
  ConnectedModel world;
  for (auto _ : state) {
    if (sampled) {
      state.PauseTiming();
      world.main.advance(1.0);  // what falls due meanwhile runs untimed
      world.diagnosticsQueue->runAll();
      state.ResumeTiming();
    }
    world.model->recordDiagnostics();
  }
  state.counters["turns"] = static_cast<double>(world.model->turns().size());
}
BENCHMARK(BM_DiagnosticsEntry)->ArgName("sampled")->Arg(0)->Unit(benchmark::kMicrosecond);
// A virtual second of the connected headset runs between two samples: a few hundred suffice.
BENCHMARK(BM_DiagnosticsEntry)->ArgName("sampled")->Arg(1)->Iterations(300)->Unit(benchmark::kMicrosecond);

void BM_BareCopyOfTheState(benchmark::State& state) {
  ConnectedModel world;
  for (auto _ : state) {
    Json copy = world.model->snapshot();
    benchmark::DoNotOptimize(copy);
  }
}
BENCHMARK(BM_BareCopyOfTheState)->Unit(benchmark::kMicrosecond);

}  // namespace
