#pragma once
// A session on the virtual clock with in-memory defaults, a held responses
// queue and every callback recorded in one log, in call order.

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "app/live/QuorvaneLiveHistory.h"
#include "app/live/QuorvaneLiveSession.h"
#include "platform/Json.h"
#include "platform/testing/ManualExecutor.h"
#include "platform/testing/ManualSerialQueue.h"
#include "platform/testing/MemoryDefaults.h"

class SessionFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    session = std::make_shared<QuorvaneLiveSession>(QuorvaneLiveSessionServices{
        defaults,
        [this](const std::string& u, const std::string& o, const std::string& c) { return makeHistory(u, o, c); },
        dspQueue});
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

  std::function<std::shared_ptr<QuorvaneLiveHistory>(const std::string&, const std::string&, const std::string&)>
      makeHistory = [](const std::string& user, const std::string&, const std::string& center) {
        return std::make_shared<QuorvaneLiveHistory>(center + "|" + user);
      };

  platform::ManualExecutor main;
  platform::ScopedMainExecutor mainScope{main};
  std::shared_ptr<platform::MemoryDefaults> defaults = std::make_shared<platform::MemoryDefaults>();
  std::shared_ptr<platform::ManualSerialQueue> dspQueue =
      std::make_shared<platform::ManualSerialQueue>("com.quorvane.live.responses");
  std::vector<std::string> log;
  std::vector<platform::Json> states;
  std::vector<QuorvaneLiveSession::PlaybackMap> playbackMaps;
  std::shared_ptr<QuorvaneLiveSession> session;
};

// Prints a table case by its name, so that test names stay short.
#define QUORVANE_PRINT_BY_NAME(Case) \
  inline void PrintTo(const Case& c, std::ostream* os) { *os << c.name; }
