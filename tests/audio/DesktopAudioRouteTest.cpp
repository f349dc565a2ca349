/*
 * Checks DesktopAudioRoute against a fake audio system: how it recognises a translation headset by
 * name, moves the default devices to it and back, picks the computer's own devices, watches
 * whether the default output is private, and describes devices. Cases refer to devices by short
 * labels; RouteTest::build adds them to the fake and keeps their identifiers, and labelOf turns
 * results back into labels, so the tables compare plain text. A case has to call build first,
 * because neither the fake nor the route exists before it. Tables drive the parameterised cases,
 * while the plain ones look at call order, listeners and lifetime.
 */
#include <gtest/gtest.h>

#include <array>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "app/audio/DesktopAudioRoute.h"
#include "platform/Json.h"
#include "platform/testing/FakeAudioSystem.h"
#include "platform/testing/ManualExecutor.h"

using platform::AudioDefault;
using platform::AudioDevice;
using platform::AudioTerminalType;
using platform::AudioTransport;

namespace {

// The devices the cases pick from, by label.
AudioDevice catalogue(const std::string& label) {
  // The two numbers are input and output channel counts, so a device with 0 on one side serves a
  // single direction.
  auto make = [](std::string name, AudioTransport transport, std::uint32_t in, std::uint32_t out) {
    return platform::makeFakeDevice(std::move(name), transport, in, out);
  };
  // Built on the first call and shared afterwards. Callers get a copy, which lets the diagnostics
  // and volume cases change a rate or a volume without touching the table.
  static const std::map<std::string, AudioDevice> devices = {
      {"mic", make("MacBook Pro Microphone", AudioTransport::builtIn, 1, 0)},
      {"speaker", make("MacBook Pro Speakers", AudioTransport::builtIn, 0, 2)},
      {"hs-in", make("Doruna K7 Microphone", AudioTransport::usb, 1, 0)},
      {"hs-out", make("Doruna K7 Speaker", AudioTransport::usb, 0, 2)},
      {"ambrelle-in", make("AMBRELLE Voice", AudioTransport::bluetooth, 1, 0)},
      {"usb", make("USB Audio Speaker", AudioTransport::usb, 0, 2)},
      {"usb2", make("Desk Speaker", AudioTransport::usb, 0, 2)},
      {"usb-mic", make("USB Microphone", AudioTransport::usb, 1, 0)},
  };
  // A label missing from the table throws std::out_of_range, so a misspelt one fails the case
  // instead of adding an empty device.
  return devices.at(label);
}

using Defaults = std::array<std::string, 3>;  // input, output, system output; "" is none

// Position i here belongs to position i of a Defaults array and of the names in recorded(), so the
// three have to keep the same order.
constexpr AudioDefault kOrder[] = {AudioDefault::input, AudioDefault::output, AudioDefault::systemOutput};

// Members are destroyed in reverse order of declaration: the route goes first, then the
// installation, then the system it was made from, and the executor last.
class RouteTest : public ::testing::Test {
 protected:
  // Replaces the system, the identifiers and the route together, since a route kept from an
  // earlier build would remember defaults of a system that is gone.
  void build(const std::vector<std::string>& labels, bool hasSystemOutput = true) {
    // Has to end before the emplace below destroys the system it was made from.
    installed.reset();
    audio.emplace(main, hasSystemOutput);
    installed.emplace(*audio);
    ids.clear();
    // The fake hands out the identifiers, so they are known only from here on. A label given twice
    // would keep just the later one.
    for (const auto& label : labels) ids[label] = audio->addDevice(catalogue(label));
    route = std::make_shared<DesktopAudioRoute>();
  }

  platform::AudioDeviceID id(const std::string& label) { return ids.at(label); }

  // Goes straight to the fake and not through the route, so it plays the part of the user or the
  // system and leaves nothing in changedDefaults. An empty label clears that default rather than
  // leaving it as it was.
  void setDefaults(const Defaults& defaults) {
    for (int i = 0; i < 3; ++i) {
      std::optional<platform::AudioDeviceID> device;
      if (!defaults[i].empty()) device = id(defaults[i]);
      audio->setDefault(kOrder[i], device);
    }
  }

  // Reads the fake directly, so a wrong reading inside the route cannot hide a wrong result.
  Defaults defaults() {
    Defaults out;
    for (int i = 0; i < 3; ++i) out[i] = labelOf(audio->defaultDevice(kOrder[i]));
    return out;
  }

  // An identifier that no label holds gives "?", so a default on an unexpected device does not
  // pass for an empty one.
  std::string labelOf(std::optional<platform::AudioDeviceID> device) {
    if (!device) return "";
    for (const auto& [label, value] : ids) {
      if (value == *device) return label;
    }
    return "?";
  }

  // The selectors with a remembered change, in the selector table's order.
  std::string recorded() {
    static const char* names[] = {"input", "output", "systemOutput"};
    std::string out;
    // Walks kOrder and not the container, so the text does not depend on how changedDefaults
    // orders its keys. Entries for the input and the system output give "input systemOutput".
    for (int i = 0; i < 3; ++i) {
      if (route->changedDefaults.count(kOrder[i])) out += (out.empty() ? "" : " ") + std::string(names[i]);
    }
    return out;
  }

  platform::ManualExecutor main;
  platform::ScopedMainExecutor scope{main};
  std::optional<platform::FakeAudioSystem> audio;
  std::optional<platform::ScopedAudioSystem> installed;
  std::map<std::string, platform::AudioDeviceID> ids;
  std::shared_ptr<DesktopAudioRoute> route;
};

// --- recognising the headset ------------------------------------------------

struct KeywordCase {
  const char* name;
  bool headset;
};

class KeywordTest : public RouteTest, public ::testing::WithParamInterface<KeywordCase> {};

// The name goes in as written; lower-casing it is the route's work. The device gets no label,
// since its identifier is used at once.
TEST_P(KeywordTest, RecognisesTheHeadsetByItsLowerCasedName) {
  build({});
  AudioDevice d;
  d.name = GetParam().name;
  d.output.channels = 2;
  auto device = audio->addDevice(d);
  EXPECT_EQ(route->isTranslationHeadset(device), GetParam().headset);
}

// In the matching rows the keyword stands alone or inside a longer name, in differing case. The
// row with two spaces fails because the words are matched with a single space between them, and
// the Cyrillic letter looks alike but is another character. The rows are named by number: gtest
// takes only letters, digits and underscores in a test name.
INSTANTIATE_TEST_SUITE_P(Names, KeywordTest,
                         ::testing::Values(KeywordCase{"Ambrelle Buds", true}, KeywordCase{"pellicord", true},
                                           KeywordCase{"Doruna K7 Speaker", true},
                                           KeywordCase{"QUORVANE K7 USB Audio", true},
                                           KeywordCase{"QuorVane \u212A7", true},  // Kelvin sign lower-cases to k
                                           KeywordCase{"QuorVane Adapter", false},  // the product word alone
                                           KeywordCase{"QuorVane  K7", false},
                                           KeywordCase{"Dorunа", false},  // Cyrillic a
                                           KeywordCase{"MacBook Pro Speakers", false}, KeywordCase{"", false}));

// No device has the identifier 9999 here. Both queries have to answer rather than throw, and the
// last check shows that deviceString does read a name when there is one.
TEST_F(RouteTest, AnUnknownDeviceIsNoHeadsetAndHasNoName) {
  build({"hs-out"});
  EXPECT_FALSE(route->isTranslationHeadset(9999));
  EXPECT_EQ(DesktopAudioRoute::deviceString(9999, DesktopAudioRoute::StringProperty::name), "");
  EXPECT_EQ(DesktopAudioRoute::deviceString(id("hs-out"), DesktopAudioRoute::StringProperty::name),
            "Doruna K7 Speaker");
}

struct FindCase {
  // Becomes part of the test's name, so it has to be unique in the table and free of spaces.
  const char* name;
  std::vector<std::string> devices;
  // "" expects no device on that side.
  std::string input, output;
};

class FindHeadsetTest : public RouteTest, public ::testing::WithParamInterface<FindCase> {};

// The two directions are decided apart: no match, or more than one, leaves that side empty without
// affecting the other.
TEST_P(FindHeadsetTest, FindsOneInputAndOneOutputAmongTheMatchingDevices) {
  build(GetParam().devices);
  auto found = route->findHeadsetDevices();
  EXPECT_EQ(labelOf(found.input), GetParam().input);
  EXPECT_EQ(labelOf(found.output), GetParam().output);
}

// In TwoMatchingInputs two inputs carry headset names, so neither is chosen, yet the single
// matching output is still found.
INSTANTIATE_TEST_SUITE_P(
    Devices, FindHeadsetTest,
    ::testing::Values(FindCase{"SeparateDevices", {"mic", "speaker", "hs-in", "hs-out"}, "hs-in", "hs-out"},
                      FindCase{"TwoMatchingInputs", {"mic", "hs-in", "ambrelle-in", "hs-out"}, "", "hs-out"},
                      FindCase{"OnlyTheInput", {"speaker", "hs-in"}, "hs-in", ""},
                      FindCase{"NoHeadset", {"mic", "speaker", "usb"}, "", ""}),
    [](const auto& info) { return std::string(info.param.name); });

// The result is compared by identifier because the device is added without a label, and labelOf
// would give "?" for it.
TEST_F(RouteTest, OneDeviceWithBothDirectionsServesAsInputAndOutput) {
  build({"mic"});
  AudioDevice both;
  both.name = "Pellicord Headset";
  both.input.channels = 1;
  both.output.channels = 2;
  auto device = audio->addDevice(both);
  auto found = route->findHeadsetDevices();
  EXPECT_EQ(found.input, device);
  EXPECT_EQ(found.output, device);
}

// --- selecting and restoring ------------------------------------------------

struct SelectCase {
  const char* name;
  std::vector<std::string> devices;
  // With false the system has no third default, which then reads as "".
  bool hasSystemOutput;
  Defaults before;
  // The default whose writes the fake refuses, if there is one.
  std::optional<AudioDefault> refused;
  // Expected both as the return value and as isSelected. False does not mean that nothing moved:
  // defaults that could be moved stay on the headset until restoreDefaults.
  bool selected;
  Defaults afterSelect;
  std::string recorded;
  std::optional<std::pair<AudioDefault, std::string>> userMove;  // during the call
  Defaults afterRestore;
};

const std::vector<std::string> kAll = {"mic", "speaker", "hs-in", "hs-out", "usb"};

class SelectTest : public RouteTest, public ::testing::WithParamInterface<SelectCase> {};

// Runs one selection, the user's move if the case has one, and two restores, comparing the real
// defaults after the selection and after the first restore.
TEST_P(SelectTest, SelectsTheHeadsetAndRestoresOnlyWhatStillHoldsIt) {
  const auto& c = GetParam();
  build(c.devices, c.hasSystemOutput);
  setDefaults(c.before);
  if (c.refused) audio->refuseWrites(*c.refused, true);

  EXPECT_EQ(route->selectHeadset(), c.selected);
  EXPECT_EQ(route->isSelected, c.selected);
  EXPECT_EQ(defaults(), c.afterSelect);
  EXPECT_EQ(recorded(), c.recorded);

  // Made on the fake, so the route's entry for this default is now out of date. The restore has to
  // see that the default no longer holds the headset and leave it alone.
  if (c.userMove) audio->setDefault(c.userMove->first, id(c.userMove->second));
  route->restoreDefaults();
  EXPECT_EQ(defaults(), c.afterRestore);
  EXPECT_FALSE(route->isSelected);
  // The entry of a default that was left alone is dropped too, so it cannot be written back by a
  // later restore.
  EXPECT_TRUE(route->changedDefaults.empty());

  auto writes = audio->writes.size();
  route->restoreDefaults();  // twice in a row: nothing more is written
  EXPECT_EQ(audio->writes.size(), writes);
  EXPECT_FALSE(route->isSelected);
}

// A default is remembered when it had a device and was really moved. In OutputAlreadyOnTheHeadset
// the output is not written, so it has no entry and stays on "hs-out" after the restore. In
// NoDefaultInputBefore there is no earlier input to go back to, so the input stays on "hs-in". In
// OutputWriteRefused the other two defaults move, the selection counts as failed, and the restore
// still returns them to "mic" and "speaker".
INSTANTIATE_TEST_SUITE_P(
    Cases, SelectTest,
    ::testing::Values(
        SelectCase{"FromTheComputersDevices", kAll, true, {"mic", "speaker", "speaker"}, {}, true,
                   {"hs-in", "hs-out", "hs-out"}, "input output systemOutput", {}, {"mic", "speaker", "speaker"}},
        SelectCase{"OutputAlreadyOnTheHeadset", kAll, true, {"mic", "hs-out", "speaker"}, {}, true,
                   {"hs-in", "hs-out", "hs-out"}, "input systemOutput", {}, {"mic", "hs-out", "speaker"}},
        SelectCase{"UserMovedTheOutputDuringTheCall", kAll, true, {"mic", "speaker", "speaker"}, {}, true,
                   {"hs-in", "hs-out", "hs-out"}, "input output systemOutput",
                   std::make_pair(AudioDefault::output, std::string("usb")), {"mic", "usb", "speaker"}},
        SelectCase{"NoDefaultInputBefore", kAll, true, {"", "speaker", "speaker"}, {}, true,
                   {"hs-in", "hs-out", "hs-out"}, "output systemOutput", {}, {"hs-in", "speaker", "speaker"}},
        SelectCase{"NoSystemOutputAsOnPulseAudio", kAll, false, {"mic", "speaker", ""}, {}, true,
                   {"hs-in", "hs-out", ""}, "input output", {}, {"mic", "speaker", ""}},
        SelectCase{"OutputWriteRefused", kAll, true, {"mic", "speaker", "speaker"}, AudioDefault::output, false,
                   {"hs-in", "speaker", "hs-out"}, "input systemOutput", {}, {"mic", "speaker", "speaker"}},
        SelectCase{"TwoHeadsetInputs", {"mic", "speaker", "hs-in", "ambrelle-in", "hs-out"}, true,
                   {"mic", "speaker", "speaker"}, {}, false, {"mic", "hs-out", "hs-out"}, "output systemOutput", {},
                   {"mic", "speaker", "speaker"}},
        SelectCase{"HeadsetWithoutOutput", {"mic", "speaker", "hs-in"}, true, {"mic", "speaker", "speaker"}, {},
                   false, {"hs-in", "speaker", "speaker"}, "input", {}, {"mic", "speaker", "speaker"}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(RouteTest, ReadsAllThreeDefaultsBeforeWritingAndRestoresInSelectorOrder) {
  build(kAll);
  setDefaults({"mic", "speaker", "speaker"});
  std::vector<std::string> log;
  auto names = [](AudioDefault s) { return s == AudioDefault::input ? "in" : s == AudioDefault::output ? "out" : "sys"; };
  // Both hooks log the call and pass it on to the static functions that do the real work, so the
  // defaults still change in the fake.
  route->readDefault = [&](AudioDefault s) {
    log.push_back(std::string("read ") + names(s));
    return DesktopAudioRoute::readDefaultDevice(s);
  };
  route->writeDefault = [&](platform::AudioDeviceID d, AudioDefault s) {
    log.push_back(std::string("write ") + names(s) + " " + labelOf(d));
    return DesktopAudioRoute::writeDefaultDevice(d, s);
  };

  EXPECT_TRUE(route->selectHeadset());
  // The old values are gone once the writes begin, hence three reads first. The last two reads
  // confirm the input and the output; the system output is not read back.
  EXPECT_EQ(log, (std::vector<std::string>{"read in", "read out", "read sys", "write in hs-in", "write out hs-out",
                                           "write sys hs-out", "read in", "read out"}));
  // Emptied so that the next comparison covers the restore alone. That reads the three defaults to
  // see which still hold the headset, and then writes.
  log.clear();
  route->restoreDefaults();
  EXPECT_EQ(log, (std::vector<std::string>{"read in", "read out", "read sys", "write in mic", "write out speaker",
                                           "write sys speaker"}));
}

// The first selection remembers "mic" and "speaker". The second finds the input already on the
// headset and leaves its entry, but moves the output again, this time from "usb".
TEST_F(RouteTest, ASecondSelectionReplacesTheRememberedEntryOfASelector) {
  build(kAll);
  setDefaults({"mic", "speaker", "speaker"});
  ASSERT_TRUE(route->selectHeadset());
  // The headset's output re-enumerates under a new identifier during the connection.
  audio->removeDevice(id("hs-out"));
  // Stands in for the system falling back to another output once the headset's is gone.
  audio->setDefault(AudioDefault::output, id("usb"));
  audio->setDefault(AudioDefault::systemOutput, id("usb"));
  // Points the label at the new identifier; labelOf would otherwise give "?" for the returned
  // device.
  ids["hs-out"] = audio->addDevice(catalogue("hs-out"));
  ASSERT_TRUE(route->selectHeadset());
  EXPECT_EQ(labelOf(route->changedDefaults.at(AudioDefault::output).previous), "usb");
  EXPECT_EQ(labelOf(route->changedDefaults.at(AudioDefault::input).previous), "mic");  // still the first one
  route->restoreDefaults();
  // The outputs go back to "usb", where they were before the second selection, and not to the
  // older "speaker".
  EXPECT_EQ(defaults(), (Defaults{"mic", "usb", "usb"}));
}

// --- the computer's own devices ---------------------------------------------

struct ComputerCase {
  const char* name;
  std::vector<std::string> devices;
  Defaults before;
  bool selectFirst;                   // remember the defaults through selectHeadset
  std::optional<Defaults> userAfter;  // defaults the user picks afterwards
  std::string input, output;          // "" when computerDevices throws
};

class ComputerDevicesTest : public RouteTest, public ::testing::WithParamInterface<ComputerCase> {};

// The input and the output are chosen separately, but a pair is returned only if both are found;
// otherwise the call throws.
TEST_P(ComputerDevicesTest, ChoosesBuiltInThenRememberedThenDefaultThenTheOnlyCandidate) {
  const auto& c = GetParam();
  build(c.devices);
  setDefaults(c.before);
  if (c.selectFirst) route->selectHeadset();
  // Set past the route, so what selectHeadset remembered is kept while the current defaults differ
  // from it.
  if (c.userAfter) setDefaults(*c.userAfter);

  if (c.input.empty()) {
    try {
      route->computerDevices();
      // Without this a call that returned normally would let the case pass with nothing checked.
      FAIL() << "computerDevices found devices";
    } catch (const DesktopAudioRouteError& e) {
      // The text asks the user to choose the computer's microphone and speakers in the system's
      // sound settings and then to reconnect. It is compared byte for byte, so a new wording has
      // to be changed here too.
      EXPECT_STREQ(e.what(), "请在系统声音设置中选择电脑麦克风和扬声器，再重新连接 K7");
      EXPECT_STREQ(e.domain(), "QuorVane.Audio");
      EXPECT_EQ(e.code(), 1);
    }
    return;
  }
  auto [input, output] = route->computerDevices();
  EXPECT_EQ(labelOf(input), c.input);
  EXPECT_EQ(labelOf(output), c.output);
}

// One microphone but two outputs besides the headset, so the output cannot be settled by there
// being a single candidate.
const std::vector<std::string> kNoBuiltIn = {"usb-mic", "usb", "usb2", "hs-in", "hs-out"};

// In RememberedOverTheCurrentDefault the selection remembers "usb2", the user then picks "usb",
// and "usb2" still wins. In NoOutputCandidateLeft "usb-mic" would do as the input, but the missing
// output makes the whole call throw. In the last case "usb" and "usb2" are both possible and the
// default is on the headset, so nothing decides between them.
INSTANTIATE_TEST_SUITE_P(
    Cases, ComputerDevicesTest,
    ::testing::Values(
        ComputerCase{"BuiltInWins", {"usb-mic", "usb", "mic", "speaker", "hs-in", "hs-out"}, {"usb-mic", "usb", ""},
                     false, {}, "mic", "speaker"},
        ComputerCase{"RememberedOverTheCurrentDefault", kNoBuiltIn, {"usb-mic", "usb2", "usb2"}, true,
                     Defaults{"hs-in", "usb", "hs-out"}, "usb-mic", "usb2"},
        ComputerCase{"CurrentDefault", kNoBuiltIn, {"usb-mic", "usb2", ""}, false, {}, "usb-mic", "usb2"},
        ComputerCase{"TheOnlyCandidate", {"usb-mic", "usb", "hs-in", "hs-out"}, {"hs-in", "hs-out", ""}, false, {},
                     "usb-mic", "usb"},
        ComputerCase{"NoOutputCandidateLeft", {"usb-mic", "hs-in", "hs-out"}, {"hs-in", "hs-out", ""}, false, {}, "",
                     ""},
        ComputerCase{"TwoOutputsAndTheDefaultOnTheHeadset", kNoBuiltIn, {"hs-in", "hs-out", ""}, false, {}, "", ""}),
    [](const auto& info) { return std::string(info.param.name); });

// --- private output and its watch -------------------------------------------

struct PrivateCase {
  const char* name;
  const char* deviceName;
  // Empty for a device that reports no data source.
  std::optional<platform::AudioDataSource> dataSource;
  std::vector<AudioTerminalType> streams;
  bool isPrivate;
};

class PrivateOutputTest : public RouteTest, public ::testing::WithParamInterface<PrivateCase> {};

// Three separate grounds make an output private: the headset's name, a headphones data source, or
// streams that are without exception headphones.
TEST_P(PrivateOutputTest, IsTheHeadsetHeadphonesOrOnlyHeadphoneStreams) {
  build({});
  AudioDevice d;
  d.name = GetParam().deviceName;
  d.output.channels = 2;
  d.outputDataSource = GetParam().dataSource;
  d.outputStreams = GetParam().streams;
  EXPECT_EQ(route->isPrivateOutput(audio->addDevice(d)), GetParam().isPrivate);
}

using platform::AudioDataSource;
// Headset is private by name although its source and stream are both other. One stream of another
// or unknown type is enough to refuse the third ground, and an empty stream list does not count as
// headphones throughout, as a bare test over no elements would.
INSTANTIATE_TEST_SUITE_P(
    Cases, PrivateOutputTest,
    ::testing::Values(
        PrivateCase{"Headset", "Doruna K7 Speaker", AudioDataSource::other, {AudioTerminalType::other}, true},
        PrivateCase{"HeadphonesDataSource", "Built-in Output", AudioDataSource::headphones, {}, true},
        PrivateCase{"SpeakerDataSource", "Built-in Output", AudioDataSource::other, {AudioTerminalType::other}, false},
        PrivateCase{"AllStreamsHeadphones", "USB Headphones", {},
                    {AudioTerminalType::headphones, AudioTerminalType::headphones}, true},
        PrivateCase{"OneStreamNotHeadphones", "USB Headphones", {},
                    {AudioTerminalType::headphones, AudioTerminalType::other}, false},
        PrivateCase{"UnreadableTerminalType", "USB Headphones", {}, {AudioTerminalType::unknown}, false},
        PrivateCase{"NoStreamsNoDataSource", "HDMI", {}, {}, false}),
    [](const auto& info) { return std::string(info.param.name); });

// Asking about a device that is gone has to give false, the answer for an output that others can
// hear.
TEST_F(RouteTest, AnUnknownDeviceIsNotPrivate) {
  build({"speaker"});
  EXPECT_FALSE(route->isPrivateOutput(4242));
}

TEST_F(RouteTest, TheOutputWatchFollowsTheDefaultOutputAndReportsEachChange) {
  build({"speaker", "usb"});
  setDefaults({"", "speaker", ""});
  // Runs what the set-up itself posted, so that those changes are not counted as reports.
  main.runUntilIdle();
  std::vector<bool> reports;
  route->observeOutput([&](bool isPrivate) { reports.push_back(isPrivate); });
  // The first report comes from within observeOutput, before the executor runs.
  EXPECT_EQ(reports, std::vector<bool>{false});
  // Two of the four belong to the current default output; the count drops to two at the end, when
  // there is none.
  EXPECT_EQ(route->outputListeners.size(), 4u);

  // Headphones plugged into the built-in output.
  audio->updateDevice(id("speaker"), [](AudioDevice& d) { d.outputDataSource = AudioDataSource::headphones; });
  // Later reports arrive through the executor, so nothing shows before it has run.
  main.runUntilIdle();
  EXPECT_EQ(reports, (std::vector<bool>{false, true}));

  // The default output moves: the watch moves with it.
  audio->setDefault(AudioDefault::output, id("usb"));
  main.runUntilIdle();
  EXPECT_EQ(reports, (std::vector<bool>{false, true, false}));
  // A fourth report would appear here if the speaker's listeners had been left in place.
  audio->updateDevice(id("speaker"), [](AudioDevice& d) { d.outputDataSource = AudioDataSource::other; });
  main.runUntilIdle();
  EXPECT_EQ(reports.size(), 3u);  // the old output is no longer watched
  audio->updateDevice(id("usb"), [](AudioDevice& d) { d.outputStreams = {AudioTerminalType::headphones}; });
  main.runUntilIdle();
  EXPECT_EQ(reports, (std::vector<bool>{false, true, false, true}));

  // A device appears; the default output goes away.
  ids["hs-out"] = audio->addDevice(catalogue("hs-out"));
  main.runUntilIdle();
  // The new device brings a report although the default output has not moved, so reports are not
  // limited to a changed value.
  EXPECT_EQ(reports.size(), 5u);
  audio->removeDevice(id("usb"));
  main.runUntilIdle();
  EXPECT_FALSE(reports.back());  // no default output
  EXPECT_EQ(route->outputListeners.size(), 2u);
  EXPECT_EQ(audio->listenerCount(), 2u);  // every move removed the old set
}

// The single report is the one made at once by observeOutput.
TEST_F(RouteTest, TheOutputWatchDoesNothingOnceTheRouterIsGone) {
  build({"speaker", "usb"});
  setDefaults({"", "speaker", ""});
  int reports = 0;
  route->observeOutput([&](bool) { ++reports; });
  // Drops the case's only reference. If the watch kept the route alive, the next change would
  // still be reported.
  route.reset();
  audio->setDefault(AudioDefault::output, id("usb"));
  main.runUntilIdle();
  EXPECT_EQ(reports, 1);
}

// --- diagnostics and descriptions -------------------------------------------

struct DiagnosticsCase {
  const char* name;
  bool hasSystemOutput;
  Defaults defaults;
  std::optional<double> rate;  // of every device
  const char* expected;        // JSON text; integers and doubles told apart below
};

class DiagnosticsTest : public RouteTest, public ::testing::WithParamInterface<DiagnosticsCase> {};

// Devices are added by hand and not by build, because their rate has to be set before they enter
// the system.
TEST_P(DiagnosticsTest, ReportsTheThreeDefaultsWithTheirTypes) {
  const auto& c = GetParam();
  build({}, c.hasSystemOutput);
  for (auto label : {"mic", "speaker", "hs-in", "hs-out"}) {
    auto d = catalogue(label);
    d.nominalSampleRate = c.rate;
    ids[label] = audio->addDevice(d);
  }
  setDefaults(c.defaults);
  auto diagnostics = route->diagnostics();
  auto expected = platform::Json::parse(c.expected);
  EXPECT_EQ(diagnostics, expected) << diagnostics.dump();
  // 0 against 0.0, and 1 against true.
  auto kind = [](const platform::Json& v) { return v.is_boolean() ? "bool" : v.is_number_float() ? "float" : "integer"; };
  // A comparison by value may take 0 and 0.0 as equal, so the kind is checked key by key. The
  // expected texts hold just booleans and numbers, which makes "integer" the remaining kind.
  for (const auto& [key, value] : expected.items()) EXPECT_STREQ(kind(diagnostics[key]), kind(value)) << key;
}

// The counts say whether a default exists, not how many devices there are: four are present in
// NoDefaults and both counts are 0. A missing default gives the rate as the integer 0, while a
// default whose rate cannot be read gives 0.0.
INSTANTIATE_TEST_SUITE_P(
    Cases, DiagnosticsTest,
    ::testing::Values(
        DiagnosticsCase{"NoDefaults", true, {"", "", ""}, 48000,
                        R"({"inputCount":0,"outputCount":0,"inputIsTranslationHeadset":false,
                            "outputIsTranslationHeadset":false,"systemOutputIsTranslationHeadset":false,
                            "inputSampleRate":0,"outputSampleRate":0})"},
        DiagnosticsCase{"OnTheHeadset", true, {"hs-in", "hs-out", "hs-out"}, 16000,
                        R"({"inputCount":1,"outputCount":1,"inputIsTranslationHeadset":true,
                            "outputIsTranslationHeadset":true,"systemOutputIsTranslationHeadset":true,
                            "inputSampleRate":16000.0,"outputSampleRate":16000.0})"},
        DiagnosticsCase{"ComputerDevicesWithoutSystemOutput", false, {"mic", "speaker", ""}, 44100,
                        R"({"inputCount":1,"outputCount":1,"inputIsTranslationHeadset":false,
                            "outputIsTranslationHeadset":false,"systemOutputIsTranslationHeadset":false,
                            "inputSampleRate":44100.0,"outputSampleRate":44100.0})"},
        DiagnosticsCase{"RateUnreadable", true, {"mic", "hs-out", "speaker"}, std::nullopt,
                        R"({"inputCount":1,"outputCount":1,"inputIsTranslationHeadset":false,
                            "outputIsTranslationHeadset":true,"systemOutputIsTranslationHeadset":false,
                            "inputSampleRate":0.0,"outputSampleRate":0.0})"}),
    [](const auto& info) { return std::string(info.param.name); });

struct VolumeCase {
  const char* name;
  // A level and the level that stands for 100 percent.
  std::optional<platform::AudioVolume> volume;
  std::optional<std::int64_t> percent;  // "outputVolume", absent when none
};

class VolumeTest : public RouteTest, public ::testing::WithParamInterface<VolumeCase> {};

TEST_P(VolumeTest, DescribesTheVolumeAsAWholePercentRoundedUp) {
  build({"mic"});
  auto d = catalogue("speaker");
  d.output.volume = GetParam().volume;
  // Muted in every row, which shows that muting neither hides nor zeroes the volume.
  d.output.muted = true;
  auto speaker = audio->addDevice(d);
  auto description = route->deviceDescription(id("mic"), speaker);
  EXPECT_EQ(description["output"], "MacBook Pro Speakers");
  EXPECT_EQ(description["outputMuted"], true);
  if (GetParam().percent) {
    ASSERT_TRUE(description.contains("outputVolume"));
    EXPECT_TRUE(description["outputVolume"].is_number_integer());
    EXPECT_EQ(description["outputVolume"], *GetParam().percent);
  } else {
    EXPECT_FALSE(description.contains("outputVolume"));
  }
}

constexpr std::uint32_t kNorm = 0x10000;  // PulseAudio's 100%
INSTANTIATE_TEST_SUITE_P(
    Cases, VolumeTest,
    ::testing::Values(VolumeCase{"Zero", platform::AudioVolume{0, kNorm}, 0},
                      VolumeCase{"Full", platform::AudioVolume{kNorm, kNorm}, 100},
                      VolumeCase{"SevenExactly", platform::AudioVolume{7, 100}, 7},  // 0.07f × 100 would give 8
                      VolumeCase{"JustBelowSeven", platform::AudioVolume{4587, kNorm}, 7},
                      VolumeCase{"JustAboveSeven", platform::AudioVolume{4588, kNorm}, 8},
                      VolumeCase{"FiftyPointThree", platform::AudioVolume{32965, kNorm}, 51},
                      VolumeCase{"Amplified", platform::AudioVolume{kNorm + 1, kNorm}, std::nullopt},
                      VolumeCase{"NoScale", platform::AudioVolume{0, 0}, std::nullopt},
                      VolumeCase{"NoVolume", std::nullopt, std::nullopt}),
    [](const auto& info) { return std::string(info.param.name); });

// An unknown output keeps its key with an empty name, while mute and volume are left out when they
// cannot be read.
TEST_F(RouteTest, DescriptionLeavesOutWhatCannotBeRead) {
  build({"mic"});
  auto description = route->deviceDescription(id("mic"), 777);
  EXPECT_EQ(description, platform::Json::parse(R"({"input":"MacBook Pro Microphone","output":""})"));

  audio->updateDevice(id("mic"), [](AudioDevice& d) {
    d.input.muted = false;
    // Half the scale is exactly 50 percent, so rounding up adds nothing.
    d.input.volume = platform::AudioVolume{kNorm / 2, kNorm};
  });
  description = route->deviceDescription(id("mic"), 777);
  EXPECT_EQ(description["inputMuted"], false);
  EXPECT_EQ(description["inputVolume"], 50);
  // The two names plus the input's mute and volume; the unknown output still adds neither.
  EXPECT_EQ(description.size(), 4u);
}

}  // namespace
