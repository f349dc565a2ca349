// The headset connection: connecting the headset of the one attached adapter,
// the watchdog of that connection, the adapter attachment monitor, the state
// the page sees, and taking everything down at disconnect and shutdown.

#include <utility>

#include "app/shell/DesktopModel.h"
#include "headset/K7USB.h"
#include "platform/Text.h"

using K7MacSDK::K7USB;
using platform::Json;

// Starts from the link's metadata and sets the model's own keys last, so that these win. Metadata
// that is not an object is replaced by an empty one, so the keys can still be set.
Json DesktopModel::stateOverlay() const {
  Json overlay = headset->metadata();
  if (!overlay.is_object()) overlay = Json::object();
  const bool connected = connectionSerial.has_value() && headset->linkReady();
  std::string serial;
  // While connected, the serial is that of the connection, and only if that adapter is still in
  // `usb`. Otherwise a lone adapter is named; with none or several the serial stays empty, since
  // no single one can be meant.
  if (connected) {
    if (usb.count(*connectionSerial)) serial = *connectionSerial;
  } else if (usb.size() == 1) {
    serial = *usb.begin();
  }
  overlay["connected"] = connected;
  overlay["usbAttached"] = !usb.empty();
  overlay["usbDeviceSerial"] = serial;
  overlay["externalAudioBusy"] = externalAudio.has_value();
  overlay["overlayVisible"] = floating_;
  return overlay;
}

// Lays the overlay over the session's snapshot key by key: where both hold a key, the overlay's
// value replaces the session's.
Json DesktopModel::headsetState() const {
  Json state = session->snapshot();
  Json overlay = stateOverlay();
  for (auto it = overlay.begin(); it != overlay.end(); ++it) state[it.key()] = std::move(*it);
  return state;
}

// --- connect -----------------------------------------------------------------

platform::Task<> DesktopModel::connectHeadset(std::int64_t revision) { return connectTask(weak_from_this(), revision); }

platform::Task<> DesktopModel::connectTask(Weak weak, std::int64_t revision) {
  const auto serials = K7USB::headsetSerials();
  if (serials.empty()) throw DesktopFailure(kNoAdapter);
  if (serials.size() > 1) throw DesktopFailure(kTwoAdapters);
  const std::string serial = *serials.begin();

  // Each task is made while the model is locked but awaited after the block has let go of it. The
  // coroutine thus holds no strong reference while it waits, and the model can be destroyed
  // meanwhile; hence the fresh lock after each wait.
  std::optional<platform::Task<K7MacSDK::K7HardwareLink::Candidates>> scan;
  {
    auto self = weak.lock();
    if (!self) throw platform::CancellationError();
    scan.emplace(self->headset->discover());
  }
  const auto candidates = co_await std::move(*scan);

  std::string selector;
  {
    auto self = weak.lock();
    // A disconnect or shutdown during the scan has raised `revision`, and a shutdown has also
    // cleared `identity`; either ends this attempt.
    if (platform::isCancelled() || !self || self->revision != revision || self->identity.empty())
      throw platform::CancellationError();
    const Json* match = nullptr;
    int matches = 0;
    for (const auto& candidate : candidates) {
      auto candidateSerial = platform::json::string(candidate, "serial");
      // Only the candidate's serial is uppercased, so a match relies on `headsetSerials()` giving
      // its letters in upper case.
      if (candidateSerial && platform::text::uppercased(*candidateSerial) == serial) {
        ++matches;
        match = &candidate;
      }
    }
    auto id = match ? platform::json::string(*match, "id") : std::nullopt;
    // Two candidates with the same serial are refused just like none, as there is no way to choose
    // between them.
    if (matches != 1 || !id) throw DesktopFailure(kNoUniqueHeadset);
    // The adapters are read again because the scan took time and the adapter may have been pulled
    // out during it.
    if (!K7USB::headsetSerials().count(serial)) throw DesktopFailure(kAdapterUnplugged);
    self->connectionSerial = serial;
    selector = *id;
  }

  std::optional<platform::Task<>> connecting;
  {
    auto self = weak.lock();
    if (!self) throw platform::CancellationError();
    connecting.emplace(self->headset->connect(selector));
  }
  // A refused connect leaves the serial set and no watchdog, until the next connect or disconnect.
  co_await std::move(*connecting);

  auto self = weak.lock();
  if (!self) co_return;
  self->hardwareMonitor.cancel();
  // The new watchdog replaces the previous one. It carries the revision and serial of this
  // connection, so it ends by itself when either is no longer the model's.
  self->hardwareMonitor = platform::spawn(hardwareWatchdog(weak, revision, serial));
}

// Polls for the adapter and takes the connection down once it has been absent for
// `kWatchdogMisses` readings in a row. While the adapter is there, it also keeps the headset
// selected as the audio device for phone calls.
platform::Task<> DesktopModel::hardwareWatchdog(Weak weak, std::int64_t revision, std::string serial) {
  int missed = 0;
  for (;;) {
    if (platform::isCancelled()) co_return;
    try {
      co_await platform::sleepFor(kWatchdogSeconds);
    } catch (const platform::CancellationError&) {
      // The check below ends the loop.
    }
    std::optional<platform::Task<bool>> restoring;
    {
      auto self = weak.lock();
      // A `connectionSerial` without a value is unequal to any string, so a connection already
      // taken down ends the loop too.
      if (platform::isCancelled() || !self || self->revision != revision || self->connectionSerial != serial) co_return;
      if (K7USB::headsetSerials().count(serial)) {
        // One sighting starts the count afresh, so a brief dropout does not end the connection.
        missed = 0;
      } else if (++missed >= kWatchdogMisses) {
        self->connectionSerial.reset();
        self->audioRoute->restoreDefaults();
        self->session->setHardwareReady(false);
        self->hideOverlay();
        restoring.emplace(self->headset->restoreOriginalAndDisconnect());
      }
      // During a face-to-face translation, or while one is being prepared, the Mac's own devices
      // must stay the default, so the headset is not selected then; nor while `externalAudio` is
      // held.
      if (!restoring && self->connectionSerial && self->headset->linkReady() && !self->externalAudio &&
          !self->preparingConversation && !self->earbudOutput && !self->audioRoute->isSelected) {
        // How the headset becomes the default device of a phone call, and
        // becomes it again when the user's devices were put back meanwhile.
        self->audioRoute->selectHeadset();
      }
    }
    if (restoring) {
      co_await std::move(*restoring);
      if (auto self = weak.lock()) self->emitHeadsetState();
      co_return;
    }
  }
}

// --- the adapter attachment monitor -------------------------------------------

void DesktopModel::startAttachmentMonitor() {
  // A running monitor is kept. `shutdownTask` empties the handle after cancelling, which lets a
  // later call start a new one.
  if (attachmentMonitor) return;
  // Filled before the loop starts, so that its first round reports only a change since now.
  usb = K7USB::headsetSerials();
  attachmentMonitor = platform::spawn(attachmentLoop(weak_from_this()));
}

platform::Task<> DesktopModel::attachmentLoop(Weak weak) {
  if (platform::isCancelled()) co_return;
  for (;;) {
    try {
      co_await platform::sleepFor(kAttachmentSeconds);
    } catch (const platform::CancellationError&) {
    }
    auto self = weak.lock();
    if (platform::isCancelled() || !self) co_return;
    auto serials = K7USB::headsetSerials();
    if (serials != self->usb) {
      self->usb = std::move(serials);
      self->emit("headset.usb", {{"attached", !self->usb.empty()}});
      self->emitHeadsetState();
    }
  }
}

// Emits both events even when nothing changed, unlike the loop. As `usb` is updated here, the loop
// does not report the same change again.
void DesktopModel::refreshUSB() {
  usb = K7USB::headsetSerials();
  emit("headset.usb", {{"attached", !usb.empty()}});
  emitHeadsetState();
}

// --- disconnect and shutdown ----------------------------------------------------

platform::Task<> DesktopModel::disconnect() { return disconnectTask(weak_from_this()); }

// Takes down everything that uses the headset before the link itself is restored, and reports the
// state only after that restore has finished.
platform::Task<> DesktopModel::disconnectTask(Weak weak) {
  std::optional<platform::Task<bool>> restoring;
  {
    auto self = weak.lock();
    if (!self) co_return;
    // Raised first: a connect or start still waiting compares it with the value it began with and
    // gives up.
    self->revision += 1;
    self->sample->reset();
    self->hardwareMonitor.cancel();
    self->connectionSerial.reset();
    self->audioRoute->restoreDefaults();
    // Closed without a last frame, unlike the page's own "stop", which closes with `true`.
    if (auto frames = std::exchange(self->roomFrames, nullptr)) frames->close(false);
    self->roomAudio->stopCapture();
    self->roomAudio->stopPlayback();
    self->teardownConversation();
    // A test left running would later give back a claim the page took meanwhile.
    self->endAudioPathTest();
    self->externalAudio.reset();
    self->session->stop("service_shutdown");
    self->hideOverlay();
    restoring.emplace(self->headset->restoreOriginalAndDisconnect());
  }
  co_await std::move(*restoring);
  if (auto self = weak.lock()) self->emitHeadsetState();
}

platform::Task<> DesktopModel::shutdown() { return shutdownTask(weak_from_this()); }

platform::Task<> DesktopModel::shutdownTask(Weak weak) {
  {
    auto self = weak.lock();
    if (!self) co_return;
    self->endAudioPathTest();
    self->revision += 1;
    // With no identity, a connect or start that is still waiting, or begins later, ends in a
    // CancellationError.
    self->identity.clear();
    self->bearer.clear();
    self->attachmentMonitor.cancel();
    self->attachmentMonitor = {};
    self->session->reset("service_shutdown");
  }
  // The disconnect raises `revision` a second time, which does no harm as it is only compared for
  // equality.
  auto disconnecting = disconnectTask(weak);
  co_await std::move(disconnecting);
}
