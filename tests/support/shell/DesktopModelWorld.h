#pragma once
// The desktop model on the virtual clock with the real session and the real
// headset link: a simulated K7 headset in range of the in-process radio, its
// adapter in the in-memory USB registry, the fake audio system with the Mac's
// own microphone and speakers and the adapter's USB audio device, the
// session's lanes on scripted sockets and its web centre on a scripted
// transport. Every event the model sends is recorded in order. The model's
// suites and its benchmark build on it.
//
//   DesktopModelWorld w;
//   w.makeModel();
//   w.signIn();                                  // "" when it worked, else the failure
//   w.connectHeadset();                          // "connected" in the state, audio flowing
//   w.startCall();                               // a two-lane phone call, lanes ready
//   w.deliver("peer", speechMessage("r1"));      // translated speech reaches the headset

#include <cmath>
#include <cstdint>
#include <functional>
#include <memory>
#include <numbers>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "app/live/QuorvaneLiveHistory.h"
#include "app/shell/DesktopModel.h"
#include "headset/K7HardwareLink.h"
#include "platform/ApplicationActivity.h"
#include "platform/Json.h"
#include "platform/testing/FakeAudioSystem.h"
#include "platform/testing/ManualExecutor.h"
#include "platform/testing/ManualSerialQueue.h"
#include "platform/testing/MemoryDefaults.h"
#include "platform/testing/MemoryKeychain.h"
#include "platform/testing/MemoryUsbRegistry.h"
#include "platform/testing/PostingSerialQueue.h"
#include "platform/testing/ScriptedHttpTransport.h"
#include "platform/testing/ScriptedMicrophoneAccess.h"
#include "platform/testing/ScriptedWebSocket.h"
#include "tests/support/TaskOutcome.h"
#include "tests/support/TempFolder.h"
#include "tests/support/headset/K7LinkWorld.h"

namespace model_testing {

inline constexpr const char* kSerial = "ABCDEF123456";
inline constexpr const char* kCenter = "https://center.example";
inline constexpr const char* kUser = "u-1";
inline constexpr const char* kOrg = "org-1";
inline constexpr const char* kToken = "token-1";

struct Event {
  std::string type;
  std::string data;
};

// The web centre's answer that starts a two-lane call, with the page's interaction mode.
inline platform::Json callOptions(const std::string& interactionMode = "") {
  platform::Json options = {{"id", "live_ab12"},
                            {"selection", {{"mode", 2}, {"local_language", "zh"}, {"peer_language", "en"}, {"voice", "Cherry"}}},
                            {"approved_seconds", 600},
                            {"model", "qwen3.5-livetranslate-flash"},
                            {"lane_tickets", {{"local", "ticket-local"}, {"peer", "ticket-peer"}}}};
  if (!interactionMode.empty()) options["interaction_mode"] = interactionMode;
  return options;
}

// `samples` of a 440 Hz tone as 16-bit little-endian PCM.
inline platform::Bytes tonePCM(std::size_t samples, double rate = 24000, double amplitude = 8000) {
  platform::Bytes pcm(samples * 2);
  for (std::size_t i = 0; i < samples; ++i) {
    auto value = static_cast<std::int16_t>(amplitude * std::sin(2 * std::numbers::pi * 440 * double(i) / rate));
    pcm[2 * i] = static_cast<std::uint8_t>(static_cast<std::uint16_t>(value) & 0xff);
    pcm[2 * i + 1] = static_cast<std::uint8_t>(static_cast<std::uint16_t>(value) >> 8);
  }
  return pcm;
}

// A cloud "audio" message: 20 ms of translated speech of `response`.
inline std::string speechMessage(const std::string& response, std::size_t samples = 480) {
  return platform::json::dump(
      {{"type", "audio"}, {"response", response}, {"pcm", platform::base64::encode(tonePCM(samples))}});
}

class DesktopModelWorld {
 public:
  using Outcome = std::shared_ptr<testing_support::TaskOutcome<platform::Json>>;

  DesktopModelWorld() {
    audio.setDefault(platform::AudioDefault::input, macMicrophone);
    audio.setDefault(platform::AudioDefault::output, macSpeakers);
    attachAdapter("1-4", kSerial);
  }
  virtual ~DesktopModelWorld() {
    model.reset();
    historyQueue->runAll();
    main.runUntilIdle();
  }
  DesktopModelWorld(const DesktopModelWorld&) = delete;
  DesktopModelWorld& operator=(const DesktopModelWorld&) = delete;

  // The adapter's headset in range, and the model, recording its events.
  void makeModel(k7sim::K7HeadsetSimulator::Options headsetOptions = {.serial = kSerial}) {
    headset = world.makeHeadset(std::move(headsetOptions));
    model = DesktopModel::make(services());
    model->setEmit([this](const std::string& type, const std::string& data) { events.push_back({type, data}); });
  }

  DesktopModel::Services services() {
    DesktopModel::Services s;
    s.productionCenter = kCenter;
    s.stagingCenter = "https://staging.example";
    s.session = QuorvaneLiveSessionServices{
        defaults,
        [this](const std::string& user, const std::string& org, const std::string& center) {
          return QuorvaneLiveHistory::make(user, org, center,
                                           {defaults, keychain, (folder.path / "history").string(), historyQueue});
        },
        dspQueue ? dspQueue : std::make_shared<platform::PostingSerialQueue>(main, "com.quorvane.live.responses"), http};
    s.link = linkServices ? *linkServices : world.linkServices();
    s.uploadTransport = [this](platform::HttpConfiguration) { return uploads; };
    s.openSettings = [this](platform::SettingsPane pane) {
      settingsOpened.push_back(pane);
      return true;
    };
    s.diagnosticsFolder = folder.path / "cache" / "com.quorvane.mobile";
    s.diagnosticsQueue = diagnosticsQueue;
    return s;
  }

  // --- devices

  void attachAdapter(const std::string& id, const std::string& serial) {
    platform::MemoryUsbRegistry::Device adapter;
    adapter.info = {.id = id, .vendorID = 0x2109, .productID = 0x5631, .serialNumber = serial};
    adapter.configuration = 1;
    usbRegistry.attach(adapter);
  }

  platform::AudioDeviceID addDevice(std::string name, platform::AudioTransport transport, std::uint32_t in,
                                    std::uint32_t out, std::string serial = "") {
    return audio.addDevice(platform::makeFakeDevice(std::move(name), transport, in, out, 48000, std::move(serial)));
  }

  // --- commands

  Outcome command(const std::string& method, std::vector<std::string> args = {}) {
    auto outcome = testing_support::startTask(model->call(method, std::move(args)));
    main.runUntilIdle();
    return outcome;
  }
  // Runs the command to its end on the virtual clock (at most `seconds`).
  Outcome finish(const std::string& method, std::vector<std::string> args = {}, double seconds = 30) {
    auto outcome = testing_support::startTask(model->call(method, std::move(args)));
    runUntil([&] { return outcome->done; }, seconds);
    return outcome;
  }

  // The following three answer "" when they worked, else what failed.
  std::string signIn(const std::string& user = kUser, const std::string& org = kOrg) {
    return failureOf(finish("configureAsync", {user, org, kCenter, kToken}));
  }

  // Connects the headset and runs until the model reports it connected.
  std::string connectHeadset() {
    if (auto failure = failureOf(finish("connectAsync")); !failure.empty()) return failure;
    // The link reports readiness with its next change, at most 0.25 s after the first frame.
    bool ready = runUntil([&] { return model->session->hardwareReady && model->headset->audioReady(); }, 20);
    return ready ? "" : "the headset did not become ready: " + model->headset->detail;
  }

  // Starts a translation and makes its lanes ready.
  std::string startCall(const std::string& interactionMode = "") {
    auto outcome = command("startAsync", {platform::json::dump(callOptions(interactionMode))});
    if (!interactionMode.empty()) finishConversationAudio(outcome);
    runUntil([&] { return outcome->done; }, 5);
    if (auto failure = failureOf(outcome); !failure.empty()) return failure;
    readyLanes();
    return "";
  }

  // Runs the virtual clock until `done` holds, at most `seconds`; a world
  // whose work also runs on threads of its own waits for it at each event.
  virtual bool runUntil(const std::function<bool()>& done, double seconds) { return world.runUntil(done, seconds); }

  static std::string failureOf(const Outcome& outcome) {
    if (!outcome->done) return "not finished";
    return outcome->error;
  }

  // The Mac microphone's first audio, which a face-to-face start waits for.
  void finishConversationAudio(const Outcome& outcome) {
    for (int i = 0; i < 50 && !outcome->done; ++i) {
      if (audio.inputStreamCount() > 0 && audio.inputStream().isRunning()) audio.inputStream().pumpSilence(1);
      main.advance(DesktopConversationAudio::kFirstAudioPoll);
    }
  }

  // The Mac microphone's taps for `seconds`, one 1024-frame tap at a time as the audio thread gives them.
  void speakIntoMac(double seconds) {
    const double tap = 1024.0 / 48000;
    for (double t = 0; t < seconds; t += tap) {
      audio.inputStream().pumpSilence(1);
      world.runFor(tap);
    }
  }

  void readyLanes() {
    for (const auto& [lane, client] : model->session->clients) socketOf(lane).deliver(R"({"type":"lane.ready"})");
    main.runUntilIdle();
  }

  platform::ScriptedWebSocket::Task& socketOf(const std::string& lane) {
    for (auto i = static_cast<std::ptrdiff_t>(sockets.taskCount()) - 1; i >= 0; --i) {
      auto& task = sockets.task(static_cast<std::size_t>(i));
      if (task.request.url.find("/" + lane + "?") != std::string::npos) return task;
    }
    throw std::out_of_range("no socket for " + lane);
  }
  void deliver(const std::string& lane, const std::string& message) {
    socketOf(lane).deliver(message);
    main.runUntilIdle();
  }

  std::optional<platform::AudioDeviceID> defaultInput() const { return audio.defaultDevice(platform::AudioDefault::input); }
  std::optional<platform::AudioDeviceID> defaultOutput() const {
    return audio.defaultDevice(platform::AudioDefault::output);
  }

  // --- what the page saw

  std::vector<platform::Json> eventsOf(const std::string& type) const {
    std::vector<platform::Json> found;
    for (const auto& event : events)
      if (event.type == type) found.push_back(platform::Json::parse(event.data));
    return found;
  }
  std::size_t countOf(const std::string& type) const {
    std::size_t n = 0;
    for (const auto& event : events) n += event.type == type;
    return n;
  }
  platform::Json lastState() const {
    auto states = eventsOf("headset.state");
    return states.empty() ? platform::Json() : states.back();
  }

  platform::ManualExecutor main;
  platform::ScopedMainExecutor mainScope{main};
  k7sim::K7SimulatedLinkWorld world{&main};
  platform::FakeAudioSystem audio{main, false};
  platform::ScopedAudioSystem audioInstalled{audio};
  platform::MemoryUsbRegistry usbRegistry{main};
  platform::ScopedUsbRegistry usbInstalled{usbRegistry};
  platform::SettableApplicationActivity activity{true};
  platform::ScopedApplicationActivity activityInstalled{activity};
  platform::ScriptedMicrophoneAccess microphone;
  platform::ScopedMicrophoneAccess microphoneInstalled{microphone};
  platform::ScriptedWebSocket sockets;
  platform::ScopedWebSocketLayer socketsInstalled{sockets};

  // The Mac's own devices and the adapter's USB audio, which the router knows by its name.
  platform::AudioDeviceID macMicrophone = addDevice("MacBook Pro Microphone", platform::AudioTransport::builtIn, 1, 0);
  platform::AudioDeviceID macSpeakers = addDevice("MacBook Pro Speakers", platform::AudioTransport::builtIn, 0, 2);
  platform::AudioDeviceID adapterAudio =
      addDevice("Doruna K7 USB Audio", platform::AudioTransport::usb, 1, 2, std::string("Doruna_K7_") + kSerial);

  std::shared_ptr<platform::MemoryDefaults> defaults = std::make_shared<platform::MemoryDefaults>();
  std::shared_ptr<platform::MemoryKeychain> keychain = std::make_shared<platform::MemoryKeychain>();
  std::shared_ptr<platform::ManualSerialQueue> historyQueue =
      std::make_shared<platform::ManualSerialQueue>("com.quorvane.live.history");
  // The audio diagnostics writer, run when the test says.
  std::shared_ptr<platform::ManualSerialQueue> diagnosticsQueue =
      std::make_shared<platform::ManualSerialQueue>("com.quorvane.k7.metrics");
  testing_support::TempFolder folder;
  std::shared_ptr<platform::ScriptedHttpTransport> http = std::make_shared<platform::ScriptedHttpTransport>();
  std::shared_ptr<platform::ScriptedHttpTransport> uploads = std::make_shared<platform::ScriptedHttpTransport>();
  // The session's translated-speech queue and the link's codec threads; none:
  // they run on the virtual clock.
  std::shared_ptr<platform::SerialQueue> dspQueue;
  std::optional<K7MacSDK::K7HardwareLink::Services> linkServices;

  std::shared_ptr<k7sim::K7HeadsetSimulator> headset;
  std::shared_ptr<DesktopModel> model;
  std::vector<Event> events;
  std::vector<platform::SettingsPane> settingsOpened;
};

}  // namespace model_testing
