#pragma once
// A configured, output-ready session on the test doubles, for the targets
// that drive a whole session with outside input. Every output takes what it
// is offered; the published state must serialise. `finish` stops what runs
// and lets every queue and timer settle, so that nothing of one input is left
// for the next or for the leak checker.
//
//   FuzzSession world;
//   world.session->start(text);
//   world.deliver("local", R"({"type":"lane.ready"})");
//   world.finish();

#include <algorithm>
#include <map>
#include <memory>
#include <string>

#include "fuzz/FuzzInput.h"
#include "platform/Json.h"
#include "tests/live/SessionDoubles.h"

struct FuzzSession : SessionDoubles, ScriptedLanes {
  FuzzSession() {
    session = std::make_shared<QuorvaneLiveSession>(services(dspQueue, http));
    session->onPCM = [](const std::string&, const std::string&, const platform::Bytes&) { return true; };
    session->onState = [](const platform::Json& state) { FUZZ_CHECK(state.is_object()); };
  }

  ~FuzzSession() { finish(); }
  FuzzSession(const FuzzSession&) = delete;
  FuzzSession& operator=(const FuzzSession&) = delete;

  void configure() {
    session->configure("u-1", "org-1", "https://center.example", "token-1");
    session->setHardwareReady(true);
  }

  // Runs posted work and translated speech until nothing moves. History
  // writes wait for `finish`, so that a burst of saves becomes one write, as
  // it does behind a busy writer thread.
  void settle() {
    for (;;) {
      std::size_t ran = main.runUntilIdle();
      ran += dspQueue->runAll();
      if (ran == 0) return;
    }
  }

  // One frame as the lane's newest socket receives it.
  void deliver(const std::string& lane, std::string frame) {
    if (!session->clients.count(lane)) return;
    socketOf(lane).deliver(std::move(frame));
    settle();
  }

  // Time passes from timer to timer, and the work of each settles before the next.
  void advance(double seconds) {
    while (seconds > 0) {
      double next = main.nextTimerIn();
      double step = next < 0 || next > seconds ? seconds : std::max(next, 0.001);
      main.advance(step);
      settle();
      seconds -= step;
    }
  }

  // Every write and ping the sockets wait on completes.
  void completeWrites() {
    for (std::size_t t = 0; t < sockets.taskCount(); ++t) {
      auto& task = sockets.task(static_cast<std::ptrdiff_t>(t));
      for (std::size_t i = completedWrites_[t]; i < task.writes.size(); ++i) task.completeWrite(i);
      completedWrites_[t] = task.writes.size();
    }
    settle();
  }

  // Once; the destructor calls it for a target that returned early.
  void finish() {
    if (finished_) return;
    finished_ = true;
    // The state as the shell sends it to the page: always writable JSON.
    FUZZ_CHECK(!platform::json::dump(session->snapshot()).empty());
    session->stop("user_stop");
    settle();
    // The drain watch and the stop report's retries end within this.
    advance(70);
    historyQueue->runAll();
    settle();
  }

  std::shared_ptr<QuorvaneLiveSession> session;

 private:
  std::map<std::size_t, std::size_t> completedWrites_;
  bool finished_ = false;
};
