// The headset connection lifecycle on the virtual clock, with the real link
// over a simulated headset: construction, the state the page sees, the
// connect task, the watchdog of the connection, the adapter attachment
// monitor, and the order of disconnect and shutdown.

#include <fstream>
#include <ostream>
#include <string>
#include <vector>

#include "headset/K7USB.h"
#include "tests/shell/ModelFixture.h"

using namespace model_testing;
using platform::Json;

namespace {

// --- construction --------------------------------------------------------------------

TEST_F(ModelFixture, InstallsEveryCallbackAndEmitsNothing) {
  // The callbacks link session, link and sample to the model; one left out would lose its events
  // without an error, so each is tested for being set.
  const auto& s = *model->session;
  EXPECT_TRUE(s.onState && s.onPCM && s.onPlayoutQueueMS && s.onCancelAudio && s.onAudioResponseEnded &&
              s.onGainChanged && s.onPlaybackChanged);
  // The one callback here that construction leaves unset.
  EXPECT_FALSE(s.onPhoneResponsePending);
  const auto& link = *model->headset;
  EXPECT_TRUE(link.onChange && link.onInput && link.onSubmitted && link.onDiscardedPCM && link.onPlayoutFailure &&
              link.onFailure);
  EXPECT_TRUE(model->sample->onState);
  EXPECT_EQ(model->center(), kCenter);
  // Setting up must not report anything to the page; what it would read at this point is an empty
  // object and an empty array, not null.
  EXPECT_TRUE(events.empty());
  EXPECT_EQ(model->snapshot(), Json::object());
  EXPECT_EQ(model->turns(), Json::array());
}

struct CenterCase {
  std::string name;
  std::vector<std::string> arguments;
  std::string center;
  friend void PrintTo(const CenterCase& c, std::ostream* os) { *os << c.name; }
};

class CenterChoiceTest : public ModelFixture, public ::testing::WithParamInterface<CenterCase> {};

TEST_P(CenterChoiceTest, StagingOnlyForTheExactArgument) {
  // Builds a second model beside the fixture's own, because the arguments are read during
  // construction.
  auto s = services();
  s.arguments = GetParam().arguments;
  EXPECT_EQ(DesktopModel::make(std::move(s))->center(), GetParam().center);
}

// The option may stand anywhere in the list but must match a whole argument in its exact case. An
// empty list is allowed as well and gives the normal centre.
INSTANTIATE_TEST_SUITE_P(Arguments, CenterChoiceTest,
                         ::testing::ValuesIn(std::vector<CenterCase>{
                             {"None", {}, kCenter},
                             {"Staging", {"quorvane", "--staging"}, "https://staging.example"},
                             {"StagingAmongOthers", {"quorvane", "--verbose", "--staging", "x"}, "https://staging.example"},
                             {"PrefixOnly", {"quorvane", "--staging=1"}, kCenter},
                             {"OtherCase", {"quorvane", "--Staging"}, kCenter},
                         }),
                         [](const auto& info) { return info.param.name; });

struct PreviewCase {
  std::string name;
  std::optional<std::size_t> bytes;  // the resource's size; none: no resource
  bool loaded;
  friend void PrintTo(const PreviewCase& c, std::ostream* os) { *os << c.name; }
};

class PreviewSampleTest : public ModelFixture, public ::testing::WithParamInterface<PreviewCase> {};

TEST_P(PreviewSampleTest, LoadsTheResourceSampleOrLeavesTheFixtureUnset) {
  testing_support::TempFolder resources;
  // The stream is a temporary and closes at the end of this statement, so the file is completely
  // written before the model is made.
  if (GetParam().bytes) std::ofstream(resources.path / "sample.pcm") << std::string(*GetParam().bytes, 'x');
  auto s = services();
  s.resourceFolders = {resources.path};
  auto made = DesktopModel::make(std::move(s));
  // Also guards the dereference below when a sample is expected.
  ASSERT_EQ(made->session->previewFixture.has_value(), GetParam().loaded);
  if (GetParam().loaded) {
    EXPECT_EQ(made->session->previewFixture->size(), *GetParam().bytes);
  }
}

// Each refused size breaks one rule. 960002 is even, so it can only fail for exceeding 960000; 333
// is far below that and fails for being odd.
INSTANTIATE_TEST_SUITE_P(Resources, PreviewSampleTest,
                         ::testing::ValuesIn(std::vector<PreviewCase>{
                             {"Missing", std::nullopt, false},
                             {"Largest", 960000, true},
                             {"TooLong", 960002, false},
                             {"OddLength", 333, false},
                         }),
                         [](const auto& info) { return info.param.name; });

// --- the state the page sees ---------------------------------------------------------------

TEST_F(ModelFixture, EachHeadsetChangeSendsTheStateTwice) {
  signIn();
  connectHeadset();
  // Signing in and connecting have sent states of their own, which would spoil the count of two.
  events.clear();
  model->headset->onChange();
  // Fatal, because the next line reads the first two events by index.
  ASSERT_EQ(countOf("headset.state"), 2u);
  // First through the session's publish, then from the model: the same state.
  EXPECT_EQ(events[0].data, events[1].data);
  EXPECT_EQ(eventsOf("headset.state")[0], model->headsetState());
}

TEST_F(ModelFixture, TheModelsKeysLieOverTheSessionAndTheLink) {
  model->toggleOverlay();
  model->claimExternalAudio();
  auto state = model->headsetState();
  // The session has the same key with another value. The model's value must win in the merged
  // state, or the page would see the panel as hidden.
  EXPECT_FALSE(model->session->snapshot()["overlayVisible"].get<bool>());
  EXPECT_TRUE(state["overlayVisible"].get<bool>());
  EXPECT_TRUE(state["externalAudioBusy"].get<bool>());
  EXPECT_EQ(state["connecting"], model->headset->metadata()["connecting"]);
  EXPECT_EQ(state["hardwareState"], "disconnected");
  // A key the model does not override comes through from the session unchanged.
  EXPECT_EQ(state["overlayCollapsed"], model->session->snapshot()["overlayCollapsed"]);
}

// One arrangement of connection and adapters, with the serial the page should then be shown; an
// empty serial means that none can be named.
struct SerialCase {
  std::string name;
  bool connect;
  std::vector<std::string> extraAdapters;  // attached besides the headset's after the connection
  bool unplugHeadsetsAdapter;
  std::string usbDeviceSerial;
  friend void PrintTo(const SerialCase& c, std::ostream* os) { *os << c.name; }
};

class UsbDeviceSerialTest : public ModelFixture, public ::testing::WithParamInterface<SerialCase> {};

TEST_P(UsbDeviceSerialTest, NamesTheAdapterOfTheConnectionOrTheOnlyOne) {
  const auto& c = GetParam();
  signIn();
  if (c.connect) connectHeadset();
  // Ports 2-0, 2-1 and so on stay clear of the headset's own port 1-4.
  for (std::size_t i = 0; i < c.extraAdapters.size(); ++i) attachAdapter("2-" + std::to_string(i), c.extraAdapters[i]);
  if (c.unplugHeadsetsAdapter) usbRegistry.detach("1-4");
  // Set directly instead of letting the clock run, so the watchdog gets no chance to drop the
  // connection in the row whose adapter is gone.
  model->usb = K7MacSDK::K7USB::headsetSerials();  // as the monitor reads it
  auto state = model->headsetState();
  EXPECT_EQ(state["connected"].get<bool>(), c.connect);
  EXPECT_EQ(state["usbAttached"].get<bool>(), !model->usb.empty());
  EXPECT_EQ(state["usbDeviceSerial"], c.usbDeviceSerial);
}

// With a connection, its own adapter counts or none: in ConnectedAdapterGone one other adapter
// remains and is still not named. Without a connection a single adapter is named, while two leave
// the serial empty.
INSTANTIATE_TEST_SUITE_P(
    Adapters, UsbDeviceSerialTest,
    ::testing::ValuesIn(std::vector<SerialCase>{
        {"ConnectedAndAttached", true, {}, false, kSerial},
        {"ConnectedBesideAnother", true, {"AAAAAA000001"}, false, kSerial},
        {"ConnectedAdapterGone", true, {"AAAAAA000001"}, true, ""},
        {"NotConnectedOneAdapter", false, {}, false, kSerial},
        {"NotConnectedTwoAdapters", false, {"AAAAAA000001"}, false, ""},
        {"NotConnectedNoAdapter", false, {}, true, ""},
    }),
    [](const auto& info) { return info.param.name; });

// --- connect ------------------------------------------------------------------------

TEST_F(ModelFixture, ConnectsTheHeadsetOfTheOneAdapterAndStartsTheWatchdog) {
  signIn();
  world.makeHeadset({.serial = "FEDCBA654321"});  // in range, but not this Mac's adapter
  connectHeadset();
  EXPECT_EQ(model->connectionSerial, kSerial);
  EXPECT_TRUE(headset->connected());
  EXPECT_TRUE(lastState()["connected"].get<bool>());
  EXPECT_EQ(lastState()["usbDeviceSerial"], kSerial);
  // Within a second the watchdog makes the headset the default device.
  world.runFor(1.0);
  EXPECT_EQ(defaultInput(), adapterAudio);
  EXPECT_EQ(defaultOutput(), adapterAudio);
}

TEST_F(ModelFixture, AnAdapterUnpluggedDuringTheScanFailsTheConnect) {
  signIn();
  // Starts the command without waiting for it, so that the adapter can be pulled while the scan is
  // under way.
  auto outcome = command("connectAsync");
  usbRegistry.detach("1-4");
  world.runUntil([&] { return outcome->done; }, 10);
  // The adapter was there when the command began, so this text can only come from a second look
  // after the scan.
  EXPECT_EQ(outcome->error, DesktopModel::kAdapterUnplugged);
  EXPECT_FALSE(model->connectionSerial);
}

TEST_F(ModelFixture, NoHeadsetOfTheAdapterInRangeFailsTheConnect) {
  signIn();
  usbRegistry.detach("1-4");
  attachAdapter("1-9", "AAAAAA000001");  // its headset is not in range
  // The fixture's headset is still in range but belongs to the other serial. It must not be taken
  // as a substitute.
  EXPECT_EQ(finish("connectAsync")->error, DesktopModel::kNoUniqueHeadset);
  EXPECT_FALSE(model->connectionSerial);
}

TEST_F(ModelFixture, TwoHeadsetsOfTheAdaptersSerialFailTheConnect) {
  signIn();
  // Together with the fixture's headset this makes two with one serial. Neither is picked, and the
  // failure is the same as for none.
  world.makeHeadset({.serial = kSerial});
  EXPECT_EQ(finish("connectAsync")->error, DesktopModel::kNoUniqueHeadset);
}

TEST_F(ModelFixture, AShutdownDuringTheScanCancelsTheConnectUntilTheNextSignIn) {
  signIn();
  auto connecting = command("connectAsync");
  auto shutdown = command("shutdownAsync");
  world.runUntil([&] { return connecting->done && shutdown->done; }, 10);
  // The shutdown signs out while the scan runs, and the waiting connect must end as cancelled
  // instead of connecting for nobody.
  EXPECT_TRUE(connecting->cancelled);
  EXPECT_FALSE(model->connectionSerial);
  EXPECT_TRUE(finish("connectAsync")->cancelled);  // signed out: the scan runs, then it is cancelled

  signIn();
  connectHeadset();
  EXPECT_EQ(model->connectionSerial, kSerial);
}

// --- the watchdog -------------------------------------------------------------------

class WatchdogTest : public ModelFixture {
 public:
  // The base class goes first because it prepares the model. Call, panel and default devices are
  // all brought into use, so that a test can see each of them kept or given up.
  void SetUp() override {
    ModelFixture::SetUp();
    signIn();
    connectHeadset();
    startCall();
    model->toggleOverlay();
    // Gives the watchdog its second to make the adapter the default device.
    world.runFor(1.0);
    ASSERT_EQ(defaultOutput(), adapterAudio);
  }
};

TEST_F(WatchdogTest, AnAdapterBackWithinThreeSecondsKeepsTheConnection) {
  usbRegistry.detach("1-4");
  world.runFor(2.0);  // two missed checks
  attachAdapter("1-4", kSerial);
  // Longer than three checks, so a drop that was merely delayed would show up as well.
  world.runFor(5.0);
  EXPECT_EQ(model->connectionSerial, kSerial);
  EXPECT_TRUE(model->session->translating);
  EXPECT_TRUE(model->floating());
}

TEST_F(WatchdogTest, ThreeMissedChecksDropTheConnection) {
  usbRegistry.detach("1-4");
  world.runFor(2.0);
  // Two missed checks are still tolerated; this pins the limit from below, and the next second
  // pins it from above.
  EXPECT_EQ(model->connectionSerial, kSerial);
  events.clear();
  world.runFor(1.0);  // the third
  EXPECT_FALSE(model->connectionSerial);
  // The Mac's own devices are back and the call has ended in the same second, before the link
  // itself is closed.
  EXPECT_EQ(defaultInput(), macMicrophone);
  EXPECT_EQ(defaultOutput(), macSpeakers);
  EXPECT_FALSE(model->session->translating);
  EXPECT_EQ(model->session->lastStopReason, "hardware_disconnected");
  EXPECT_FALSE(model->floating());
  // The link closes later than the model lets go, because the headset first gets its own sound
  // back.
  world.runFor(2.0);
  EXPECT_EQ(headset->routingFlags(), 5);  // its own sound, before the disconnect
  EXPECT_FALSE(headset->connected());
  EXPECT_FALSE(lastState()["connected"].get<bool>());
  EXPECT_FALSE(lastState()["overlayVisible"].get<bool>());
}

TEST_F(ModelFixture, TheWatchdogLeavesTheDefaultsAloneWhileThePageHoldsTheAudio) {
  signIn();
  connectHeadset();
  world.runFor(1.0);
  ASSERT_EQ(defaultOutput(), adapterAudio);
  auto claim = finish("beginExternalAudioAsync");
  ASSERT_EQ(claim->error, "");
  EXPECT_EQ(defaultOutput(), macSpeakers);  // given back to the page
  world.runFor(3.0);
  // Three more checks have passed with the adapter attached, and still the watchdog has not taken
  // the output back from the page.
  EXPECT_EQ(defaultOutput(), macSpeakers);
  finish("endExternalAudioAsync", {claim->value->get<std::string>()});
  world.runFor(1.0);
  // The claim held the watchdog off without ending it: one check after the release it takes the
  // default again.
  EXPECT_EQ(defaultOutput(), adapterAudio);
}

// --- the adapter attachment monitor ----------------------------------------------------------

TEST_F(ModelFixture, TheAttachmentMonitorReportsChangesOnly) {
  signIn();
  events.clear();
  // Several readings without a change must stay silent.
  world.runFor(3.0);
  EXPECT_TRUE(events.empty());

  usbRegistry.detach("1-4");
  world.runFor(1.0);
  // The adapter event comes first, followed by the full state that already reflects it.
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[0].type, "headset.usb");
  EXPECT_EQ(Json::parse(events[0].data), (Json{{"attached", false}}));
  EXPECT_EQ(events[1].type, "headset.state");
  EXPECT_FALSE(Json::parse(events[1].data)["usbAttached"].get<bool>());

  signIn();  // the same account again: still one monitor
  attachAdapter("1-4", kSerial);
  // Drops what the second sign-in sent. The count below then covers the monitor alone, where a
  // second monitor would show as two events.
  events.clear();
  world.runFor(1.0);
  EXPECT_EQ(countOf("headset.usb"), 1u);
  EXPECT_EQ(eventsOf("headset.usb")[0], (Json{{"attached", true}}));
}

TEST_F(ModelFixture, WakingSendsBothEventsEvenWithoutAChange) {
  // Called directly in place of a wake. Nothing was attached or detached, which would keep the
  // monitor silent, yet both events must go out.
  model->refreshUSB();
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[0].type, "headset.usb");
  EXPECT_EQ(Json::parse(events[0].data), (Json{{"attached", true}}));
  EXPECT_EQ(events[1].type, "headset.state");
  EXPECT_EQ(Json::parse(events[1].data)["usbDeviceSerial"], kSerial);
}

// --- disconnect and shutdown --------------------------------------------------------------

class TakeDownTest : public ModelFixture {
 public:
  void SetUp() override {
    ModelFixture::SetUp();
    signIn();
    connectHeadset();
    startCall();
    model->toggleOverlay();
    world.runFor(1.0);
    // Every event with the default output at its moment, to see what came first.
    model->setEmit([this](const std::string& type, const std::string& data) {
      // Both lists grow together, so outputs[i] is the default output at events[i]. Clearing one
      // of them later without the other would break that pairing.
      events.push_back({type, data});
      outputs.push_back(defaultOutput());
    });
    events.clear();
    // Taken after the setup, so the tests can count how far a command moves it.
    revision = model->revision;
  }

  std::vector<std::optional<platform::AudioDeviceID>> outputs;
  std::int64_t revision = 0;
};

TEST_F(TakeDownTest, DisconnectStopsEverythingInOrder) {
  auto outcome = command("disconnectAsync");
  // Counted before the clock moves: the revision, the serial and the watchdog change at once, and
  // only the headset's part is waited for.
  EXPECT_EQ(model->revision, revision + 1);
  EXPECT_FALSE(model->connectionSerial);
  EXPECT_TRUE(model->hardwareMonitor.isCancelled());
  EXPECT_TRUE(model->hardwareMonitor);  // cancelled, kept
  EXPECT_FALSE(outcome->done);          // waiting for the headset's own sound
  ASSERT_GE(events.size(), 3u);
  // The voice sample is reset first, then the devices go back, then the call stops, then the panel hides.
  EXPECT_EQ(events[0].type, "headset.voiceSample");
  // At the first event the devices have not yet been handed back.
  EXPECT_EQ(outputs[0], adapterAudio);
  // Finds the first event that reports the call as stopped. Events without the key count as still
  // translating, so those of other types are passed over.
  std::size_t stop = 1;
  while (stop < events.size() && Json::parse(events[stop].data).value("translating", true)) ++stop;
  ASSERT_LT(stop, events.size());
  // When the page learns of the stop, the sound is already back on the Mac's speakers.
  EXPECT_EQ(outputs[stop], macSpeakers);
  EXPECT_EQ(Json::parse(events[stop].data)["lastStopReason"], "service_shutdown");
  // The panel is still reported as visible here and hidden in the last event, which fixes the
  // order of the two.
  EXPECT_TRUE(Json::parse(events[stop].data)["overlayVisible"].get<bool>());
  EXPECT_FALSE(Json::parse(events.back().data)["overlayVisible"].get<bool>());

  world.runUntil([&] { return outcome->done; }, 5);
  EXPECT_EQ(headset->routingFlags(), 5);
  EXPECT_FALSE(headset->connected());
  EXPECT_EQ(events.back().type, "headset.state");
  EXPECT_FALSE(lastState()["connected"].get<bool>());
  EXPECT_EQ(lastState()["hardwareState"], "disconnected");
  EXPECT_EQ(model->identity, (std::vector<std::string>{kUser, kOrg}));  // still signed in
}

TEST_F(TakeDownTest, ShutdownSignsOutBeforeItDisconnects) {
  auto outcome = command("shutdownAsync");
  // One step is the disconnect's, as the test above shows, and one is the shutdown's own.
  EXPECT_EQ(model->revision, revision + 2);
  EXPECT_TRUE(model->identity.empty());
  EXPECT_TRUE(model->bearer.empty());
  EXPECT_FALSE(model->attachmentMonitor);
  // The session is reset (signed out, stopped) before the disconnect begins
  // with the voice sample, and before the devices go back.
  std::size_t signedOut = 0;
  // Finds the first state that is no longer ready. The type is tested first, so "ready" is looked
  // up in state events alone.
  while (signedOut < events.size() && (events[signedOut].type != "headset.state" ||
                                       Json::parse(events[signedOut].data)["ready"].get<bool>()))
    ++signedOut;
  std::size_t disconnecting = 0;
  while (disconnecting < events.size() && events[disconnecting].type != "headset.voiceSample") ++disconnecting;
  ASSERT_LT(disconnecting, events.size());
  // Together with the ASSERT above this also proves that signedOut is a valid index for the reads
  // below.
  EXPECT_LT(signedOut, disconnecting);
  auto reset = Json::parse(events[signedOut].data);
  EXPECT_FALSE(reset["translating"].get<bool>());
  EXPECT_EQ(reset["lastStopReason"], "service_shutdown");
  // The session is reset while the link is still up and the adapter is still the default output.
  EXPECT_TRUE(reset["connected"].get<bool>());
  EXPECT_EQ(outputs[signedOut], adapterAudio);
  world.runUntil([&] { return outcome->done; }, 5);
  EXPECT_EQ(outcome->error, "");
  EXPECT_FALSE(headset->connected());
  EXPECT_FALSE(model->session->configured);
  EXPECT_EQ(finish("connectAsync")->error, platform::CancellationError().what());
}

// A connect that arrives while a disconnect waits for the headset's own
// sound: the link still counts as connected, so it answers at once with the
// known headset, and the new connection wins over the old one's end.
TEST_F(TakeDownTest, AConnectDuringTheRestoreWaitConnectsAgain) {
  auto disconnecting = command("disconnectAsync");
  ASSERT_FALSE(disconnecting->done);
  auto connecting = command("connectAsync");
  world.runUntil([&] { return disconnecting->done && connecting->done; }, 5);
  EXPECT_EQ(disconnecting->error, "");
  EXPECT_EQ(connecting->error, "");
  EXPECT_EQ(model->connectionSerial, kSerial);
  // The one step is the disconnect's; connecting does not move the revision.
  EXPECT_EQ(model->revision, revision + 1);
  // The connect has already answered, but the hardware needs further time to be ready, up to
  // twenty seconds of virtual time.
  ASSERT_TRUE(world.runUntil([&] { return model->session->hardwareReady; }, 20));
  EXPECT_TRUE(lastState()["connected"].get<bool>());
  EXPECT_FALSE(model->session->translating);  // the disconnect ended the call
  // The new connection's watchdog runs: an unplugged adapter ends it again.
  usbRegistry.detach("1-4");
  // Three missed checks, one a second, and half a second to spare.
  world.runFor(3.5);
  EXPECT_FALSE(model->connectionSerial);
}

}  // namespace
