#pragma once
// What a session runs on in tests, without the test framework: the virtual
// clock, in-memory defaults and keychain, a temporary data folder, held
// responses and history queues, a web centre that answers only when told,
// and, separately, the scripted WebSocket layer for its lanes. The session
// fixtures and the fuzz targets build their sessions on these.
//
//   SessionDoubles doubles;
//   auto session = std::make_shared<QuorvaneLiveSession>(doubles.services(doubles.dspQueue, doubles.http));

#include <cstdlib>
#include <filesystem>
#include <memory>
#include <stdexcept>
#include <string>

#include "app/live/QuorvaneLiveHistory.h"
#include "app/live/QuorvaneLiveSession.h"
#include "platform/Json.h"
#include "platform/testing/ManualExecutor.h"
#include "platform/testing/ManualSerialQueue.h"
#include "platform/testing/MemoryDefaults.h"
#include "platform/testing/MemoryKeychain.h"
#include "platform/testing/ScriptedHttpTransport.h"
#include "platform/testing/ScriptedWebSocket.h"
#include "tests/support/TempFolder.h"

using testing_support::TempFolder;

// A web-centre session answer that starts a call of `laneMode`.
inline platform::Json callAnswer(std::int64_t laneMode = 2) {
  platform::Json tickets = platform::Json::object();
  if (laneMode != 1) tickets["local"] = "ticket-local";
  if (laneMode != 0) tickets["peer"] = "ticket-peer";
  return {{"id", "live_ab12"},
          {"selection", {{"mode", laneMode}, {"local_language", "zh"}, {"peer_language", "en"}, {"voice", "Cherry"}}},
          {"approved_seconds", 600},
          {"model", "qwen3.5-livetranslate-flash"},
          {"lane_tickets", tickets}};
}

struct SessionDoubles {
  // This world's defaults and histories, with the given responses queue and web-centre transport.
  QuorvaneLiveSessionServices services(std::shared_ptr<platform::SerialQueue> queue,
                                       std::shared_ptr<platform::HttpTransport> transport) {
    return QuorvaneLiveSessionServices{
        defaults,
        [this](const std::string& u, const std::string& o, const std::string& c) { return makeHistory(u, o, c); },
        std::move(queue), std::move(transport)};
  }

  QuorvaneLiveHistoryEnvironment historyEnvironment() {
    return {defaults, keychain, (folder.path / "QuorvaneLiveTranslation").string(), historyQueue};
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
};

// Lanes on the scripted WebSocket layer, installed for as long as this lives.
struct ScriptedLanes {
  // The socket of the lane's newest client.
  platform::ScriptedWebSocket::Task& socketOf(const std::string& lane) {
    for (auto i = static_cast<std::ptrdiff_t>(sockets.taskCount()) - 1; i >= 0; --i) {
      auto& task = sockets.task(i);
      if (task.request.url.find("/" + lane + "?") != std::string::npos) return task;
    }
    throw std::out_of_range("no socket for " + lane);
  }

  platform::ScriptedWebSocket sockets;
  platform::ScopedWebSocketLayer layerScope{sockets};
};
