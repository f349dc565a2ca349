#pragma once
// The WebSocket layer on Linux: Boost.Beast over TLS (OpenSSL) on one network
// thread that the layer owns.
//
// TLS always verifies the peer's certificate chain and its host name (or IP
// address) against the system's trust store. `extraTrustAnchorsPem` adds
// certificates to trust besides it: a test's own certificate for its loopback
// server, never a way around verification.
//
// Only "wss" URLs are opened. The request time-out bounds the opening (name
// resolution, TCP, TLS and the handshake) and the closing handshake; a resource
// time-out above 0 bounds the connection's whole life. A silent peer once open
// is the caller's to notice (the lanes ping). Frames are read ahead by at most
// one, so that a slow reader leaves the rest waiting in the socket.
// Completions and pong handlers run on the network thread. Destroying the layer
// fails what is still pending and joins the thread.
//
//   platform::BeastWebSocket network;
//   platform::setWebSocketLayer(&network);

#include <memory>
#include <string>

#include "platform/WebSocket.h"

namespace platform {

class BeastWebSocket final : public WebSocketLayer {
 public:
  explicit BeastWebSocket(const std::string& extraTrustAnchorsPem = {});
  ~BeastWebSocket() override;
  BeastWebSocket(const BeastWebSocket&) = delete;
  BeastWebSocket& operator=(const BeastWebSocket&) = delete;

  std::shared_ptr<WebSocketSession> makeSession(const WebSocketSessionConfiguration& configuration) override;

  struct Core;

 private:
  std::shared_ptr<Core> core_;
};

}  // namespace platform
