#pragma once
// A configured, output-ready session whose lanes run on the scripted WebSocket
// layer: tests start calls with a valid session answer (or one they altered),
// make lanes ready and feed them cloud messages.

#include <gtest/gtest.h>

#include <string>

#include "platform/Json.h"
#include "platform/testing/ScriptedWebSocket.h"
#include "tests/live/SessionFixture.h"

// The web centre's answer when that call changes its peer language to `peer`:
// new tickets for both lanes, revision 3, the peer lane to reconnect.
inline platform::Json changeAnswer(const std::string& peer = "ja") {
  platform::Json answer = callAnswer();
  answer["selection"]["peer_language"] = peer;
  answer["lane_tickets"] = {{"local", "ticket-local-2"}, {"peer", "ticket-peer-2"}};
  answer["language_revision"] = 3;
  answer["reconnect_lanes"] = {"peer"};
  return answer;
}

class CallFixture : public SessionFixture, protected ScriptedLanes {
 protected:
  void SetUp() override {
    SessionFixture::SetUp();
    configure();
    session->setHardwareReady(true);
    clearLog();
  }

  void start(const platform::Json& input = callAnswer()) {
    session->start(platform::json::dump(input));
    main.runUntilIdle();
  }

  void deliver(const std::string& lane, const std::string& message) {
    socketOf(lane).deliver(message);
    main.runUntilIdle();
  }
  // Every lane with a client says "lane.ready".
  void readyAll(const std::string& message = R"({"type":"lane.ready"})") {
    for (const auto& [lane, client] : session->clients) socketOf(lane).deliver(message);
    main.runUntilIdle();
  }
};
