#pragma once
// A session on the virtual clock with in-memory defaults and keychain, a
// temporary data folder, held responses and history queues, and every callback
// recorded in one log, in call order.

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "tests/live/SessionDoubles.h"

class SessionFixture : public ::testing::Test, protected SessionDoubles {
 protected:
  void SetUp() override {
    session = std::make_shared<QuorvaneLiveSession>(services(dspQueue, http));
    session->onState = [this](const platform::Json& state) {
      states.push_back(state);
      log.push_back("state");
    };
    session->onCancelAudio = [this](const std::string& lane, const std::optional<std::string>& id) {
      log.push_back("cancel " + lane + (id ? " " + *id : ""));
    };
    session->onPlaybackChanged = [this](const QuorvaneLiveSession::PlaybackMap& map) {
      playbackMaps.push_back(map);
      log.push_back("playback");
    };
    session->onGainChanged = [this](double local, double peer) {
      log.push_back("gain " + std::to_string(local) + " " + std::to_string(peer));
    };
  }

  // A held drain keeps its writer, which keeps the queue: let them finish.
  void TearDown() override {
    historyQueue->runAll();
    main.runUntilIdle();
  }

  // The account every test signs in with, unless it says otherwise.
  void configure(const std::string& user = "u-1", const std::string& org = "org-1",
                 const std::string& center = "https://center.example", const std::string& bearer = "token-1") {
    session->configure(user, org, center, bearer);
  }

  // A translation as a start leaves it, without lanes.
  void beginCall(const std::string& id = "live_ab12") {
    session->translating = true;
    session->activeID = id;
    session->lastStopReason.clear();
    session->generation += 1;
  }

  void clearLog() {
    log.clear();
    states.clear();
    playbackMaps.clear();
  }

  std::vector<std::string> log;
  std::vector<platform::Json> states;
  std::vector<QuorvaneLiveSession::PlaybackMap> playbackMaps;
  std::shared_ptr<QuorvaneLiveSession> session;
};

// Prints a table case by its name, so that test names stay short.
#define QUORVANE_PRINT_BY_NAME(Case) \
  inline void PrintTo(const Case& c, std::ostream* os) { *os << c.name; }
