#pragma once
// The WebSocket layer of tests: it records every session, task, write and ping,
// and completes nothing until the test says so. The test plays the network
// thread: it delivers messages, fails receives and fires write and pong
// completions itself, at the virtual time of its choice.
//
//   platform::ScriptedWebSocket sockets;
//   platform::ScopedWebSocketLayer layer(sockets);
//   client->connect();
//   auto& task = sockets.task();
//   task.deliver(R"({"type":"lane.ready"})");
//   main.runUntilIdle();
//   task.completeWrite(0);

#include <cstddef>
#include <cstdint>
#include <deque>
#include <exception>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/WebSocket.h"

namespace platform {

class ScriptedWebSocket final : public WebSocketLayer {
 public:
  class Task final : public WebSocketTask {
   public:
    struct Write {
      std::string text;
      Completion completion;
    };

    explicit Task(WebSocketRequest request) : request(std::move(request)) {}

    void resume() override { started = true; }
    void receive(ReceiveCompletion completion) override;
    void send(std::string text, Completion completion) override;
    void sendPing(Completion pongReceiveHandler) override;
    void cancel(std::uint16_t code) override;

    // Test side. A message waits for the next receive when none is pending.
    void deliver(std::string text);
    void deliverBinary(std::string bytes);
    void failReceive(std::exception_ptr error);
    // Fires the completion of the index-th write or ping (in the order made).
    void completeWrite(std::size_t index, std::exception_ptr error = {});
    void completePing(std::size_t index, std::exception_ptr error = {});
    std::size_t pendingReceives() const { return receivers_.size(); }

    const WebSocketRequest request;
    bool started = false;
    std::optional<std::uint16_t> closeCode;  // set by cancel
    std::vector<Write> writes;
    std::vector<Completion> pings;

   private:
    void arrive(WebSocketMessage message);

    std::deque<ReceiveCompletion> receivers_;
    std::deque<WebSocketMessage> inbox_;
  };

  class Session final : public WebSocketSession {
   public:
    explicit Session(WebSocketSessionConfiguration configuration) : configuration(configuration) {}
    std::shared_ptr<WebSocketTask> webSocketTask(const WebSocketRequest& request) override;
    void invalidateAndCancel() override { invalidated = true; }

    const WebSocketSessionConfiguration configuration;
    bool invalidated = false;
    std::vector<std::shared_ptr<Task>> tasks;
  };

  std::shared_ptr<WebSocketSession> makeSession(const WebSocketSessionConfiguration& configuration) override;

  // The index-th task made by any session, in the order made (the last one by default).
  Task& task(std::ptrdiff_t index = -1);
  std::size_t taskCount() const;

  std::vector<std::shared_ptr<Session>> sessions;
};

}  // namespace platform
