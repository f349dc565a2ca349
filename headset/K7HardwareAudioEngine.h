#pragma once
// The headset's packet audio engine: one per connected headset.
//
// For every up packet the headset sends (one per 37.5 ms), `submit` decodes
// its two microphone lanes on the engine's serial queue and, in the same
// step, builds at most one down packet of translated speech, pulling 600
// samples per lane from per-lane, per-response playout queues. Every down
// packet stays a reservation until the link confirms it written, so that
// unsent speech can go back into the queues when routing changes or a
// response is cancelled; the engine drops silent packets or fails with
// K7HardwarePlayoutFailure when the write path falls behind.
//
// Threads: the link calls every operation from the main thread; processing
// runs on the serial queue "com.quorvane.k7.codec"; `onResult` runs on the
// results executor, once per up packet, in submission order. One lock guards
// all state and is never held while calling out.
//
//   auto engine = K7HardwareAudioEngine::create(capacity, [] { return platform::Clock::uptime(); });
//   engine->onResult = platform::guard(weak_from_this(), [](Link& link, const auto& result) { ... });
//   engine->submit(notification);               // per up packet
//   engine->offer("peer", responseID, pcm);     // translated speech
//   engine->commitReservation(packet);          // before the Bluetooth write
//   engine->completeReservation(packet);        // after it
//   engine->close();

#include <array>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <variant>
#include <vector>

#include "headset/K7HardwarePlayoutFailure.h"
#include "platform/Bytes.h"
#include "platform/Errors.h"
#include "platform/JsonFwd.h"

struct K7CodecState;

namespace platform {
class Executor;
class SerialQueue;
}  // namespace platform

namespace K7MacSDK {

class K7HardwareAudioEngine : public std::enable_shared_from_this<K7HardwareAudioEngine> {
  struct Private {};

 public:
  // One down packet.
  struct Packet {
    platform::Bytes data;  // 222, 227 or 232 bytes
    std::int64_t samples = 0;  // input samples per lane it consumed
    std::int64_t localBytes = 0;  // translated speech bytes per lane, padding not counted
    std::int64_t peerBytes = 0;
    bool localHasSignal = false;
    bool peerHasSignal = false;
    std::int64_t revision = 0;  // the engine's revision when it was built
    std::int64_t id = 0;        // increasing, from 1
    bool control = false;       // the first packet after a routing or revision change
  };

  // A down packet dropped before it was sent.
  struct EncodedDiscard {
    std::int64_t audioRevision = 0;
    std::int64_t samples = 0;
    std::int64_t localBytes = 0;
    std::int64_t peerBytes = 0;
  };

  // The result of one up packet.
  struct ResultFrame {
    platform::Bytes mic;  // lane 0 ("local"), 600 or 1200 samples of speech PCM
    platform::Bytes spk;  // lane 1 ("peer"), the same length
    double rmsMic = 0;
    double rmsSpk = 0;
    std::optional<Packet> packet;
    std::int64_t revision = 0;  // the engine's revision when the up packet was submitted
    double receivedAt = 0;      // `clock` at the submission
    bool concealed = false;     // the codec concealed a lost LC3 frame
    std::vector<EncodedDiscard> discarded;
    double completedAt = 0;  // uptime at the end of processing
  };

  using Result = std::variant<ResultFrame, K7HardwareError, K7HardwarePlayoutFailure>;

  // Throws K7HardwareError when the write capacity is below 232 bytes or the
  // codec cannot be created. `clock` gives seconds of uptime; `work` defaults
  // to a thread of its own, `results` to the main executor.
  static std::shared_ptr<K7HardwareAudioEngine> create(std::int64_t maximumPacketBytes, std::function<double()> clock,
                                                       std::shared_ptr<platform::SerialQueue> work = nullptr,
                                                       platform::Executor* results = nullptr);
  K7HardwareAudioEngine(Private, std::int64_t maximumPacketBytes, std::function<double()> clock,
                        std::shared_ptr<platform::SerialQueue> work, platform::Executor& results,
                        std::unique_ptr<K7CodecState, void (*)(K7CodecState*)> codec);
  ~K7HardwareAudioEngine();
  K7HardwareAudioEngine(const K7HardwareAudioEngine&) = delete;
  K7HardwareAudioEngine& operator=(const K7HardwareAudioEngine&) = delete;

  // Called on the results executor; may be empty.
  std::function<void(const Result&)> onResult;

  // Up packets.
  void submit(platform::Bytes packet);

  // Reservations: may the link still write this packet; it is being written;
  // its write finished. Packets of an older revision are refused.
  bool isReservationPending(const Packet& packet) const;
  bool commitReservation(const Packet& packet);
  bool completeReservation(const Packet& packet);

  // Translated playback. `setPlayback` answers whether the change dropped or
  // moved queued audio and advanced the revision; `resetToOriginal` whether
  // the engine was open (its next packet returns the headset to its own sound).
  bool setPlayback(bool enabled, std::uint8_t flags, std::int64_t queueSeconds);
  bool resetToOriginal();

  // Lanes are "local" and "peer"; other names are ignored.
  bool offer(const std::string& lane, const std::string& response, const platform::Bytes& pcm);
  void finishResponse(const std::string& lane, const std::string& response);
  void cancel(const std::string& lane, const std::optional<std::string>& response);
  void setGain(double local, double peer);

  std::int64_t queueMS() const;
  std::int64_t queueMS(const std::string& lane) const;
  std::int64_t availablePCMBytes(const std::string& lane) const;
  platform::Json playoutMetrics() const;

  std::int64_t revision() const;
  bool isClosed() const;

  // Drops everything queued; the codec goes once the work already queued has run.
  void close();

 private:
  // One slice of a lane queue; silence padding has no response.
  struct Piece {
    std::optional<std::string> response;
    platform::Bytes pcm;  // gain already applied
    bool responseEnd = false;
  };

  // A list of pieces, oldest first, that keeps its amounts as pieces come and
  // go: every offer and up packet asks for them, and a lane queue may hold a
  // minute of speech in thousands of pieces.
  class Pieces {
   public:
    Pieces() = default;
    explicit Pieces(Piece piece) { push_back(std::move(piece)); }

    void push_back(Piece piece);
    // Moves every piece of `other` to the back.
    void append(Pieces&& other);
    // Takes `bytes` from the front, splitting the piece that straddles them.
    Pieces takeFront(std::int64_t bytes);
    // Marks the newest piece of the response as its end; false when there is none.
    bool markEnd(const std::string& response);
    template <class Predicate>
    void removeIf(Predicate predicate) {
      std::erase_if(pieces_, predicate);
      recount();
    }
    void clear();

    bool empty() const { return pieces_.empty(); }
    std::deque<Piece>::const_iterator begin() const { return pieces_.begin(); }
    std::deque<Piece>::const_iterator end() const { return pieces_.end(); }
    // Bytes of the pieces that have a response (speech, not padding).
    std::int64_t speechBytes() const { return speechBytes_; }
    // Bytes from the front up to and including the newest piece marked as a
    // response end; 0 when none is marked.
    std::int64_t bytesThroughLastEnd() const { return throughLastEnd_; }

   private:
    void recount();

    std::deque<Piece> pieces_;
    std::int64_t bytes_ = 0;
    std::int64_t speechBytes_ = 0;
    std::int64_t throughLastEnd_ = 0;
  };

  struct PlaybackState {
    double lastQueuedAt = 0;
    double resumeAt = 0;  // the start delay counts from here
    bool playing = false;
    bool outputStarted = false;
    bool transition = false;  // the next render fades in from lastOutput
    std::optional<std::string> latestResponse;
    bool latestResponseStarted = false;
    bool latestResponseFinished = false;
    bool responseBufferPending = false;
    bool sourceUnderflow = false;
    std::int16_t lastOutput = 0;
  };

  struct PlayoutStats {
    std::int64_t recoveredBytes = 0;  // reported, never advanced
    std::int64_t recoveries = 0;
    std::int64_t underruns = 0;
    std::int64_t tailWaits = 0;
    std::int64_t sourceUnderflowEpisodes = 0;
    std::int64_t sourcePaddingSamples = 0;
    std::optional<double> firstQueuedAt;
    std::optional<double> firstConsumedAt;
    std::int64_t peakQueueBytes = 0;
    platform::Json metrics() const;
  };

  // Everything the engine keeps per lane.
  struct Lane {
    explicit Lane(std::uint8_t bit) : bit(bit) {}
    const std::uint8_t bit;  // its translated routing bit
    Pieces queue;
    PlaybackState playback;
    PlayoutStats stats;
    Pieces pending;  // given to the codec, not yet inside an emitted packet
    std::int64_t quiet = 8;  // consecutive up packets with an empty queue, at most 8
    double gain = 1.0;       // for responses that start from now on
    std::unordered_map<std::string, float> responseGains;
  };

  struct Reservation {
    Packet packet;
    Pieces local;
    Pieces peer;
    bool committed = false;
  };

  static void runWork(std::weak_ptr<K7HardwareAudioEngine> weak, platform::Bytes packet, std::int64_t revision,
                      double receivedAt);
  void deliver(Result result);
  std::optional<ResultFrame> process(const platform::Bytes& packet, std::int64_t revision, double receivedAt);
  void switchLanes();
  std::vector<EncodedDiscard> dropExcessPackets(const Packet& packet);
  void restoreReservations(const Lane* lane, const std::optional<std::string>& response);
  void releaseCodec();
  void clearQueues();
  Lane* laneNamed(const std::string& name);
  const Lane* laneNamed(const std::string& name) const;
  std::int64_t heldBytes(const Lane& lane) const;
  std::int64_t uncommittedSamples() const;
  template <class R>
  auto& reservedPieces(R& reservation, const Lane& lane) const {
    return &lane == &local_ ? reservation.local : reservation.peer;
  }

  Pieces pullLane(Lane& lane, double now);
  static std::array<std::int16_t, 600> renderLane(const Pieces& pieces, PlaybackState& playback);
  static platform::Bytes applyGain(const platform::Bytes& pcm, float gain);
  static Pieces takeBytes(Pieces& pieces, std::int64_t count);
  static bool markResponseEnd(Pieces& pieces, const std::string& response);
  static std::int64_t byteCount(const Pieces& pieces);
  static bool hasSignal(const Pieces& pieces);
  static double rms(const std::int16_t* samples, std::size_t count);

  const std::shared_ptr<platform::SerialQueue> work_;
  platform::Executor& results_;
  mutable std::mutex lock_;
  // Guarded by lock_ from here on.
  std::unique_ptr<K7CodecState, void (*)(K7CodecState*)> codec_;
  Lane local_{0x2};
  Lane peer_{0x8};
  std::int64_t pendingSamples_ = 0;  // the codec's pending input after the last encode
  std::deque<Reservation> reservations_;  // oldest first
  std::int64_t encodedDroppedPackets_ = 0;
  std::int64_t encodedDroppedSamples_ = 0;
  std::int64_t encodedDroppedLocalBytes_ = 0;
  std::int64_t encodedDroppedPeerBytes_ = 0;
  std::int64_t nextPacketID_ = 0;
  std::int64_t maximumBytes_ = 128000;  // per lane
  bool callBuffering_ = true;
  bool enabled_ = false;
  std::uint8_t flags_ = 5;
  std::optional<std::uint8_t> pendingRoutingFlags_;  // waits until the codec holds no input
  std::uint8_t requestedFlags_ = 5;
  bool halvedSeen_ = false;
  std::int64_t revision_ = 0;
  std::int64_t processedRevision_ = -1;
  bool closed_ = false;
  std::int64_t processing_ = 0;
  bool controlPending_ = true;
  const std::int64_t maximumPacketBytes_;
  const std::function<double()> clock_;
};

}  // namespace K7MacSDK
