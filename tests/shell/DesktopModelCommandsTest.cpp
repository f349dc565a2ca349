// The page command table, one row per case: the method, its arguments as the
// page sends them, what the model was doing, and the reply or the exact
// failure text, with what the command changed. Every method of the table has
// at least one row; argument forms and guard orders have the rows that tell
// them apart.

#include <functional>
#include <ostream>
#include <regex>
#include <set>
#include <string>
#include <vector>

#include "platform/Errors.h"
#include "tests/shell/ModelFixture.h"

using namespace model_testing;
using platform::Json;

namespace {

// Taken from the platform at run time, so the rows compare against the platform's own wording.
// Rows that lack an argument, or send one that cannot be read, expect this text unless a guard or
// the session answers first.
const std::string kBadURL = platform::URLError::description(platform::URLError::Code::badURL);
const std::string kCancelled = platform::CancellationError().what();

// What the platform's JSON reader says of `text`.
std::string jsonError(const std::string& text) {
  // Runs the same reader on the same text as the page would send, so a row can demand the reader's
  // exact words without copying them here. StartWithOptionsThatAreNotJSON uses it with a lone
  // opening brace.
  try {
    platform::json::read(text);
  } catch (const std::exception& error) {
    return error.what();
  }
  // Reached when the text parses. In a CommandCase an empty error means success, so calling this
  // with valid JSON would turn a failure row into a row that expects the command to succeed.
  return "";
}

// Declared ahead because the two types need each other: the row's functions take the fixture by
// reference, and the fixture is parameterised by the row.
class CommandTableTest;

// The rows fill these fields by position, with {} for a skipped arrange, so a new field belongs at
// the end and with a default. Put in the middle, it would shift the values of the existing rows.
struct CommandCase {
  // Becomes part of the GoogleTest test name, so it must consist of letters, digits and
  // underscores and be unique within one instantiation.
  std::string name;
  std::string method;
  std::vector<std::string> args;
  // Prepares the model before the command. An empty function is skipped. Because std::function can
  // call a member function on its first argument, a row may give &CommandTableTest::connected here
  // as well as a lambda.
  std::function<void(CommandTableTest&)> arrange = {};
  std::string error = {};  // the exact failure text; empty: the command succeeds
  // Runs after failures too, with a null reply, so that a row can show what a refused command left
  // untouched.
  std::function<void(CommandTableTest&, const Json& reply)> check = {};
  // GoogleTest finds this by argument lookup and prints the row's name in a failure message;
  // without it the parameter would be shown as raw bytes.
  friend void PrintTo(const CommandCase& c, std::ostream* os) { *os << c.name; }
};

// GoogleTest builds a new fixture object for each row, so the two fields below start at zero each
// time. The members are public because the rows' lambdas live outside the class.
class CommandTableTest : public ModelFixture, public ::testing::WithParamInterface<CommandCase> {
 public:
  // A member under its own name, so that rows can pass it as a pointer for arrange.
  void signedIn() { signIn(); }
  void connected() {
    signIn();
    connectHeadset();
  }
  // Judges by a trace the scan leaves behind: the link has a central once a scan has been started,
  // and still has it after the scan has ended. It therefore answers whether one was started, not
  // whether one is running.
  bool scanned() const { return model->headset->central != nullptr; }
  std::size_t stateEvents() const { return countOf("headset.state"); }

  // Number of events at the moment arrange has finished. A check compares it with events.size() to
  // show that the command itself sent nothing, even when arrange did.
  std::size_t eventsBefore = 0;
  // A value that arrange saves for the row's check, such as the link's generation before a second
  // connect.
  std::int64_t mark = 0;
};

// Runs one row: arrange, count the events so far, run the command to its end, compare the error,
// then let the row look at the reply and the model.
TEST_P(CommandTableTest, AnswersAsTheTableSays) {
  const auto& c = GetParam();
  if (c.arrange) c.arrange(*this);
  // A failed ASSERT inside a helper only returns from that helper. Without this line the command
  // would run on a half-prepared model and report a misleading second failure.
  if (HasFatalFailure()) return;
  // Must come after arrange, whose own events would otherwise be counted as the command's.
  eventsBefore = events.size();
  auto outcome = finish(c.method, c.args);
  // Stops here if the command is still pending, since its error and value would mean nothing yet.
  ASSERT_TRUE(outcome->done);
  // Compared for success rows as well: their expected text is empty, so an unexpected failure
  // shows its message here.
  EXPECT_EQ(outcome->error, c.error);
  // A command without a value reaches the check as JSON null. The comparison of the error above is
  // what tells a failure from a success that has nothing to say.
  if (c.check) c.check(*this, outcome->value.value_or(Json()));
}

// For rows that have nothing to verify beyond success and a null reply.
void noReply(CommandTableTest&, const Json& reply) { EXPECT_TRUE(reply.is_null()); }

// Shared by the commands that answer with the whole state. The reply is compared with the state
// computed after the command, so an answer put together before the change took effect fails.
void stateReply(CommandTableTest& t, const Json& reply) {
  // Returns from this helper alone; the calling check goes on with its own expectations.
  ASSERT_TRUE(reply.is_object());
  // The session's keys, the link's metadata and the model's five keys, as they are now.
  EXPECT_EQ(reply, t.model->headsetState());
  // Equality cannot notice a key missing on both sides, so the keys are also looked up one by one.
  for (const char* key : {"translating", "turns", "hardwareState", "connected", "usbAttached", "usbDeviceSerial",
                          "externalAudioBusy", "overlayVisible"})
    EXPECT_TRUE(reply.contains(key)) << key;
}

// Accepts upper-case hexadecimal in groups of 8-4-4-4-12 and nothing around it, since regex_match
// must cover the whole text. The string test comes first because reading a string out of another
// JSON type throws.
bool isUUID(const Json& reply) {
  return reply.is_string() &&
         std::regex_match(reply.get<std::string>(), std::regex("[0-9A-F]{8}-[0-9A-F]{4}-[0-9A-F]{4}-[0-9A-F]{4}-[0-9A-F]{12}"));
}

// The parameters leave out the organisation, but the returned list has it in second place, as
// configureAsync expects. So configureArgs("u-2") gives u-2, kOrg, kCenter, kToken, and changing
// the token means passing all three.
std::vector<std::string> configureArgs(const std::string& user = kUser, const std::string& center = kCenter,
                                       const std::string& token = kToken) {
  return {user, kOrg, center, token};
}

// Builds its rows anew on each call; it is called for the instantiation and again by
// EveryMethodHasACase, so building rows must have no side effects.
std::vector<CommandCase> statusCases() {
  return {
      {"Capabilities", "getCapabilitiesAsync", {}, {}, "",
       [](CommandTableTest&, const Json& reply) {
         // Compared as text instead of as JSON values, which also pins the order of the keys and
         // the form of the numbers: 3 would not match 3.0. The two raw literals join into one
         // string.
         EXPECT_EQ(platform::json::dump(reply),
                   R"({"continuousCallsSupported":true,"featureVersion":3,"hardwareDiscoverySupported":true,)"
                   R"("overlaySupported":true,"protocolVersion":2,"pushToTalkSupported":true,"supported":true})");
       }},
      {"Snapshot", "getSnapshotAsync", {}, {}, "", stateReply},
      {"AudioPathNeedsItsKind", "checkAudioPathAsync", {}, {}, kBadURL},
      {"UsbAttachment", "getUsbAttachmentAsync", {}, {}, "",
       [](CommandTableTest&, const Json& reply) { EXPECT_EQ(reply, (Json{{"attached", true}, {"serial", kSerial}})); }},
      {"UsbAttachmentOfTwoGivesTheSmallerSerial", "getUsbAttachmentAsync", {},
       [](CommandTableTest& t) { t.attachAdapter("1-5", "AAAAAA000001"); }, "",
       [](CommandTableTest&, const Json& reply) {
         // The adapter added last, on the later port 1-5, is the one reported, so the choice
         // follows the serial's text and not the port or the order of attachment.
         EXPECT_EQ(reply, (Json{{"attached", true}, {"serial", "AAAAAA000001"}}));
       }},
      {"UsbAttachmentOfNone", "getUsbAttachmentAsync", {}, [](CommandTableTest& t) { t.usbRegistry.detach("1-4"); }, "",
       [](CommandTableTest&, const Json& reply) { EXPECT_EQ(reply, (Json{{"attached", false}, {"serial", ""}})); }},
      {"Readiness", "getHeadsetReadinessAsync", {}, {}, "",
       [](CommandTableTest&, const Json& reply) {
         // A microphone choice not yet made counts as denied.
         EXPECT_EQ(reply, (Json{{"bluetooth", "on"}, {"usbAdapter", "attached"}, {"microphone", "denied"},
                                {"speakerVolume", nullptr}}));
       }},
      {"ReadinessBluetoothRestrictedMicrophoneGranted", "getHeadsetReadinessAsync", {},
       [](CommandTableTest& t) {
         // Bluetooth and microphone are set together because their answers are separate keys: one
         // can be refused while the other is granted.
         t.world.bluetooth().setAuthorization(platform::BluetoothAuthorization::restricted);
         t.microphone.status = platform::MicrophoneAuthorization::authorized;
       },
       "",
       [](CommandTableTest&, const Json& reply) {
         // Restricted and denied both come out as "unauthorized"; the next row covers denied.
         EXPECT_EQ(reply["bluetooth"], "unauthorized");
         EXPECT_EQ(reply["microphone"], "granted");
       }},
      {"ReadinessBluetoothDeniedNoAdapter", "getHeadsetReadinessAsync", {},
       [](CommandTableTest& t) {
         t.world.bluetooth().setAuthorization(platform::BluetoothAuthorization::denied);
         t.usbRegistry.detach("1-4");
       },
       "",
       [](CommandTableTest&, const Json& reply) {
         EXPECT_EQ(reply["bluetooth"], "unauthorized");
         // A detached adapter gives "missing" here, against "attached" in the Readiness row.
         EXPECT_EQ(reply["usbAdapter"], "missing");
       }},
      {"ReadinessBluetoothNotDeterminedIsOn", "getHeadsetReadinessAsync", {},
       [](CommandTableTest& t) { t.world.bluetooth().setAuthorization(platform::BluetoothAuthorization::notDetermined); },
       "", [](CommandTableTest&, const Json& reply) { EXPECT_EQ(reply["bluetooth"], "on"); }},
      {"MicrophoneGranted", "requestMicrophoneAsync", {}, {}, "",
       [](CommandTableTest& t, const Json& reply) {
         EXPECT_TRUE(reply.is_null());
         // The null reply alone would also fit a command that did nothing; the counter shows that
         // access was requested, and once.
         EXPECT_EQ(t.microphone.requests, 1u);
       }},
      {"MicrophoneRefused", "requestMicrophoneAsync", {},
       [](CommandTableTest& t) { t.microphone.answer = platform::ScriptedMicrophoneAccess::Answer::refuse; },
       "请在系统设置中允许麦克风"},
      {"BluetoothAllowedDoesNotScan", "requestBluetoothAsync", {}, {}, "",
       [](CommandTableTest& t, const Json& reply) {
         EXPECT_TRUE(reply.is_null());
         // With permission already given there is nothing to ask for, so the command must answer
         // without starting the radio. The denied row below expects the same.
         EXPECT_FALSE(t.scanned());
       }},
      {"BluetoothDeniedDoesNotScan", "requestBluetoothAsync", {},
       [](CommandTableTest& t) { t.world.bluetooth().setAuthorization(platform::BluetoothAuthorization::denied); }, "",
       [](CommandTableTest& t, const Json&) { EXPECT_FALSE(t.scanned()); }},
      {"BluetoothNotDeterminedScansOnce", "requestBluetoothAsync", {},
       [](CommandTableTest& t) { t.world.bluetooth().setAuthorization(platform::BluetoothAuthorization::notDetermined); },
       "",
       [](CommandTableTest& t, const Json& reply) {
         EXPECT_TRUE(reply.is_null());
         // An undecided permission is the one case here in which the command starts a scan. By the
         // time it replies the scan has ended again, though the central remains.
         EXPECT_TRUE(t.scanned());
         EXPECT_FALSE(t.model->headset->scanning);
       }},
      {"SettingsForBluetooth", "openSystemSettingsAsync", {"bluetooth"}, {}, "",
       [](CommandTableTest& t, const Json& reply) {
         EXPECT_TRUE(reply.is_null());
         // Comparing the whole list also fails if a second pane was opened.
         EXPECT_EQ(t.settingsOpened, std::vector<platform::SettingsPane>{platform::SettingsPane::bluetooth});
       }},
      {"SettingsForAnythingElseIsTheMicrophone", "openSystemSettingsAsync", {"Bluetooth"}, {}, "",
       [](CommandTableTest& t, const Json&) {
         // The match is exact: a capital B is enough to end up at the microphone pane, without an
         // error.
         EXPECT_EQ(t.settingsOpened, std::vector<platform::SettingsPane>{platform::SettingsPane::microphonePrivacy});
       }},
      {"SettingsForEmptyTextIsTheMicrophone", "openSystemSettingsAsync", {""}, {}, "",
       [](CommandTableTest& t, const Json&) {
         // Empty text still counts as an argument, so it takes the default pane.
         // SettingsNeedsATarget sends no argument at all, fails with kBadURL and opens nothing.
         EXPECT_EQ(t.settingsOpened, std::vector<platform::SettingsPane>{platform::SettingsPane::microphonePrivacy});
       }},
      {"SettingsNeedsATarget", "openSystemSettingsAsync", {}, {}, kBadURL,
       [](CommandTableTest& t, const Json&) { EXPECT_TRUE(t.settingsOpened.empty()); }},
  };
}

std::vector<CommandCase> accountCases() {
  return {
      {"Configure", "configureAsync", configureArgs(), {}, "",
       [](CommandTableTest& t, const Json& reply) {
         // First the reply against the model, then the model against the arguments, so that a
         // state which agrees with itself but belongs to the wrong account is caught.
         stateReply(t, reply);
         EXPECT_EQ(t.model->identity, (std::vector<std::string>{kUser, kOrg}));
         EXPECT_EQ(t.model->bearer, kToken);
         EXPECT_EQ(t.model->session->user, kUser);
         EXPECT_EQ(t.model->session->center, kCenter);
         EXPECT_TRUE(t.model->attachmentMonitor);
         // The attached serials are already known when configure replies; the page need not wait
         // for the monitor's first change.
         EXPECT_EQ(t.model->usb, std::set<std::string>{kSerial});
       }},
      {"ConfigureWithThreeArguments", "configureAsync", {kUser, kOrg, kCenter}, {}, kBadURL,
       [](CommandTableTest& t, const Json&) {
         // Neither the model nor the session may have taken anything from an incomplete call.
         EXPECT_TRUE(t.model->identity.empty());
         EXPECT_FALSE(t.model->session->configured);
       }},
      {"ConfigureForAnotherCentre", "configureAsync", configureArgs(kUser, "https://elsewhere.example"), {}, kBadURL,
       [](CommandTableTest& t, const Json&) { EXPECT_FALSE(t.model->session->configured); }},
      {"ConfigureWithATrailingSlash", "configureAsync", configureArgs(kUser, std::string(kCenter) + "/"), {}, kBadURL},
      {"ConfigureRefusedBySession", "configureAsync", configureArgs(kUser, kCenter, ""), {},
       "请登录并使用有效的 HTTPS Center",
       [](CommandTableTest& t, const Json&) {
         // Here the session does the refusing, because of the empty token. The model must not stay
         // signed in without it: no identity, no bearer, no running monitor.
         EXPECT_TRUE(t.model->identity.empty());
         EXPECT_TRUE(t.model->bearer.empty());
         EXPECT_FALSE(t.model->attachmentMonitor);
       }},
      {"ConfigureAnotherAccountDisconnectsFirst", "configureAsync", configureArgs("u-2"), &CommandTableTest::connected,
       "",
       [](CommandTableTest& t, const Json&) {
         // Arrange connected a headset as the first account. The new account must not inherit that
         // connection, so both the serial and the link are checked along with the identity.
         EXPECT_EQ(t.model->identity, (std::vector<std::string>{"u-2", kOrg}));
         EXPECT_EQ(t.model->session->user, "u-2");
         EXPECT_FALSE(t.model->connectionSerial);
         EXPECT_FALSE(t.model->headset->connected);
       }},
      {"ConfigureTheSameAccountKeepsTheHeadset", "configureAsync", configureArgs(), &CommandTableTest::connected, "",
       [](CommandTableTest& t, const Json& reply) {
         // Signing in again with the same user and organisation must leave a working connection
         // alone, unlike the row above.
         EXPECT_EQ(t.model->connectionSerial, kSerial);
         EXPECT_TRUE(reply["connected"].get<bool>());
       }},
      {"DiscoverKeepsTheAttachedAdaptersHeadsets", "discoverHardwareAsync", {},
       [](CommandTableTest& t) { t.world.makeHeadset({.serial = "FEDCBA654321"}); }, "",
       [](CommandTableTest&, const Json& reply) {
         // Two headsets are in range but one adapter is attached, so FEDCBA654321 has to be
         // filtered out. The ASSERT also guards the reads of reply[0] below.
         ASSERT_EQ(reply.size(), 1u);
         EXPECT_EQ(reply[0]["serial"], kSerial);
         EXPECT_TRUE(reply[0]["id"].is_string());
       }},
      {"DiscoverWithoutAdapterStillScans", "discoverHardwareAsync", {},
       [](CommandTableTest& t) { t.usbRegistry.detach("1-4"); }, "",
       [](CommandTableTest& t, const Json& reply) {
         // No adapter means no serial to match, which yields an empty array and not an error.
         EXPECT_EQ(reply, Json::array());
         EXPECT_TRUE(t.scanned());
       }},
      {"ConnectWhileConnectedDoesNothing", "connectAsync", {},
       [](CommandTableTest& t) {
         t.connected();
         // Saved after the connection is up. Taken earlier, it would differ from the value in the
         // check even if the command did nothing.
         t.mark = t.model->headset->generation;  // a new connection moves it
       },
       "",
       [](CommandTableTest& t, const Json& reply) {
         EXPECT_TRUE(reply.is_null());
         EXPECT_EQ(t.model->headset->generation, t.mark);
         EXPECT_EQ(t.model->headset->state, "ready");
       }},
      {"ConnectWithoutAdapter", "connectAsync", {}, [](CommandTableTest& t) {
         // Signed in first, so that the missing adapter is the one thing in the way. The adapter
         // is checked before the scan, which is why no central exists afterwards.
         t.signIn();
         t.usbRegistry.detach("1-4");
       },
       "未检测到耳机，请将耳机接入这台 Mac 后重试", [](CommandTableTest& t, const Json&) { EXPECT_FALSE(t.scanned()); }},
      {"ConnectWithTwoAdaptersDoesNotScan", "connectAsync", {},
       [](CommandTableTest& t) {
         t.signIn();
         // Signed in and with a second adapter, so the refusal comes from the count of adapters,
         // again before a scan.
         t.attachAdapter("1-5", "AAAAAA000001");
       },
       "请只保留一副耳机接入这台 Mac", [](CommandTableTest& t, const Json&) { EXPECT_FALSE(t.scanned()); }},
      {"ConnectSignedOutScansThenIsCancelled", "connectAsync", {}, {}, kCancelled,
       [](CommandTableTest& t, const Json&) {
         // The scan did run: being signed out is noticed after it, as a cancellation, whereas the
         // adapter rows above fail before it. Moving the sign-in check forward would change this
         // row.
         EXPECT_TRUE(t.scanned());
         EXPECT_FALSE(t.model->connectionSerial);
       }},
      {"Connect", "connectAsync", {}, &CommandTableTest::signedIn, "",
       [](CommandTableTest& t, const Json& reply) {
         EXPECT_TRUE(reply.is_null());
         // A successful connect records the serial and leaves the watchdog running.
         EXPECT_EQ(t.model->connectionSerial, kSerial);
         EXPECT_TRUE(t.model->hardwareMonitor);
       }},
      {"Disconnect", "disconnectAsync", {}, &CommandTableTest::connected, "",
       [](CommandTableTest& t, const Json& reply) {
         EXPECT_TRUE(reply.is_null());
         EXPECT_FALSE(t.model->connectionSerial);
         // Looks at the last state sent to the page, because the command's own reply is null and
         // tells it nothing.
         EXPECT_FALSE(t.lastState()["connected"].get<bool>());
       }},
      {"StartNeedsOptions", "startAsync", {}, &CommandTableTest::connected, kBadURL},
      {"StartSignedOutIsCancelled", "startAsync", {"{}"}, {}, kCancelled},
      {"StartWithoutHeadset", "startAsync", {"{}"}, &CommandTableTest::signedIn, "请连接耳机并结束其他音频后重试"},
      {"StartWithOptionsThatAreNotJSON", "startAsync", {"{"}, &CommandTableTest::connected, jsonError("{"),
       [](CommandTableTest& t, const Json&) { EXPECT_FALSE(t.model->audioRoute->isSelected); }},
      {"StartACall", "startAsync", {platform::json::dump(callOptions())}, &CommandTableTest::connected, "",
       [](CommandTableTest& t, const Json& reply) {
         // This start returns the whole state, so the page has the running call without waiting
         // for an event.
         stateReply(t, reply);
         EXPECT_TRUE(reply["translating"].get<bool>());
         EXPECT_TRUE(t.model->audioRoute->isSelected);  // the headset is the default device of a call
         EXPECT_FALSE(t.model->earbudOutput);
       }},
      {"StopNeedsAReason", "stopAsync", {}, {}, kBadURL},
      {"Stop", "stopAsync", {"user_stop"},
       [](CommandTableTest& t) {
         // The headset has to be connected first, since a start without one is refused, as
         // StartWithoutHeadset shows.
         t.connected();
         t.startCall();
       },
       "",
       [](CommandTableTest& t, const Json& reply) {
         stateReply(t, reply);
         EXPECT_FALSE(reply["translating"].get<bool>());
         // The command's argument comes back as the stop reason, so the page can tell its own stop
         // from one made by the model.
         EXPECT_EQ(reply["lastStopReason"], "user_stop");
       }},
      {"Shutdown", "shutdownAsync", {}, &CommandTableTest::connected, "",
       [](CommandTableTest& t, const Json& reply) {
         // Shutdown undoes what configure set up: identity, session and attachment monitor.
         EXPECT_TRUE(reply.is_null());
         EXPECT_TRUE(t.model->identity.empty());
         EXPECT_FALSE(t.model->session->configured);
         EXPECT_FALSE(t.model->attachmentMonitor);
       }},
  };
}

std::vector<CommandCase> settingsCases() {
  // Makes a row for an accepted gain. The text cannot serve as a test name because of its dots, so
  // the name uses the expected value in hundredths: 0.25 gives SpeakerGain25 and 1.5 gives
  // SpeakerGain150. The cast cuts off the rest, so two values that agree to that point would
  // collide.
  auto speakerGain = [](std::string text, double expected) {
    return CommandCase{"SpeakerGain" + std::to_string(static_cast<int>(expected * 100)), "setSpeakerGainAsync", {text},
                       {}, "",
                       [expected](CommandTableTest& t, const Json& reply) {
                         EXPECT_TRUE(reply.is_null());
                         // Exact comparison works because 0.25, 1.5 and 2 have exact binary forms.
                         // The text 0x1.8p0 is hexadecimal: 1 + 8/16 = 1.5, times two to the power
                         // 0.
                         EXPECT_EQ(t.model->session->speakerGain, expected);
                       }};
  };
  // Makes a row for a refused gain and checks that the gain still has its initial 1.0. Two kinds
  // of refusal are told apart: 2.0001 and 0.2 are numbers outside the range, while nan, inf,
  // surrounding spaces, empty text and a missing argument fail with kBadURL.
  auto speakerGainRefused = [](std::string name, std::vector<std::string> args, std::string error) {
    return CommandCase{"SpeakerGain" + name, "setSpeakerGainAsync", std::move(args), {}, std::move(error),
                       [](CommandTableTest& t, const Json&) { EXPECT_EQ(t.model->session->speakerGain, 1.0); }};
  };
  return {
      {"StartOptions", "setStartOptionsAsync", {kUser, kOrg, R"({"voice":"Ethan","other":1})"},
       &CommandTableTest::signedIn, "",
       [](CommandTableTest& t, const Json& reply) {
         EXPECT_TRUE(reply.is_null());
         // The unknown key "other" is dropped without an error and "voice" is kept, so the session
         // holds less than the page sent.
         EXPECT_EQ(t.model->session->startOptions, (Json{{"voice", "Ethan"}}));
       }},
      {"StartOptionsOfAnotherOrganisation", "setStartOptionsAsync", {kUser, "org-2", "{}"}, &CommandTableTest::signedIn,
       "当前企业已变化，请重新准备"},
      {"StartOptionsNeedTheirJSON", "setStartOptionsAsync", {kUser, kOrg}, &CommandTableTest::signedIn, kBadURL},
      {"ConversationModeOutsideFaceToFace", "setConversationModeAsync", {"talk"}, {}, "请先开始面对面翻译"},
      {"ConversationModeNeedsAMode", "setConversationModeAsync", {}, {}, kBadURL},
      {"PlaybackOnlyExactTrue", "setPlaybackAsync", {"true", "TRUE", "1", "false"}, {}, "",
       [](CommandTableTest& t, const Json&) {
         // Anything but the exact text "true" means off and is not an error. Of the four
         // arguments, "TRUE" and "1" therefore end up false just like "false".
         EXPECT_EQ(t.model->session->playback, (QuorvaneLiveSession::PlaybackMap{{"micOriginal", true},
                                                                                 {"micTranslated", false},
                                                                                 {"spkOriginal", false},
                                                                                 {"spkTranslated", false}}));
       }},
      {"PlaybackWithThreeFlagsSetsNothing", "setPlaybackAsync", {"true", "true", "true"}, {}, kBadURL,
       [](CommandTableTest& t, const Json&) {
         // These are the initial settings. Had the three flags been applied before the count was
         // checked, micOriginal would now be true.
         EXPECT_FALSE(t.model->session->playback["micOriginal"]);
         EXPECT_TRUE(t.model->session->playback["spkTranslated"]);
       }},
      speakerGain("0.25", 0.25),
      speakerGain("2", 2.0),
      speakerGain("0x1.8p0", 1.5),
      speakerGainRefused("AboveTwo", {"2.0001"}, "外放音量超出范围"),
      speakerGainRefused("BelowAQuarter", {"0.2"}, "外放音量超出范围"),
      speakerGainRefused("NotANumber", {"nan"}, kBadURL),
      speakerGainRefused("Infinite", {"inf"}, kBadURL),
      speakerGainRefused("LeadingSpace", {" 1"}, kBadURL),
      speakerGainRefused("TrailingSpace", {"1 "}, kBadURL),
      speakerGainRefused("Empty", {""}, kBadURL),
      speakerGainRefused("Missing", {}, kBadURL),
      {"GainWithLetters", "setGainAsync", {"1", "loud"}, {}, kBadURL,
       [](CommandTableTest& t, const Json&) { EXPECT_EQ(t.model->session->peerGain, 1.0); }},
      {"GainRefusedBySession", "setGainAsync", {"3", "1"}, {}, "译声音量须为 25%–200%"},
      {"Gain", "setGainAsync", {"0.5", "1.5"}, {}, "",
       [](CommandTableTest& t, const Json&) {
         // The first argument is the local gain, the second the peer's; different values make a
         // swap visible.
         EXPECT_EQ(t.model->session->localGain, 0.5);
         EXPECT_EQ(t.model->gainPeer, 1.5);  // through the session's gain callback
       }},
      {"SpeedsRefusedBySession", "setPlaybackSpeedsAsync", {"0.5", "1"}, {}, "译声速度须在 0.8 倍至 1.4 倍之间"},
      {"SpeedsNeedTwo", "setPlaybackSpeedsAsync", {"1"}, {}, kBadURL},
      {"Speeds", "setPlaybackSpeedsAsync", {"1.2", "0.9"}, {}, "",
       [](CommandTableTest& t, const Json&) { EXPECT_EQ(t.model->session->peerSpeed, 0.9); }},
      {"DraftSettingsWithALetterModeReachTheSession", "setDraftSettingsAsync", {"x", "zh", "ja"}, {},
       "请结束翻译后设置有效的语言"},
      {"DraftSettingsNeedThreeArguments", "setDraftSettingsAsync", {"1", "zh"}, {}, kBadURL},
      {"DraftSettings", "setDraftSettingsAsync", {"+1", "zh", "ja"}, {}, "",
       [](CommandTableTest& t, const Json&) {
         // The text "+1" is read as 1. The letter mode in the row above is not turned away as a
         // bad argument but passed on, so the failure there has the session's own wording.
         EXPECT_EQ(t.model->session->mode, 1);
         EXPECT_EQ(t.model->session->peerLanguage, "ja");
       }},
      {"LanguagesRefusedBySession", "setLanguagesAsync", {"zh", "zh"}, {}, "请选择不同的有效语言"},
      {"LanguagesNeedTwo", "setLanguagesAsync", {"zh"}, {}, kBadURL},
      {"Languages", "setLanguagesAsync", {"zh", "ja"}, {}, "",
       [](CommandTableTest& t, const Json& reply) {
         // Unlike the gain and speed commands, this one and setPeerVoiceAsync answer with the
         // state.
         stateReply(t, reply);
         EXPECT_EQ(t.model->session->peerLanguage, "ja");
       }},
      {"PeerVoiceRefusedBySession", "setPeerVoiceAsync", {"Cherry", "cloned"}, {}, "对方译声音色模式无效"},
      {"PeerVoiceNeedsItsMode", "setPeerVoiceAsync", {"Cherry"}, {}, kBadURL},
      {"PeerVoice", "setPeerVoiceAsync", {"default", "realtime"}, {}, "",
       [](CommandTableTest& t, const Json& reply) {
         stateReply(t, reply);
         EXPECT_EQ(t.model->session->peerVoiceMode, "realtime");
       }},
  };
}

std::vector<CommandCase> historyAndSampleCases() {
  // Sets the session's flag directly instead of starting a call, which would need a connected
  // headset. The sign-in keeps that flag the only cause for the guard to refuse.
  auto translating = [](CommandTableTest& t) {
    t.signIn();
    t.model->session->translating = true;
  };
  return {
      {"ReadHistory", "readHistoryAsync", {}, &CommandTableTest::signedIn, "",
       [](CommandTableTest&, const Json& reply) { EXPECT_EQ(reply, Json::array()); }},
      {"ClearHistory", "clearHistoryAsync", {}, &CommandTableTest::signedIn, "", noReply},
      {"RemoveHistory", "removeHistoryAsync", {"live_none"}, &CommandTableTest::signedIn, "", noReply},
      {"RemoveHistoryNeedsAnIdentifier", "removeHistoryAsync", {}, {}, kBadURL},
      {"ShowOverlay", "showOverlayAsync", {}, {}, "",
       [](CommandTableTest& t, const Json& reply) {
         EXPECT_TRUE(reply.is_null());
         EXPECT_TRUE(t.model->floating());
         // One change of the panel is announced once. Nothing in this row sends events beforehand,
         // so the total can be used.
         EXPECT_EQ(t.stateEvents(), 1u);
         EXPECT_TRUE(t.lastState()["overlayVisible"].get<bool>());
       }},
      {"ShowOverlayWhileShownChangesNothing", "showOverlayAsync", {}, [](CommandTableTest& t) { t.model->toggleOverlay(); },
       "",
       [](CommandTableTest& t, const Json&) {
         EXPECT_TRUE(t.model->floating());
         // Arrange has already shown the panel and sent its event, so the count is compared with
         // eventsBefore and not with zero.
         EXPECT_EQ(t.events.size(), t.eventsBefore);
       }},
      {"HideOverlay", "hideOverlayAsync", {}, [](CommandTableTest& t) { t.model->toggleOverlay(); }, "",
       [](CommandTableTest& t, const Json&) {
         EXPECT_FALSE(t.model->floating());
         EXPECT_FALSE(t.lastState()["overlayVisible"].get<bool>());
       }},
      {"HideOverlayWhileHiddenSendsNothing", "hideOverlayAsync", {}, {}, "",
       [](CommandTableTest& t, const Json& reply) {
         EXPECT_TRUE(reply.is_null());
         // No arrange here, hence no earlier events: hiding a hidden panel must leave the list
         // empty.
         EXPECT_TRUE(t.events.empty());
       }},
      {"VoiceSampleState", "getVoiceSampleAsync", {}, {}, "",
       [](CommandTableTest& t, const Json& reply) {
         // The reply is a string that contains JSON, not a JSON object, so it is compared with the
         // sample's text as it stands.
         ASSERT_TRUE(reply.is_string());
         EXPECT_EQ(reply.get<std::string>(), t.model->sample->stateJSON());
       }},
      {"ClearVoiceSample", "clearVoiceSampleAsync", {}, {}, "",
       [](CommandTableTest& t, const Json& reply) {
         EXPECT_TRUE(reply.is_null());
         // The event wraps the same text under the key "json".
         EXPECT_EQ(t.eventsOf("headset.voiceSample").back(), (Json{{"json", t.model->sample->stateJSON()}}));
       }},
      {"RecordSignedOutFailsTheGuardBeforeTheArgument", "recordVoiceSampleAsync", {}, {}, "请结束当前音频后再使用音色样本"},
      {"RecordWhileTranslatingFailsTheGuard", "recordVoiceSampleAsync", {}, translating, "请结束当前音频后再使用音色样本"},
      {"RecordWhileDrainingFailsTheGuard", "recordVoiceSampleAsync", {"10"},
       [](CommandTableTest& t) {
         // Signed in, so that the draining playout is what the guard objects to. The same flag
         // does not stop beginExternalAudioAsync further down.
         t.signIn();
         t.model->session->playoutDraining = true;
       },
       "请结束当前音频后再使用音色样本"},
      {"RecordWhileAudioIsClaimedFailsTheGuard", "recordVoiceSampleAsync", {"10"},
       [](CommandTableTest& t) {
         // Signed in here too, leaving the page's claim on the audio as the reason for the
         // refusal.
         t.signIn();
         t.model->claimExternalAudio();
       },
       "请结束当前音频后再使用音色样本"},
      {"RecordNeedsItsLength", "recordVoiceSampleAsync", {}, &CommandTableTest::signedIn, kBadURL},
      {"RecordWithAMalformedLengthReachesTheSample", "recordVoiceSampleAsync", {"ten"}, &CommandTableTest::signedIn,
       "请选择10、15或20秒录音"},
      {"PlayWithoutASample", "playVoiceSampleAsync", {}, &CommandTableTest::signedIn, "请先录制音色样本，并结束录音或上传"},
      {"PlayWhileTranslatingFailsTheGuard", "playVoiceSampleAsync", {}, translating, "请结束当前音频后再使用音色样本"},
      {"SyntheticSampleNeverLoads", "loadSyntheticVoiceSampleAsync", {}, &CommandTableTest::signedIn,
       "合成验收样本仅限调试构建"},
      {"SyntheticSampleSignedOutFailsTheGuard", "loadSyntheticVoiceSampleAsync", {}, {}, "请结束当前音频后再使用音色样本"},
      {"UploadNeedsItsName", "uploadVoiceSampleAsync", {}, &CommandTableTest::signedIn, kBadURL},
      {"UploadNeedsTheConsent", "uploadVoiceSampleAsync", {"My voice"}, &CommandTableTest::signedIn, kBadURL},
      {"UploadSignedOutFailsTheGuard", "uploadVoiceSampleAsync", {"My voice", "true"}, {},
       "请结束当前音频后再使用音色样本"},
      {"BeginExternalAudio", "beginExternalAudioAsync", {}, {}, "",
       [](CommandTableTest& t, const Json& reply) {
         EXPECT_TRUE(isUUID(reply));
         // The page is given the very token the model holds; it needs it to end the claim.
         EXPECT_EQ(t.model->externalAudio, reply.get<std::string>());
       }},
      {"BeginExternalAudioTwice", "beginExternalAudioAsync", {}, [](CommandTableTest& t) { t.model->claimExternalAudio(); },
       "请先结束当前音频"},
      {"BeginExternalAudioWhileTranslating", "beginExternalAudioAsync", {},
       [](CommandTableTest& t) { t.model->session->translating = true; }, "请先结束当前音频",
       [](CommandTableTest& t, const Json&) { EXPECT_FALSE(t.model->externalAudio); }},
      {"BeginExternalAudioWhileDrainingIsAllowed", "beginExternalAudioAsync", {},
       [](CommandTableTest& t) { t.model->session->playoutDraining = true; }, "",
       [](CommandTableTest&, const Json& reply) { EXPECT_TRUE(isUUID(reply)); }},
      {"EndExternalAudioWithAnotherToken", "endExternalAudioAsync", {"00000000-0000-0000-0000-000000000000"},
       [](CommandTableTest& t) { t.model->claimExternalAudio(); }, "",
       [](CommandTableTest& t, const Json& reply) {
         EXPECT_TRUE(reply.is_null());
         // A foreign token is not an error. The command succeeds quietly and the claim stays, so a
         // late release by an earlier holder cannot end somebody else's.
         EXPECT_TRUE(t.model->externalAudio);
       }},
      {"EndExternalAudioNeedsAToken", "endExternalAudioAsync", {}, {}, kBadURL},
      {"UnknownMethod", "getBatteryAsync", {}, {}, "此设备不支持该音频操作"},
      {"MethodInAnotherCase", "getcapabilitiesAsync", {}, {}, "此设备不支持该音频操作"},
      {"MethodWithASpace", "getCapabilitiesAsync ", {}, {}, "此设备不支持该音频操作"},
      {"EmptyMethod", "", {}, {}, "此设备不支持该音频操作"},
  };
}

// The last argument names each test after its row, giving for instance
// Status/CommandTableTest.AnswersAsTheTableSays/Snapshot, which can be picked with a filter. Rows
// in different instantiations may share a name because the prefix differs.
INSTANTIATE_TEST_SUITE_P(Status, CommandTableTest, ::testing::ValuesIn(statusCases()),
                         [](const auto& info) { return info.param.name; });
INSTANTIATE_TEST_SUITE_P(Account, CommandTableTest, ::testing::ValuesIn(accountCases()),
                         [](const auto& info) { return info.param.name; });
INSTANTIATE_TEST_SUITE_P(Settings, CommandTableTest, ::testing::ValuesIn(settingsCases()),
                         [](const auto& info) { return info.param.name; });
INSTANTIATE_TEST_SUITE_P(HistoryAndSample, CommandTableTest, ::testing::ValuesIn(historyAndSampleCases()),
                         [](const auto& info) { return info.param.name; });

// Every method name of the table has a row above.
TEST(CommandTable, EveryMethodHasACase) {
  std::set<std::string> covered;
  // The list holds the functions themselves and calls each to get its rows. A further table must
  // be added here as well as instantiated above; either one alone leaves its rows unrun or
  // uncounted.
  for (auto* cases : {statusCases, accountCases, settingsCases, historyAndSampleCases})
    for (const auto& c : cases()) covered.insert(c.method);
  // Kept by hand, so a new command has to be entered here before this test can miss its row. Rows
  // may use names outside the list, as UnknownMethod does.
  for (const char* method :
       {"getCapabilitiesAsync", "getSnapshotAsync", "checkAudioPathAsync", "getUsbAttachmentAsync",
        "getHeadsetReadinessAsync", "requestMicrophoneAsync", "requestBluetoothAsync", "openSystemSettingsAsync",
        "configureAsync", "discoverHardwareAsync", "connectAsync", "disconnectAsync", "startAsync", "stopAsync",
        "shutdownAsync", "setStartOptionsAsync", "setConversationModeAsync", "setPlaybackAsync", "setSpeakerGainAsync",
        "setGainAsync", "setPlaybackSpeedsAsync", "setDraftSettingsAsync", "setLanguagesAsync", "setPeerVoiceAsync",
        "readHistoryAsync", "clearHistoryAsync", "removeHistoryAsync", "showOverlayAsync", "hideOverlayAsync",
        "getVoiceSampleAsync", "clearVoiceSampleAsync", "recordVoiceSampleAsync", "playVoiceSampleAsync",
        "loadSyntheticVoiceSampleAsync", "uploadVoiceSampleAsync", "beginExternalAudioAsync", "endExternalAudioAsync"})
    EXPECT_TRUE(covered.count(method)) << method;
}

// --- sequences of commands --------------------------------------------------------

class CommandSequenceTest : public ModelFixture {};

// Follows one claim through its life: taken, refused to a second caller, visible in the state,
// released, taken anew.
TEST_F(CommandSequenceTest, ExternalAudioClaimEndsOnlyWithItsToken) {
  auto first = finish("beginExternalAudioAsync");
  // Guards the reads of first->value below, which would otherwise dereference an empty optional.
  ASSERT_TRUE(first->value);
  EXPECT_EQ(finish("beginExternalAudioAsync")->error, "请先结束当前音频");
  EXPECT_TRUE((*finish("getSnapshotAsync")->value)["externalAudioBusy"].get<bool>());

  finish("endExternalAudioAsync", {first->value->get<std::string>()});
  EXPECT_FALSE(model->externalAudio);
  auto second = finish("beginExternalAudioAsync");
  ASSERT_TRUE(second->value);
  // Each claim has its own token, so the released one cannot end the new claim.
  EXPECT_NE(*second->value, *first->value);
}

// Two accounts configured over each other: the second waits in the first's
// shutdown while a third configures; the one that finishes last is signed in.
TEST_F(CommandSequenceTest, OverlappingConfiguresEndAsTheLastToFinish) {
  // The connected headset matters: it is what makes the next configure wait, and so lets the third
  // overtake it.
  signIn("u-1");
  connectHeadset();

  auto second = command("configureAsync", configureArgs("u-2"));  // shuts u-1 down, waits for the headset's restore
  ASSERT_FALSE(second->done);
  // The first account is already signed out while the second still waits. That gap is why the
  // third finds nobody to shut down.
  EXPECT_TRUE(model->identity.empty());
  auto third = command("configureAsync", configureArgs("u-3"));  // nobody signed in: at once
  ASSERT_TRUE(third->done);
  EXPECT_EQ(third->error, "");
  EXPECT_EQ(model->identity, (std::vector<std::string>{"u-3", kOrg}));

  // Advances the virtual clock by at most five seconds. The ASSERT keeps the checks below from
  // reading a configure that has not finished.
  ASSERT_TRUE(world.runUntil([&] { return second->done; }, 5));
  EXPECT_EQ(second->error, "");
  // The waiting configure goes on after u-3 has signed in and replaces it, though it was sent
  // earlier. Completion decides, not the order of the commands.
  EXPECT_EQ(model->identity, (std::vector<std::string>{"u-2", kOrg}));
  EXPECT_EQ(model->session->user, "u-2");
  EXPECT_TRUE(model->attachmentMonitor);
}

}  // namespace
