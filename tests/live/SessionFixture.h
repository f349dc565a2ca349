#pragma once
// A session on the virtual clock with in-memory defaults and keychain, a
// temporary data folder, held responses and history queues, and every callback
// recorded in one log, in call order.

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "app/live/QuorvaneLiveHistory.h"
#include "app/live/QuorvaneLiveSession.h"
#include "platform/Json.h"
#include "platform/testing/ManualExecutor.h"
#include "platform/testing/ManualSerialQueue.h"
#include "platform/testing/MemoryDefaults.h"
#include "platform/testing/MemoryKeychain.h"
#include "platform/testing/ScriptedHttpTransport.h"

// A fresh folder under the system's temporary folder, removed with its contents.
struct TempFolder {
  std::string path;
  TempFolder() {
    std::string pattern = (std::filesystem::temp_directory_path() / "quorvane-live-XXXXXX").string();
    path = ::mkdtemp(pattern.data());
  }
  ~TempFolder() { std::filesystem::remove_all(path); }
  TempFolder(const TempFolder&) = delete;
  TempFolder& operator=(const TempFolder&) = delete;
};

class SessionFixture : public ::testing::Test {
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

  // This fixture's defaults and histories, with the given responses queue and web-centre transport.
  QuorvaneLiveSessionServices services(std::shared_ptr<platform::SerialQueue> queue,
                                       std::shared_ptr<platform::HttpTransport> transport) {
    return QuorvaneLiveSessionServices{
        defaults,
        [this](const std::string& u, const std::string& o, const std::string& c) { return makeHistory(u, o, c); },
        std::move(queue), std::move(transport)};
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

  QuorvaneLiveHistoryEnvironment historyEnvironment() {
    return {defaults, keychain, folder.path + "/QuorvaneLiveTranslation", historyQueue};
  }
  std::string scopeOf(const std::string& user = "u-1", const std::string& org = "org-1",
                      const std::string& center = "https://center.example") {
    return QuorvaneLiveHistory::hash({center, user, org});
  }

  // The real history over the doubles; tests may replace it.
  std::function<std::shared_ptr<QuorvaneLiveHistory>(const std::string&, const std::string&, const std::string&)>
      makeHistory = [this](const std::string& user, const std::string& org, const std::string& center) {
        return QuorvaneLiveHistory::make(user, org, center, historyEnvironment());
      };

  platform::ManualExecutor main;
  platform::ScopedMainExecutor mainScope{main};
  std::shared_ptr<platform::MemoryDefaults> defaults = std::make_shared<platform::MemoryDefaults>();
  std::shared_ptr<platform::MemoryKeychain> keychain = std::make_shared<platform::MemoryKeychain>();
  std::shared_ptr<platform::ManualSerialQueue> historyQueue =
      std::make_shared<platform::ManualSerialQueue>("com.quorvane.live.history");
  TempFolder folder;
  std::shared_ptr<platform::ManualSerialQueue> dspQueue =
      std::make_shared<platform::ManualSerialQueue>("com.quorvane.live.responses");
  // The web centre: every request waits until the test answers it.
  std::shared_ptr<platform::ScriptedHttpTransport> http = std::make_shared<platform::ScriptedHttpTransport>();
  std::vector<std::string> log;
  std::vector<platform::Json> states;
  std::vector<QuorvaneLiveSession::PlaybackMap> playbackMaps;
  std::shared_ptr<QuorvaneLiveSession> session;
};

// Prints a table case by its name, so that test names stay short.
#define QUORVANE_PRINT_BY_NAME(Case) \
  inline void PrintTo(const Case& c, std::ostream* os) { *os << c.name; }
