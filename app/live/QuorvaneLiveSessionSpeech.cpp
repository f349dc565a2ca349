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
#include <cstring>

#include "app/live/QuorvaneLiveDSPState.h"
#include "app/live/QuorvaneLiveSession.h"
#include "platform/MapValue.h"
#include "platform/runtime/SerialQueue.h"

using platform::entryOf;
using platform::findKey;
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

// One chunk (or end) on its way: built on the main thread, processed on the
// responses queue, delivered back on the main thread. Jobs are reused, buffers
// and all, so that the 50 chunks a second per lane need no allocation of their own.
struct QuorvaneLiveSession::SpeechJob {
  QuorvaneLiveSpeechTag tag;
  double speed = 1.0;
  std::shared_ptr<QuorvaneLiveDSPState> dsp;
  bool call = true;
  std::int64_t queueMS = 0;
  std::int64_t inputBytes = 0;  // the cloud speech submitted
  // The chunk (24 kHz; empty for the end) on the way in and the result (16 kHz,
  // possibly empty) on the way back, in the same storage: the processor reads
  // all of a chunk before it writes.
  platform::Bytes audio;
  std::exception_ptr error;
  double appliedSpeed = 1.0;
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

// Whether `text` is `word`, without a call for the comparison.
template <std::size_t N>
bool is(const std::string& text, const char (&word)[N]) {
  return text.size() == N - 1 && std::memcmp(text.data(), word, N - 1) == 0;
}

// The list of spare jobs for a lane: a lane's next chunk most likely belongs
// to the response its last one did.
std::size_t spareList(const std::string& lane) { return is(lane, "local") ? 0 : 1; }

bool routedOn(const QuorvaneLiveSession::PlaybackMap& playback, const std::string& lane) {
  static const std::string kMicTranslated = "micTranslated";
  static const std::string kSpkTranslated = "spkTranslated";
  auto flag = findKey(playback, is(lane, "local") ? kMicTranslated : kSpkTranslated);
  return flag != playback.end() && flag->second;
}

}  // namespace

void QuorvaneLiveSession::submitAudio(const platform::Bytes& chunk, const std::string& lane,
                                      const std::string& responseID, std::int64_t laneEpoch, bool end) {
  queueSpeech(chunk, lane, responseID, laneEpoch, end, nullptr);
}

void QuorvaneLiveSession::queueSpeech(const platform::Bytes& chunk, const std::string& lane,
                                      const std::string& responseID, std::int64_t laneEpoch, bool end,
                                      const std::string* key) {
  if (!translating || playoutDraining || !hardwarePlaybackStarted) return;
  auto bytes = static_cast<std::int64_t>(chunk.size());
  if (pendingDSP >= kMaxPendingJobs || pendingDSPBytes + bytes > kMaxPendingBytes) {
    failSentence(*this, lane, responseID, laneEpoch, "dsp_queue_full", "本句译声处理积压，请参考字幕");
    return;
  }
  pendingDSP += 1;
  pendingDSPBytes += bytes;
  std::shared_ptr<SpeechJob> job;
  auto& spare = spareSpeechJobs[spareList(lane)];
  if (spare.empty()) {
    job = std::make_shared<SpeechJob>();
    job->tag.session = weak_from_this();
    job->dsp = dsp;
  } else {
    job = std::move(spare.back());
    spare.pop_back();
  }
  auto& tag = job->tag;
  // A job that last carried a chunk of the same response keeps its key.
  const bool sameResponse = !tag.key.empty() && tag.generation == generation && tag.laneEpoch == laneEpoch &&
                            tag.lane == lane && tag.responseID == responseID;
  if (!sameResponse) {
    tag.lane = lane;
    tag.responseID = responseID;
    if (key) {
      tag.key = *key;
    } else {
      assignResponseKey(tag.key, generation, lane, laneEpoch, responseID);
    }
  }
  tag.generation = generation;
  tag.playbackEpoch = playbackEpoch;
  tag.laneEpoch = laneEpoch;
  tag.lanePlaybackEpoch = valueOr(lanePlaybackEpochs, lane, 0);
  tag.end = end;
  job->speed = is(lane, "peer") ? peerSpeed : speed;
  job->call = is(purpose, "call");
  job->queueMS = outputQueueMS(lane);
  // Cleared, then filled: one copy into the kept storage (an assign over the
  // shorter result copies in two parts).
  job->audio.clear();
  job->audio.insert(job->audio.end(), chunk.begin(), chunk.end());
  job->inputBytes = bytes;
  dspQueue->async([job = std::move(job)]() mutable { processAudio(std::move(job)); });
}

void QuorvaneLiveSession::processAudio(std::shared_ptr<SpeechJob> job) {
  auto& dsp = *job->dsp;
  const auto& tag = job->tag;
  const auto& key = tag.key;
  const auto inputBytes = job->inputBytes;
  job->appliedSpeed = job->speed;
  try {
    auto& processor = entryOf(dsp.processors, key);
    if (!processor) processor = std::make_unique<QuorvaneLiveAudio>(job->speed, 1.0);
    if (job->call && !tag.end) {
      auto speedValue = static_cast<float>(job->speed);
      auto found = findKey(dsp.speeds, key);
      auto& state = found != dsp.speeds.end()
                        ? found->second
                        : dsp.speeds.try_emplace(key, QuorvaneLivePlaybackSpeed{speedValue, speedValue}).first->second;
      if (auto next = state.step(job->queueMS, inputBytes / kCloudBytesPerMS)) {
        if (processor->isFinished() || !std::isfinite(*next) || *next < kMinSpeed || *next > kMaxSpeed ||
            !processor->hasStretch())
          throw QuorvaneLiveError("译声语速无效");
        processor->setSpeed(*next);
      }
      job->appliedSpeed = state.speed;
    } else if (auto it = findKey(dsp.speeds, key); it != dsp.speeds.end()) {
      job->appliedSpeed = it->second.speed;
    }
    if (tag.end) {
      processor->finish(job->audio);
      dsp.removeResponse(key);
    } else {
      processor->process(job->audio, job->audio);
    }
  } catch (...) {
    dsp.removeResponse(key);
    job->error = std::current_exception();
  }
  platform::mainExecutor().post([job = std::move(job)]() mutable { deliverProcessedAudio(std::move(job)); });
}

void QuorvaneLiveSession::deliverProcessedAudio(std::shared_ptr<SpeechJob> job) {
  auto self = job->tag.session.lock();
  if (!self) return;
  self->deliverSpeech(*job);
  // Kept for a later chunk, unless its buffers have grown beyond a chunk's size.
  constexpr std::size_t kKeptBytes = 4096;
  job->error = nullptr;
  auto& spare = self->spareSpeechJobs[spareList(job->tag.lane)];
  if (spare.size() < kMaxPendingJobs && job->audio.capacity() <= kKeptBytes)
    spare.push_back(std::move(job));
}

void QuorvaneLiveSession::deliverSpeech(const SpeechJob& job) {
  const auto& tag = job.tag;
  if (tag.generation != generation) return;
  auto& s = *this;
  const auto inputBytes = job.inputBytes;
  s.pendingDSP = std::max<std::int64_t>(s.pendingDSP - 1, 0);
  s.pendingDSPBytes = std::max<std::int64_t>(s.pendingDSPBytes - inputBytes, 0);

  auto laneEpoch = findKey(s.laneEpochs, tag.lane);
  if (!s.translating || s.playoutDraining || !s.hardwarePlaybackStarted || tag.playbackEpoch != s.playbackEpoch ||
      laneEpoch == s.laneEpochs.end() || laneEpoch->second != tag.laneEpoch || s.cancelledAudio.count(tag.key))
    return;
  auto playout = [&]() -> Playout* {
    auto it = findKey(s.playouts, tag.key);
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
  if (job.error) {
    std::string message = "本句译声处理失败，请参考字幕";
    try {
      std::rethrow_exception(job.error);
    } catch (const QuorvaneLiveError& error) {
      message = error.message();
    } catch (...) {
    }
    failSentence(s, tag.lane, tag.responseID, tag.laneEpoch, "dsp_conversion_failed", message);
    return;
  }

  auto outputBytes = static_cast<std::int64_t>(job.audio.size());
  entryOf(s.playbackSpeeds, tag.lane) = job.appliedSpeed;
  entryOf(s.processedBytes, tag.lane) += outputBytes;
  if (tag.end) entryOf(s.completedResponses, tag.lane) += 1;
  bool enabled = routedOn(s.playback, tag.lane);
  if (enabled && outputBytes > 0) {
    // The output may call back into the session (a drain, a stop): look again after it.
    bool ok = s.onPCM && s.onPCM(tag.lane, tag.responseID, job.audio);
    if (!ok) {
      s.discardedBytes += outputBytes;
      if (s.playoutDraining) return;
      failSentence(s, tag.lane, tag.responseID, tag.laneEpoch, "hardware_pcm_rejected", "本句译声未完整播放，请参考字幕");
      return;
    }
    if (auto since = findKey(s.queueEmptySince, tag.lane); since != s.queueEmptySince.end()) s.queueEmptySince.erase(since);
    if (auto* record = playout()) record->playedBytes += inputBytes;
  } else if (enabled) {
    if (auto* record = playout()) record->playedBytes += inputBytes;
  } else if (inputBytes > 0) {
    if (auto* record = playout()) record->muted = true;
  }
  if (tag.end) {
    if (auto* record = playout()) record->ended = true;
    if (s.onAudioResponseEnded) s.onAudioResponseEnded(tag.lane, tag.responseID);
  }
  s.publish(true);
}
