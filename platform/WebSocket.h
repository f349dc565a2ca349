#pragma once
// WebSocket connections as the lane client needs them: a private session with
// its time-outs, a task per connection made from a request with headers, text
// and binary receive, text send with a completion, ping with a pong completion,
// and cancellation with a close code.
//
// The core code sees only these interfaces. The layer in use is installed once
// (BeastWebSocket in the application, ScriptedWebSocket in tests):
//
//   auto session = platform::webSocketLayer().makeSession({.requestTimeout = 20, .resourceTimeout = 0});
//   auto task = session->webSocketTask({.url = url, .headers = {{"Authorization", bearer}}, .timeout = 20});
//   task->resume();
//   task->receive([](std::exception_ptr error, platform::WebSocketMessage message) { ... });
//
// Completions run on the layer's own thread (the network thread), and may run
// before the call that starts them returns (a task that has already ended
// fails at once). They must be quick: read the clock, hand the result to the
// main executor with `post`, nothing more. Failures are platform::URLError values
// (name resolution, TCP, TLS, a handshake answered with anything but 101, a
// close from the peer, a reset, a time-out, a cancellation).
//
// A session follows no redirects: a redirect answer fails the handshake like
// any other status than 101.

#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace platform {

struct WebSocketMessage {
  enum class Kind { text, binary };
  Kind kind = Kind::text;
  std::string data;  // UTF-8 text, or the binary payload
};

struct WebSocketRequest {
  std::string url;  // "wss://host[:port]/path?query"
  std::vector<std::pair<std::string, std::string>> headers;
  double timeout = 60;  // seconds the opening may take; the shorter of this and the session's applies
};

struct WebSocketSessionConfiguration {
  double requestTimeout = 60;  // seconds the opening (and the closing handshake) may take
  double resourceTimeout = 0;  // overall limit in seconds on a connection; 0: none
};

class WebSocketTask {
 public:
  using Completion = std::function<void(std::exception_ptr error)>;  // null error: success
  using ReceiveCompletion = std::function<void(std::exception_ptr error, WebSocketMessage message)>;

  virtual ~WebSocketTask();

  // Starts the connection (resolution, TCP, TLS, handshake).
  virtual void resume() = 0;
  // The next message, in arrival order; may be asked before the connection is open.
  virtual void receive(ReceiveCompletion completion) = 0;
  // One text frame; the completion runs once it is written or has failed.
  virtual void send(std::string text, Completion completion) = 0;
  // One ping; the completion runs when its pong arrives or the ping fails.
  virtual void sendPing(Completion pongReceiveHandler) = 0;
  // Closes with `closeCode` and no reason; pending and later operations fail.
  virtual void cancel(std::uint16_t closeCode) = 0;
};

// A private, non-persistent session: no shared cookies, caches or credentials.
class WebSocketSession {
 public:
  virtual ~WebSocketSession();
  virtual std::shared_ptr<WebSocketTask> webSocketTask(const WebSocketRequest& request) = 0;
  // Cancels the session's tasks that are still open and makes no new ones.
  virtual void invalidateAndCancel() = 0;
};

class WebSocketLayer {
 public:
  virtual ~WebSocketLayer();
  virtual std::shared_ptr<WebSocketSession> makeSession(const WebSocketSessionConfiguration& configuration) = 0;
};

// The installed layer. Destroy it before the main executor that its completions
// post to; tasks that outlive it fail whatever they are asked afterwards.
WebSocketLayer& webSocketLayer();
void setWebSocketLayer(WebSocketLayer* layer);

class ScopedWebSocketLayer {
 public:
  explicit ScopedWebSocketLayer(WebSocketLayer& layer);
  ~ScopedWebSocketLayer();
  ScopedWebSocketLayer(const ScopedWebSocketLayer&) = delete;
  ScopedWebSocketLayer& operator=(const ScopedWebSocketLayer&) = delete;

 private:
  WebSocketLayer* previous_;
};

}  // namespace platform
