// Speech between the devices and the session, decided per call from the
// session's conversation mode: "none" (a phone call) uses the headset link
// alone; in a face-to-face translation the user's translated speech ("local")
// plays on the Mac's speakers and the other side's ("peer") on the adapter's
// USB output.

#include "app/shell/DesktopModel.h"
#include "platform/runtime/Clock.h"

namespace {

bool flag(const QuorvaneLiveSession::PlaybackMap& routing, const char* name) {
  auto found = routing.find(name);
  return found != routing.end() && found->second;
}

}  // namespace

bool DesktopModel::playbackEnabled() const {
  return session->translating && session->hardwarePlaybackStarted && session->lastStopReason.empty();
}

bool DesktopModel::routeTranslatedPCM(const std::string& lane, const std::string& response, const platform::Bytes& pcm) {
  const bool faceToFace = session->conversationMode != "none";
  if (faceToFace && lane == "local") {
    auto audio = conversationAudio;
    return audio && audio->play(pcm, session->speakerGain);
  }
  auto output = faceToFace ? earbudOutput : nullptr;
  const std::int64_t room = output ? output->availableBytes() : headset->availablePCMBytes(lane);
  if (headset->linkReady() && room < static_cast<std::int64_t>(pcm.size())) {
    // A call only refuses the chunk; a voice preview stops taking input and plays out.
    if (session->purpose != "call") session->handleDesktopQueueFull(kBacklog);
    return false;
  }
  if (faceToFace) return output && output->enqueue(pcm, response, gainPeer);
  return headset->offer(lane, response, pcm);
}

std::int64_t DesktopModel::playoutQueueMS(const std::string& lane) const {
  if (session->conversationMode == "none") return headset->queueMS(lane);
  if (lane == "local") return conversationAudio ? conversationAudio->queuedBytes() * 1000 / kSpeechBytesPerSecond : 0;
  return earbudOutput ? earbudOutput->queueMS() : 0;
}

void DesktopModel::cancelOutputAudio(const std::string& lane, const std::optional<std::string>& response) {
  headset->cancel(lane, response);
  if (lane == "local") {
    // The speakers' queue does not know responses: all of it goes.
    if (auto audio = conversationAudio) audio->flushPlayback();
  } else if (auto output = earbudOutput) {
    output->cancel(response);
  }
}

void DesktopModel::finishOutputResponse(const std::string& lane, const std::string& response) {
  if (session->conversationMode == "none") headset->finishResponse(lane, response);
}

void DesktopModel::applyGains(double local, double peer) {
  gainPeer = peer;
  headset->setGain(local, peer);
}

void DesktopModel::applyPlaybackRouting(const QuorvaneLiveSession::PlaybackMap& routing) {
  const std::int64_t flags = (flag(routing, "micOriginal") ? 0x1 : 0) | (flag(routing, "micTranslated") ? 0x2 : 0) |
                             (flag(routing, "spkOriginal") ? 0x4 : 0) | (flag(routing, "spkTranslated") ? 0x8 : 0);
  if (session->conversationMode != "none") {
    headset->setConversationPlayback(playbackEnabled(), session->conversationMode == "listen");
  } else {
    headset->setPlayback(playbackEnabled(), flags, false);
  }
  syncConversationListening();
}

void DesktopModel::forwardHeadsetInput(const std::string& lane, const platform::Bytes& pcm) {
  const auto& mode = session->conversationMode;
  if (mode == "none") {
    session->ingest(lane, pcm);
  } else if (mode == "talk" && lane == "local") {
    if (auto audio = conversationAudio) session->ingest("local", audio->gateEcho(pcm, platform::Clock::uptime()));
  }
}

void DesktopModel::noteHeadsetSubmitted(const std::string& lane, std::int64_t laneBytes, std::int64_t,
                                        std::int64_t hadSignal) {
  // The link's own queue figure, read now, rather than the engine's at the write.
  session->noteSubmitted(lane, laneBytes, headset->queueMS(lane), hadSignal);
}

void DesktopModel::noteHeadsetDiscarded(const std::string& lane, std::int64_t bytes) {
  session->noteDiscarded(lane, bytes);
}
