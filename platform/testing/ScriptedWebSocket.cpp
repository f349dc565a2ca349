/*
 * Queues both halves of a simulated socket and pairs them: messages wait for receives, and
 * receives wait for messages, in arrival order. Sends and pings are just recorded with their
 * completions until the test fires them by index. Completions run synchronously inside the call
 * that triggers them, so no executor is involved. Sessions keep strong references to their tasks,
 * so a test can inspect a task after the client has released it.
 */
#include "platform/testing/ScriptedWebSocket.h"

#include <stdexcept>
#include <utility>

namespace platform {

void ScriptedWebSocket::Task::receive(ReceiveCompletion completion) {
  receivers_.push_back(std::move(completion));
  if (!inbox_.empty()) {
    auto message = std::move(inbox_.front());
    // The queues are never both filled on return: a waiting message means no earlier receive was
    // pending, so this one is at the front. After deliver "a" and "b", the first receive completes
    // with "a" before returning, and "b" stays.
    inbox_.pop_front();
    arrive(std::move(message));
  }
}

void ScriptedWebSocket::Task::send(std::string text, Completion completion) {
  writes.push_back({std::move(text), std::move(completion)});
}

void ScriptedWebSocket::Task::sendPing(Completion pongReceiveHandler) { pings.push_back(std::move(pongReceiveHandler)); }

void ScriptedWebSocket::Task::cancel(std::uint16_t code) {
  if (!closeCode) closeCode = code;
}

void ScriptedWebSocket::Task::deliver(std::string text) { arrive({WebSocketMessage::Kind::text, std::move(text)}); }

void ScriptedWebSocket::Task::deliverBinary(std::string bytes) {
  arrive({WebSocketMessage::Kind::binary, std::move(bytes)});
}

void ScriptedWebSocket::Task::arrive(WebSocketMessage message) {
  if (receivers_.empty()) {
    inbox_.push_back(std::move(message));
    return;
  }
  // Taken off the queue before the call, because a completion may call receive again.
  auto completion = std::move(receivers_.front());
  receivers_.pop_front();
  completion(nullptr, std::move(message));
}

void ScriptedWebSocket::Task::failReceive(std::exception_ptr error) {
  if (receivers_.empty()) throw std::logic_error("no receive is pending");
  auto completion = std::move(receivers_.front());
  receivers_.pop_front();
  completion(std::move(error), {});
}

void ScriptedWebSocket::Task::completeWrite(std::size_t index, std::exception_ptr error) {
  writes.at(index).completion(std::move(error));
}

void ScriptedWebSocket::Task::completePing(std::size_t index, std::exception_ptr error) {
  pings.at(index)(std::move(error));
}

std::shared_ptr<WebSocketTask> ScriptedWebSocket::Session::webSocketTask(const WebSocketRequest& request) {
  auto task = std::make_shared<Task>(request);
  tasks.push_back(task);
  return task;
}

std::shared_ptr<WebSocketSession> ScriptedWebSocket::makeSession(const WebSocketSessionConfiguration& configuration) {
  auto session = std::make_shared<Session>(configuration);
  sessions.push_back(session);
  return session;
}

ScriptedWebSocket::Task& ScriptedWebSocket::task(std::ptrdiff_t index) {
  std::vector<Task*> all;
  for (auto& session : sessions) {
    for (auto& task : session->tasks) all.push_back(task.get());
  }
  auto n = static_cast<std::ptrdiff_t>(all.size());
  // Negative indexes count from the end: with 3 tasks, -1 becomes 2, while -4 becomes -1 and
  // throws.
  if (index < 0) index += n;
  if (index < 0 || index >= n) throw std::out_of_range("no such scripted task");
  return *all[static_cast<std::size_t>(index)];
}

std::size_t ScriptedWebSocket::taskCount() const {
  std::size_t count = 0;
  for (auto& session : sessions) count += session->tasks.size();
  return count;
}

}  // namespace platform
