/*
 * Turns each up packet from the headset into decoded microphone and speaker PCM and, in the same
 * step, into at most one encoded down packet of translated speech. Packets are handled on a serial
 * queue, results are posted to an executor, and one mutex guards the state shared with the control
 * calls. Each lane's speech moves from its queue to pending (given to the codec, not yet in a
 * packet) and then to a reservation, which is first committed and then completed. A cancel or a
 * change of lanes raises the revision: older packets can no longer be committed, and the codec is
 * flushed before it encodes again.
 */
#include "headset/K7HardwareAudioEngine.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstring>
#include <iterator>

#include "codec/K7Codec.h"
#include "platform/Json.h"
#include "platform/runtime/Executor.h"
#include "platform/runtime/SerialQueue.h"

namespace K7MacSDK {

// PCM is copied between bytes and samples with memcpy in both directions, so on a big-endian
// machine each sample would have its two bytes swapped.
static_assert(std::endian::native == std::endian::little, "speech PCM is little-endian 16-bit");

namespace {

constexpr std::int64_t kMinimumPacketBytes = 232;
constexpr std::int64_t kMaximumInFlight = 16;  // up packets waiting for or in processing
constexpr std::int64_t kFrameBytes = 1200;     // 600 samples of one lane per up packet
constexpr std::int64_t kFrameSamples = 600;
// Sixteen frames of 600 samples: with 9000 samples held one more frame still fits, with 9600 the
// next one has to wait.
constexpr std::int64_t kUnsentSampleLimit = 9600;  // 0.6 s of down audio not yet being written
// Counts committed packets too, which the sample limit above leaves out. Packets that are
// committed but not completed therefore end in a playout failure instead of a list that keeps
// growing.
constexpr std::size_t kReservationLimit = 18;
// Each unfinished response holds a remembered gain. A ninth one on the same lane is refused until
// another is finished or cancelled.
constexpr std::size_t kResponsesPerLane = 8;
constexpr std::uint8_t kOwnSound = 0x05;
// The two masks split the low four bits of the flags: 0x0F asks for the original sound and both
// translated lanes, 0x05 for the original sound alone.
constexpr std::uint8_t kOriginalBits = 0x05;
constexpr std::uint8_t kTranslatedBits = 0x0A;
constexpr std::uint8_t kTrailerHalve = 0x20;

platform::Bytes toBytes(const std::int16_t* samples, std::size_t count) {
  platform::Bytes bytes(count * 2);
  std::memcpy(bytes.data(), samples, bytes.size());
  return bytes;
}

}  // namespace

// ---------------------------------------------------------------------------
// Lifecycle

std::shared_ptr<K7HardwareAudioEngine> K7HardwareAudioEngine::create(std::int64_t maximumPacketBytes,
                                                                     std::function<double()> clock,
                                                                     std::shared_ptr<platform::SerialQueue> work,
                                                                     platform::Executor* results) {
  // Owned from here, so that a refusal below frees it.
  std::unique_ptr<K7CodecState, void (*)(K7CodecState*)> codec(K7CodecCreate(), &K7CodecDestroy);
  if (maximumPacketBytes < kMinimumPacketBytes || !codec) throw K7HardwareError("耳机编解码器或蓝牙容量不可用");
  K7CodecUseModernWire(codec.get());
  // The codec carries input over from one packet to the next, so a queue passed in must run its
  // tasks one at a time and in the order given.
  if (!work) work = std::make_shared<platform::ThreadSerialQueue>("com.quorvane.k7.codec");
  return std::make_shared<K7HardwareAudioEngine>(Private{}, maximumPacketBytes, std::move(clock), std::move(work),
                                                 results ? *results : platform::mainExecutor(), std::move(codec));
}

// The object has to be owned by a shared_ptr, which create() sees to: without such an owner
// weak_from_this() is empty, and every queued task would end without doing anything.
K7HardwareAudioEngine::K7HardwareAudioEngine(Private, std::int64_t maximumPacketBytes, std::function<double()> clock,
                                             std::shared_ptr<platform::SerialQueue> work,
                                             platform::Executor& results,
                                             std::unique_ptr<K7CodecState, void (*)(K7CodecState*)> codec)
    : work_(std::move(work)),
      results_(results),
      codec_(std::move(codec)),
      maximumPacketBytes_(maximumPacketBytes),
      clock_(std::move(clock)) {}

// There is no queued work to wait for: the tasks hold weak pointers and do nothing once the engine
// is gone.
K7HardwareAudioEngine::~K7HardwareAudioEngine() = default;

// Callers see the engine closed at once, while the codec is freed later on the work queue. A
// second call does no more than raise the revision and reset a pointer that is already empty.
void K7HardwareAudioEngine::close() {
  {
    std::lock_guard lock(lock_);
    closed_ = true;
    revision_ += 1;
    clearQueues();
  }
  // Behind the work already queued, which then finds the engine closed.
  work_->async([weak = weak_from_this()] {
    if (auto self = weak.lock()) self->releaseCodec();
  });
}

// process() uses the codec under this same lock, so the codec cannot be destroyed in the middle of
// a decode.
void K7HardwareAudioEngine::releaseCodec() {
  std::lock_guard lock(lock_);
  codec_.reset();
}

std::int64_t K7HardwareAudioEngine::revision() const {
  std::lock_guard lock(lock_);
  return revision_;
}

bool K7HardwareAudioEngine::isClosed() const {
  std::lock_guard lock(lock_);
  return closed_;
}

// ---------------------------------------------------------------------------
// Up packets

void K7HardwareAudioEngine::submit(platform::Bytes packet) {
  std::unique_lock lock(lock_);
  if (closed_) return;
  // A packet keeps its place until runWork has finished with it. With 16 places taken the new
  // packet is dropped and reported as an error.
  if (processing_ >= kMaximumInFlight) {
    lock.unlock();
    // Through the queue, so that the refusal reaches onResult after the
    // results of the packets submitted before it.
    work_->async([weak = weak_from_this()] {
      if (auto self = weak.lock()) self->deliver(K7HardwareError("耳机音频处理积压"));
    });
    return;
  }
  processing_ += 1;
  // Both values belong to the moment of submission. The revision goes back with the frame, and the
  // time is what pullLane measures its delays against, so time spent waiting in the work queue
  // does not count as playing delay.
  const std::int64_t revision = revision_;
  const double receivedAt = clock_();
  // Released before the hand-over because runWork takes the same mutex: a queue that runs its
  // tasks on the spot would deadlock here.
  lock.unlock();
  work_->async([weak = weak_from_this(), packet = std::move(packet), revision, receivedAt]() mutable {
    runWork(std::move(weak), std::move(packet), revision, receivedAt);
  });
}

// Works from a weak pointer, so waiting packets do not keep a discarded engine alive. The lock is
// held for the whole decode and encode, which means a control call waits for the current packet
// and then sees its complete effect.
void K7HardwareAudioEngine::runWork(std::weak_ptr<K7HardwareAudioEngine> weak, platform::Bytes packet,
                                    std::int64_t revision, double receivedAt) {
  auto self = weak.lock();
  if (!self) return;
  std::optional<Result> result;
  {
    std::lock_guard lock(self->lock_);
    try {
      if (auto frame = self->process(packet, revision, receivedAt)) result.emplace(std::move(*frame));
    } catch (const K7HardwareError& error) {
      result.emplace(error);
    } catch (const K7HardwarePlayoutFailure& failure) {
      result.emplace(failure);
    }
    // Reached after either kind of engine error as well. If a failed packet kept its place, 16
    // failures would make submit() refuse everything from then on.
    self->processing_ -= 1;
  }
  // Outside the lock, so that a callback run directly by the executor can call back into the
  // engine.
  if (result) self->deliver(std::move(*result));
}

void K7HardwareAudioEngine::deliver(Result result) {
  // onResult is read when the posted task runs, not now, so a callback replaced in the meantime
  // takes effect. It is read without the lock and therefore has to be changed on the results
  // executor.
  results_.post([weak = weak_from_this(), result = std::move(result)] {
    auto self = weak.lock();
    if (!self) return;
    auto callback = self->onResult;  // the callback may replace itself
    if (callback) callback(result);
  });
}

// Expects lock_ to be held. A packet that decodes gives a frame with its microphone and speaker
// audio even when no down packet comes of it; a throw replaces the whole frame with the error.
std::optional<K7HardwareAudioEngine::ResultFrame> K7HardwareAudioEngine::process(const platform::Bytes& packet,
                                                                                 std::int64_t revision,
                                                                                 double receivedAt) {
  if (closed_ || !codec_) return std::nullopt;
  // An exact length also rules out an empty packet, which packet.back() further down relies on.
  if (packet.size() != K7_CODEC_CLASSIC_UP_PACKET_BYTES && packet.size() != K7_CODEC_MODERN_UP_PACKET_BYTES)
    throw K7HardwareError("耳机音频包长度无效");
  std::int16_t mic[K7_CODEC_EXPANDED_UP_SAMPLES];
  std::int16_t spk[K7_CODEC_EXPANDED_UP_SAMPLES];
  std::uint64_t samples = 0;
  const int decoded =
      K7CodecDecode(codec_.get(), packet.data(), packet.size(), mic, spk, K7_CODEC_EXPANDED_UP_SAMPLES, &samples);
  if (decoded < 0 || (samples != K7_CODEC_UP_SAMPLES && samples != K7_CODEC_EXPANDED_UP_SAMPLES))
    throw K7HardwareError("耳机音频帧无法完整解码");

  // Against the current revision, not the submission's: a packet submitted
  // before a cancel and processed after it must not encode cancelled speech.
  if (processedRevision_ != revision_) {
    // Receives whatever the flush puts out, which is thrown away. The speech of the old revision
    // has already been cleared or put back in the queues, so it must not come out of the codec as
    // well.
    std::uint8_t scratch[K7_CODEC_MAX_DOWN_PACKET_BYTES];
    std::uint64_t length = 0;
    if (K7CodecFlush(codec_.get(), scratch, sizeof scratch, &length) != K7_CODEC_OK)
      throw K7HardwareError("耳机播放状态无法重置");
    // Set after the flush has succeeded, so that a failed flush is tried again with the next
    // packet.
    processedRevision_ = revision_;
    controlPending_ = true;
  }
  // Stays set once seen, until setPlayback() changes the lanes or switches playback on or off.
  if (packet.back() & kTrailerHalve) halvedSeen_ = true;
  if (pendingRoutingFlags_ && K7CodecPendingInputSamples(codec_.get()) == 0) {
    // Waits for an empty codec, so that samples given to it under the old flags are also encoded
    // with them. The lane bits stay as switchLanes() left them: a request for 0x0F while flags_ is
    // 0x02 gives 0x07.
    flags_ = static_cast<std::uint8_t>((*pendingRoutingFlags_ & kOriginalBits) | (flags_ & kTranslatedBits));
    requestedFlags_ = *pendingRoutingFlags_;
    pendingRoutingFlags_.reset();
    controlPending_ = true;
  }

  ResultFrame frame;
  frame.mic = toBytes(mic, samples);
  frame.spk = toBytes(spk, samples);
  frame.rmsMic = rms(mic, samples);
  frame.rmsSpk = rms(spk, samples);
  frame.revision = revision;
  frame.receivedAt = receivedAt;
  frame.concealed = decoded == K7_CODEC_CONCEALED;
  // Moves the frame out, so calling it must be the last use of the frame.
  auto completed = [&]() -> std::optional<ResultFrame> {
    frame.completedAt = results_.now();
    return std::move(frame);
  };

  // Past the limit the lanes are left untouched and their speech waits in the queues. With
  // playback off this stop does not apply, and dropExcessPackets() makes room by removing older
  // silent packets.
  const std::int64_t held = pendingSamples_ + uncommittedSamples();
  if (enabled_ && held + kFrameSamples > kUnsentSampleLimit) return completed();
  if (reservations_.size() >= kReservationLimit) throw K7HardwarePlayoutFailure(revision_);

  // Has to come before the lanes are read: flags_ decides which lanes are pulled and is also
  // passed to the encoder, and the two must agree.
  switchLanes();
  std::int16_t interleaved[kFrameSamples * 2];
  for (Lane* lane : {&local_, &peer_}) {
    // A lane that is switched off still adds 1200 zero bytes. Both pending lists thus grow by the
    // same 600 samples as the codec's input, which the split by consumed samples below depends on.
    Pieces pieces = enabled_ && (flags_ & lane->bit)
                        ? pullLane(*lane, receivedAt)
                        : Pieces(Piece{std::nullopt, platform::Bytes(kFrameBytes, 0), false});
    const auto rendered = renderLane(pieces, lane->playback);
    const int channel = lane == &local_ ? 0 : 1;
    for (std::int64_t i = 0; i < kFrameSamples; ++i) interleaved[2 * i + channel] = rendered[i];
    // What is kept is the speech as queued, not the faded samples given to the codec, so speech
    // that is restored and played again is not faded twice.
    lane->pending.append(std::move(pieces));
  }

  std::uint8_t encoded[K7_CODEC_MAX_DOWN_PACKET_BYTES];
  std::uint64_t length = 0;
  if (K7CodecEncode(codec_.get(), interleaved, kFrameSamples, flags_, encoded, sizeof encoded, &length) < 0)
    throw K7HardwareError("耳机译声编码失败");
  pendingSamples_ = static_cast<std::int64_t>(K7CodecPendingInputSamples(codec_.get()));
  // The codec has not gathered enough input for a packet yet. The pieces stay in pending and leave
  // with a later one.
  if (length == 0) return completed();
  if (static_cast<std::int64_t>(length) > maximumPacketBytes_) throw K7HardwareError("耳机音频包超过蓝牙容量");

  const auto consumed = static_cast<std::int64_t>(K7CodecLastPacketInputSamples(codec_.get()));
  // Two bytes per sample on each lane: if a packet took 480 samples, 960 bytes leave each list and
  // the other 240 bytes of a 1200-byte frame stay for the next packet.
  Pieces localPieces = takeBytes(local_.pending, consumed * 2);
  Pieces peerPieces = takeBytes(peer_.pending, consumed * 2);
  nextPacketID_ += 1;
  Packet down;
  down.data.assign(encoded, encoded + length);
  down.samples = consumed;
  // Padding is not counted, so a packet with 0 bytes on both lanes carries no speech and may be
  // dropped later.
  down.localBytes = byteCount(localPieces);
  down.peerBytes = byteCount(peerPieces);
  down.localHasSignal = hasSignal(localPieces);
  down.peerHasSignal = hasSignal(peerPieces);
  down.revision = revision_;
  down.id = nextPacketID_;
  down.control = controlPending_;
  // Called before the new packet joins the list, so that it is neither counted twice nor chosen
  // for dropping.
  frame.discarded = dropExcessPackets(down);
  frame.packet = down;
  reservations_.push_back(Reservation{std::move(down), std::move(localPieces), std::move(peerPieces), false});
  // Cleared once the packet is stored. An encode without output, or a throw above, leaves the mark
  // for the next packet.
  controlPending_ = false;
  return completed();
}

// While the headset asks for halving and both lanes are wanted, a lane with
// nothing to play is left out of the packets, so that the other one is sent
// at full rate.
void K7HardwareAudioEngine::switchLanes() {
  // Tests the requested flags because flags_ may already lack a lane through an earlier switch
  // made here.
  if (!enabled_ || (requestedFlags_ & kTranslatedBits) != kTranslatedBits || !halvedSeen_ || pendingRoutingFlags_)
    return;
  const bool localSpeech = byteCount(local_.queue) > 0;
  const bool peerSpeech = byteCount(peer_.queue) > 0;
  std::optional<std::uint8_t> target;
  // One lane quiet: both lanes at first, the speaking one alone from the 8th quiet packet.
  auto quietLane = [&](Lane& quiet, Lane& speaking, bool speakingHasSpeech) {
    const std::int64_t count = quiet.quiet + 1;
    // Stops at 8, which stands for "quiet long enough". The count also rises while both lanes are
    // silent, and setPlayback() starts both at 8, so the first lane to speak then gets the packets
    // to itself at once.
    quiet.quiet = std::min<std::int64_t>(count, 8);
    if (!speakingHasSpeech) return;
    speaking.quiet = 0;
    if (count < 8) {
      // A lane that starts speaking after being left out is brought back beside the other one; the
      // quiet lane goes out when its count reaches 8.
      if (!(flags_ & speaking.bit)) target = kTranslatedBits;
    } else if ((flags_ & kTranslatedBits) != speaking.bit) {
      target = speaking.bit;
    }
  };
  if (!localSpeech) quietLane(local_, peer_, peerSpeech);
  if (!peerSpeech) quietLane(peer_, local_, localSpeech);
  if (localSpeech && peerSpeech) {
    local_.quiet = peer_.quiet = 0;
    if ((flags_ & kTranslatedBits) != kTranslatedBits) target = kTranslatedBits;
  }
  // If the codec still holds input nothing changes now. The target is worked out anew for each
  // packet, so the switch is tried again with the next one.
  if (target && K7CodecPendingInputSamples(codec_.get()) == 0) {
    flags_ = static_cast<std::uint8_t>((requestedFlags_ & kOriginalBits) | *target);
    controlPending_ = true;
  }
}

std::vector<K7HardwareAudioEngine::EncodedDiscard> K7HardwareAudioEngine::dropExcessPackets(const Packet& packet) {
  // With 9600 samples uncommitted and a new packet of 600 the excess is 600, and silent packets
  // are marked from the oldest on until that much is covered.
  std::int64_t excess = packet.samples + uncommittedSamples() - kUnsentSampleLimit;
  if (excess <= 0) return {};
  std::vector<std::size_t> marked;
  for (std::size_t i = 0; i < reservations_.size() && excess > 0; ++i) {
    const auto& r = reservations_[i];
    // A request for the headset's own sound is never dropped.
    const bool restoresOwnSound = r.packet.control && (r.packet.data.back() & 0x0F) == kOwnSound;
    // A committed packet may already be on its way out, and speech is never dropped to make room.
    if (r.committed || r.packet.localBytes != 0 || r.packet.peerBytes != 0 || restoresOwnSound) continue;
    marked.push_back(i);
    excess -= r.packet.samples;
  }
  // Thrown before anything is erased or counted, so the list of reservations stays as it was.
  if (excess > 0) throw K7HardwarePlayoutFailure(packet.revision);
  std::vector<EncodedDiscard> discards;
  for (std::size_t i : marked) {
    const auto& dropped = reservations_[i].packet;
    discards.push_back({dropped.revision, dropped.samples, dropped.localBytes, dropped.peerBytes});
    encodedDroppedPackets_ += 1;
    encodedDroppedSamples_ += dropped.samples;
    encodedDroppedLocalBytes_ += dropped.localBytes;
    encodedDroppedPeerBytes_ += dropped.peerBytes;
  }
  // Erased from the back so that the remaining indices stay right: with 1 and 3 marked, erasing 1
  // first would move the other packet to 2.
  for (auto it = marked.rbegin(); it != marked.rend(); ++it)
    reservations_.erase(reservations_.begin() + static_cast<std::ptrdiff_t>(*it));
  return discards;
}

// ---------------------------------------------------------------------------
// Reservations

bool K7HardwareAudioEngine::isReservationPending(const Packet& packet) const {
  std::lock_guard lock(lock_);
  if (closed_ || packet.revision != revision_) return false;
  auto it = std::find_if(reservations_.begin(), reservations_.end(),
                         [&](const Reservation& r) { return r.packet.id == packet.id; });
  return it != reservations_.end() && !it->committed;
}

// From here on the packet counts as being written: it leaves the unsent total, can no longer be
// dropped and is not replayed. A second commit of the same packet returns false.
bool K7HardwareAudioEngine::commitReservation(const Packet& packet) {
  std::lock_guard lock(lock_);
  if (closed_ || packet.revision != revision_) return false;
  auto it = std::find_if(reservations_.begin(), reservations_.end(),
                         [&](const Reservation& r) { return r.packet.id == packet.id && !r.committed; });
  if (it == reservations_.end()) return false;
  it->committed = true;
  return true;
}

// Works on a committed packet of the current revision. Its pieces go with it, and that is what
// gives the lane room for new speech in offer().
bool K7HardwareAudioEngine::completeReservation(const Packet& packet) {
  std::lock_guard lock(lock_);
  if (closed_ || packet.revision != revision_) return false;
  auto it = std::find_if(reservations_.begin(), reservations_.end(),
                         [&](const Reservation& r) { return r.packet.id == packet.id && r.committed; });
  if (it == reservations_.end()) return false;
  reservations_.erase(it);
  return true;
}

// Unsent speech goes back to the queues, replayed from the start of the
// oldest unsent packet; `lane` with `response` (or with every response) drops
// that lane's cancelled pieces on the way.
void K7HardwareAudioEngine::restoreReservations(const Lane* lane, const std::optional<std::string>& response) {
  // Reservations from old to new, then pending, then the queue: this is the order in which the
  // speech was offered. Both lanes are restored because a packet carries both.
  for (Lane* each : {&local_, &peer_}) {
    Pieces restored;
    for (auto& r : reservations_) {
      // Committed speech is left out, as it would otherwise be heard twice.
      if (r.committed) continue;
      restored.append(std::move(reservedPieces(r, *each)));
    }
    restored.append(std::move(each->pending));
    restored.append(std::move(each->queue));
    // Padding goes in any case, since pullLane() adds fresh padding where it is needed. With a
    // null lane no speech is removed.
    restored.removeIf([&](const Piece& piece) {
      if (!piece.response) return true;
      return each == lane && (!response || piece.response == response);
    });
    each->queue = std::move(restored);
    each->pending.clear();
    // The replay does not continue from the last sample put out, so its start is faded in.
    each->playback.transition = true;
  }
  // The codec has not been told of this yet. Callers must raise revision_ afterwards, so that
  // process() flushes it; otherwise its held input would be encoded in addition to the restored
  // speech.
  reservations_.clear();
  pendingSamples_ = 0;
}

std::int64_t K7HardwareAudioEngine::uncommittedSamples() const {
  std::int64_t samples = 0;
  for (const auto& r : reservations_)
    if (!r.committed) samples += r.packet.samples;
  return samples;
}

// ---------------------------------------------------------------------------
// Playback control

bool K7HardwareAudioEngine::setPlayback(bool enabled, std::uint8_t flags, std::int64_t queueSeconds) {
  std::lock_guard lock(lock_);
  if (closed_) return false;
  // One second is 16000 samples of two bytes, so 12 seconds allow 384000 bytes per lane.
  maximumBytes_ = std::clamp<std::int64_t>(queueSeconds, 1, 60) * 32000;
  // The length also picks a mode: 12 seconds gives every start the 40 ms delay in pullLane(),
  // other values let a new response wait 120 ms.
  callBuffering_ = queueSeconds != 12;  // the preview's queue length
  const auto masked = static_cast<std::uint8_t>(flags & (enabled ? 0x0F : kOriginalBits));
  // A repeated call with the same flags ends up here too and has one more control packet sent.
  if (enabled == enabled_ && (masked & kTranslatedBits) == (requestedFlags_ & kTranslatedBits)) {
    // Only the original-sound bits change: applied once the codec is empty.
    pendingRoutingFlags_ = masked;
    return false;
  }
  if (!enabled_) {
    clearQueues();
    if (enabled) {
      // Reset when playback starts, not when it stops, so the figures of the last playback can
      // still be read afterwards.
      local_.stats = peer_.stats = PlayoutStats{};
      encodedDroppedPackets_ = encodedDroppedSamples_ = encodedDroppedLocalBytes_ = encodedDroppedPeerBytes_ = 0;
    }
  } else if (!enabled) {
    clearQueues();
  } else {
    // Restoring comes first, so that a lane no longer wanted has its unsent speech back in the
    // queue when the loop below empties it. The remaining lane keeps its speech.
    restoreReservations(nullptr, std::nullopt);
    for (Lane* lane : {&local_, &peer_}) {
      if (masked & lane->bit) continue;
      lane->queue.clear();
      lane->responseGains.clear();
    }
  }
  enabled_ = enabled;
  flags_ = requestedFlags_ = masked;
  pendingRoutingFlags_.reset();
  revision_ += 1;
  halvedSeen_ = false;
  local_.quiet = peer_.quiet = 8;
  return true;
}

// Unlike setPlayback() it does not compare with the present state: each call on an open engine
// clears the speech, raises the revision and asks for a control packet.
bool K7HardwareAudioEngine::resetToOriginal() {
  std::lock_guard lock(lock_);
  if (closed_) return false;
  clearQueues();
  enabled_ = false;
  flags_ = requestedFlags_ = kOwnSound;
  pendingRoutingFlags_.reset();
  revision_ += 1;
  controlPending_ = true;
  return true;
}

// Expects lock_ to be held and the revision to be raised by the caller, as the codec may still
// hold input from the cleared pieces. Lane gains and statistics survive.
void K7HardwareAudioEngine::clearQueues() {
  for (Lane* lane : {&local_, &peer_}) {
    lane->queue.clear();
    lane->pending.clear();
    lane->responseGains.clear();
    lane->playback = PlaybackState{};
  }
  reservations_.clear();
  pendingSamples_ = 0;
}

// ---------------------------------------------------------------------------
// Translated speech in

K7HardwareAudioEngine::Lane* K7HardwareAudioEngine::laneNamed(const std::string& name) {
  return name == "local" ? &local_ : name == "peer" ? &peer_ : nullptr;
}

const K7HardwareAudioEngine::Lane* K7HardwareAudioEngine::laneNamed(const std::string& name) const {
  return const_cast<K7HardwareAudioEngine*>(this)->laneNamed(name);
}

// Counts a lane's speech wherever it is, including committed packets until they are completed.
// Moving speech from the queue into packets therefore makes no room for more.
std::int64_t K7HardwareAudioEngine::heldBytes(const Lane& lane) const {
  std::int64_t held = byteCount(lane.queue) + byteCount(lane.pending);
  for (const auto& r : reservations_) held += byteCount(reservedPieces(r, lane));
  return held;
}

// A chunk is taken whole or not at all, and every refusal comes before the first change of state,
// so a refused chunk can be offered again later.
bool K7HardwareAudioEngine::offer(const std::string& laneName, const std::string& response,
                                  const platform::Bytes& pcm) {
  Lane* lane = laneNamed(laneName);
  if (!lane || response.empty() || pcm.empty() || pcm.size() % 2 != 0) return false;
  std::lock_guard lock(lock_);
  if (closed_ || !enabled_ || !(requestedFlags_ & lane->bit)) return false;
  auto stored = lane->responseGains.find(response);
  if (stored == lane->responseGains.end() && lane->responseGains.size() >= kResponsesPerLane) return false;
  // With a limit of 32000 bytes and 31000 held, a chunk of 1200 is refused rather than cut.
  if (maximumBytes_ - heldBytes(*lane) < static_cast<std::int64_t>(pcm.size())) return false;

  const double now = clock_();
  // A response keeps the gain of its first chunk.
  const float gain = stored != lane->responseGains.end() ? stored->second : static_cast<float>(lane->gain);
  lane->responseGains[response] = gain;
  auto& playback = lane->playback;
  // Nothing waiting and nothing playing: the start delay begins with this chunk.
  const bool idle = lane->queue.empty() && !playback.playing;
  if (idle) playback.resumeAt = now;
  if (playback.latestResponse != response) {
    playback.latestResponse = response;
    playback.latestResponseStarted = false;
    playback.sourceUnderflow = false;
    // The longer delay is meant for a response that begins on an idle lane. One that follows
    // speech still queued or playing joins it directly.
    playback.responseBufferPending = idle;
  }
  // A chunk that arrives after finishResponse() opens the response again.
  playback.latestResponseFinished = false;
  if (!lane->stats.firstQueuedAt) lane->stats.firstQueuedAt = now;
  lane->queue.push_back(Piece{response, applyGain(pcm, gain), false});
  playback.lastQueuedAt = now;
  lane->stats.peakQueueBytes = std::max(lane->stats.peakQueueBytes, byteCount(lane->queue));
  return true;
}

void K7HardwareAudioEngine::finishResponse(const std::string& laneName, const std::string& response) {
  std::lock_guard lock(lock_);
  Lane* lane = laneNamed(laneName);
  if (closed_ || !lane) return;
  // Frees the slot. A later chunk with the same response would take the lane's gain of that time.
  lane->responseGains.erase(response);
  if (lane->playback.latestResponse == response) {
    lane->playback.latestResponseFinished = true;
    lane->playback.sourceUnderflow = false;
  }
  // Searched from newest to oldest, because the end belongs on the response's last chunk. Pieces
  // already in pending or in an unsent packet are marked too, since a restore can bring them back
  // to the queue.
  if (markResponseEnd(lane->queue, response) || markResponseEnd(lane->pending, response)) return;
  for (auto it = reservations_.rbegin(); it != reservations_.rend(); ++it) {
    if (!it->committed && markResponseEnd(reservedPieces(*it, *lane), response)) return;
  }
}

void K7HardwareAudioEngine::cancel(const std::string& laneName, const std::optional<std::string>& response) {
  std::lock_guard lock(lock_);
  Lane* lane = laneNamed(laneName);
  if (closed_ || !lane) return;
  if (response) {
    lane->responseGains.erase(*response);
  } else {
    lane->responseGains.clear();
  }
  // With the newest response cancelled no more audio is expected, so the silence after it must not
  // count as a source underflow.
  if (!response || lane->playback.latestResponse == response) {
    lane->playback.latestResponseFinished = true;
    lane->playback.sourceUnderflow = false;
  }
  // Each packet holds both lanes, so the other lane's unsent speech has to go back and be encoded
  // again as well.
  restoreReservations(lane, response);
  revision_ += 1;
}

// Both gains are taken or neither. A response that already has a chunk queued keeps its old gain
// until it is finished or cancelled.
void K7HardwareAudioEngine::setGain(double local, double peer) {
  auto valid = [](double gain) { return std::isfinite(gain) && gain >= 0.25 && gain <= 2.0; };
  if (!valid(local) || !valid(peer)) return;
  std::lock_guard lock(lock_);
  if (closed_) return;
  local_.gain = local;
  peer_.gain = peer;
}

// ---------------------------------------------------------------------------
// Amounts held

std::int64_t K7HardwareAudioEngine::queueMS() const {
  std::lock_guard lock(lock_);
  // The lanes play side by side, so the longer queue counts and not the sum. Pending samples and
  // packets are shared by both lanes and are added once.
  std::int64_t samples = std::max(byteCount(local_.queue), byteCount(peer_.queue)) / 2;
  if (byteCount(local_.pending) + byteCount(peer_.pending) > 0) samples += pendingSamples_;
  for (const auto& r : reservations_)
    if (r.packet.localBytes > 0 || r.packet.peerBytes > 0) samples += r.packet.samples;
  // Rounded up, so a single sample shows as 1 ms and 0 means that nothing is held.
  return (samples * 1000 + 15999) / 16000;
}

std::int64_t K7HardwareAudioEngine::queueMS(const std::string& laneName) const {
  std::lock_guard lock(lock_);
  const Lane* lane = laneNamed(laneName);
  if (!lane) return 0;
  // 32 bytes make a millisecond, rounded up: 1200 bytes are 37.5 ms and show as 38.
  return (heldBytes(*lane) * 1000 + 31999) / 32000;
}

// Room alone does not promise that offer() succeeds: it also refuses while playback is off, for a
// lane not requested, or with eight other responses open.
std::int64_t K7HardwareAudioEngine::availablePCMBytes(const std::string& laneName) const {
  std::lock_guard lock(lock_);
  const Lane* lane = laneNamed(laneName);
  if (closed_ || !lane) return 0;
  return std::max<std::int64_t>(0, maximumBytes_ - heldBytes(*lane));
}

platform::Json K7HardwareAudioEngine::playoutMetrics() const {
  std::lock_guard lock(lock_);
  return {
      {"local", local_.stats.metrics()},
      {"peer", peer_.stats.metrics()},
      {"policy", {{"pcmQueueLimitMs", maximumBytes_ / 32}, {"preserveTranslatedAudio", true}}},
      {"encoded",
       {{"droppedPackets", encodedDroppedPackets_},
        {"droppedSamples", encodedDroppedSamples_},
        {"localBytes", encodedDroppedLocalBytes_},
        {"peerBytes", encodedDroppedPeerBytes_}}},
  };
}

platform::Json K7HardwareAudioEngine::PlayoutStats::metrics() const {
  // Stays -1 until speech has been both queued and played. The floor of 0 is needed because the
  // playing time is the up packet's submission time, which can be earlier than the offer.
  std::int64_t firstSpeechWaitMs = -1;
  if (firstQueuedAt && firstConsumedAt)
    firstSpeechWaitMs = std::max<std::int64_t>(0, static_cast<std::int64_t>((*firstConsumedAt - *firstQueuedAt) * 1000));
  return {
      {"recoveredBytes", recoveredBytes},
      {"recoveries", recoveries},
      {"underruns", underruns},
      {"sourceUnderflowEpisodes", sourceUnderflowEpisodes},
      {"sourcePaddingSamples", sourcePaddingSamples},
      {"sourcePaddingMs", sourcePaddingSamples * 1000 / 16000},
      {"tailWaits", tailWaits},
      {"peakQueueMs", peakQueueBytes * 1000 / 32000},
      {"firstSpeechWaitMs", firstSpeechWaitMs},
  };
}

// ---------------------------------------------------------------------------
// Lane playout

// How much of a lane's queue to play for this up packet: 1200 bytes while a
// full frame is there, a short tail only up to a response end or after 80 ms
// without new audio, nothing during the start delay.
K7HardwareAudioEngine::Pieces K7HardwareAudioEngine::pullLane(Lane& lane, double now) {
  auto& playback = lane.playback;
  auto& stats = lane.stats;
  // The queue holds speech alone, as offer() names a response for each piece and a restore strips
  // the padding. This figure is therefore the length of the whole list.
  const std::int64_t queued = byteCount(lane.queue);
  const std::int64_t toResponseEnd = lane.queue.bytesThroughLastEnd();
  const bool wasPlaying = playback.playing;
  std::int64_t take = 0;
  // For less than a full frame. With 800 bytes queued and a response end at 500, 500 are taken
  // while audio is recent; without an end the lane waits, and after 80 ms all 800 go.
  auto tailRule = [&] {
    if (now - playback.lastQueuedAt < 0.08) {
      if (toResponseEnd > 0) {
        take = toResponseEnd;
      } else {
        stats.tailWaits += 1;
        if (wasPlaying) {
          stats.underruns += 1;
          // The lane stops with speech left in its queue, so offer() will not see it as idle; the
          // new start delay has to be set here.
          playback.resumeAt = now;
        }
        playback.playing = false;
      }
    } else {
      take = queued;
    }
    if (take > 0 && !wasPlaying) playback.transition = true;
  };

  if (queued == 0) {
    // The queue is empty, so the next offer() finds the lane idle and sets resumeAt itself.
    if (playback.playing) stats.underruns += 1;
    playback.playing = false;
  } else if (playback.playing) {
    if (queued >= kFrameBytes) {
      take = kFrameBytes;
    } else {
      tailRule();
    }
  } else {
    const double delay =
        playback.responseBufferPending && !playback.latestResponseStarted && callBuffering_ ? 0.12 : 0.04;
    // With resumeAt at 10.00 s and a delay of 0.12, an up packet from 10.10 brings no speech and
    // one from 10.13 does.
    if (now - playback.resumeAt < delay) {
      if (!playback.outputStarted) {
        // a lane that never played waits the whole delay
      } else if (queued >= kFrameBytes) {
        // A queued response end means a complete response is waiting, and buffering it longer
        // would gain nothing.
        if (toResponseEnd > 0) {
          take = kFrameBytes;
          playback.transition = true;
        }
      } else if (toResponseEnd > 0) {
        tailRule();
      }
    } else if (queued >= kFrameBytes) {
      take = kFrameBytes;
      playback.transition = true;
    } else {
      tailRule();
    }
  }

  Pieces taken;
  if (take > 0) {
    // A short take ends the playing state, so the next speech counts as a new start and is faded
    // in.
    playback.playing = take == kFrameBytes;
    playback.outputStarted = true;
    if (!stats.firstConsumedAt) stats.firstConsumedAt = now;
    taken = takeBytes(lane.queue, take);
  }
  // Counts silence inside a response that has begun and is still open. A short take that stops at
  // a response end is no gap. An unbroken run of such frames is one episode; a take of 800 bytes
  // adds 200 padding samples.
  if (playback.latestResponseStarted && !playback.latestResponseFinished &&
      (take == 0 || (take < kFrameBytes && take > toResponseEnd))) {
    if (!playback.sourceUnderflow) stats.sourceUnderflowEpisodes += 1;
    stats.sourcePaddingSamples += (kFrameBytes - take) / 2;
    playback.sourceUnderflow = true;
  } else {
    playback.sourceUnderflow = false;
  }
  // Set after the underflow test, so that padding in the frame where the response begins is not
  // counted against it.
  if (playback.latestResponse &&
      std::any_of(taken.begin(), taken.end(), [&](const Piece& p) { return p.response == playback.latestResponse; })) {
    playback.latestResponseStarted = true;
    playback.responseBufferPending = false;
  }
  // Fills the frame to exactly 1200 bytes. The padding must follow the speech, as renderLane()
  // reads the speech from the front.
  if (take < kFrameBytes) taken.push_back(Piece{std::nullopt, platform::Bytes(kFrameBytes - take, 0), false});
  return taken;
}

// 600 samples of one lane, with short fades where speech starts or stops.
std::array<std::int16_t, 600> K7HardwareAudioEngine::renderLane(const Pieces& pieces, PlaybackState& playback) {
  std::array<std::int16_t, 600> out{};
  const std::int64_t speechBytes = byteCount(pieces);
  const std::int64_t speech = speechBytes / 2;
  const double last = playback.lastOutput;
  // Without speech the lane glides to silence over 64 samples: from 6300 it goes 6300, 6200, and
  // so on down to 0. After a frame that ended at 0 this gives plain silence.
  if (speechBytes < 2) {
    // Ramp the last sample down to silence.
    for (int i = 0; i < 64; ++i) out[i] = static_cast<std::int16_t>(playback.lastOutput * (63 - i) / 63);
  } else {
    // Speech comes first in a pull, padding after it.
    auto* bytes = reinterpret_cast<std::uint8_t*>(out.data());
    std::size_t copied = 0;
    for (const auto& piece : pieces) {
      const std::size_t n = std::min(piece.pcm.size(), static_cast<std::size_t>(speech * 2) - copied);
      std::memcpy(bytes + copied, piece.pcm.data(), n);
      copied += n;
      if (copied == static_cast<std::size_t>(speech * 2)) break;
    }
    // Fades last 64 samples, or the whole speech when there are fewer.
    const std::int64_t n = speechBytes < 128 ? speech : 64;
    if (playback.transition) {
      for (std::int64_t i = 0; i < n; ++i) {
        // The weight runs from 1/64 to 1, so the output moves from the last sample played to the
        // new speech without a jump.
        const double w = static_cast<double>(i + 1) / static_cast<double>(n);
        out[i] = static_cast<std::int16_t>(std::round(out[i] * w + last * (1 - w)));
      }
    }
    // The last speech sample ends at 0; a single sample is that last one.
    if (speechBytes < kFrameBytes) {
      for (std::int64_t j = 0; j < n; ++j) {
        auto& sample = out[speech - n + j];
        // Runs from 1 down to 0 over the fade. The test for n > 1 avoids dividing 0 by 0 when
        // there is a single sample.
        const double factor = n > 1 ? static_cast<double>(n - 1 - j) / static_cast<double>(n - 1) : 0.0;
        sample = static_cast<std::int16_t>(std::round(sample * factor));
      }
    }
  }
  playback.transition = false;
  // The next frame fades from this value. It is 0 after a short frame and the last speech sample
  // after a full one.
  playback.lastOutput = out[599];
  return out;
}

platform::Bytes K7HardwareAudioEngine::applyGain(const platform::Bytes& pcm, float gain) {
  if (gain == 1.0f) return pcm;
  constexpr double kKnee = 0.875;
  constexpr double kSoftness = 0.98 - 0.875;
  platform::Bytes out(pcm.size());
  const std::size_t count = pcm.size() / 2;
  for (std::size_t i = 0; i < count; ++i) {
    std::int16_t s;
    // Copied through memcpy because a byte buffer need not be aligned for 16-bit reads.
    std::memcpy(&s, pcm.data() + 2 * i, 2);
    const float y = static_cast<float>(s) * gain;
    double value;
    const double a = std::fabs(static_cast<double>(y)) / 32768.0;
    // Up to 28672 the result stays linear: 10000 at gain 2 gives 20000. Above that it bends: 20000
    // at gain 2 would be 40000, past the 16-bit range, and comes out as 32103.
    if (gain > 1.0f && a > kKnee) {
      // Soft knee above 0.875 of full scale, never past 0.98.
      const double soft = (kKnee + kSoftness * std::tanh((a - kKnee) / kSoftness)) * 32768.0;
      // 32112 is 0.98 of 32768, rounded down.
      value = std::clamp(std::floor(std::copysign(soft, y) + 0.5), -32112.0, 32112.0);
    } else {
      value = std::clamp(static_cast<double>(std::floor(y + 0.5f)), -32768.0, 32767.0);
    }
    const auto sample = static_cast<std::int16_t>(value);
    std::memcpy(out.data() + 2 * i, &sample, 2);
  }
  return out;
}

K7HardwareAudioEngine::Pieces K7HardwareAudioEngine::takeBytes(Pieces& pieces, std::int64_t count) {
  return pieces.takeFront(count);
}

bool K7HardwareAudioEngine::markResponseEnd(Pieces& pieces, const std::string& response) {
  return pieces.markEnd(response);
}

// Counts speech only: 1200 bytes of padding give 0.
std::int64_t K7HardwareAudioEngine::byteCount(const Pieces& pieces) { return pieces.speechBytes(); }

// ---------------------------------------------------------------------------
// Piece lists

void K7HardwareAudioEngine::Pieces::push_back(Piece piece) {
  // The totals are kept up to date with each change, so reading them needs no walk through the
  // list. throughLastEnd_ is measured from the front of the list to the end of the newest piece
  // marked as a response end.
  const auto size = static_cast<std::int64_t>(piece.pcm.size());
  bytes_ += size;
  if (piece.response) speechBytes_ += size;
  if (piece.responseEnd) throughLastEnd_ = bytes_;
  pieces_.push_back(std::move(piece));
}

// Goes through push_back so that the end marks get offsets that fit this list.
void K7HardwareAudioEngine::Pieces::append(Pieces&& other) {
  for (auto& piece : other.pieces_) push_back(std::move(piece));
  other.clear();
}

K7HardwareAudioEngine::Pieces K7HardwareAudioEngine::Pieces::takeFront(std::int64_t count) {
  Pieces taken;
  // A negative count takes nothing, and a count beyond the list takes all there is.
  auto left = static_cast<std::size_t>(std::max<std::int64_t>(count, 0));
  auto removed = [this](const Piece& piece, std::size_t size) {
    bytes_ -= static_cast<std::int64_t>(size);
    if (piece.response) speechBytes_ -= static_cast<std::int64_t>(size);
    // The offset is measured from the front and shrinks with what is removed; it reaches 0 once
    // the last marked end has been taken.
    throughLastEnd_ = std::max<std::int64_t>(throughLastEnd_ - static_cast<std::int64_t>(size), 0);
  };
  while (left > 0 && !pieces_.empty()) {
    Piece& front = pieces_.front();
    if (front.pcm.size() <= left) {
      left -= front.pcm.size();
      removed(front, front.pcm.size());
      taken.push_back(std::move(front));
      pieces_.pop_front();
    } else {
      // The rest keeps the response end.
      const auto split = front.pcm.begin() + static_cast<std::ptrdiff_t>(left);
      removed(front, left);
      // Taking 400 bytes of a 1000-byte piece gives a 400-byte piece without the end mark and
      // leaves 600 bytes at the front.
      taken.push_back(Piece{front.response, platform::Bytes(front.pcm.begin(), split), false});
      front.pcm.erase(front.pcm.begin(), split);
      left = 0;
    }
  }
  return taken;
}

bool K7HardwareAudioEngine::Pieces::markEnd(const std::string& response) {
  std::int64_t after = 0;  // bytes of the pieces newer than the one marked
  for (auto it = pieces_.rbegin(); it != pieces_.rend(); ++it) {
    if (it->response == response) {
      it->responseEnd = true;
      // With 1000 bytes of one response followed by 600 of another, marking the first gives 1600 -
      // 600 = 1000. The maximum keeps an end that lies further back in the list.
      throughLastEnd_ = std::max(throughLastEnd_, bytes_ - after);
      return true;
    }
    after += static_cast<std::int64_t>(it->pcm.size());
  }
  return false;
}

void K7HardwareAudioEngine::Pieces::clear() {
  pieces_.clear();
  bytes_ = speechBytes_ = throughLastEnd_ = 0;
}

// Builds the totals from the pieces themselves, for edits that do not go through push_back or
// takeFront.
void K7HardwareAudioEngine::Pieces::recount() {
  bytes_ = speechBytes_ = throughLastEnd_ = 0;
  for (const auto& piece : pieces_) {
    bytes_ += static_cast<std::int64_t>(piece.pcm.size());
    if (piece.response) speechBytes_ += static_cast<std::int64_t>(piece.pcm.size());
    if (piece.responseEnd) throughLastEnd_ = bytes_;
  }
}

// Differs from byteCount(): speech made up of zero samples has bytes but no signal.
bool K7HardwareAudioEngine::hasSignal(const Pieces& pieces) {
  return std::any_of(pieces.begin(), pieces.end(), [](const Piece& piece) {
    return piece.response && std::any_of(piece.pcm.begin(), piece.pcm.end(), [](std::uint8_t b) { return b != 0; });
  });
}

// On a scale where a constant -32768 gives 1.0. An empty input gives 0 instead of a division by
// zero.
double K7HardwareAudioEngine::rms(const std::int16_t* samples, std::size_t count) {
  if (count == 0) return 0;
  double sum = 0;
  for (std::size_t i = 0; i < count; ++i) {
    const double s = samples[i] / 32768.0;
    sum += s * s;
  }
  return std::sqrt(sum / static_cast<double>(count));
}

}  // namespace K7MacSDK
