/*
 * Keeps one process-wide pointer to the WebSocket layer in use. The layer is borrowed and never
 * deleted here, so its owner must keep it alive while it is installed.
 */
#include "platform/WebSocket.h"

#include <atomic>
#include <exception>

namespace platform {

namespace {
std::atomic<WebSocketLayer*> gLayer{nullptr};
}  // namespace

WebSocketTask::~WebSocketTask() = default;
WebSocketSession::~WebSocketSession() = default;
WebSocketLayer::~WebSocketLayer() = default;

WebSocketLayer& webSocketLayer() {
  WebSocketLayer* layer = gLayer.load(std::memory_order_acquire);
  if (!layer) std::terminate();  // a lane opened before the application installed its network layer
  return *layer;
}

// Pairs with the acquire loads, so a thread that sees the pointer also sees the finished layer.
void setWebSocketLayer(WebSocketLayer* layer) { gLayer.store(layer, std::memory_order_release); }

ScopedWebSocketLayer::ScopedWebSocketLayer(WebSocketLayer& layer) : previous_(gLayer.load(std::memory_order_acquire)) {
  setWebSocketLayer(&layer);
}

ScopedWebSocketLayer::~ScopedWebSocketLayer() { setWebSocketLayer(previous_); }

}  // namespace platform
