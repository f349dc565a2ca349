// Starting a translation: a phone call on the headset link, or a
// face-to-face translation that first opens the adapter's USB output and the
// Mac's own microphone and speakers; those outputs' callbacks; the Mac
// microphone's listening flag; and taking the outputs down again.

#include <tuple>
#include <utility>

#include "app/shell/DesktopModel.h"
#include "platform/runtime/Clock.h"

using K7MacSDK::K7USBPlayback;
using platform::Json;

namespace {

// Any other mode, an empty one included, is treated as a phone call on the headset link.
bool opensConversationOutputs(const std::string& interactionMode) {
  return interactionMode == "conversation" || interactionMode == "hands_free";
}

}  // namespace

// Wraps `fn` so that it runs only while `output` is still the one held in the model's `field`.
// Both are captured weakly: the output owns the callback, and a strong reference to itself in
// there would keep it alive for good. The return type is deduced, so this definition has to stay
// above its uses.
template <class Output, class F>
auto DesktopModel::whileCurrent(const std::shared_ptr<Output>& output, std::shared_ptr<Output> DesktopModel::*field,
                                F fn) {
  return [model = weak_from_this(), reporting = std::weak_ptr<Output>(output), field, fn](auto&&... args) {
    auto self = model.lock();
    auto current = reporting.lock();
    // Identity of two live objects: `current` keeps the reporting one alive
    // until the callback returns, even when what it calls drops the output.
    if (!self || !current || (*self).*field != current) return;
    fn(*self, *current, std::forward<decltype(args)>(args)...);
  };
}

// Reports from the USB output reach the model only while it is `earbudOutput`, so the field has to
// be set for them to count.
void DesktopModel::installEarbudCallbacks(const std::shared_ptr<K7USBPlayback>& output) {
  output->onRendered = whileCurrent(output, &DesktopModel::earbudOutput,
                                    [](DesktopModel& m, K7USBPlayback&, std::int64_t bytes, std::int64_t queueMS) {
                                      m.noteEarbudRendered(bytes, queueMS);
                                    });
  output->onFailure =
      whileCurrent(output, &DesktopModel::earbudOutput, [](DesktopModel& m, K7USBPlayback&) { m.handleEarbudFailure(); });
}

void DesktopModel::installMacCallbacks(const std::shared_ptr<DesktopConversationAudio>& audio) {
  audio->onInput = whileCurrent(audio, &DesktopModel::conversationAudio,
                                [](DesktopModel& m, DesktopConversationAudio& a, const platform::Bytes& pcm) {
                                  m.forwardMacInput(a, pcm);
                                });
  audio->onPlayed = whileCurrent(audio, &DesktopModel::conversationAudio,
                                 [](DesktopModel& m, DesktopConversationAudio&, std::int64_t bytes, std::int64_t ms) {
                                   m.noteMacPlayed(bytes, ms);
                                 });
  audio->onFailure = whileCurrent(audio, &DesktopModel::conversationAudio,
                                  [](DesktopModel& m, DesktopConversationAudio&, const std::string& message) {
                                    m.handleMacPlaybackFailure(message);
                                  });
}

platform::Task<> DesktopModel::startTranslation(std::string options) { return startTask(weak_from_this(), std::move(options)); }

// Refuses when busy, then either starts a phone call at once or opens the USB output and the Mac's
// audio, in that order, before starting the session. The model is not held during the two waits,
// and its state is checked again after each.
platform::Task<> DesktopModel::startTask(Weak weak, std::string options) {
  std::int64_t revision = 0;
  std::string serial;
  {
    auto self = weak.lock();
    if (platform::isCancelled() || !self || self->identity.empty()) throw platform::CancellationError();
    revision = self->revision;
    const auto& s = *self->session;
    // A start needs a connected headset with its audio ready, and no other translation,
    // preparation, external audio, test or sample in progress.
    if (self->preparingConversation || s.translating || !self->connectionSerial || !self->headset->audioReady() ||
        self->externalAudio || self->testAudio || self->sample->isBusy())
      throw DesktopFailure(kStartBusy);
    const Json parsed = platform::json::read(options);  // its error before anything changes
    std::string mode;
    if (auto value = platform::json::string(parsed, "interaction_mode")) mode = *value;

    if (!opensConversationOutputs(mode)) {
      self->audioRoute->selectHeadset();
      try {
        self->session->start(options);
      } catch (...) {
        // The session may have failed partway, so conversation outputs are dropped here as well;
        // with none open this does nothing.
        self->teardownConversation();
        throw;
      }
      co_return;
    }
    serial = *self->connectionSerial;
    // Set before the first wait, so that a second start is refused meanwhile and the watchdog does
    // not select the headset again after the defaults are restored on the next line.
    self->preparingConversation = true;
    self->audioRoute->restoreDefaults();
  }

  // Still wanted after a wait: not cancelled, no disconnect or shutdown, still signed in.
  auto stale = [revision](const std::shared_ptr<DesktopModel>& self) {
    return platform::isCancelled() || !self || self->revision != revision || self->identity.empty();
  };

  std::shared_ptr<K7USBPlayback> output;
  try {
    auto opening = K7USBPlayback::open(serial);
    output = co_await std::move(opening);
  } catch (...) {
    // Without this reset every later start would be refused as busy.
    if (auto self = weak.lock()) self->preparingConversation = false;
    throw;
  }
  auto audio = std::make_shared<DesktopConversationAudio>();
  // Everything this start opened goes again, whoever holds the model's fields now.
  auto giveUp = [&audio, &output](const std::shared_ptr<DesktopModel>& self) {
    audio->stop();
    output->stop();
    if (!self) return;
    // Only this start's own output is removed from the field; one put there by someone else stays.
    if (self->earbudOutput == output) self->earbudOutput.reset();
    self->preparingConversation = false;
  };

  DesktopAudioRoute::DeviceID input = 0;
  DesktopAudioRoute::DeviceID speaker = 0;
  {
    auto self = weak.lock();
    // The output is not in the model yet, so nothing else would stop it; it is stopped here by
    // hand.
    if (stale(self)) {
      output->stop();
      if (self) self->preparingConversation = false;
      throw platform::CancellationError();
    }
    // Published before the second wait, so that a disconnect during it finds the output and stops
    // it through `teardownConversation`.
    self->earbudOutput = output;
    self->installEarbudCallbacks(output);
    try {
      std::tie(input, speaker) = self->audioRoute->computerDevices();
    } catch (...) {
      giveUp(self);
      throw;
    }
  }

  try {
    auto starting = audio->start(input, speaker);
    co_await std::move(starting);
  } catch (...) {
    giveUp(weak.lock());
    throw;
  }

  // From here on there is no further wait, so the model can be held to the end.
  auto self = weak.lock();
  if (stale(self)) {
    giveUp(self);
    throw platform::CancellationError();
  }
  self->conversationAudio = audio;
  self->installMacCallbacks(audio);
  // Cleared only after `earbudOutput` is set, which leaves the watchdog no moment in between to
  // select the headset.
  self->preparingConversation = false;
  try {
    self->session->start(options);  // the session listens first in these modes
  } catch (...) {
    self->teardownConversation();
    throw;
  }
}

void DesktopModel::teardownConversation() {
  // Taken out first: the outputs' late reports then find them no longer current.
  if (auto audio = std::exchange(conversationAudio, nullptr)) audio->stop();
  if (auto output = std::exchange(earbudOutput, nullptr)) output->stop();
}

// Brings the Mac microphone into line with the session, and takes the outputs down once the
// session has stopped translating or is in mode "none".
void DesktopModel::syncConversationListening() {
  // A copy, so that the object outlives the calls below even if one of them empties the field.
  auto audio = conversationAudio;
  if (!audio) return;
  const auto& s = *session;
  if (s.conversationMode == "none" || !s.translating) {
    teardownConversation();
    return;
  }
  if (!s.playoutDraining) {
    audio->recoverRoute();
    if (conversationAudio != audio) return;  // what the recovery reported took the audio down
  }
  // The microphone listens only in mode "listen", with no playout draining and the session not
  // "starting". In "listen" with `starting` true, for instance, the flag becomes false; without
  // that key in the snapshot it stays true.
  bool listening = !s.playoutDraining && s.conversationMode == "listen";
  if (listening) {
    if (auto starting = platform::json::boolean(snapshot(), "starting")) listening = !*starting;
  }
  if (listening != audio->listening()) audio->setListening(listening);
}

// --- the outputs' callbacks ------------------------------------------------------

void DesktopModel::noteEarbudRendered(std::int64_t bytes, std::int64_t queueMS) {
  // The USB output reports no signal figure, so 0 goes in the place where `noteHeadsetSubmitted`
  // passes `hadSignal`.
  session->noteSubmitted("peer", bytes, queueMS, 0);
}

void DesktopModel::handleEarbudFailure() { session->handleHardwarePlayoutFailure(kEarbudLost); }

// Takes the Mac's microphone as the "peer" lane in "listen" only. `forwardHeadsetInput` takes the
// headset in "talk" only, so just one of the two feeds the session at a time.
void DesktopModel::forwardMacInput(const DesktopConversationAudio& audio, const platform::Bytes& pcm) {
  if (session->conversationMode != "listen") return;
  session->ingest("peer", audio.gateEcho(pcm, platform::Clock::uptime()));
}

void DesktopModel::noteMacPlayed(std::int64_t bytes, std::int64_t remainingMS) {
  session->noteSubmitted("local", bytes, remainingMS, 0);
}

// Cancels just the "local" response, the lane the speakers play, whereas a failed USB output goes
// to the session as a hardware playout failure. Reports outside a face-to-face translation are
// dropped.
void DesktopModel::handleMacPlaybackFailure(const std::string& message) {
  if (!session->translating || session->conversationMode == "none") return;
  session->cancelResponse("local", message);
}
