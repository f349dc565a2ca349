// The page's "room.call": meeting audio through the room audio object, and
// the "room.audio" and "room.error" events of a capture.
//
// A capture's frames are cut on the audio thread; each one, the zero-padded
// last one of a stop included, is posted to the main executor by the same
// send closure, so that the page gets them in the order they were cut.

#include <string>
#include <utility>

#include "app/shell/DesktopModel.h"
#include "platform/MicrophoneAccess.h"
#include "platform/runtime/Executor.h"

using platform::Json;

namespace {

constexpr const char* kRoomMicrophoneRefused = "请检查麦克风权限并结束当前通话";
constexpr const char* kRoomMicrophoneLost = "会议麦克风已断开，请检查设备后重新开麦";

using Weak = DesktopModel::Weak;

std::shared_ptr<DesktopModel> model(const Weak& weak) {
  auto self = weak.lock();
  if (!self) throw platform::CancellationError();
  return self;
}

// A string argument, or `fallback` when it is missing or not a string.
std::string argument(const Json& payload, const char* key, std::string fallback = {}) {
  auto value = platform::json::string(payload, key);
  return value ? std::move(*value) : std::move(fallback);
}

// Emits each frame as "room.audio" on the main thread. Runs on the audio
// thread under the frames' lock (and on the main thread for the last frame):
// it only posts.
std::function<void(platform::Bytes)> frameSender(Weak weak, std::string turn) {
  auto* executor = &platform::mainExecutor();
  return [executor, weak = std::move(weak), turn = std::move(turn)](platform::Bytes frame) {
    executor->post([weak, turn, frame = std::move(frame)] {
      if (auto self = weak.lock()) self->emit("room.audio", {{"audio", platform::base64::encode(frame)}, {"turn", turn}});
    });
  };
}

// The capture ended by itself; only the capture that is still current reports it.
void captureLost(DesktopModel& m, const std::shared_ptr<DesktopRoomFrames>& frames, const std::string& turn) {
  if (!frames || m.roomFrames != frames) return;
  frames->close(false);  // what was not sent yet is dropped
  m.roomFrames = nullptr;
  m.emit("room.error", {{"kind", "capture"}, {"turn", turn}, {"message", kRoomMicrophoneLost}});
}

platform::Task<Json> start(Weak weak, Json payload) {
  std::string turn = argument(payload, "turn");
  const std::int64_t revision = model(weak)->revision;
  const bool granted = co_await platform::requestMicrophoneAccess();

  auto self = model(weak);
  // A disconnect or sleep during the wait ends the request.
  if (self->revision != revision) throw platform::CancellationError();
  if (!granted || self->session->translating) throw DesktopFailure(kRoomMicrophoneRefused);

  self->roomAudio->stopCapture();
  if (auto previous = std::exchange(self->roomFrames, nullptr)) previous->close(false);  // no last frame
  auto frames = std::make_shared<DesktopRoomFrames>(frameSender(weak, turn));
  self->roomFrames = frames;
  try {
    self->roomAudio->startCapture([frames](const platform::Bytes& pcm) { frames->append(pcm); },
                                  [weak, frames, turn] {
                                    if (auto m = weak.lock()) captureLost(*m, frames, turn);
                                  });
  } catch (...) {
    self->roomAudio->stopCapture();
    frames->close(false);
    if (self->roomFrames == frames) self->roomFrames = nullptr;
    throw;
  }
  co_return nullptr;
}

void stopCapture(DesktopModel& m) {
  m.roomAudio->stopCapture();
  // Through the same sender as the frames before it, so it comes after them.
  if (auto frames = std::exchange(m.roomFrames, nullptr)) frames->close(true);
}

void play(DesktopModel& m, const Json& payload, bool original) {
  auto pcm = platform::base64::decode(argument(payload, "audio"));
  if (!pcm) throw platform::URLError(platform::URLError::Code::cannotDecodeContentData);
  m.roomAudio->play(*pcm, original);  // under 2 bytes plays nothing
}

platform::Task<Json> serve(Weak weak, Json payload) {
  const std::string method = argument(payload, "method");
  if (method == "start") {
    auto starting = start(std::move(weak), std::move(payload));
    Json reply = co_await std::move(starting);
    co_return reply;
  }
  auto self = model(weak);
  if (method == "play" || method == "playOriginal") {
    play(*self, payload, method == "playOriginal");
    co_return nullptr;
  }
  if (method == "stop") {
    stopCapture(*self);
    co_return nullptr;
  }
  if (method == "release") {
    stopCapture(*self);
    self->roomAudio->stopPlayback();
    co_return nullptr;
  }
  if (method == "stopPlayback") {
    self->roomAudio->stopPlayback();
    co_return nullptr;
  }
  if (method == "headset") {
    auto output = self->audioRoute->readDefault(DesktopAudioRoute::Selector::output);
    const bool isPrivate = output && self->audioRoute->isPrivateOutput(*output);
    co_return Json(self->roomAudio->outputIsHeadset(isPrivate));
  }
  if (method == "path") {
    Json devices = Json::object();
    for (auto& [key, name] : self->roomAudio->devices()) devices[key] = name;
    co_return devices;
  }
  throw platform::URLError(platform::URLError::Code::unsupportedURL);
}

}  // namespace

platform::Task<Json> DesktopModel::roomCall(Json payload) { return serve(weak_from_this(), std::move(payload)); }
