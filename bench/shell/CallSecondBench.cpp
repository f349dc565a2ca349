// The main thread's whole cost of one second of a two-lane call, beside a
// bare JSON dump of the same state.
//
// The model runs with the real session (lanes on scripted sockets, its
// translated speech processed on a thread of its own) and the real link
// (its codec on a thread of its own) connected to a simulated headset, as in
// the application, with 80 long caption turns in the state. One call-second
// on the virtual clock, in 20 ms steps:
//  - translated speech: a 20 ms cloud chunk per step on each speaking lane,
//    through the lane, the speech processing and the model's routing to the
//    headset link, whose every accepted chunk is a headset change;
//  - captions: the newest turn of each lane updated five times a second, a
//    new turn on each lane every second;
//  - what comes by itself: the headset's microphone frames every 37.5 ms per
//    lane into the session, the link's write progress and its own changes,
//    the uplink's sends, the session's tick;
// with every publish and its "headset.state" texts handed to the page.
// Counted: the main thread's CPU time of that second, which includes the
// simulated headset's own work (it runs on the main executor).

#include <benchmark/benchmark.h>

#include <time.h>

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "platform/runtime/SerialQueue.h"
#include "tests/support/shell/DesktopModelWorld.h"

namespace {

using namespace model_testing;
using platform::Json;

constexpr int kTurns = 80;
constexpr int kCharactersPerText = 4000;
constexpr int kSteps = 50;  // 20 ms each
constexpr double kStepSeconds = 0.02;
constexpr int kCaptionStep = 10;  // every 200 ms per lane, the lanes 100 ms apart

double threadSeconds() {
  timespec t{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
  return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) * 1e-9;
}

std::string longText(bool latin, int characters) {
  std::string text;
  for (int i = 0; i < characters; ++i) {
    if (latin) {
      text += static_cast<char>('a' + i % 26);
    } else {
      text += "译";
    }
  }
  return text;
}

void check(const std::string& failure) {
  if (!failure.empty()) throw std::runtime_error(failure);
}

class CallSecond : public DesktopModelWorld {
 public:
  explicit CallSecond(int speakingLanes) : speakingLanes_(speakingLanes) {
    dspQueue = std::make_shared<platform::ThreadSerialQueue>("com.quorvane.live.responses");
    linkServices = K7MacSDK::K7HardwareLink::Services{.makeCodecQueue = [this] {
      auto queue = std::make_shared<platform::ThreadSerialQueue>("com.quorvane.k7.codec");
      codecQueues_.push_back(queue);
      return queue;
    }};
    makeModel();
    check(signIn());
    check(connectHeadset());
    check(startCall());
    auto& session = *model->session;
    const std::string source = longText(true, kCharactersPerText);
    const std::string translated = longText(false, kCharactersPerText);
    for (int i = 0; i < kTurns; ++i) {
      session.appendTurn(i % 2 ? "peer" : "local", "0:earlier" + std::to_string(i));
      session.turns.back().sourceText = source;
      session.turns.back().translatedText = translated;
    }
    session.publish();
    // What the page's side does with an event: keep its text.
    model->setEmit([this](const std::string& type, const std::string& data) {
      if (type == "headset.state") ++stateEvents;
      page[type] = data;
    });
  }

  // One second of the call.
  void second() {
    ++seconds_;
    for (int step = 0; step < kSteps; ++step) {
      for (int lane = 0; lane < speakingLanes_; ++lane) {
        const char* name = lane == 0 ? "peer" : "local";
        socketOf(name).deliver(speechMessage("r" + std::to_string(seconds_) + name));
      }
      if (step % kCaptionStep == 0) socketOf("local").deliver(caption(step / kCaptionStep));
      if (step % kCaptionStep == kCaptionStep / 2) socketOf("peer").deliver(caption(step / kCaptionStep));
      // The threads catch up once a step: at most 20 ms behind, as on a
      // machine that keeps up.
      main.advance(kStepSeconds);
      awaitThreads();
      answerSockets();
    }
    // Each second's speech is one response per lane, which the cloud then ends.
    for (int lane = 0; lane < speakingLanes_; ++lane) {
      const char* name = lane == 0 ? "peer" : "local";
      socketOf(name).deliver(
          platform::json::dump({{"type", "audio.end"}, {"response", "r" + std::to_string(seconds_) + name}}));
    }
    main.runUntilIdle();
  }

  // The writes of the history, between seconds.
  void settle() { historyQueue->runAll(); }

  // From event to event, each one's work on the speech and codec threads
  // done before the clock moves on: the connect keeps up however busy the
  // machine is.
  bool runUntil(const std::function<bool()>& done, double seconds) override {
    double left = seconds;
    for (;;) {
      awaitThreads();
      if (done()) return true;
      const double next = main.nextTimerIn();
      if (next < 0 || next > left) {
        main.advance(left);
        awaitThreads();
        return done();
      }
      main.advance(next);
      left -= next;
    }
  }

  std::map<std::string, std::string> page;
  std::int64_t stateEvents = 0;
  std::int64_t seconds() const { return seconds_; }

 private:
  // The cloud takes every write and answers every ping at once.
  void answerSockets() {
    for (std::size_t i = 0; i < sockets.taskCount(); ++i) {
      auto& socket = sockets.task(i);
      auto& written = written_[i];
      while (written < socket.writes.size()) socket.completeWrite(written++);
      auto& pinged = pinged_[i];
      while (pinged < socket.pings.size()) socket.completePing(pinged++);
    }
    main.runUntilIdle();
  }

  std::string caption(int update) const {
    const int characters = kCharactersPerText - 1000 + 200 * update;
    return platform::json::dump({{"type", "caption"},
                                 {"turn", "s" + std::to_string(seconds_)},
                                 {"source", {{"text", longText(true, characters)}, {"final", false}}},
                                 {"translation", {{"text", longText(false, characters)}, {"final", false}}}});
  }

  // Until the threads are idle and nothing they posted back is left: what a
  // thread posts back may queue more work for a thread.
  void awaitThreads() {
    do {
      dspQueue->sync([] {});
      for (const auto& weak : codecQueues_)
        if (auto queue = weak.lock()) queue->sync([] {});
    } while (main.runUntilIdle() > 0);
  }

  std::vector<std::weak_ptr<platform::SerialQueue>> codecQueues_;
  const int speakingLanes_;
  std::int64_t seconds_ = 0;
  std::map<std::size_t, std::size_t> written_;
  std::map<std::size_t, std::size_t> pinged_;
};

// The model's events are the dump of the state at their moment, byte for byte.
bool eventsAreTheDumps(int speakingLanes) {
  CallSecond call(speakingLanes);
  bool same = true;
  call.model->setEmit([&](const std::string& type, const std::string& data) {
    if (type == "headset.state" && data != platform::json::dump(call.model->headsetState())) same = false;
  });
  call.second();
  return same && call.model->session->translating;
}

void BM_CallSecondOnTheMainThread(benchmark::State& state) {
  const int speakingLanes = static_cast<int>(state.range(0));
  if (!eventsAreTheDumps(speakingLanes)) {
    state.SkipWithError("an event differs from the dump of its state");
    return;
  }
  CallSecond call(speakingLanes);
  for (auto _ : state) {
    const double started = threadSeconds();
    call.second();
    state.SetIterationTime(threadSeconds() - started);
    call.settle();
  }
  state.counters["stateEventsPerSecond"] = static_cast<double>(call.stateEvents) / static_cast<double>(call.seconds());
  state.counters["translating"] = call.model->session->translating ? 1 : 0;
  state.counters["turns"] = static_cast<double>(call.model->turns().size());
}
BENCHMARK(BM_CallSecondOnTheMainThread)->Arg(1)->Arg(2)->UseManualTime()->Unit(benchmark::kMillisecond);

void BM_BareJsonDumpOfTheSameState(benchmark::State& state) {
  CallSecond call(2);
  call.second();
  const Json built = call.model->headsetState();
  for (auto _ : state) {
    auto text = built.dump(-1, ' ', false, Json::error_handler_t::replace);
    benchmark::DoNotOptimize(text);
  }
}
BENCHMARK(BM_BareJsonDumpOfTheSameState)->Unit(benchmark::kMillisecond);

}  // namespace
