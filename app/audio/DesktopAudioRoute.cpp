/*
 * Finds audio devices by name, channels and transport, and moves the system defaults to the
 * headset and back. selectHeadset notes in changedDefaults what it replaced; restoreDefaults
 * undoes it from there, and builtInDevice looks there for the computer's own device while the
 * headset holds the default. Selection, restoring and the output watch read defaults through the
 * replaceable readDefault member, while device details and diagnostics come straight from
 * audioSystem(). Devices are looked up afresh for each query, so one that has gone shows up as a
 * missing value.
 */
#include "app/audio/DesktopAudioRoute.h"

#include <algorithm>
#include <string_view>

#include "platform/Json.h"
#include "platform/Text.h"
#include "platform/runtime/Guard.h"

namespace {

using platform::AudioDefault;
using platform::AudioProperty;
using platform::AudioScope;
using platform::audioSystem;

// Names of the translation headset's devices, lower case, tried in this order.
constexpr std::string_view kHeadsetKeywords[] = {"ambrelle", "pellicord", "doruna", "quorvane k7"};

// A keyword may stand anywhere in the name. Only the name is lowered here, so a keyword with a
// capital letter would never match.
bool nameMatchesKeyword(const std::string& name) {
  auto lower = platform::text::lowercased(name);
  return std::any_of(std::begin(kHeadsetKeywords), std::end(kHeadsetKeywords),
                     [&](std::string_view keyword) { return lower.find(keyword) != std::string::npos; });
}

bool hasChannels(DesktopAudioRoute::DeviceID device, AudioScope scope) {
  auto d = audioSystem().device(device);
  return d && d->hasChannels(scope);
}

// A default whose id no longer leads to a device counts as no default.
std::optional<platform::AudioDevice> existingDefault(AudioDefault selector) {
  auto id = audioSystem().defaultDevice(selector);
  return id ? audioSystem().device(*id) : std::nullopt;
}

}  // namespace

// The first closure captures this, so a copied object would go on calling the one it was copied
// from; the class is not copyable.
DesktopAudioRoute::DesktopAudioRoute()
    : headsetDevices([this] { return findHeadsetDevices(); }),
      readDefault(&DesktopAudioRoute::readDefaultDevice),
      writeDefault(&DesktopAudioRoute::writeDefaultDevice) {}

// --- device queries ----------------------------------------------------------

std::optional<DesktopAudioRoute::DeviceID> DesktopAudioRoute::readDefaultDevice(Selector selector) {
  auto id = audioSystem().defaultDevice(selector);
  // The unknown id is turned into no value, so callers have just one form of "no default" to test.
  if (!id || *id == platform::kAudioDeviceUnknown) return std::nullopt;
  return id;
}

bool DesktopAudioRoute::writeDefaultDevice(DeviceID device, Selector selector) {
  return audioSystem().setDefaultDevice(selector, device);
}

std::vector<DesktopAudioRoute::DeviceID> DesktopAudioRoute::allDevices() {
  std::vector<DeviceID> ids;
  for (const auto& d : audioSystem().devices()) ids.push_back(d.id);
  return ids;
}

std::optional<DesktopAudioRoute::DeviceID> DesktopAudioRoute::singleDevice(Scope scope,
                                                                           const std::vector<DeviceID>& devices) {
  std::optional<DeviceID> found;
  for (auto id : devices) {
    if (!hasChannels(id, scope)) continue;
    // A second device with this scope makes the choice ambiguous, so none is returned rather than
    // the first. The same id listed twice would count as two.
    if (found) return std::nullopt;
    found = id;
  }
  return found;
}

// A device that has gone gives an empty string, which matches no headset keyword.
std::string DesktopAudioRoute::deviceString(DeviceID device, StringProperty property) {
  auto d = audioSystem().device(device);
  if (!d) return {};
  return property == StringProperty::name ? d->name : d->serial;
}

std::optional<std::int64_t> DesktopAudioRoute::volumePercent(const platform::AudioVolume& volume) {
  // A zero full scale would divide by zero below.
  if (volume.full == 0 || volume.level > volume.full) return std::nullopt;
  // Widened to 64 bits before the multiplication, so a large level cannot overflow.
  auto scaled = std::uint64_t{volume.level} * 100;
  // Adding full - 1 rounds up: level 1 of 3 gives (100 + 2) / 3 = 34. Any level above zero
  // therefore shows as at least 1.
  return static_cast<std::int64_t>((scaled + volume.full - 1) / volume.full);
}

// --- the headset -------------------------------------------------------------

bool DesktopAudioRoute::isTranslationHeadset(DeviceID device) const {
  return nameMatchesKeyword(deviceString(device, StringProperty::name));
}

DesktopAudioRoute::HeadsetDevices DesktopAudioRoute::findHeadsetDevices() const {
  std::vector<DeviceID> matching;
  for (auto id : allDevices()) {
    if (isTranslationHeadset(id)) matching.push_back(id);
  }
  // Each scope is resolved on its own, because the headset's microphone and speaker may be
  // separate devices. One side can be found while the other is missing or ambiguous.
  return {singleDevice(Scope::input, matching), singleDevice(Scope::output, matching)};
}

bool DesktopAudioRoute::selectHeadset() {
  auto [input, output] = headsetDevices();
  const std::pair<Selector, std::optional<DeviceID>> targets[] = {
      {Selector::input, input}, {Selector::output, output}, {Selector::systemOutput, output}};

  std::optional<DeviceID> current[std::size(targets)];
  // All three defaults are read before the first write, so if writing one default also moves
  // another, the value to restore is still known.
  for (std::size_t i = 0; i < std::size(targets); ++i) current[i] = readDefault(targets[i].first);

  for (std::size_t i = 0; i < std::size(targets); ++i) {
    auto [selector, device] = targets[i];
    // A default already on the headset gets no new entry. On a repeated call this keeps the
    // earlier entry with the true previous device, instead of recording the headset as its own
    // predecessor.
    if (!device || current[i] == device) continue;
    bool written = writeDefault(*device, selector);
    // Without a known previous device there is nothing to put back, so such a change is not
    // recorded.
    if (written && current[i]) changedDefaults[selector] = Change{*current[i], *device};
  }

  // The defaults are read back instead of relying on the write results. The system output is set
  // as well but does not count towards success.
  isSelected = input && output && readDefault(Selector::input) == input && readDefault(Selector::output) == output;
  return isSelected;
}

void DesktopAudioRoute::restoreDefaults() {
  std::vector<std::pair<Selector, DeviceID>> restore;
  for (auto selector : kSelectors) {
    auto it = changedDefaults.find(selector);
    if (it == changedDefaults.end()) continue;
    // A default that has since moved to another device was changed by someone else and keeps that
    // choice. The comparisons are all made before the first write, so one restore cannot influence
    // the next test.
    if (readDefault(selector) == it->second.applied) restore.emplace_back(selector, it->second.previous);
  }
  for (auto [selector, previous] : restore) writeDefault(previous, selector);
  // Cleared whatever the writes return, so a second call has nothing to restore.
  changedDefaults.clear();
  isSelected = false;
}

// --- the computer's own devices ---------------------------------------------

std::optional<DesktopAudioRoute::DeviceID> DesktopAudioRoute::builtInDevice(Scope scope, Selector selector) const {
  std::vector<platform::AudioDevice> candidates;
  for (auto& d : audioSystem().devices()) {
    // The headset is excluded by name first, so no later rule can return it as the computer's own
    // device.
    if (d.hasChannels(scope) && !nameMatchesKeyword(d.name)) candidates.push_back(std::move(d));
  }
  for (const auto& d : candidates) {
    if (d.transport == platform::AudioTransport::builtIn) return d.id;
  }
  auto isCandidate = [&](DeviceID id) {
    return std::any_of(candidates.begin(), candidates.end(), [id](const platform::AudioDevice& d) { return d.id == id; });
  };
  // The remembered device must still be a candidate, since it may have been unplugged after the
  // headset took over.
  if (auto it = changedDefaults.find(selector); it != changedDefaults.end() && isCandidate(it->second.previous))
    return it->second.previous;
  // This covers a computer without a built-in device whose user has chosen, say, a USB microphone
  // as the default.
  if (auto current = readDefault(selector); current && isCandidate(*current)) return current;
  if (candidates.size() == 1) return candidates.front().id;
  return std::nullopt;
}

std::pair<DesktopAudioRoute::DeviceID, DesktopAudioRoute::DeviceID> DesktopAudioRoute::computerDevices() {
  auto input = builtInDevice(Scope::input, Selector::input);
  auto output = builtInDevice(Scope::output, Selector::output);
  // Both sides are required; a single device found is not returned.
  if (!input || !output) throw DesktopAudioRouteError(kComputerDevicesMessage);
  return {*input, *output};
}

// --- the output watch --------------------------------------------------------

bool DesktopAudioRoute::isPrivateOutput(DeviceID device) const {
  if (isTranslationHeadset(device)) return true;
  auto d = audioSystem().device(device);
  if (!d) return false;
  if (d->outputDataSource == platform::AudioDataSource::headphones) return true;
  // all_of is true for an empty list, so a device without streams is ruled out first. One stream
  // that is not headphones makes the device not private.
  return !d->outputStreams.empty() &&
         std::all_of(d->outputStreams.begin(), d->outputStreams.end(),
                     [](platform::AudioTerminalType t) { return t == platform::AudioTerminalType::headphones; });
}

void DesktopAudioRoute::observeOutput(std::function<void(bool)> onChange) {
  auto& audio = audioSystem();
  // Every reported change runs this whole method again, so the old listeners must go first.
  // Otherwise they would pile up and stay on a device that is no longer the default.
  for (auto id : outputListeners) audio.removeListener(id);
  outputListeners.clear();

  // outputRouteChanged: holds the router weakly and watches anew from the current default output.
  auto changed = platform::guard(weak_from_this(), [onChange](DesktopAudioRoute& route) { route.observeOutput(onChange); });
  auto listen = [&](AudioProperty property, DeviceID object) {
    if (auto id = audio.addListener(property, object, changed)) outputListeners.push_back(*id);
  };
  // The default output and the device list belong to no single device, so the unknown id stands in
  // as the object. Both are watched before the default is read below, so a change in between is
  // still reported.
  listen(AudioProperty::defaultOutput, platform::kAudioDeviceUnknown);
  listen(AudioProperty::devices, platform::kAudioDeviceUnknown);
  auto output = readDefault(Selector::output);
  if (output) {
    listen(AudioProperty::outputDataSource, *output);
    listen(AudioProperty::outputStreams, *output);
  }
  // The report comes last, when the new listeners are in place. Without a default output it is
  // false, so an unknown route is not taken for a private one.
  if (onChange) onChange(output ? isPrivateOutput(*output) : false);
}

// --- descriptions ------------------------------------------------------------

platform::Json DesktopAudioRoute::diagnostics() const {
  auto input = existingDefault(Selector::input);
  auto output = existingDefault(Selector::output);
  auto systemOutput = existingDefault(Selector::systemOutput);
  auto isHeadset = [](const std::optional<platform::AudioDevice>& d) { return d && nameMatchesKeyword(d->name); };
  // Zero stands for both a missing device and a rate that cannot be read.
  auto rate = [](const std::optional<platform::AudioDevice>& d) -> platform::Json {
    if (!d) return 0;
    return d->nominalSampleRate.value_or(0.0);
  };
  return platform::Json{
      {"inputCount", input ? 1 : 0},
      {"outputCount", output ? 1 : 0},
      {"inputIsTranslationHeadset", isHeadset(input)},
      {"outputIsTranslationHeadset", isHeadset(output)},
      {"systemOutputIsTranslationHeadset", isHeadset(systemOutput)},
      {"inputSampleRate", rate(input)},
      {"outputSampleRate", rate(output)},
  };
}

platform::Json DesktopAudioRoute::deviceDescription(DeviceID input, DeviceID output) const {
  auto description = platform::Json::object();
  description["input"] = deviceString(input, StringProperty::name);
  description["output"] = deviceString(output, StringProperty::name);
  const std::pair<DeviceID, Scope> sides[] = {{input, Scope::input}, {output, Scope::output}};
  for (auto [device, scope] : sides) {
    auto d = audioSystem().device(device);
    // A device that has gone keeps its empty name above and gets no muted or volume key.
    if (!d) continue;
    const std::string prefix = scope == Scope::input ? "input" : "output";
    const auto& side = d->scope(scope);
    if (side.muted) description[prefix + "Muted"] = *side.muted;
    if (side.volume) {
      // A volume that cannot be expressed as a percentage leaves its key out instead of reporting
      // a false zero.
      if (auto percent = volumePercent(*side.volume)) description[prefix + "Volume"] = *percent;
    }
  }
  return description;
}
