// The page's "headset.call" commands: 37 methods by exact name, each reading
// its arguments (all text, by position) when it first needs them, so that a
// guard checked before an argument wins over the argument's absence.

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <clocale>
#include <cmath>
#include <cstdlib>
#include <locale.h>
#include <string_view>

#include "app/shell/DesktopModel.h"
#include "headset/K7USB.h"
#include "platform/Bluetooth.h"
#include "platform/MicrophoneAccess.h"
#include "platform/Text.h"

using K7MacSDK::K7USB;
using platform::Json;

// --- argument forms --------------------------------------------------------------

namespace {

platform::URLError badURL() { return platform::URLError(platform::URLError::Code::badURL); }

// GTK sets the user's locale, in which a decimal point may be a comma.
locale_t cLocale() {
  // Made on the first call and kept for the rest of the run, so each later parse reuses one locale
  // object and nobody frees it.
  static const locale_t locale = newlocale(LC_ALL_MASK, "C", static_cast<locale_t>(nullptr));
  return locale;
}

// These are the six characters strtod skips in the C locale. The fixed list keeps the test
// independent of the user's locale.
bool isCSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r'; }

}  // namespace

// The reference points into `args`, so it lasts only as long as that vector. The commands take
// `args` by value, which keeps it in their coroutine frame across waits. An empty string counts as
// present; only a missing position throws.
const std::string& DesktopModel::argument(std::size_t index, const Args& args) {
  if (index >= args.size()) throw badURL();
  return args[index];
}

// "1.5" gives 1.5 and "1e2" gives 100. "1,5" stops at the comma and is refused, whatever the
// user's locale writes.
double DesktopModel::parseFiniteDouble(std::size_t index, const Args& args) {
  const std::string& text = argument(index, args);
  // These cases must go before strtod. It skips leading white space, so " 1" would pass the
  // whole-text check below; empty text would pass it too, since nothing is left unread, and come
  // back as 0.
  if (text.empty() || text.front() == '\0' || isCSpace(text.front())) throw badURL();
  char* end = nullptr;
  errno = 0;
  double value = strtod_l(text.c_str(), &end, cLocale());
  // The whole text: an embedded NUL or trailing characters leave some unread.
  if (end != text.c_str() + text.size() || !std::isfinite(value)) throw badURL();
  // Infinity, NaN and overflow such as "1e999" were refused by the finite check, so callers can
  // compare the value with a range directly.
  return value;
}

// Only a missing argument throws; text that is not an integer gives `substitute`. "+7" gives 7 and
// "-3" gives -3, while "1.5", "" and "9223372036854775808" (one above the largest value) give the
// substitute.
std::int64_t DesktopModel::parseInteger(std::size_t index, const Args& args, std::int64_t substitute) {
  const std::string& text = argument(index, args);
  std::string_view digits = text;
  // Takes off one sign at most. For "+-5" this leaves "-5", whose "-" then fails the digit test;
  // without that test from_chars would accept the rest as -5.
  if (!digits.empty() && (digits.front() == '+' || digits.front() == '-')) digits.remove_prefix(1);
  if (digits.empty() || !std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; }))
    return substitute;
  // from_chars takes a "-" but not a "+".
  std::string_view number = text.front() == '+' ? digits : std::string_view(text);
  std::int64_t value = 0;
  auto [end, error] = std::from_chars(number.data(), number.data() + number.size(), value);
  // All characters are digits by now, so an error here means the number does not fit in 64 bits.
  if (error != std::errc() || end != number.data() + number.size()) return substitute;
  return value;
}

// "True", "1" and the empty string are false, not errors.
bool DesktopModel::parseBoolean(std::size_t index, const Args& args) { return argument(index, args) == "true"; }

// --- the commands ------------------------------------------------------------------

struct DesktopModelCommands {
  using Args = DesktopModel::Args;
  using Weak = DesktopModel::Weak;
  using Task = platform::Task<Json>;
  using Run = Task (*)(Weak, Args);

  // One row of the command table. The functions capture nothing and get the model weakly, so the
  // table can be a compile-time constant.
  struct Command {
    const char* name;
    Run run;
  };

  // Turns the weak reference into a strong one for a short use. A command whose model is gone ends
  // as cancelled. Commands that wait must let the result go before co_await and call this again
  // afterwards, because the model may vanish meanwhile.
  static std::shared_ptr<DesktopModel> model(const Weak& weak) {
    auto self = weak.lock();
    if (!self) throw platform::CancellationError();
    return self;
  }

  // Any state text other than these three counts as idle. Preparation is not among them, so
  // callers also test `preparing()`.
  static bool sampleIsBusy(const QuorvaneVoiceSample& sample) {
    const auto& state = sample.state();
    return state == "recording" || state == "playing" || state == "uploading";
  }

  // The first step of the voice-sample commands, before any argument.
  static void sampleGuard(const DesktopModel& m) {
    // One message covers all these causes, a missing sign-in included. The identity must have both
    // parts because the upload reads `identity[1]` without a further check.
    if (m.session->translating || m.session->playoutDraining || m.externalAudio || m.sample->preparing() ||
        sampleIsBusy(*m.sample) || m.identity.size() != 2)
      throw DesktopFailure(DesktopModel::kSampleBusy);
  }

  // --- status and permissions

  static Task getCapabilities(Weak, Args) {
    // Fixed values that need no model, so this answers even after the model is gone.
    co_return Json{{"supported", true},          {"hardwareDiscoverySupported", true},
                   {"continuousCallsSupported", true}, {"pushToTalkSupported", true},
                   {"overlaySupported", true},   {"featureVersion", 3},
                   {"protocolVersion", 2}};
  }

  static Task getSnapshot(Weak weak, Args) { co_return model(weak)->headsetState(); }

  static Task checkAudioPath(Weak weak, Args args) {
    std::string kind = DesktopModel::argument(0, args);
    // The task is made in a statement of its own so that the temporary strong reference from
    // `model` ends here. Written inside the co_await expression, it would keep the model alive for
    // the whole wait.
    auto checking = model(weak)->checkAudioPath(std::move(kind));
    Json reply = co_await std::move(checking);
    co_return reply;
  }

  static Task getUsbAttachment(Weak, Args) {
    auto serials = K7USB::headsetSerials();
    // With several headsets attached, only the first serial of the set is reported; with none, the
    // serial is empty text.
    co_return Json{{"attached", !serials.empty()}, {"serial", serials.empty() ? std::string() : *serials.begin()}};
  }

  static Task getHeadsetReadiness(Weak, Args) {
    auto bluetooth = platform::bluetoothLayer().authorization();
    // Only an explicit refusal counts. A permission the user has not yet been asked for is
    // reported as "on".
    bool refused = bluetooth == platform::BluetoothAuthorization::restricted ||
                   bluetooth == platform::BluetoothAuthorization::denied;
    // Stricter than the Bluetooth test: anything but a given permission, an unasked one included,
    // is reported as "denied".
    bool microphone = platform::microphoneAuthorization() == platform::MicrophoneAuthorization::authorized;
    co_return Json{{"bluetooth", refused ? "unauthorized" : "on"},
                   {"usbAdapter", K7USB::headsetSerials().empty() ? "missing" : "attached"},
                   {"microphone", microphone ? "granted" : "denied"},
                   {"speakerVolume", nullptr}};
  }

  static Task requestMicrophone(Weak, Args) {
    // Asked every time, also when the answer is known.
    bool granted = co_await platform::requestMicrophoneAccess();
    // A refusal reaches the page as a failed call with this message, not as a reply; a grant
    // replies null.
    if (!granted) throw DesktopFailure(DesktopModel::kMicrophoneRefused);
    co_return nullptr;
  }

  static Task requestBluetooth(Weak weak, Args) {
    // Once the user has answered, whatever the answer, there is no scan and the model is not
    // touched.
    if (platform::bluetoothLayer().authorization() == platform::BluetoothAuthorization::notDetermined) {
      // The first scan is what makes the system ask the user.
      auto scan = model(weak)->headset->discover();
      co_await std::move(scan);
    }
    // The candidates found are dropped and the reply does not carry the user's answer;
    // getHeadsetReadiness reads the authorization itself.
    co_return nullptr;
  }

  static Task openSystemSettings(Weak weak, Args args) {
    // Any text other than exactly "bluetooth" opens the microphone privacy pane.
    const bool bluetooth = DesktopModel::argument(0, args) == "bluetooth";
    auto self = model(weak);
    if (self->openSettings_)
      self->openSettings_(bluetooth ? platform::SettingsPane::bluetooth : platform::SettingsPane::microphonePrivacy);
    co_return nullptr;
  }

  // --- account, headset and translation

  static Task configure(Weak weak, Args args) {
    // Checked at once because the lines below index `args` directly. The order is user,
    // organisation, web centre, token.
    if (args.size() < 4) throw badURL();
    const std::string& user = args[0];
    const std::string& org = args[1];
    const std::string& token = args[3];
    {
      auto self = model(weak);
      // The page cannot move the model to another web centre, nor send the token to one.
      if (args[2] != self->center()) throw badURL();
      // Another account is signed out before the new one is set. With ["u1", "o1"] signed in, a
      // call for "u1" and "o2" shuts down first, while a repeated call for "u1" and "o1" skips
      // that and only renews the token.
      if (!self->identity.empty() && self->identity != std::vector<std::string>{user, org}) {
        auto signingOut = self->shutdown();
        // Drops the strong reference so that the model is not held during the sign-out.
        self.reset();
        co_await std::move(signingOut);
      }
    }
    // Taken afresh because the model may have gone during the sign-out; the command then ends as
    // cancelled.
    auto self = model(weak);
    self->session->configure(user, org, self->center(), token);
    // Set after the session accepts the account: if its configure throws, the identity and the
    // bearer keep their earlier values.
    self->identity = {user, org};
    self->bearer = token;
    self->startAttachmentMonitor();
    co_return self->headsetState();
  }

  static Task discoverHardware(Weak weak, Args) {
    // Taken before the scan: adapters that come or go meanwhile do not count.
    const auto serials = K7USB::headsetSerials();
    auto scan = model(weak)->headset->discover();
    auto candidates = co_await std::move(scan);
    // Starts as an array so that a scan with no match replies with an empty list, not null.
    Json kept = Json::array();
    for (auto& candidate : candidates) {
      auto serial = platform::json::string(candidate, "serial");
      // The scan's serial is put in upper case before the lookup, so a candidate "ab12" matches an
      // attached "AB12". Candidates without a serial are dropped.
      if (serial && serials.count(platform::text::uppercased(*serial))) kept.push_back(std::move(candidate));
    }
    co_return kept;
  }

  static Task connect(Weak weak, Args) {
    // Declared outside the inner block so that the task outlives the strong reference, which ends
    // with the block before the wait begins.
    std::optional<platform::Task<>> connecting;
    {
      auto self = model(weak);
      // Both are needed to count as connected; a known serial with a link that is not ready starts
      // a new connection.
      if (self->connectionSerial && self->headset->linkReady()) co_return nullptr;
      // Passes the revision of this moment. A disconnect or shutdown during the wait moves it on,
      // which makes this attempt stale.
      connecting.emplace(self->connectHeadset(self->revision));
    }
    co_await std::move(*connecting);
    co_return nullptr;
  }

  static Task disconnect(Weak weak, Args) {
    auto disconnecting = model(weak)->disconnect();
    co_await std::move(disconnecting);
    co_return nullptr;
  }

  static Task start(Weak weak, Args args) {
    std::string options = DesktopModel::argument(0, args);
    auto starting = model(weak)->startTranslation(std::move(options));
    co_await std::move(starting);
    // The model is looked up again after the wait, and the reply is its state at that point.
    co_return model(weak)->headsetState();
  }

  static Task stop(Weak weak, Args args) {
    const std::string& reason = DesktopModel::argument(0, args);
    auto self = model(weak);
    // Nothing here waits, so the strong reference may stay until the reply is built.
    self->session->stop(reason, std::nullopt);
    co_return self->headsetState();
  }

  static Task shutdown(Weak weak, Args) {
    auto signingOut = model(weak)->shutdown();
    co_await std::move(signingOut);
    co_return nullptr;
  }

  // --- translation settings

  static Task setStartOptions(Weak weak, Args args) {
    const auto& user = DesktopModel::argument(0, args);
    const auto& org = DesktopModel::argument(1, args);
    const auto& options = DesktopModel::argument(2, args);
    model(weak)->session->setStartOptions(user, org, options);
    co_return nullptr;
  }

  static Task setConversationMode(Weak weak, Args args) {
    model(weak)->session->setConversationMode(DesktopModel::argument(0, args));
    co_return nullptr;
  }

  static Task setPlayback(Weak weak, Args args) {
    // All four are read before the session is called, so a missing argument throws with no setting
    // changed.
    bool micOriginal = DesktopModel::parseBoolean(0, args);
    bool micTranslated = DesktopModel::parseBoolean(1, args);
    bool spkOriginal = DesktopModel::parseBoolean(2, args);
    bool spkTranslated = DesktopModel::parseBoolean(3, args);
    model(weak)->session->setPlayback(micOriginal, micTranslated, spkOriginal, spkTranslated);
    co_return nullptr;
  }

  static Task setSpeakerGain(Weak weak, Args args) {
    double gain = DesktopModel::parseFiniteDouble(0, args);
    // Both ends are allowed: 0.25 and 2.0 pass, 2.1 throws. NaN would slip through both
    // comparisons, but the parser has already refused it.
    if (gain < 0.25 || gain > 2.0) throw QuorvaneLiveError(DesktopModel::kSpeakerGainOutOfRange);
    // Neither published nor saved: the next face-to-face chunk plays with it.
    model(weak)->session->speakerGain = gain;
    co_return nullptr;
  }

  static Task setGain(Weak weak, Args args) {
    double local = DesktopModel::parseFiniteDouble(0, args);
    double peer = DesktopModel::parseFiniteDouble(1, args);
    model(weak)->session->setGain(local, peer);
    co_return nullptr;
  }

  static Task setPlaybackSpeeds(Weak weak, Args args) {
    double local = DesktopModel::parseFiniteDouble(0, args);
    double peer = DesktopModel::parseFiniteDouble(1, args);
    model(weak)->session->setPlaybackSpeeds(local, peer);
    co_return nullptr;
  }

  static Task setDraftSettings(Weak weak, Args args) {
    // Text such as "x" therefore becomes a refused mode, while a missing argument is still a bad
    // URL error.
    std::int64_t mode = DesktopModel::parseInteger(0, args, -1);  // the session refuses -1
    const auto& local = DesktopModel::argument(1, args);
    const auto& peer = DesktopModel::argument(2, args);
    model(weak)->session->setDraftSettings(mode, local, peer);
    co_return nullptr;
  }

  static Task setLanguages(Weak weak, Args args) {
    std::string local = DesktopModel::argument(0, args);
    std::string peer = DesktopModel::argument(1, args);
    // The static method is given the session, not the model, so the wait does not hold the model.
    auto changing = QuorvaneLiveSession::setLanguages(model(weak)->session, std::move(local), std::move(peer));
    co_await std::move(changing);
    co_return model(weak)->headsetState();
  }

  static Task setPeerVoice(Weak weak, Args args) {
    std::string voice = DesktopModel::argument(0, args);
    std::string mode = DesktopModel::argument(1, args);
    auto changing = QuorvaneLiveSession::setPeerVoice(model(weak)->session, std::move(voice), std::move(mode));
    co_await std::move(changing);
    co_return model(weak)->headsetState();
  }

  // --- history and the caption panel

  static Task readHistory(Weak weak, Args) { co_return model(weak)->session->historyRecords(); }

  static Task clearHistory(Weak weak, Args) {
    model(weak)->session->clearHistory();
    co_return nullptr;
  }

  static Task removeHistory(Weak weak, Args args) {
    model(weak)->session->removeHistory(DesktopModel::argument(0, args));
    co_return nullptr;
  }

  static Task showOverlay(Weak weak, Args) {
    auto self = model(weak);
    // The test makes the call repeatable: a toggle on a panel already shown would change
    // `floating`.
    if (!self->floating()) self->toggleOverlay();
    co_return nullptr;
  }

  static Task hideOverlay(Weak weak, Args) {
    model(weak)->hideOverlay();
    co_return nullptr;
  }

  // --- the voice sample and the external-audio claim

  static Task getVoiceSample(Weak weak, Args) { co_return Json(model(weak)->sample->stateJSON()); }

  static Task clearVoiceSample(Weak weak, Args) {
    model(weak)->sample->reset();
    co_return nullptr;
  }

  static Task recordVoiceSample(Weak weak, Args args) {
    auto self = model(weak);
    sampleGuard(*self);
    std::int64_t seconds = DesktopModel::parseInteger(0, args, 0);  // the sample refuses 0
    auto recording = self->sample->record(seconds);
    // The task exists already, so the model is released for the length of the recording.
    self.reset();
    co_await std::move(recording);
    co_return nullptr;
  }

  static Task playVoiceSample(Weak weak, Args) {
    auto self = model(weak);
    sampleGuard(*self);
    self->sample->play();
    co_return nullptr;
  }

  static Task loadSyntheticVoiceSample(Weak weak, Args) {
    sampleGuard(*model(weak));
    throw QuorvaneLiveError(DesktopModel::kSyntheticSampleDebugOnly);
    // Never reached, but a co_return makes this function a coroutine. The throws above then pass
    // through its task as in the other commands, instead of leaving the plain call.
    co_return nullptr;
  }

  static Task uploadVoiceSample(Weak weak, Args args) {
    auto self = model(weak);
    sampleGuard(*self);
    std::string name = DesktopModel::argument(0, args);
    bool consent = DesktopModel::parseBoolean(1, args);
    // The guard has just proved that the identity has two parts, and nothing has waited since, so
    // index 1, the organisation, exists.
    auto uploading = self->sample->upload(self->center(), self->identity[1], self->bearer, std::move(name), consent);
    self.reset();
    std::string receipt = co_await std::move(uploading);
    co_return Json(std::move(receipt));
  }

  static Task beginExternalAudio(Weak weak, Args) {
    auto self = model(weak);
    // Differs from sampleGuard: it needs no signed-in account and does not look at
    // `playoutDraining`.
    if (self->session->translating || self->sample->preparing() || sampleIsBusy(*self->sample) || self->externalAudio)
      throw DesktopFailure(DesktopModel::kAudioBusy);
    // No wait lies between the check and the claim, so no other main-thread command can take the
    // claim in between. The page must hand this token back to endExternalAudio.
    std::string token = self->claimExternalAudio();
    self->audioRoute->restoreDefaults();
    co_return Json(std::move(token));
  }

  static Task endExternalAudio(Weak weak, Args args) {
    const auto& token = DesktopModel::argument(0, args);
    // The result is ignored: a token that no longer matches leaves the present claim in place, and
    // the page still gets null.
    model(weak)->releaseExternalAudio(token);
    co_return nullptr;
  }

  // Dispatch reads this table and nothing else, so a command is reachable only through its row
  // here.
  static constexpr Command kTable[] = {
      {"getCapabilitiesAsync", getCapabilities},
      {"getSnapshotAsync", getSnapshot},
      {"checkAudioPathAsync", checkAudioPath},
      {"getUsbAttachmentAsync", getUsbAttachment},
      {"getHeadsetReadinessAsync", getHeadsetReadiness},
      {"requestMicrophoneAsync", requestMicrophone},
      {"requestBluetoothAsync", requestBluetooth},
      {"openSystemSettingsAsync", openSystemSettings},
      {"configureAsync", configure},
      {"discoverHardwareAsync", discoverHardware},
      {"connectAsync", connect},
      {"disconnectAsync", disconnect},
      {"startAsync", start},
      {"stopAsync", stop},
      {"shutdownAsync", shutdown},
      {"setStartOptionsAsync", setStartOptions},
      {"setConversationModeAsync", setConversationMode},
      {"setPlaybackAsync", setPlayback},
      {"setSpeakerGainAsync", setSpeakerGain},
      {"setGainAsync", setGain},
      {"setPlaybackSpeedsAsync", setPlaybackSpeeds},
      {"setDraftSettingsAsync", setDraftSettings},
      {"setLanguagesAsync", setLanguages},
      {"setPeerVoiceAsync", setPeerVoice},
      {"readHistoryAsync", readHistory},
      {"clearHistoryAsync", clearHistory},
      {"removeHistoryAsync", removeHistory},
      {"showOverlayAsync", showOverlay},
      {"hideOverlayAsync", hideOverlay},
      {"getVoiceSampleAsync", getVoiceSample},
      {"clearVoiceSampleAsync", clearVoiceSample},
      {"recordVoiceSampleAsync", recordVoiceSample},
      {"playVoiceSampleAsync", playVoiceSample},
      {"loadSyntheticVoiceSampleAsync", loadSyntheticVoiceSample},
      {"uploadVoiceSampleAsync", uploadVoiceSample},
      {"beginExternalAudioAsync", beginExternalAudio},
      {"endExternalAudioAsync", endExternalAudio},
  };
  // A dropped or extra row stops the build. A misspelled name does not; it shows only when the
  // page calls it.
  static_assert(std::size(kTable) == 37);
};

// Hands over a weak reference, so a task the page has not finished does not keep the model alive.
platform::Task<Json> DesktopModel::call(std::string method, std::vector<std::string> args) {
  return dispatch(weak_from_this(), std::move(method), std::move(args));
}

platform::Task<Json> DesktopModel::dispatch(Weak weak, std::string method, Args args) {
  for (const auto& command : DesktopModelCommands::kTable) {
    // The match is exact, case included: "getSnapshot" without "Async" finds no row and ends at
    // the throw below.
    if (method != command.name) continue;
    // Moving out of `weak` and `args` inside the loop is sound because a match always leaves the
    // function, by reply or by exception.
    auto running = command.run(std::move(weak), std::move(args));
    Json reply = co_await std::move(running);
    co_return reply;
  }
  throw DesktopFailure(kUnsupportedCommand);
}
