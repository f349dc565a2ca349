#pragma once
// A session on the virtual clock whose lanes and web centre are a loopback
// cloud reached over the real backends: the Beast WebSocket layer, the libsoup
// HTTPS client and a responses queue on its own thread. Each piece of
// translated speech handed to `onPCM` is counted per lane in `played`.
//
//   class MyCall : public LoopbackCallFixture {
//    protected:
//     MyCall() : LoopbackCallFixture({.script = {R"({"type":"lane.ready"})"}}) {}
//   };

#include <map>
#include <string>

#include "platform/linux/BeastWebSocket.h"
#include "platform/linux/SoupHttpTransport.h"
#include "platform/runtime/SerialQueue.h"
#include "tests/live/SessionFixture.h"
#include "tests/support/LoopbackCloud.h"

class LoopbackCallFixture : public SessionFixture {
 protected:
  explicit LoopbackCallFixture(testing_support::LoopbackCloud::Options options) : cloud(std::move(options)) {}

  void SetUp() override {
    SessionFixture::SetUp();
    session = std::make_shared<QuorvaneLiveSession>(
        services(std::make_shared<platform::ThreadSerialQueue>("com.quorvane.live.responses"),
                 std::make_shared<platform::SoupHttpTransport>(platform::HttpConfiguration{8, 10}, cloud.certificatePem())));
    recordCallbacks();
    session->onPCM = [this](const std::string& lane, const std::string&, const platform::Bytes& pcm) {
      played[lane] += static_cast<std::int64_t>(pcm.size());
      return true;
    };
  }

  // The cloud's address as the account's web centre.
  std::string center() const { return "https" + cloud.url("").substr(3); }

  testing_support::LoopbackCloud cloud;
  platform::BeastWebSocket network{cloud.certificatePem()};
  platform::ScopedWebSocketLayer layerScope{network};
  std::map<std::string, std::int64_t> played;
};
