// Translated speech: from the cloud's 24 kHz responses to the outputs.
//
// The main thread queues one job per chunk (or response end) on the responses
// queue, where the response's processor converts it to 16 kHz at the lane's
// speed; the result hops back to the main thread in the same order and goes
// to the output through `onPCM`. A result is dropped when anything it was
// submitted under has moved meanwhile (translation, output, lane connection,
// cancellation, the lane's routing). Every failure costs a call one sentence
// and stops a voice preview.

#include <algorithm>
#include <cmath>

#include "app/live/QuorvaneLiveDSPState.h"
#include "app/live/QuorvaneLiveSession.h"
#include "platform/MapValue.h"
#include "platform/runtime/SerialQueue.h"

using platform::valueOr;

namespace {

constexpr std::int64_t kMaxPendingJobs = 64;
constexpr std::int64_t kMaxPendingBytes = 384000;  // 8 s of cloud speech
constexpr std::int64_t kCloudBytesPerMS = 48;      // 24 kHz mono 16-bit
constexpr float kMinSpeed = 0.8f;
constexpr float kMaxSpeed = 1.4f;

}  // namespace

// What a job and its result both carry: where the speech belongs and the
// counters it was submitted under.
struct QuorvaneLiveSpeechTag {
  std::weak_ptr<QuorvaneLiveSession> session;
  std::int64_t generation = 0;
  std::int64_t playbackEpoch = 0;
  std::string lane;
  std::int64_t laneEpoch = 0;
  std::int64_t lanePlaybackEpoch = 0;
  std::string key;
  std::string responseID;
  bool end = false;
};

struct QuorvaneLiveSession::SpeechJob {
  QuorvaneLiveSpeechTag tag;
  double speed = 1.0;
  std::shared_ptr<QuorvaneLiveDSPState> dsp;
  bool call = true;
  std::int64_t queueMS = 0;
  platform::Bytes chunk;  // 24 kHz; empty for the end
};

struct QuorvaneLiveSession::SpeechResult {
  QuorvaneLiveSpeechTag tag;
  std::int64_t inputBytes = 0;  // the cloud speech the output was made from
  platform::Bytes output;       // 16 kHz, possibly empty
  std::exception_ptr error;
  double speed = 1.0;  // the speed applied
};

namespace {

// The failures of one sentence: a call loses it (in face-to-face mode the
// local lane loses every open sentence), a voice preview stops.
void failSentence(QuorvaneLiveSession& session, const std::string& lane, const std::string& responseID,
                  std::int64_t laneEpoch, const char* code, const std::string& message) {
  session.playoutFailureCode = code;
  session.audioOutputIncomplete = true;
  if (session.purpose != "call") return session.stop("hardware_playout_error", message);
  session.cloudDetail = message;
  if (session.conversationMode != "none" && lane == "local") {
    session.cancelResponse(lane, message);
  } else {
    // As if the cloud had cancelled it: its later speech is dropped.
    session.handleEvent(lane, QuorvaneLiveEvent{QuorvaneLiveEvent::AudioEnd{responseID, true}}, laneEpoch);
  }
}

bool routedOn(const QuorvaneLiveSession::PlaybackMap& playback, const std::string& lane) {
  auto flag = playback.find(lane == "local" ? "micTranslated" : "spkTranslated");
  return flag != playback.end() && flag->second;
}

}  // namespace

void QuorvaneLiveSession::submitAudio(const platform::Bytes& chunk, const std::string& lane,
                                      const std::string& responseID, std::int64_t laneEpoch, bool end) {
  if (!translating || playoutDraining || !hardwarePlaybackStarted) return;
  auto bytes = static_cast<std::int64_t>(chunk.size());
  if (pendingDSP >= kMaxPendingJobs || pendingDSPBytes + bytes > kMaxPendingBytes) {
    failSentence(*this, lane, responseID, laneEpoch, "dsp_queue_full", "本句译声处理积压，请参考字幕");
    return;
  }
  pendingDSP += 1;
  pendingDSPBytes += bytes;
  SpeechJob job{.tag = {.session = weak_from_this(),
                        .generation = generation,
                        .playbackEpoch = playbackEpoch,
                        .lane = lane,
                        .laneEpoch = laneEpoch,
                        .lanePlaybackEpoch = valueOr(lanePlaybackEpochs, lane, 0),
                        .key = responseKey(generation, lane, laneEpoch, responseID),
                        .responseID = responseID,
                        .end = end},
                .speed = lane == "peer" ? peerSpeed : speed,
                .dsp = dsp,
                .call = purpose == "call",
                .queueMS = outputQueueMS(lane),
                .chunk = chunk};
  dspQueue->async([job = std::move(job)]() mutable { processAudio(std::move(job)); });
}

void QuorvaneLiveSession::processAudio(SpeechJob job) {
  auto& dsp = *job.dsp;
  SpeechResult result;
  result.tag = std::move(job.tag);
  result.inputBytes = static_cast<std::int64_t>(job.chunk.size());
  result.speed = job.speed;
  const auto& key = result.tag.key;
  try {
    auto& processor = dsp.processors[key];
    if (!processor) processor = std::make_unique<QuorvaneLiveAudio>(job.speed, 1.0);
    if (job.call && !result.tag.end) {
      auto speedValue = static_cast<float>(job.speed);
      auto& state = dsp.speeds.try_emplace(key, QuorvaneLivePlaybackSpeed{speedValue, speedValue}).first->second;
      if (auto next = state.step(job.queueMS, result.inputBytes / kCloudBytesPerMS)) {
        if (processor->isFinished() || !std::isfinite(*next) || *next < kMinSpeed || *next > kMaxSpeed ||
            !processor->hasStretch())
          throw QuorvaneLiveError("译声语速无效");
        processor->setSpeed(*next);
      }
      result.speed = state.speed;
    } else if (auto it = dsp.speeds.find(key); it != dsp.speeds.end()) {
      result.speed = it->second.speed;
    }
    if (result.tag.end) {
      result.output = processor->finish();
      dsp.removeResponse(key);
    } else {
      result.output = processor->process(job.chunk);
    }
  } catch (...) {
    dsp.removeResponse(key);
    result.error = std::current_exception();
  }
  platform::mainExecutor().post(
      [result = std::move(result)]() mutable { deliverProcessedAudio(std::move(result)); });
}

void QuorvaneLiveSession::deliverProcessedAudio(SpeechResult result) {
  const auto& tag = result.tag;
  auto self = tag.session.lock();
  if (!self || tag.generation != self->generation) return;
  auto& s = *self;
  s.pendingDSP = std::max<std::int64_t>(s.pendingDSP - 1, 0);
  s.pendingDSPBytes = std::max<std::int64_t>(s.pendingDSPBytes - result.inputBytes, 0);

  auto laneEpoch = s.laneEpochs.find(tag.lane);
  if (!s.translating || s.playoutDraining || !s.hardwarePlaybackStarted || tag.playbackEpoch != s.playbackEpoch ||
      laneEpoch == s.laneEpochs.end() || laneEpoch->second != tag.laneEpoch || s.cancelledAudio.count(tag.key))
    return;
  auto playout = [&]() -> Playout* {
    auto it = s.playouts.find(tag.key);
    return it == s.playouts.end() ? nullptr : &it->second;
  };
  if (valueOr(s.lanePlaybackEpochs, tag.lane, 0) != tag.lanePlaybackEpoch) {
    // The lane's routing changed while this was in flight.
    if (auto* record = playout()) {
      record->muted = true;
      record->ended = record->ended || tag.end;
    }
    return;
  }
  if (result.error) {
    std::string message = "本句译声处理失败，请参考字幕";
    try {
      std::rethrow_exception(result.error);
    } catch (const QuorvaneLiveError& error) {
      message = error.message();
    } catch (...) {
    }
    failSentence(s, tag.lane, tag.responseID, tag.laneEpoch, "dsp_conversion_failed", message);
    return;
  }

  auto outputBytes = static_cast<std::int64_t>(result.output.size());
  s.playbackSpeeds[tag.lane] = result.speed;
  s.processedBytes[tag.lane] += outputBytes;
  if (tag.end) s.completedResponses[tag.lane] += 1;
  bool enabled = routedOn(s.playback, tag.lane);
  if (enabled && outputBytes > 0) {
    // The output may call back into the session (a drain, a stop): look again after it.
    bool ok = s.onPCM && s.onPCM(tag.lane, tag.responseID, result.output);
    if (!ok) {
      s.discardedBytes += outputBytes;
      if (s.playoutDraining) return;
      failSentence(s, tag.lane, tag.responseID, tag.laneEpoch, "hardware_pcm_rejected", "本句译声未完整播放，请参考字幕");
      return;
    }
    s.queueEmptySince.erase(tag.lane);
    if (auto* record = playout()) record->playedBytes += result.inputBytes;
  } else if (enabled) {
    if (auto* record = playout()) record->playedBytes += result.inputBytes;
  } else if (result.inputBytes > 0) {
    if (auto* record = playout()) record->muted = true;
  }
  if (tag.end) {
    if (auto* record = playout()) record->ended = true;
    if (s.onAudioResponseEnded) s.onAudioResponseEnded(tag.lane, tag.responseID);
  }
  s.publish(true);
}
