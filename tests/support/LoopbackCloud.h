#pragma once
// The cloud's side of a lane, on loopback: a TLS WebSocket server (Beast) with
// a certificate made for the test, playing a script. It records the opening
// request, sends the scripted text frames once the lane is open, then records
// what the client sends until the client closes (or it closes itself).
//
//   LoopbackCloud cloud({.script = {R"({"type":"lane.ready"})"}});
//   platform::BeastWebSocket network(cloud.certificatePem());
//   ... connect a client to cloud.url("/ws/live-translation/S1/local?protocol=2") ...
//   EXPECT_EQ(cloud.waitForClose(), 1001);
//
// The waits block the calling thread for at most `realSeconds`.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace quorvane::testing {

class LoopbackCloud {
 public:
  struct Options {
    std::vector<std::string> script = {};  // text frames sent once the lane is open
    int refuseWithStatus = 0;         // answer the opening with this HTTP status instead of 101
    bool closeAfterScript = false;    // close with 1000 once the script is sent
    std::vector<std::string> subjectAltNames = {"IP:127.0.0.1"};
  };
  struct Opening {
    std::string target;         // path and query
    std::string authorization;  // the "Authorization" header
  };

  explicit LoopbackCloud(Options options);
  ~LoopbackCloud();
  LoopbackCloud(const LoopbackCloud&) = delete;
  LoopbackCloud& operator=(const LoopbackCloud&) = delete;

  // "wss://127.0.0.1:<port>" followed by `pathAndQuery`.
  std::string url(const std::string& pathAndQuery) const;
  const std::string& certificatePem() const;

  std::optional<Opening> waitForOpening(double realSeconds = 10) const;
  // The close code the client sent; absent when it did not close in time.
  std::optional<std::uint16_t> waitForClose(double realSeconds = 10) const;
  // Text frames received from the client so far.
  std::vector<std::string> received() const;

  struct State;

 private:
  std::unique_ptr<State> state_;
};

}  // namespace quorvane::testing
