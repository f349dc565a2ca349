#pragma once
// The cloud's side of a lane, on loopback: a TLS WebSocket server (Beast) with
// the test certificate, playing a script. It records the opening
// request, sends the scripted text frames once the lane is open, then records
// what the client sends until the client closes (or it closes itself). Lanes
// live on the web centre's host, so the same address can also answer the web
// centre's HTTPS requests (`webCentre`).
//
//   testing_support::LoopbackCloud cloud({.script = {R"({"type":"lane.ready"})"}});
//   platform::BeastWebSocket network(cloud.certificatePem());
//   ... connect a client to cloud.url("/ws/live-translation/S1/local?protocol=2") ...
//   EXPECT_EQ(cloud.waitForClose(), 1001);
//
// The waits block the calling thread for at most `realSeconds`.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "tests/support/LoopbackHttpsServer.h"

namespace testing_support {

class LoopbackCloud {
 public:
  struct Options {
    std::vector<std::string> script = {};  // text frames sent once the lane is open
    std::vector<std::string> replies = {};  // text frames sent once the client's first frame arrived
    // When set, answers every frame instead: the frames to send back for the
    // `index`-th frame (from 0) received on a connection opened at `target`.
    std::function<std::vector<std::string>(const std::string& target, std::size_t index, const std::string& frame)>
        replyTo = {};
    // Answers, on its own thread, every request that is not a WebSocket opening.
    std::function<CannedResponse(const ReceivedRequest&)> webCentre = {};
    int refuseWithStatus = 0;         // answer the opening with this HTTP status instead of 101
    // When set, decides each opening: 0 accepts it, any other value is the
    // HTTP status it is refused with (after refuseWithStatus).
    std::function<int(const std::string& target, const std::string& authorization)> admit = {};
    bool closeAfterScript = false;    // close with 1000 once the script is sent
    bool dropAtFirstFrame = false;    // drop the connection, without a close, when the client's first frame arrives
    bool stallAfterScript = false;    // once the script is sent, neither read nor write again (no pongs)
    // A loopback address the certificate does not name (127.0.0.2) shows host checks.
    std::string address = "127.0.0.1";
    // Keep what was received (requests, openings, frames) for the waits and
    // readers below; off, a long-running demo keeps nothing.
    bool record = true;
  };
  struct Opening {
    std::string target;         // path and query
    std::string authorization;  // the "Authorization" header
  };
  // A connection as the cloud saw it: its opening and what the client sent on it.
  struct Connection {
    Opening opening;
    std::vector<std::string> received;
  };

  explicit LoopbackCloud(Options options);
  ~LoopbackCloud();
  LoopbackCloud(const LoopbackCloud&) = delete;
  LoopbackCloud& operator=(const LoopbackCloud&) = delete;

  // "wss://<address>:<port>" followed by `pathAndQuery`.
  std::string url(const std::string& pathAndQuery) const;
  const std::string& certificatePem() const;

  std::optional<Opening> waitForOpening(double realSeconds = 10) const;
  // The close code the client sent; absent when it did not close in time.
  std::optional<std::uint16_t> waitForClose(double realSeconds = 10) const;
  // Text frames received from the client so far.
  std::vector<std::string> received() const;
  // Those received on connections whose opening target begins with `path`
  // (one lane of several on the same cloud).
  std::vector<std::string> receivedOn(const std::string& path) const;
  // Every lane connection opened so far, in the order their openings arrived.
  std::vector<Connection> connections() const;
  // The web-centre requests answered so far.
  std::vector<ReceivedRequest> webCentreRequests() const;

  struct State;

 private:
  std::unique_ptr<State> state_;
};

}  // namespace testing_support
