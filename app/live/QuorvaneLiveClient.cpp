/*
 * Runs one translation connection over a WebSocket. connect() starts receiveLoop, which hands each
 * frame to handleMessage and on to handleEvent; the first State event makes the client ready and
 * starts the pings and the sender. offer() and queueControl() fill queues, and senderLoop decides
 * what goes out and when. Each close() raises generation, and coroutines and completions compare
 * the value they captured with it after a wait, so work left from an old connection cannot touch a
 * new one. Write and ping completions arrive on the platform's thread and are posted to the main
 * executor.
 */
#include "app/live/QuorvaneLiveClient.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <exception>
#include <utility>

#include "platform/Errors.h"
#include "platform/Json.h"
#include "platform/Text.h"
#include "platform/runtime/Clock.h"
#include "platform/runtime/Guard.h"

namespace json = platform::json;
using platform::CancellationError;
using platform::Clock;
using platform::Continuation;
using platform::Task;
using platform::WebSocketMessage;
using platform::WebSocketTask;

namespace {

constexpr std::size_t kMaxFrameBytes = 2'097'152;  // 2 MiB, checked before parsing
constexpr std::uint64_t kWriteTimeoutNs = 10'000'000'000;
constexpr double kWriteTimeoutSeconds = 10;
constexpr std::uint64_t kPingIntervalNs = 15'000'000'000;
constexpr double kPongTimeoutSeconds = 15;
constexpr std::size_t kChunkBytes = QuorvaneLiveClient::kChunkBytes;
constexpr std::int64_t kChunkMS = 40;            // pacing interval between chunk starts
constexpr std::int64_t kEarliestSpacingMS = 20;  // no chunk sooner than this after the previous
constexpr std::int64_t kCatchUpLimitMS = 159;    // later than this, the schedule is re-based
constexpr std::size_t kMaxAudioWritesInFlight = 3;
constexpr std::size_t kOggAreaBytes = 2800;  // the two header pages and one full audio page

constexpr const char* kBadResponse = "云端响应格式无效";
constexpr const char* kNetworkLost = "翻译网络连接已中断，请检查网络后重试";
constexpr const char* kWriteTimedOut = "翻译网络写入超时，请检查网络后重试";
constexpr const char* kNoPong = "翻译网络连接未响应，请检查网络后重试";
constexpr const char* kUploadTimedOut = "实时音频上传超时，请检查网络后重试";

// A JSON parse error: not the lane's own message, so it maps to the generic failure.
struct MalformedJSON : std::exception {
  const char* what() const noexcept override { return "malformed JSON"; }
};

// Uptime in whole milliseconds, the uplink schedule's unit.
std::int64_t uptimeMS() { return static_cast<std::int64_t>(Clock::uptime() * 1000); }

Task<> taskSleep(std::uint64_t nanoseconds) { co_await platform::sleepFor(static_cast<double>(nanoseconds) / 1e9); }

// Whether `sleep` ran its course and the task is still wanted.
Task<bool> sleptThrough(QuorvaneLiveClient::Sleep sleep, std::uint64_t nanoseconds) {
  // Any error from sleep counts as not having slept, so a watchdog whose wait breaks ends quietly
  // and does not report a timeout.
  try {
    co_await sleep(nanoseconds);
  } catch (...) {
    co_return false;
  }
  co_return !platform::isCancelled();
}

// The socket's next message; a cancelled wait ends at once. Only the socket's
// completion owns the continuation, so a completion dropped unrun also ends it.
Task<WebSocketMessage> receiveNext(QuorvaneLiveClient::Socket socket) {
  auto pending = std::make_shared<std::weak_ptr<Continuation<WebSocketMessage>>>();
  auto body = [socket, pending](Continuation<WebSocketMessage> continuation) {
    auto done = std::make_shared<Continuation<WebSocketMessage>>(std::move(continuation));
    *pending = done;
    socket->receive([done](std::exception_ptr error, WebSocketMessage message) {
      if (error) {
        done->fail(error);
      } else {
        done->resume(std::move(message));
      }
    });
  };
  std::function<void()> onCancel = [pending] {
    // If the completion has already run and been destroyed, lock() gives null and there is nothing
    // left to cancel.
    if (auto done = pending->lock()) done->fail(CancellationError());
  };
  auto message = co_await platform::withContinuation<WebSocketMessage>(std::move(body), std::move(onCancel));
  co_return message;
}

std::string appendingQuery(const std::string& url, const std::string& items) {
  // The query has to go before the fragment: "a?x=1#f" becomes "a?x=1&items#f", and "a" becomes
  // "a?items".
  auto hash = url.find('#');
  auto base = url.substr(0, hash);
  auto fragment = hash == std::string::npos ? std::string() : url.substr(hash);
  return base + (base.find('?') == std::string::npos ? "?" : "&") + items + fragment;
}

}  // namespace

// inputCapacity is in bytes and bounds waiting and in-flight audio together, since append()
// subtracts what is in flight from it.
QuorvaneLiveClient::QuorvaneLiveClient(QuorvaneLiveLaneConfiguration configuration, std::int64_t inputCapacity,
                                       std::function<void(const QuorvaneLiveEvent&)> onEvent,
                                       std::function<Task<>()> drainIfBusy)
    : configuration(std::move(configuration)),
      onEvent(std::move(onEvent)),
      drainIfBusy(std::move(drainIfBusy)),
      writeMessage([](const Socket& socket, std::string text, WebSocketTask::Completion completion) {
        socket->send(std::move(text), std::move(completion));
      }),
      ping([](const Socket& socket, WebSocketTask::Completion completion) { socket->sendPing(std::move(completion)); }),
      sleep(taskSleep),
      input{inputCapacity, {}} {}

// The loops and watchdogs hold weak pointers while they wait, so they do not keep the client
// alive; close() cancels them here.
QuorvaneLiveClient::~QuorvaneLiveClient() { close(); }

void QuorvaneLiveClient::connect() {
  close();
  // Read after close(), which raises generation; a value taken earlier would make the new loops
  // look outdated at once.
  const auto gen = generation;
  // The frame counts and first-output time restart with each connection, while the byte totals and
  // timing maxima in metrics() run on across reconnects.
  oggFrames = pcmFrames = opusPackets = pcmPackets = 0;
  firstOutputMS = -1;

  // The ticket goes into a header: control characters could forge others.
  if (platform::text::hasControlCharacter(configuration.ticket)) {
    // The failure is posted, so connect() returns before the event is emitted. If the client is
    // closed or connected again in between, generation differs and the failure is dropped.
    platform::mainExecutor().post(platform::guard(weak_from_this(), [gen](QuorvaneLiveClient& self) {
      if (self.generation == gen) self.fail("翻译通道票据无效");
    }));
    return;
  }

  platform::WebSocketRequest request{appendingQuery(configuration.url, "input_format=ogg_opus&output_format=opus"),
                                     {{"Authorization", "Bearer " + configuration.ticket}},
                                     kConnectTimeoutSeconds};
  session = platform::webSocketLayer().makeSession({kConnectTimeoutSeconds, 0});
  auto task = session->webSocketTask(request);
  socket = task;
  emit({QuorvaneLiveEvent::State{"connecting"}});
  if (generation != gen) return;  // closed from inside the event
  // Traffic starts after the "connecting" event, so the handler sees that state before anything
  // the socket delivers.
  task->resume();
  receiver = platform::spawn(receiveLoop(weak_from_this(), task, gen));
  // This limit covers the whole way to the first State event, where becomeReady cancels it; an
  // opened socket alone does not stop it.
  armTimeout(kConnectTimeoutSeconds);
}

void QuorvaneLiveClient::close() {
  // Raised first, so whatever runs as a result of the cancellations below already finds its
  // generation outdated.
  generation += 1;
  for (auto* task : {&receiver, &sender, &timeout, &writeTimeout}) std::exchange(*task, {}).cancel();
  writeID.reset();
  writeDeadline.reset();
  // Moved out now but failed at the very end: whoever is waiting may react at once, and by then
  // the fields have been reset.
  auto continuation = std::exchange(writeContinuation, std::nullopt);
  for (auto& [id, write] : audioWrites) write.timeout.cancel();
  audioWrites.clear();
  std::exchange(pingTask, {}).cancel();
  pingID.reset();
  pingDeadline.reset();
  // The member is emptied before the socket is cancelled, so isCurrent() rejects a completion that
  // the cancellation sets off.
  if (auto task = std::exchange(socket, nullptr)) task->cancel(kCloseCode);
  if (auto old = std::exchange(session, nullptr)) old->invalidateAndCancel();
  opus.reset();
  decoders.clear();
  opusOutput = false;
  readyAt.reset();
  badAudio = badCaptions = 0;
  ready = finishing = finishSent = finishedReceived = false;
  input.bytes.clear();
  controls.clear();
  inFlight = 0;
  pacer = {};
  if (continuation) continuation->fail(CancellationError());
}

void QuorvaneLiveClient::emit(const QuorvaneLiveEvent& event) {
  if (onEvent) onEvent(event);
}

void QuorvaneLiveClient::fail(std::string message) {
  // Closing before the event lets the handler call connect() straight away; in the other order,
  // close() would tear down the connection it had just started.
  close();
  emit({QuorvaneLiveFailure{"cloud_error", std::move(message)}});
}

QuorvaneLiveFailure QuorvaneLiveClient::failure(std::exception_ptr error) {
  // The lane's own errors keep their message, platform network errors share one text, and the
  // rest, MalformedJSON included, gets the generic one.
  try {
    std::rethrow_exception(error);
  } catch (const QuorvaneLiveError& e) {
    return {"cloud_error", e.message()};
  } catch (const platform::URLError&) {
    return {"cloud_error", kNetworkLost};
  } catch (...) {
    return {"cloud_error", "翻译响应处理失败，请重新开始"};
  }
}

Task<> QuorvaneLiveClient::receiveLoop(std::weak_ptr<QuorvaneLiveClient> weak, Socket socket, std::int64_t gen) {
  for (;;) {
    if (platform::isCancelled()) co_return;
    std::exception_ptr error;
    try {
      auto message = co_await receiveNext(socket);
      // The drain is created while the client is held but awaited after that reference is gone, so
      // a slow drain does not keep the client alive. No further frame is received until it ends,
      // which holds the download back while playback is busy.
      std::optional<Task<>> drain;
      {
        auto self = weak.lock();
        if (!self || self->generation != gen) co_return;
        // Only text and binary frames reach here: both are taken as bytes.
        if (self->handleMessage(message.data, gen) && self->drainIfBusy) drain.emplace(self->drainIfBusy());
      }
      if (drain) co_await std::move(*drain);
    } catch (...) {
      error = std::current_exception();
    }
    if (!error) continue;
    auto self = weak.lock();
    if (self && self->generation == gen && !platform::isCancelled()) {
      // Once Finished has arrived, an error from the socket is the normal end of the session, so
      // the client closes without a failure event.
      if (self->finishedReceived) {
        self->close();
      } else {
        auto f = failure(error);
        self->close();
        self->emit({std::move(f)});
      }
    }
    co_return;
  }
}

bool QuorvaneLiveClient::handleMessage(const std::string& bytes, std::int64_t gen) {
  // Returns true when an Audio event was emitted, which is what makes receiveLoop drain. An
  // exception from here ends the connection, so errors that may be survived go through tolerate()
  // first.
  if (bytes.size() > kMaxFrameBytes) throw QuorvaneLiveError(kBadResponse);
  // Speech frames are read where they stand; the message is parsed only when
  // a bad one is tolerated, for the response it names.
  if (auto frame = readOpusFrame(bytes)) {
    std::optional<QuorvaneLiveEvent> event;
    try {
      event = decodeOpusFrame(*frame, opusOutput, decoders);
    } catch (...) {
      auto error = std::current_exception();
      auto parsed = json::parseText(bytes);
      // If the text cannot be parsed either, no response can be named, and the decoding error ends
      // the connection.
      if (!parsed.value) std::rethrow_exception(error);
      tolerate(*parsed.value, "audio.opus", error);
      return false;
    }
    // No parsed message exists on this path. handleEvent dereferences it for State events, so
    // decodeOpusFrame must not yield one.
    return handleEvent(nullptr, *event, true, gen);
  }

  auto parsed = json::parseText(bytes);
  // Too deep to hold safely: refused as a frame beyond the size limit is.
  if (parsed.tooDeep) throw QuorvaneLiveError(kBadResponse);
  if (!parsed.value) throw MalformedJSON();
  platform::Json& message = *parsed.value;
  const std::string* type = json::stringRef(message, "type");
  if (!json::object(message) || !type) throw QuorvaneLiveError(kBadResponse);
  const bool opusAudio = *type == "audio.opus";

  std::optional<QuorvaneLiveEvent> event;
  try {
    // May take the message over (a "session.state"); it stays whole when this throws.
    event = decodeOpusAudio(message, opusOutput, decoders);
  } catch (...) {
    tolerate(message, *type, std::current_exception());
    return false;
  }
  // A message that yields no event is ignored and the connection carries on.
  if (!event) return false;
  return handleEvent(&message, *event, opusAudio, gen);
}

bool QuorvaneLiveClient::handleEvent(const platform::Json* message, const QuorvaneLiveEvent& event, bool opusAudio,
                                     std::int64_t gen) {
  if (event.get<QuorvaneLiveEvent::State>()) {
    becomeReady(*message, event, gen);
  } else if (event.get<QuorvaneLiveEvent::Caption>()) {
    // A good caption clears the count, so tolerate() measures bad captions in a row; badAudio
    // works the same way for speech.
    badCaptions = 0;
    emit(event);
  } else if (event.get<QuorvaneLiveEvent::Audio>()) {
    badAudio = 0;
    (opusAudio ? opusPackets : pcmPackets) += 1;
    // Measured once per connection, from the moment of readiness to the first speech; -1 means
    // none has arrived yet.
    if (firstOutputMS < 0 && readyAt) firstOutputMS = (Clock::uptime() - *readyAt) * 1000;
    emit(event);
    return true;
  } else if (const auto* end = event.get<QuorvaneLiveEvent::AudioEnd>()) {
    decoders.remove(end->responseID);
    emit(event);
  } else if (event.get<QuorvaneLiveFailure>()) {
    close();
    emit(event);
  } else if (event.get<QuorvaneLiveEvent::Finished>()) {
    // The socket stays open here. The flag makes receiveLoop treat the coming disconnect as a
    // normal end, and the finish timeout is no longer needed.
    finishedReceived = true;
    std::exchange(timeout, {}).cancel();
    emit(event);
  } else {
    emit(event);
  }
  return false;
}

void QuorvaneLiveClient::becomeReady(const platform::Json& message, const QuorvaneLiveEvent& event, std::int64_t gen) {
  // The first State settles the formats; later ones are dropped without an event, so the Ogg
  // writer is not replaced in the middle of its stream.
  if (ready) return;
  // The formats come from the server's answer and not from what connect() asked for, so a server
  // that does not name ogg_opus is sent raw PCM.
  if (json::string(message, "input_format") == "ogg_opus") {
    std::uint64_t random = 0;
    platform::fillRandom(&random, sizeof random);
    opus.reset(quorvane_ogg_create(static_cast<std::int32_t>(static_cast<std::uint32_t>(random))));
  }
  opusOutput = json::string(message, "output_format") == "opus";
  readyAt = Clock::uptime();
  ready = true;
  std::exchange(timeout, {}).cancel();
  emit(event);
  // The handler may have closed the client or reconnected; going on would start the pings and the
  // sender for the wrong connection.
  if (generation != gen) return;
  startPing();
  // If finishing was set before the connection became ready, the wait for confirmation is timed
  // from here, in place of the connect timeout cancelled above.
  if (finishing) armTimeout(kFinishTimeoutSeconds);
  // Controls queued before readiness have been waiting for this call, because pumpSender() does
  // nothing until ready is set.
  pumpSender();
}

void QuorvaneLiveClient::tolerate(const platform::Json& message, const std::string& type, std::exception_ptr error) {
  // Tolerance applies to a running session. Before readiness, in preview, or once the session is
  // finishing, the first bad message is fatal.
  if (ready && !configuration.preview && !finishing && !finishedReceived) {
    if (type == "caption") {
      // The first and second bad captions in a row are dropped; the third makes the count 3 and
      // falls through to the rethrow.
      if (++badCaptions <= 2) return;
    } else if (type == "audio" || (type == "audio.opus" && opusOutput)) {
      if (++badAudio <= 2) {
        // The cloud hears that the response was not played, when it can be named.
        try {
          // parseID throws when the message carries no usable response, and then the bad audio is
          // skipped without a report.
          auto response = parseID(json::member(message, "response"));
          queueControl({{"type", "playout"}, {"response", response}, {"status", "failed"}, {"played_ms", 0}});
        } catch (const QuorvaneLiveError&) {
        }
        return;
      }
    }
  }
  std::rethrow_exception(error);
}

void QuorvaneLiveClient::armTimeout(double seconds) {
  // One timeout slot serves both connecting and finishing, so arming it for one replaces the
  // other.
  timeout.cancel();
  timeout = platform::spawn(timeoutStep(weak_from_this(), seconds, generation));
}

Task<> QuorvaneLiveClient::timeoutStep(std::weak_ptr<QuorvaneLiveClient> weak, double seconds, std::int64_t gen) {
  try {
    co_await platform::sleepFor(seconds);
  } catch (const CancellationError&) {
    co_return;
  }
  auto self = weak.lock();
  // Cancellation can come too late to stop a sleep that has just ended; the generation check then
  // keeps an old timeout from failing a new connection.
  if (self && self->generation == gen) self->fail("翻译连接或结束确认超时");
}

platform::Json QuorvaneLiveClient::metrics() const {
  // Byte counts become milliseconds at 32 bytes each, so 1600 bytes read as 50. The uplink format
  // reports "pcm" once a failed Ogg writer has been dropped.
  return {
      {"uplinkFormat", opus ? "ogg_opus" : "pcm"},
      {"oggFrames", oggFrames},
      {"pcmFrames", pcmFrames},
      {"opusPackets", opusPackets},
      {"pcmPackets", pcmPackets},
      {"firstOutputMs", firstOutputMS},
      {"capturedMs", offeredBytes / 32},
      {"dispatchedMs", dispatchedBytes / 32},
      {"completedMs", sentBytes / 32},
      {"droppedMs", rejectedBytes / 32},
      {"queuedMs", static_cast<std::int64_t>(input.bytes.size()) / 32},
      {"inFlightMs", inFlight / 32},
      {"peakInFlightMs", peakInFlightBytes / 32},
      {"captureGapLastMs", captureGapLastMS},
      {"captureGapMaxMs", captureGapMaxMS},
      {"writeLastMs", writeLastMS},
      {"writeMaxMs", writeMaxMS},
      {"callbackLagLastMs", callbackLagLastMS},
      {"callbackLagMaxMs", callbackLagMaxMS},
      {"senderLagMaxMs", senderLagMaxMS},
  };
}

// --- Uplink speech, controls and the sender -----------------------------------

std::int64_t QuorvaneLiveInputBuffer::append(const platform::Bytes& block, std::int64_t inFlight) {
  // Oldest speech goes first. With a capacity of 1000, 300 in flight, 500 waiting and a block of
  // 400, 700 bytes are available and the total is 900, so the oldest 200 are removed and 700
  // remain.
  auto available = std::max<std::int64_t>(capacity - inFlight, 0);
  auto total = static_cast<std::int64_t>(bytes.size() + block.size());
  auto dropped = std::max<std::int64_t>(total - available, 0);
  auto kept = static_cast<std::size_t>(total - dropped);
  // Here the block alone fills the space, so everything that waited is discarded and the newest
  // bytes of the block stay. If in-flight audio uses the whole capacity, kept is 0 and the buffer
  // ends up empty.
  if (block.size() >= kept) {
    bytes.assign(block.end() - static_cast<std::ptrdiff_t>(kept), block.end());
  } else {
    bytes.erase(bytes.begin(), bytes.begin() + dropped);
    bytes.insert(bytes.end(), block.begin(), block.end());
  }
  return dropped;
}

bool QuorvaneLiveClient::offer(const platform::Bytes& pcm) {
  // An odd size would shift all later samples by one byte, so such a block is refused whole. True
  // means the block was accepted, even if the overflow rule then drops part of the queue.
  if (!socket || !ready || finishing || pcm.empty() || pcm.size() % 2 != 0) return false;
  enqueue(pcm);
  return true;
}

void QuorvaneLiveClient::enqueue(const platform::Bytes& pcm) {
  double now = Clock::uptime();
  if (lastOfferAt) {
    captureGapLastMS = std::max(now - *lastOfferAt, 0.0) * 1000;
    captureGapMaxMS = std::max(captureGapMaxMS, captureGapLastMS);
  }
  lastOfferAt = now;
  offeredBytes += static_cast<std::int64_t>(pcm.size());
  if (auto dropped = input.append(pcm, inFlight)) {
    // The dropped bytes may come from earlier blocks, so this total says how much speech was lost
    // and not which offer was refused.
    rejectedBytes += dropped;
    // The handler may close the client from inside this event; pumpSender() checks ready and
    // socket again, so the call below does nothing then.
    emit({QuorvaneLiveEvent::InputDropped{dropped}});
  }
  pumpSender();
}

void QuorvaneLiveClient::queueControl(platform::Json message) {
  if (!socket) return;
  controls.push_back(std::move(message));
  pumpSender();
}

void QuorvaneLiveClient::pumpSender() {
  // A set sender handle means a loop is running, and a second one would break the pacing. Loops
  // that stop for lack of work therefore clear the handle through endSender(), or nothing could
  // start them again.
  if (sender || !ready || !socket) return;
  sender = platform::spawn(senderLoop(weak_from_this(), generation));
}

void QuorvaneLiveClient::endSender(std::int64_t gen) {
  // After a reconnect the handle belongs to the new loop, and an old loop on its way out must not
  // clear it.
  if (generation == gen) sender = {};
}

std::optional<platform::Bytes> QuorvaneLiveClient::takeChunk() {
  // Less than a full chunk stays in the buffer until more speech arrives; sendAudioChunk copies
  // exactly kChunkBytes and relies on this.
  if (input.bytes.size() < kChunkBytes) return std::nullopt;
  auto split = input.bytes.begin() + kChunkBytes;
  platform::Bytes chunk(input.bytes.begin(), split);
  input.bytes.erase(input.bytes.begin(), split);
  return chunk;
}

// One pass per step: a control while less than a chunk of speech waits, the
// finish once everything is sent, else the next chunk on the 40 ms schedule.
// The task ends whenever there is nothing it may send now; `pumpSender`
// starts it again.
Task<> QuorvaneLiveClient::senderLoop(std::weak_ptr<QuorvaneLiveClient> weak, std::int64_t gen) {
  for (;;) {
    std::optional<platform::Json> control;
    bool finish = false;
    std::int64_t waitMS = 0;
    {
      auto self = weak.lock();
      if (!self) co_return;
      auto waiting = self->input.bytes.size();
      if (platform::isCancelled() || self->generation != gen || !self->ready) {
        self->endSender(gen);
        co_return;
      }
      if (!self->controls.empty() && waiting < kChunkBytes) {
        control.emplace(std::move(self->controls.front()));
        self->controls.erase(self->controls.begin());
      } else if (self->finishing && waiting == 0) {
        // In-flight audio goes first; its completion starts the sender again.
        if (!self->audioWrites.empty() || self->finishSent) {
          self->endSender(gen);
          co_return;
        }
        // Set before the write is awaited, so a later sender cannot send session.finish a second
        // time.
        self->finishSent = true;
        finish = true;
        control.emplace(platform::Json{{"type", "session.finish"}});
      } else if (self->audioWrites.size() >= kMaxAudioWritesInFlight || waiting < kChunkBytes) {
        self->endSender(gen);
        co_return;
      } else {
        // The later of the schedule and the minimum spacing applies. Zero or less means send at
        // once, as for the first chunk, whose schedule is still 0.
        waitMS = std::max(self->pacer.nextStartMS, self->pacer.earliestStartMS) - uptimeMS();
      }
    }

    if (control) {
      bool sent = true;
      try {
        co_await sendControl(weak, std::move(*control), gen);
      } catch (...) {
        sent = false;
      }
      auto self = weak.lock();
      if (!self) co_return;
      if (!sent) {
        // With another generation the write was cancelled by close(), which has also cleared the
        // sender handle, so there is nothing to report.
        if (self->generation == gen) self->fail(finish ? "无法结束翻译连接" : "翻译网络写入失败，请检查网络后重试");
        co_return;
      }
      if (finish) {
        self->endSender(gen);
        co_return;
      }
      continue;
    }

    if (waitMS > 0) {
      bool slept = true;
      try {
        co_await platform::sleepFor(static_cast<double>(waitMS) / 1000);
      } catch (const CancellationError&) {
        slept = false;
      }
      auto self = weak.lock();
      if (!self) co_return;
      if (!slept || platform::isCancelled() || self->generation != gen) {
        self->endSender(gen);
        co_return;
      }
      // The buffer can empty during the sleep while the session is finishing; another pass then
      // sends the finish, where takeChunk() below would just end the loop.
      if (self->finishing && self->input.bytes.empty()) continue;
    }

    auto self = weak.lock();
    if (!self) co_return;
    auto chunk = self->takeChunk();
    if (!chunk) {
      self->endSender(gen);
      co_return;
    }
    auto& pacer = self->pacer;
    std::int64_t now = uptimeMS();
    // The first chunk has no planned time, so no lag is recorded for it.
    if (pacer.nextStartMS != 0) {
      auto lag = now - std::max(pacer.nextStartMS, pacer.earliestStartMS);
      if (lag >= 0) self->senderLagMaxMS = std::max(self->senderLagMaxMS, lag);
    }
    if (pacer.nextStartMS == 0) {
      pacer.nextStartMS = now;
    } else if (now - pacer.nextStartMS > kCatchUpLimitMS) {
      // Too far behind: give up the lost time, catch up only with what still waits.
      auto backlogMS = static_cast<std::int64_t>(self->input.bytes.size()) * kChunkMS /
                       static_cast<std::int64_t>(kChunkBytes);
      // With a schedule of 1000, now 1200 and two chunks waiting, the backlog is 80 ms and the
      // schedule moves to 1120. Those two can then leave faster than every 40 ms until they catch
      // up, and the other 120 ms are given up.
      pacer.nextStartMS = std::max(pacer.nextStartMS, now - backlogMS);
    }
    // Advancing from the plan and not from now keeps small delays from adding up: a chunk 10 ms
    // late is followed by the next 30 ms later.
    pacer.nextStartMS += kChunkMS;
    pacer.earliestStartMS = now + kEarliestSpacingMS;
    self->sendAudioChunk(*chunk, gen);
  }
}

void QuorvaneLiveClient::sendAudioChunk(const platform::Bytes& chunk, std::int64_t gen) {
  if (generation != gen || !socket) return;
  auto id = platform::uuidString();
  double startedAt = Clock::uptime();
  auto bytes = static_cast<std::int64_t>(chunk.size());
  inFlight += bytes;
  dispatchedBytes += bytes;
  peakInFlightBytes = std::max(peakInFlightBytes, inFlight);
  std::weak_ptr<WebSocketTask> weakSocket = socket;
  // The entry exists before the watchdog and the write start, since both look it up by id, and a
  // missing entry means the write is already settled.
  auto& write = audioWrites[id] = AudioWrite{startedAt, startedAt + kWriteTimeoutSeconds, {}};
  write.timeout = platform::spawn(watchWrite(weak_from_this(), weakSocket, gen, id, sleep, Watched::audioWrite));

  std::array<std::uint8_t, kOggAreaBytes> ogg{};
  std::int32_t oggBytes = 0;
  if (opus) {
    std::array<std::int16_t, kChunkBytes / 2> samples;
    std::memcpy(samples.data(), chunk.data(), kChunkBytes);
    oggBytes = quorvane_ogg_encode(opus.get(), samples.data(), ogg.data(), static_cast<std::int32_t>(ogg.size()));
    // A writer that failed once is dropped: the rest of this connection goes up as raw PCM.
    if (oggBytes < 1) opus.reset();
  }
  // A chunk that fails to encode is itself sent as raw PCM, so its speech is not lost.
  bool isOgg = oggBytes >= 1;
  (isOgg ? oggFrames : pcmFrames) += 1;
  // The message is joined by hand; base64 text contains no character that JSON would need to
  // escape.
  std::string text = R"({"type":"input_audio_buffer.append","audio":")";
  text += isOgg ? platform::base64::encode(ogg.data(), static_cast<std::size_t>(oggBytes))
                : platform::base64::encode(chunk);
  text += isOgg ? R"(","format":"ogg_opus"})" : R"("})";
  writeMessage(socket, std::move(text), completion(&QuorvaneLiveClient::completeAudioWrite, weakSocket, gen, id));
}

void QuorvaneLiveClient::completeAudioWrite(const std::weak_ptr<WebSocketTask>& captured, std::int64_t gen,
                                            const std::string& id, double callbackAt, std::exception_ptr error) {
  if (!isCurrent(captured, gen)) return;
  auto found = audioWrites.find(id);
  if (found == audioWrites.end()) return;
  // The entry is removed before anything can fail or restart the sender, so the slot is free when
  // pumpSender() counts the writes.
  auto write = std::move(found->second);
  audioWrites.erase(found);
  write.timeout.cancel();
  double now = Clock::uptime();
  // This is the time the socket took; the lag below is how long the callback then waited for the
  // main thread.
  writeLastMS = std::max(callbackAt - write.startedAt, 0.0) * 1000;
  writeMaxMS = std::max(writeMaxMS, writeLastMS);
  callbackLagLastMS = std::max(now - callbackAt, 0.0) * 1000;
  callbackLagMaxMS = std::max(callbackLagMaxMS, callbackLagLastMS);
  // Each audio write carries exactly one full chunk, so the constant matches what sendAudioChunk
  // added.
  inFlight -= static_cast<std::int64_t>(kChunkBytes);
  // The time on the socket's thread decides: a write that landed late failed, even without an error.
  if (callbackAt >= write.deadline) return fail(kUploadTimedOut);
  if (error) return fail("实时音频上传失败");
  sentBytes += static_cast<std::int64_t>(kChunkBytes);
  // A free slot may let the next chunk go, or, when this was the last write of a finishing
  // session, the session.finish message.
  pumpSender();
}

Task<> QuorvaneLiveClient::sendControl(std::weak_ptr<QuorvaneLiveClient> weak, platform::Json control,
                                       std::int64_t generation) {
  std::string text;
  {
    auto self = weak.lock();
    if (platform::isCancelled() || !self || self->generation != generation || !self->socket) {
      throw CancellationError();
    }
    // There is one writeContinuation, so a second text write would overwrite the first and leave
    // its caller without an answer.
    if (self->writeContinuation) throw QuorvaneLiveError("翻译请求发送尚未完成");
    try {
      text = control.dump();  // compact; strict about UTF-8
    } catch (const platform::Json::type_error&) {
      throw QuorvaneLiveError("翻译请求格式无效");
    }
  }
  co_await send(weak, std::move(text), platform::uuidString());
  auto self = weak.lock();
  // A write that lands after a reconnect belongs to the old connection and is reported as
  // cancelled, so the caller does not take it for success.
  if (!self || self->generation != generation) throw CancellationError();
}

// --- Text writes ----------------------------------------------------------------

Task<> QuorvaneLiveClient::send(std::weak_ptr<QuorvaneLiveClient> weak, std::string text, std::string token) {
  std::int64_t gen = 0;
  std::weak_ptr<WebSocketTask> socket;
  {
    auto self = weak.lock();
    if (platform::isCancelled() || !self || !self->socket) throw CancellationError();
    gen = self->generation;
    socket = self->socket;
  }
  auto body = [weak, text = std::move(text), token](Continuation<void> done) mutable {
    // Without the client, `done` is dropped and resumes with cancellation.
    if (auto self = weak.lock(); self && self->socket) self->beginWrite(std::move(text), token, std::move(done));
  };
  // The awaiting task was cancelled: the write can no longer be trusted to land.
  std::function<void()> cancelWrite = [weak, socket, gen, token] {
    // The check runs later on the main executor, where the write may have completed or the
    // connection changed; the client closes only if this same write is still pending.
    platform::mainExecutor().post(platform::guard(weak, [socket, gen, token](QuorvaneLiveClient& self) {
      if (self.isCurrent(socket, gen) && self.writeID == token) self.close();
    }));
  };
  co_await platform::withContinuation<void>(std::move(body), std::move(cancelWrite));
}

void QuorvaneLiveClient::beginWrite(std::string text, const std::string& token, Continuation<void> done) {
  const auto gen = generation;
  std::weak_ptr<WebSocketTask> weakSocket = socket;
  // The token, continuation, deadline and watchdog are in place before the write starts, because
  // completeWrite ignores a completion whose token is not current.
  writeID = token;
  writeContinuation = std::move(done);
  writeDeadline = Clock::uptime() + kWriteTimeoutSeconds;
  writeTimeout = platform::spawn(watchWrite(weak_from_this(), weakSocket, gen, token, sleep, Watched::textWrite));
  writeMessage(socket, std::move(text), completion(&QuorvaneLiveClient::completeWrite, weakSocket, gen, token));
}

WebSocketTask::Completion QuorvaneLiveClient::completion(CompletionStep step, std::weak_ptr<WebSocketTask> socket,
                                                         std::int64_t gen, std::string token) {
  // The weak pointer keeps an outstanding completion from extending the client's life, and step
  // selects the handler, so audio writes, text writes and pongs share this path.
  return [weak = weak_from_this(), step, socket, gen, token](std::exception_ptr error) {
    // The platform's thread: the time is taken here, everything else on the main thread.
    double completedAt = Clock::uptime();
    platform::mainExecutor().post(platform::guard(weak, [=](QuorvaneLiveClient& self) {
      (self.*step)(socket, gen, token, completedAt, error);
    }));
  };
}

Task<> QuorvaneLiveClient::watchWrite(std::weak_ptr<QuorvaneLiveClient> weak,
                                      std::weak_ptr<WebSocketTask> socket, std::int64_t gen, std::string token,
                                      Sleep sleep, Watched watched) {
  bool slept = co_await sleptThrough(std::move(sleep), kWriteTimeoutNs);
  if (!slept) co_return;
  auto self = weak.lock();
  // This catches writes whose completion does not arrive at all. A settled write has cleared its
  // token or its map entry, so the comparisons below find nothing to fail.
  if (!self || !self->isCurrent(socket, gen)) co_return;
  if (watched == Watched::textWrite && self->writeID == token) self->fail(kWriteTimedOut);
  if (watched == Watched::audioWrite && self->audioWrites.contains(token)) self->fail(kUploadTimedOut);
}

bool QuorvaneLiveClient::isCurrent(const std::weak_ptr<WebSocketTask>& captured, std::int64_t gen) const {
  auto task = captured.lock();
  // Both are compared, because close() may have raised generation or emptied the socket, and an
  // expired captured socket must not match a null one.
  return task && generation == gen && socket == task;
}

void QuorvaneLiveClient::completeWrite(const std::weak_ptr<WebSocketTask>& captured, std::int64_t gen,
                                       const std::string& token, double completedAt, std::exception_ptr error) {
  if (!isCurrent(captured, gen) || writeID != token) return;
  // The deadline is compared with the time on the callback's thread, so a busy main thread does
  // not turn a punctual write into a timeout.
  if (writeDeadline && completedAt >= *writeDeadline) return fail(kWriteTimedOut);
  std::exchange(writeTimeout, {}).cancel();
  writeID.reset();
  writeDeadline.reset();
  // Taken out of the member before it is resumed, so the code that continues can begin another
  // text write at once.
  auto done = std::exchange(writeContinuation, std::nullopt);
  if (!done) return;
  if (error) {
    done->fail(error);
  } else {
    done->resume();
  }
}

// --- Keep-alive -----------------------------------------------------------------

void QuorvaneLiveClient::startPing() {
  if (pingTask || !socket) return;
  pingTask = platform::spawn(pingLoop(weak_from_this(), socket, sleep, generation));
}

Task<> QuorvaneLiveClient::pingLoop(std::weak_ptr<QuorvaneLiveClient> weak, std::weak_ptr<WebSocketTask> socket,
                                    Sleep sleep, std::int64_t gen) {
  for (;;) {
    if (platform::isCancelled()) co_return;
    // The sleep comes first, so the first ping leaves 15 seconds after readiness.
    bool slept = co_await sleptThrough(sleep, kPingIntervalNs);
    if (!slept) co_return;
    {
      auto self = weak.lock();
      auto task = socket.lock();
      if (!self || !task) co_return;
      if (self->generation != gen || self->socket != task || !self->ready) co_return;
      // A ping still unanswered after a whole interval means the connection is dead, even if no
      // completion has reported an error.
      if (self->pingID) {
        self->fail(kNoPong);
        co_return;
      }
      auto token = platform::uuidString();
      // Recorded before the ping is sent, as handlePong accepts a reply only when its token
      // matches.
      self->pingID = token;
      self->pingDeadline = Clock::uptime() + kPongTimeoutSeconds;
      self->ping(task, self->completion(&QuorvaneLiveClient::handlePong, socket, gen, token));
    }
  }
}

void QuorvaneLiveClient::handlePong(const std::weak_ptr<WebSocketTask>& captured, std::int64_t gen,
                                    const std::string& token, double completedAt, std::exception_ptr error) {
  if (!isCurrent(captured, gen) || pingID != token) return;
  // A late pong fails the connection even when it carries no error. One in time clears the token,
  // which lets the next round send another ping.
  if (pingDeadline && completedAt >= *pingDeadline) return fail(kNoPong);
  pingID.reset();
  pingDeadline.reset();
  if (error) fail(kNetworkLost);
}
