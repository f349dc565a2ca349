// Lane events: what the lane clients report, applied to the session.

#include <algorithm>
#include <charconv>
#include <iterator>
#include <limits>

#include "app/live/QuorvaneLiveDSPState.h"
#include "app/live/QuorvaneLiveSession.h"
#include "platform/Text.h"
#include "platform/runtime/Clock.h"
#include "platform/runtime/Guard.h"
#include "platform/runtime/SerialQueue.h"

using platform::Json;
namespace json = platform::json;

namespace {

// Applies what the lane connections report to the session: captions become turns, speech goes on
// to playout, and a failure or a stopped state ends the call. laneEventSink ties a client to one
// generation and lane epoch and drops events from an older one before handleEvent sees them. Turns
// and responses are found by keys that include the lane and its epoch, so equal names from two
// connections stay apart. Handlers may end the call through stop or a callback, so state captured
// before such a step may be stale after it.
constexpr std::size_t kMaxCaptionCharacters = 4000;
// Cloud quotas beyond this are refused: the remaining-time sums must not overflow.
constexpr std::int64_t kMaxCloudSeconds = std::numeric_limits<std::int32_t>::max();

// Milliseconds since the first input, for the first-text and first-audio
// latencies; -1 while no input has started, so that a later event sets it.
std::int64_t elapsedSinceInput(const std::optional<double>& inputStartedAt) {
  if (!inputStartedAt) return -1;
  auto ms = static_cast<std::int64_t>((platform::Clock::uptime() - *inputStartedAt) * 1000);
  // 0.2504 s gives 250 ms. Less than 1 ms becomes 0, which still counts as measured, since only a
  // negative latency is open.
  return ms < 1 ? 0 : ms;
}

// Accepts 0 up to kMaxCloudSeconds. A missing, negative or larger value gives nullopt, which the
// caller can tell from a valid 0.
std::optional<std::int64_t> cloudSeconds(const Json& message, const char* key) {
  auto value = json::integer(message, key);
  if (!value || *value < 0 || *value > kMaxCloudSeconds) return std::nullopt;
  return value;
}

// From the limit on, the lane's oldest open response goes the way of the
// cloud's own cancellation (reported, its processing and queued speech
// dropped). False when the call ended meanwhile (an output's callback may stop it).
bool makeRoomForResponse(QuorvaneLiveSession& session, const std::string& lane) {
  const QuorvaneLiveSession::Playout* oldest = nullptr;
  std::size_t open = 0;
  for (const auto& [key, playout] : session.playouts) {
    if (playout.lane != lane) continue;
    ++open;
    // opened comes from a rising counter, so the smallest value is the oldest response; the order
    // of the map says nothing about age.
    if (!oldest || playout.opened < oldest->opened) oldest = &playout;
  }
  if (open < QuorvaneLiveSession::kMaxOpenResponses) return true;
  QuorvaneLiveEvent cancelled{QuorvaneLiveEvent::AudioEnd{oldest->id, true}};
  // The playout's own epoch rebuilds the key it is stored under. handleEvent removes that entry,
  // so oldest must not be used after this call.
  session.handleEvent(lane, cancelled, oldest->epoch);
  return session.translating;
}

}  // namespace

// The same turn name in two epochs means two turns: "7" in epoch 2 becomes "2:7".
std::string QuorvaneLiveSession::turnSourceID(std::int64_t laneEpoch, const std::string& turn) {
  return std::to_string(laneEpoch) + ":" + turn;
}

std::string QuorvaneLiveSession::deletedTurnKey(const std::string& lane, const std::string& sourceID) {
  return lane + ":" + sourceID;
}

// Generation 3, lane "peer", epoch 2 and response "r9" give "3:peer:2:r9". applyLiveSettings
// removes a lane's speech by the generation and lane prefix, so the order of the parts must stay.
std::string QuorvaneLiveSession::responseKey(std::int64_t responseGeneration, const std::string& lane,
                                             std::int64_t laneEpoch, const std::string& responseID) {
  std::string key;
  assignResponseKey(key, responseGeneration, lane, laneEpoch, responseID);
  return key;
}

void QuorvaneLiveSession::assignResponseKey(std::string& key, std::int64_t responseGeneration, const std::string& lane,
                                            std::int64_t laneEpoch, const std::string& responseID) {
  // Built for every chunk of speech: written in place, into the key's own storage.
  char generationText[24];
  char epochText[24];
  // A 64-bit number needs at most 20 characters with its sign, so it fits in 24 and to_chars
  // cannot run out of room.
  auto generationEnd = std::to_chars(std::begin(generationText), std::end(generationText), responseGeneration).ptr;
  auto epochEnd = std::to_chars(std::begin(epochText), std::end(epochText), laneEpoch).ptr;
  // The 3 stands for the colons. The size must match what is copied below, as std::copy checks no
  // bounds: "3:peer:2:r9" needs 1 + 4 + 1 + 2 + 3 = 11.
  key.resize(static_cast<std::size_t>(generationEnd - generationText) + lane.size() +
             static_cast<std::size_t>(epochEnd - epochText) + responseID.size() + 3);
  char* p = std::copy(generationText, generationEnd, key.data());
  *p++ = ':';
  p = std::copy(lane.begin(), lane.end(), p);
  *p++ = ':';
  p = std::copy(epochText, epochEnd, p);
  *p++ = ':';
  std::copy(responseID.begin(), responseID.end(), p);
}

std::function<void(const QuorvaneLiveEvent&)> QuorvaneLiveSession::laneEventSink(
    std::weak_ptr<QuorvaneLiveSession> weak, std::int64_t sinkGeneration, std::string lane, std::int64_t laneEpoch) {
  return platform::guard(std::move(weak), [sinkGeneration, lane = std::move(lane), laneEpoch](
                                              QuorvaneLiveSession& self, const QuorvaneLiveEvent& event) {
    auto epoch = self.laneEpochs.find(lane);
    // Without this test a late failure from a replaced connection could stop the call that now
    // runs. A lane with no epoch entry counts as stale too.
    if (self.generation != sinkGeneration || epoch == self.laneEpochs.end() || epoch->second != laneEpoch) return;
    self.handleEvent(lane, event, laneEpoch);
  });
}

void QuorvaneLiveSession::handleEvent(const std::string& lane, const QuorvaneLiveEvent& event, std::int64_t laneEpoch) {
  if (!translating) return;
  using Event = QuorvaneLiveEvent;

  if (const auto* state = event.get<Event::State>()) {
    if (state->state == "ready") {
      // A repeated "ready" leaves the set unchanged but still calls lanesReady again.
      readyLanes.insert(lane);
      lanesReady();
    }
    publish();

  } else if (const auto* caption = event.get<Event::Caption>()) {
    auto key = turnSourceID(laneEpoch, caption->turn);
    if (deletedTurns.contains(deletedTurnKey(lane, key))) return;
    if (caption->translation && !caption->translation->empty() && firstTextMS < 0)
      firstTextMS = elapsedSinceInput(inputStartedAt);
    // The lane is compared as well, because both lanes can have the same epoch and turn name.
    auto sameTurn = [&](const std::string& sourceID) {
      return [&lane, sourceID](const QuorvaneLiveTurn& turn) { return turn.lane == lane && turn.sourceID == sourceID; };
    };
    // A caption that names itself as the turn it replaces must not delete its own turn.
    if (caption->replaces && *caption->replaces != caption->turn && !turns.empty()) {
      auto replaced = std::find_if(turns.begin(), turns.end(), sameTurn(turnSourceID(laneEpoch, *caption->replaces)));
      if (replaced != turns.end()) {
        // A turn that already exists under the new name wins and the replaced one goes. Otherwise
        // the old turn is renamed, keeping its id, its place and any text this caption lacks. When
        // 7 replaces 6, the list 5, 6 becomes 5, 7, and the list 6, 7 becomes 7.
        if (std::any_of(turns.begin(), turns.end(), sameTurn(key))) {
          turns.erase(replaced);
        } else {
          replaced->sourceID = key;
        }
      }
    }
    // Searched only now, because the erase above would invalidate an earlier result.
    auto found = std::find_if(turns.begin(), turns.end(), sameTurn(key));
    auto& turn = found != turns.end() ? *found : turns[appendTurn(lane, key)];
    if (caption->source) {
      // The caption's text replaces the stored text and is not appended to it. Source and
      // translation are handled apart, so a caption with one leaves the other as it was.
      turn.sourceText = platform::text::characterPrefix(*caption->source, kMaxCaptionCharacters);
      turn.sourceComplete = caption->sourceFinal;
    }
    if (caption->translation) {
      turn.translatedText = platform::text::characterPrefix(*caption->translation, kMaxCaptionCharacters);
      turn.translationComplete = caption->translationFinal;
    }
    // Drops the oldest turns from the front. This can invalidate the turn reference, so the text
    // has to be written before it.
    if (turns.size() > kMaxTurns) turns.erase(turns.begin(), turns.end() - static_cast<std::ptrdiff_t>(kMaxTurns));
    // Final text is saved at once; partial text waits for the delayed save, which gathers several
    // captions into one write.
    scheduleHistorySave(caption->sourceFinal || caption->translationFinal);
    publish();

  } else if (const auto* audio = event.get<Event::Audio>()) {
    if (!hardwarePlaybackStarted) return;
    // Outside mode "none" one lane is heard: "local" while talking or draining a talk, otherwise
    // "peer". Speech from the other lane is dropped before it can open a playout.
    if (conversationMode != "none") {
      bool talking = conversationMode == "talk" || conversationMode == "draining-talk";
      if (lane != (talking ? "local" : "peer")) return;
    }
    const auto keyGeneration = generation;
    auto key = responseKey(generation, lane, laneEpoch, audio->responseID);
    // A chunk arriving after the cancellation would otherwise open the same response again.
    if (cancelledAudio.contains(key)) return;
    if (!playouts.contains(key)) {
      if (!makeRoomForResponse(*this, lane)) return;
      playouts.emplace(key, Playout{lane, audio->responseID, laneEpoch, 0, false, false, ++playoutsOpened});
    }
    bool firstAudio = false;
    if (!audio->pcm24k.empty() && firstAudioMS < 0) {
      firstAudioMS = elapsedSinceInput(inputStartedAt);
      firstAudio = firstAudioMS >= 0;
    }
    // The key holds unless making room for the response has ended the call meanwhile.
    queueSpeech(audio->pcm24k, lane, audio->responseID, laneEpoch, false, generation == keyGeneration ? &key : nullptr);
    // Speech arrives about 50 times a second per lane: only the first audio
    // time is news enough to publish at once.
    publish(!firstAudio);

  } else if (const auto* end = event.get<Event::AudioEnd>()) {
    auto key = responseKey(generation, lane, laneEpoch, end->responseID);
    if (!end->cancelled) {
      // A normal end is passed on as an empty chunk, through the same call as the speech. An end
      // for a response with no open playout is ignored.
      if (playouts.contains(key)) queueSpeech({}, lane, end->responseID, laneEpoch, true, &key);
      return;
    }
    // insert tells whether the key is new, so a repeated cancellation is counted once and takes
    // one place in the order list.
    if (cancelledAudio.insert(key).second) {
      cancelledResponses[lane] += 1;
      // The set and the order list are trimmed together, oldest first, to keep both bounded.
      if (cancelledAudioOrder.size() >= kMaxCancelledResponses) {
        cancelledAudio.erase(cancelledAudioOrder.front());
        cancelledAudioOrder.erase(cancelledAudioOrder.begin());
      }
      cancelledAudioOrder.push_back(key);
    }
    // The job runs on another queue and may outlast this call, so it takes its own copies of dsp
    // and key and leaves the session alone.
    dspQueue->async([dsp = dsp, key] { dsp->removeResponse(key); });
    if (onCancelAudio) onCancelAudio(lane, end->responseID);
    // The entry is taken out before the report, so code called from there no longer finds it.
    // Without an open playout nothing is reported.
    if (auto playout = playouts.extract(key)) reportPlayout(playout.mapped(), "failed");
    publish();

  } else if (const auto* conversation = event.get<Event::Conversation>()) {
    if (conversation->mode == "listen" && conversationMode == "draining-talk") conversationTurnClosed = true;
    publish();

  } else if (event.get<Event::TurnClosed>()) {
    if (conversationMode == "draining-talk") conversationTurnClosed = true;
    publish();

  } else if (const auto* session = event.get<Event::Session>()) {
    if (session->message) handleSessionMessage(*session->message);
    publish();

  } else if (const auto* preview = event.get<Event::Preview>()) {
    if (purpose != "voice_preview") return;
    if (!preview->ok) {
      stop("preview_cancelled", preview->message.empty() ? "试听未完整完成，请检查耳机后重试" : preview->message);
      return;
    }
    previewResults[lane] = true;
    // A lane with no result yet counts as unfinished: with clients "local" and "peer", the first
    // success alone does not end the preview.
    bool everyLane = std::all_of(clients.begin(), clients.end(), [this](const auto& client) {
      auto result = previewResults.find(client.first);
      return result != previewResults.end() && result->second;
    });
    if (everyLane) {
      previewComplete = true;
      stop("user_stop");
    }

  } else if (const auto* dropped = event.get<Event::InputDropped>()) {
    // A negative count adds 0, so the total cannot fall. Lost input ends a voice preview, while a
    // call goes on and records it.
    droppedInputBytes[lane] += std::max<std::int64_t>(dropped->bytes, 0);
    if (purpose == "voice_preview" && dropped->bytes > 0)
      stop("preview_cancelled", "示例音频上传不完整，请检查网络后重新试听");
    publish();

  } else if (const auto* failure = event.get<QuorvaneLiveFailure>()) {
    // A lane being replaced is expected to lose its old connection, and while playout drains a
    // lane may fail too; neither may end the call here.
    if (playoutDraining || replacingLanes.contains(lane)) return;
    stop(failure->reason, failure->message);
    publish();

  } else if (event.get<Event::Finished>()) {
    if (playoutDraining || replacingLanes.contains(lane)) return;
    // A voice preview's lanes finish by design; it ends on its results.
    if (purpose == "call") stop("cloud_error");
    publish();
  }
}

void QuorvaneLiveSession::handleSessionMessage(const Json& message) {
  auto text = json::string(message, "message").value_or("");
  if (json::string(message, "state") == "stopped") {
    auto reason = json::string(message, "stop_reason");
    if (purpose == "voice_preview" && reason == "preview_completed") previewComplete = true;
    // An empty reason would mark the saved call as never ended.
    if (!reason || reason->empty()) reason = "cloud_error";
    stop(*reason, text.empty() ? std::nullopt : std::optional<std::string>(text));
    return;
  }
  if (auto remaining = cloudSeconds(message, "remaining_seconds")) {
    // Worked out from the old figures before they are overwritten: 600 approved and 450 remaining
    // give 150 used. A negative remaining time counts as 0.
    auto used = std::max<std::int64_t>(acceptedApprovedSeconds - std::max<std::int64_t>(remainingSeconds, 0), 0);
    if (auto approved = cloudSeconds(message, "approved_seconds")) {
      acceptedApprovedSeconds = *approved;
    } else {
      // With no approved figure, the total must cover used plus remaining time. After 150 used,
      // 900 remaining raises 600 to 1050, while 300 remaining needs just 450 and leaves 600. The
      // total is not lowered here.
      std::int64_t needed = 0;
      if (__builtin_add_overflow(used, *remaining, &needed)) needed = std::numeric_limits<std::int64_t>::max();
      acceptedApprovedSeconds = std::max(acceptedApprovedSeconds, needed);
    }
    remainingBase = *remaining;
    remainingAt = platform::Clock::uptime();
    remainingSeconds = *remaining;
  }
  if (auto renewal = json::boolean(message, "renewal_available")) {
    renewalAvailable = *renewal;
    // The reason follows the flag: when a message carries the flag without a reason, the old
    // reason is cleared.
    renewalBlockedReason = json::string(message, "renewal_blocked_reason").value_or("");
  }
  if (!text.empty()) cloudDetail = text;
}

platform::Task<> QuorvaneLiveSession::drainBurst(std::weak_ptr<QuorvaneLiveSession> weak) {
  std::shared_ptr<platform::SerialQueue> queue;
  {
    // The strong pointer ends with this block, so the wait below keeps the queue alive but not the
    // session. With fewer than kDrainBurstJobs pending there is no wait.
    auto self = weak.lock();
    if (!self || self->pendingDSP < kDrainBurstJobs) co_return;
    queue = self->dspQueue;
  }
  // Both queues are serial: the resume, posted to the main thread from the
  // responses queue, comes after every job queued before it and every result
  // those jobs posted back.
  auto body = [queue](platform::Continuation<void> done) {
    queue->async([done] { done.resume(); });
  };
  co_await platform::withContinuation<void>(std::move(body));
}

// Returns the index of the new, empty turn. The languages are fixed here, so a later language
// change leaves listed turns as they are. Lane "local" translates from the local to the peer
// language, another lane the other way.
std::size_t QuorvaneLiveSession::appendTurn(const std::string& lane, const std::string& sourceID) {
  QuorvaneLiveTurn turn;
  turn.id = platform::uuidString();
  turn.lane = lane;
  turn.sourceID = sourceID;
  bool local = lane == "local";
  turn.sourceLanguage = local ? localLanguage : peerLanguage;
  turn.targetLanguage = local ? peerLanguage : localLanguage;
  turns.push_back(std::move(turn));
  return turns.size() - 1;
}

// The recorded keys contain the lane epoch, so the same turn name in a later epoch is accepted
// again.
void QuorvaneLiveSession::clearTurns() {
  // Late captions of these turns must not bring them back.
  for (const auto& turn : turns) deletedTurns.insert(deletedTurnKey(turn.lane, turn.sourceID));
  turns.clear();
}
