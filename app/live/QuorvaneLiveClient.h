#pragma once
// One translation lane: the WebSocket connection to the cloud for one side of
// the conversation ("local" or "peer").
//
// The session makes one client per lane, calls `connect` once and hears
// everything the lane learns through `onEvent`, synchronously on the main
// thread. A lane is never reconnected in place: a new connection is a new
// client. `close` tears the connection down without an event; every failure
// closes the lane first and then emits its `failure` event, so that nothing of
// a failed connection can act afterwards.
//
// Staleness: every asynchronous step (receive loop, time-outs, writes, pings,
// completions) holds the client weakly and captures `generation` (and the
// socket, when it acts on one) when it starts; it does nothing when it resumes
// after `close` moved the generation on or the socket changed.
//
//   auto client = std::make_shared<QuorvaneLiveClient>(configuration, 6400, onEvent, drainIfBusy);
//   client->connect();
//   client->offer(pcm);  // speech up, once the lane is ready: paced 40 ms chunks
//   ...
//   client->close();
//
// Main thread only. The WebSocket layer comes from platform::webSocketLayer().

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "app/live/QuorvaneLiveDecoders.h"
#include "app/live/QuorvaneLiveEvent.h"
#include "codec/quorvane_ogg.h"
#include "platform/Bytes.h"
#include "platform/JsonFwd.h"
#include "platform/WebSocket.h"
#include "platform/runtime/Task.h"

struct QuorvaneLiveLaneConfiguration {
  std::string url;  // "wss://host/ws/live-translation/<session>/<lane>?protocol=2"
  std::string ticket;
  bool preview = false;  // the lane serves a voice preview
};

// Uplink speech PCM waiting to be sent, oldest first. Speech in flight counts
// against the capacity, so that the lane's whole backlog stays bounded; when
// it is full the oldest speech goes, never the newest.
struct QuorvaneLiveInputBuffer {
  std::int64_t capacity = 0;  // bytes, in-flight speech included
  platform::Bytes bytes;

  // Appends an even-sized block with `inFlight` bytes written but not yet
  // completed; returns how many bytes were dropped to make room.
  std::int64_t append(const platform::Bytes& block, std::int64_t inFlight);
};

// The uplink's chunk schedule, in milliseconds of uptime; 0 means not set.
struct QuorvaneLiveInputPacer {
  std::int64_t nextStartMS = 0;
  std::int64_t earliestStartMS = 0;
};

// One uplink audio message in flight.
struct AudioWrite {
  double startedAt = 0;
  double deadline = 0;
  platform::TaskHandle timeout;
};

class QuorvaneLiveClient : public std::enable_shared_from_this<QuorvaneLiveClient> {
 public:
  using Socket = std::shared_ptr<platform::WebSocketTask>;
  using WriteMessage = std::function<void(const Socket&, std::string text, platform::WebSocketTask::Completion)>;
  using Ping = std::function<void(const Socket&, platform::WebSocketTask::Completion pongReceiveHandler)>;
  using Sleep = std::function<platform::Task<>(std::uint64_t nanoseconds)>;

  static constexpr double kConnectTimeoutSeconds = 20;
  static constexpr double kFinishTimeoutSeconds = 3;  // for "session.finished" once finishing
  static constexpr std::uint16_t kCloseCode = 1001;
  static constexpr std::size_t kChunkBytes = 1280;  // 40 ms of speech PCM per uplink message

  // The defaults make an unconnected client that reports to nobody.
  explicit QuorvaneLiveClient(QuorvaneLiveLaneConfiguration configuration = {}, std::int64_t inputCapacity = 0,
                              std::function<void(const QuorvaneLiveEvent&)> onEvent = {},
                              std::function<platform::Task<>()> drainIfBusy = {});
  // Closes a lane that is still open, silently.
  ~QuorvaneLiveClient();
  QuorvaneLiveClient(const QuorvaneLiveClient&) = delete;
  QuorvaneLiveClient& operator=(const QuorvaneLiveClient&) = delete;

  void connect();
  // Idempotent; emits nothing. A pending text write's caller gets a cancellation error.
  void close();
  platform::Json metrics() const;
  // (Re)arms the connect or finish-confirmation time-out for the current connection.
  void armTimeout(double seconds);
  // Queues a control message for the sender; dropped when there is no socket.
  void queueControl(platform::Json message);
  // Takes a block of speech PCM for the uplink; false (nothing taken) without
  // a ready socket, while finishing, or for an empty or odd-sized block.
  bool offer(const platform::Bytes& pcm);
  // What `offer` does once it has accepted a block: timing, counters, the
  // drop-oldest append (reported as `inputDropped`) and a kick of the sender.
  void enqueue(const platform::Bytes& pcm);
  // Starts the sender when none runs and the lane is ready.
  void pumpSender();
  // The next 1280 bytes of waiting speech, removed from the input.
  std::optional<platform::Bytes> takeChunk();
  // Hands one "input_audio_buffer.append" message of connection `gen` to the
  // socket and returns at once; its completion is `completeAudioWrite`.
  void sendAudioChunk(const platform::Bytes& chunk, std::int64_t gen);
  // Starts the keep-alive once the lane is ready; one per connection.
  void startPing();

  // Writes one text frame on the current socket with a 10 s deadline. Fails
  // with the write's error, or with CancellationError when the lane closes or
  // the awaiting task is cancelled first (which closes the lane, silently).
  static platform::Task<> send(std::weak_ptr<QuorvaneLiveClient> weak, std::string text, std::string token);
  // Serialises and sends one control message for connection `generation`.
  static platform::Task<> sendControl(std::weak_ptr<QuorvaneLiveClient> weak, platform::Json control,
                                      std::int64_t generation);
  static QuorvaneLiveFailure failure(std::exception_ptr error);

  struct OggWriterFree {
    void operator()(quorvane_ogg_writer* writer) const { quorvane_ogg_free(writer); }
  };

  // Fields, in the order of the lane's data model.
  const QuorvaneLiveLaneConfiguration configuration;
  std::function<void(const QuorvaneLiveEvent&)> onEvent;
  std::function<platform::Task<>()> drainIfBusy;  // awaited after every audio event when set
  WriteMessage writeMessage;
  Ping ping;
  Sleep sleep;  // keep-alive, write watcher and audio-write time-outs
  std::shared_ptr<platform::WebSocketSession> session;
  Socket socket;
  platform::TaskHandle receiver;
  platform::TaskHandle sender;
  platform::TaskHandle timeout;
  platform::TaskHandle writeTimeout;
  platform::TaskHandle pingTask;
  std::optional<std::string> writeID;
  std::optional<std::string> pingID;
  std::optional<double> writeDeadline;
  std::optional<double> pingDeadline;
  std::optional<platform::Continuation<void>> writeContinuation;
  std::int64_t generation = 0;
  std::unique_ptr<quorvane_ogg_writer, OggWriterFree> opus;
  bool opusOutput = false;
  QuorvaneLiveDecoders decoders;
  std::int64_t oggFrames = 0;
  std::int64_t pcmFrames = 0;
  std::int64_t opusPackets = 0;
  std::int64_t pcmPackets = 0;
  double firstOutputMS = -1;
  std::optional<double> readyAt;
  int badAudio = 0;
  int badCaptions = 0;
  bool ready = false;
  bool finishing = false;
  bool finishSent = false;
  bool finishedReceived = false;
  QuorvaneLiveInputBuffer input;
  std::int64_t inFlight = 0;
  std::unordered_map<std::string, AudioWrite> audioWrites;
  std::int64_t offeredBytes = 0;
  std::int64_t dispatchedBytes = 0;
  std::int64_t peakInFlightBytes = 0;
  std::optional<double> lastOfferAt;
  double captureGapLastMS = 0;
  double captureGapMaxMS = 0;
  double writeLastMS = 0;
  double writeMaxMS = 0;
  double callbackLagLastMS = 0;
  double callbackLagMaxMS = 0;
  std::int64_t senderLagMaxMS = 0;
  QuorvaneLiveInputPacer pacer;
  std::vector<platform::Json> controls;
  std::int64_t sentBytes = 0;
  std::int64_t rejectedBytes = 0;

 private:
  static platform::Task<> receiveLoop(std::weak_ptr<QuorvaneLiveClient> weak, Socket socket, std::int64_t gen);
  static platform::Task<> timeoutStep(std::weak_ptr<QuorvaneLiveClient> weak, double seconds, std::int64_t gen);
  static platform::Task<> senderLoop(std::weak_ptr<QuorvaneLiveClient> weak, std::int64_t gen);
  // What a 10 s write deadline guards: the pending text write, or one audio write.
  enum class Watched { textWrite, audioWrite };
  static platform::Task<> watchWrite(std::weak_ptr<QuorvaneLiveClient> weak, std::weak_ptr<platform::WebSocketTask> socket,
                                     std::int64_t gen, std::string token, Sleep sleep, Watched watched);
  static platform::Task<> pingLoop(std::weak_ptr<QuorvaneLiveClient> weak, std::weak_ptr<platform::WebSocketTask> socket,
                                   Sleep sleep, std::int64_t gen);

  // One frame; true when it made an audio event (the loop then awaits drainIfBusy).
  bool handleMessage(const std::string& bytes, std::int64_t gen);
  // The event a frame made. `message` is the parsed frame, which a ready state
  // reads; speech frames read in place have none and make no such event.
  bool handleEvent(const platform::Json* message, const QuorvaneLiveEvent& event, bool opusAudio, std::int64_t gen);
  void becomeReady(const platform::Json& message, const QuorvaneLiveEvent& event, std::int64_t gen);
  void tolerate(const platform::Json& message, const std::string& type, std::exception_ptr error);
  void beginWrite(std::string text, const std::string& token, platform::Continuation<void> done);
  // Whether a step of connection `gen` on `socket` may still act.
  bool isCurrent(const std::weak_ptr<platform::WebSocketTask>& socket, std::int64_t gen) const;
  void completeWrite(const std::weak_ptr<platform::WebSocketTask>& socket, std::int64_t gen, const std::string& token,
                     double completedAt, std::exception_ptr error);
  void handlePong(const std::weak_ptr<platform::WebSocketTask>& socket, std::int64_t gen, const std::string& token,
                  double completedAt, std::exception_ptr error);
  void completeAudioWrite(const std::weak_ptr<platform::WebSocketTask>& socket, std::int64_t gen,
                          const std::string& id, double callbackAt, std::exception_ptr error);
  // The sender of connection `gen` ends; a newer connection's sender is left alone.
  void endSender(std::int64_t gen);
  using CompletionStep = decltype(&QuorvaneLiveClient::completeWrite);
  // A socket completion that takes its time on the platform's thread and runs
  // `step` on the main thread while the client lives.
  platform::WebSocketTask::Completion completion(CompletionStep step, std::weak_ptr<platform::WebSocketTask> socket,
                                                 std::int64_t gen, std::string token);
  void emit(const QuorvaneLiveEvent& event);
  // Closes, then reports the failure.
  void fail(std::string message);
};
