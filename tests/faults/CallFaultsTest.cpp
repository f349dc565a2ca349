// Faults injected into running calls. Every case ends the call with its own
// reason and message, keeps every call already stored and the running call's
// turns in the history file (read back as the next launch reads it), and
// leaves no task and no thread behind.

#include <gtest/gtest.h>


#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "app/live/QuorvaneLiveHistory.h"
#include "headset/K7USBPlayback.h"
#include "platform/Errors.h"
#include "platform/Json.h"
#include "platform/testing/FakeAudioSystem.h"
#include "tests/live/CallFixture.h"
#include "tests/live/CommandOutcome.h"
#include "tests/live/LoopbackCallFixture.h"

using platform::Json;
using testing_support::LoopbackCloud;

namespace {

const std::string kReady = R"({"type":"lane.ready","input_format":"ogg_opus","output_format":"opus"})";
const std::string kCaption =
    R"({"type":"caption","turn":"t1","source":{"text":"你好","final":true},"translation":{"text":"Hello","final":true}})";
const std::string kNetworkLost = "翻译网络连接已中断，请检查网络后重试";
const std::string kNoPong = "翻译网络连接未响应，请检查网络后重试";
const std::string kUploadTimedOut = "实时音频上传超时，请检查网络后重试";
const std::string kUsbOutputLost = "K7 USB 音频输出已断开，请重新连接耳机";
const std::string kStopped = "翻译已结束";
const std::string kCannotReadKey = "无法读取通话记录密钥，请解锁手机后重试";
const std::string kCannotSave = "通话记录无法安全保存，请检查后重试";
const std::string kLanguagesPath = "/api/live-translation/sessions/live_ab12/languages";

// Threads of this process, as the kernel lists them, but for GLib's own
// shared workers, which its first HTTP request starts for the process's life
// ("gmain", "gdbus", "dconf worker", the "pool" of its tasks). The layers'
// threads (network, web centre, responses queue) are made with them or at
// their first connection, before a fault is injected.
std::size_t threadCount() {
  std::size_t count = 0;
  for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
    std::ifstream comm(task.path() / "comm");
    std::string name;
    std::getline(comm, name);
    if (name != "gmain" && name != "gdbus" && name != "dconf worker" && !name.starts_with("pool")) ++count;
  }
  return count;
}

// 40 ms of speech for one lane.
platform::Bytes speech() { return platform::Bytes(1280, 0x10); }

// A call stored before the one that meets the fault.
QuorvaneLiveRecord earlierCall() {
  QuorvaneLiveRecord record;
  record.id = "live_0001";
  record.historyMode = "call";
  record.serverSessionId = "live_0001";
  record.startedAt = 1767225600000.0;
  record.endedAt = 1767225660000.0;
  record.stopReason = "user_stop";
  record.localLanguage = "zh";
  record.peerLanguage = "en";
  QuorvaneLiveTurn turn;
  turn.sourceText = "上一次";
  turn.translatedText = "Last time";
  record.turns.push_back(turn);
  return record;
}

// What every fault must leave: the earlier call as it was, and the faulted
// call with its caption and its stop reason, in a history opened afresh.
void expectHistoryKept(const QuorvaneLiveHistoryEnvironment& environment, const std::string& center,
                       const std::string& reason) {
  auto reread = QuorvaneLiveHistory::make("u-1", "org-1", center, environment);
  ASSERT_TRUE(reread->readable);
  ASSERT_EQ(reread->records.size(), 2u);
  const auto& call = reread->records[0];
  EXPECT_EQ(call.id, "live_ab12");
  EXPECT_EQ(call.stopReason, reason);
  EXPECT_TRUE(call.endedAt);
  ASSERT_FALSE(call.turns.empty());
  EXPECT_EQ(call.turns[0].sourceText, "你好");
  EXPECT_EQ(call.turns[0].translatedText, "Hello");
  const auto& earlier = reread->records[1];
  EXPECT_EQ(earlier.id, "live_0001");
  ASSERT_EQ(earlier.turns.size(), 1u);
  EXPECT_EQ(earlier.turns[0].sourceText, "上一次");
}

// --- Over the loopback cloud -------------------------------------------------

// A call over the real WebSocket and HTTPS backends, its lanes answered by a
// loopback cloud that sends `kReady` and a caption and then does what the
// case says; translated speech goes to the headset adapter's USB output (on
// the fake audio system), whose loss the shell reports as the playout failure.
class FaultyCall : public LoopbackCallFixture {
 public:
  explicit FaultyCall(LoopbackCloud::Options options = {}) : LoopbackCallFixture(withCall(std::move(options))) {}
  // For the cases' faults.
  using LoopbackCallFixture::main;
  using LoopbackCallFixture::session;

  void SetUp() override {
    LoopbackCallFixture::SetUp();
    session->onPCM = [this](const std::string&, const std::string& response, const platform::Bytes& pcm) {
      return usb->enqueue(pcm, response, 1.0);
    };
    usb->onFailure = [this] { session->handleHardwarePlayoutFailure(kUsbOutputLost); };
  }

  void signIn() {
    configure("u-1", "org-1", center());
    session->setHardwareReady(true);
  }
  void storeEarlierCall() {
    session->history->upsert(earlierCall());
    historyQueue->runAll();
    main.runUntilIdle();
  }
  // Started, both lanes ready, the caption saved.
  void startCall() {
    session->start(platform::json::dump(callAnswer()));
    ASSERT_TRUE(main.runUntil([&] { return session->readyLanes.size() == 2 && session->turns.size() == 2; }));
    historyQueue->runAll();
    main.runUntilIdle();
  }
  // The stop report answered, the history written, every connection gone.
  void settle(std::size_t threadsBefore) {
    EXPECT_TRUE(main.runUntil([&] {
      historyQueue->runAll();
      return main.liveTasks() == 0 && threadCount() == threadsBefore;
    })) << main.liveTasks() << " tasks, " << threadCount() << " threads (" << threadsBefore << " before)";
    EXPECT_TRUE(session->clients.empty());
    EXPECT_FALSE(session->translating);
  }

  platform::FakeAudioSystem audio;
  platform::ScopedAudioSystem audioScope{audio};
  platform::AudioDeviceID adapter = audio.addDevice(usbOutput());
  std::shared_ptr<K7MacSDK::K7USBPlayback> usb = K7MacSDK::K7USBPlayback::create(adapter);
  std::shared_ptr<CommandOutcome> command;

 private:
  static LoopbackCloud::Options withCall(LoopbackCloud::Options options) {
    options.script.insert(options.script.begin(), {kReady, kCaption});
    if (!options.webCentre) options.webCentre = [](const testing_support::ReceivedRequest&) {
      return testing_support::CannedResponse{200, {}, "{}"};
    };
    return options;
  }
  static platform::AudioDevice usbOutput() {
    platform::AudioDevice d;
    d.name = "Doruna K7 USB Audio";
    d.serial = "Doruna_K7_ABCDEF123456";
    d.transport = platform::AudioTransport::usb;
    d.nominalSampleRate = 48000;
    d.output.channels = 2;
    return d;
  }
};

struct LoopbackFaultCase {
  std::string name;
  LoopbackCloud::Options cloud;
  std::function<void(FaultyCall&)> inject;
  std::string reason;
  std::string message;
  std::string commandError = "";  // what the page's command ends with, when the fault meets one
};
QUORVANE_PRINT_BY_NAME(LoopbackFaultCase)

class LoopbackFault : public FaultyCall, public ::testing::WithParamInterface<LoopbackFaultCase> {
 public:
  LoopbackFault() : FaultyCall(GetParam().cloud) {}
};

TEST_P(LoopbackFault, EndsWithItsReasonKeepsTheHistoryAndLeavesNothingRunning) {
  const auto& c = GetParam();
  signIn();
  storeEarlierCall();
  ASSERT_NO_FATAL_FAILURE(startCall());
  const auto threadsBefore = threadCount();

  c.inject(*this);
  ASSERT_TRUE(main.runUntil([&] { return !session->translating; }));
  EXPECT_EQ(session->lastStopReason, c.reason);
  EXPECT_EQ(session->cloudDetail, c.message);
  EXPECT_EQ(states.back()["lastStopReason"], c.reason);
  EXPECT_EQ(states.back()["cloudDetail"], c.message);
  if (command) {
    ASSERT_TRUE(main.runUntil([&] { return command->done; }));
    EXPECT_EQ(command->error, c.commandError);
  }

  settle(threadsBefore);
  expectHistoryKept(historyEnvironment(), center(), c.reason);
}

// The page changes the peer language; the web centre's answer decides.
void changeLanguages(FaultyCall& call) {
  call.command = startCommand(QuorvaneLiveSession::setLanguages(call.session, "zh", "ja"));
}

testing_support::CannedResponse garbageToChanges(const testing_support::ReceivedRequest& request) {
  if (request.path == kLanguagesPath) return {200, {}, "<html>Service busy</html>"};
  return {200, {}, "{}"};
}

INSTANTIATE_TEST_SUITE_P(
    Faults, LoopbackFault,
    ::testing::Values(
        LoopbackFaultCase{"LaneDropped",
                          {.dropAtFirstFrame = true},
                          [](FaultyCall& call) { call.session->ingest("local", speech()); },
                          "cloud_error",
                          kNetworkLost},
        // No pong for the ping sent after 15 s: at the next ping, 15 s later, the lane is given up.
        LoopbackFaultCase{"LaneStalled",
                          {.stallAfterScript = true},
                          [](FaultyCall& call) {
                            call.main.advance(15);
                            call.main.runUntilIdle();
                            EXPECT_TRUE(call.session->translating);
                            call.main.advance(15);
                          },
                          "cloud_error",
                          kNoPong},
        LoopbackFaultCase{"WebCentreAnswersGarbage",
                          {.webCentre = garbageToChanges},
                          changeLanguages,
                          "cloud_error",
                          kStopped,
                          "[json.exception.parse_error.101] parse error at line 1, column 1: syntax error while "
                          "parsing value - invalid literal; last read: '<'"},
        LoopbackFaultCase{"OutputDeviceLost",
                          {},
                          [](FaultyCall& call) { call.audio.removeDevice(call.adapter); },
                          "hardware_playout_error",
                          kUsbOutputLost}),
    [](const auto& info) { return info.param.name; });

// --- The disk fills up during a history write ----------------------------------

// The history on a small file system of its own, which the test fills; the
// cloud answers the first speech with a second caption, which is saved.
class FullDisk : public FaultyCall {
 public:
  FullDisk() : FaultyCall({.replies = {kSecondCaption}}) {}

  void SetUp() override {
    const char* disk = std::getenv("QUORVANE_SMALL_DISK");
    if (!disk || !*disk) GTEST_SKIP() << "no small file system of its own (tests/with-small-disk makes one)";
    folderOnDisk = std::filesystem::path(disk) / "QuorvaneLiveTranslation";
    makeHistory = [this](const std::string& user, const std::string& org, const std::string& center) {
      return QuorvaneLiveHistory::make(user, org, center, environmentOnDisk());
    };
    FaultyCall::SetUp();
  }
  void TearDown() override {
    if (folderOnDisk.empty()) return;
    FaultyCall::TearDown();
    std::error_code ignored;
    std::filesystem::remove(filler(), ignored);
    std::filesystem::remove_all(folderOnDisk, ignored);
  }

  QuorvaneLiveHistoryEnvironment environmentOnDisk() {
    auto environment = historyEnvironment();
    environment.folder = folderOnDisk.string();
    return environment;
  }
  std::filesystem::path filler() const { return folderOnDisk.parent_path() / "filler"; }
  // Takes every free byte of the file system.
  void fill() {
    std::FILE* file = std::fopen(filler().c_str(), "wb");
    ASSERT_NE(file, nullptr);
    std::vector<char> block(512, 'x');
    while (std::fwrite(block.data(), 1, block.size(), file) == block.size() && std::fflush(file) == 0) {
    }
    std::fclose(file);
    ASSERT_EQ(std::filesystem::space(folderOnDisk).available, 0u);
  }
  std::string fileBytes() const {
    std::ifstream in(session->history->file, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  }

  static inline const std::string kSecondCaption =
      R"({"type":"caption","turn":"t2","source":{"text":"再见","final":true},"translation":{"text":"Bye","final":true}})";
  std::filesystem::path folderOnDisk;
};

TEST_F(FullDisk, FailsTheSaveKeepsTheFileAndSavesOnceThereIsRoomAgain) {
  signIn();
  storeEarlierCall();
  ASSERT_NO_FATAL_FAILURE(startCall());
  const auto threadsBefore = threadCount();
  const std::string beforeTheFault = fileBytes();
  ASSERT_FALSE(beforeTheFault.empty());

  ASSERT_NO_FATAL_FAILURE(fill());
  session->ingest("local", speech());
  ASSERT_TRUE(main.runUntil([&] { return session->turns.size() == 3; }));
  ASSERT_TRUE(main.runUntil([&] {
    historyQueue->runAll();
    return session->history->failed;
  }));
  // The call goes on; the page hears that its record cannot be saved, and the file is the one before.
  EXPECT_TRUE(session->translating);
  EXPECT_EQ(states.back()["historySavingFailed"], true);
  EXPECT_EQ(states.back()["startBlockedReason"], kCannotSave);
  EXPECT_EQ(fileBytes(), beforeTheFault);
  std::vector<std::string> leftovers;
  for (const auto& entry : std::filesystem::directory_iterator(folderOnDisk))
    if (entry.path() != session->history->file) leftovers.push_back(entry.path().filename().string());
  EXPECT_TRUE(leftovers.empty()) << leftovers.front();

  // With room again, the stop's save writes the whole call.
  std::filesystem::remove(filler());
  session->stop("user_stop");
  settle(threadsBefore);
  EXPECT_FALSE(session->history->failed);
  EXPECT_EQ(session->snapshot()["startBlockedReason"], "");
  expectHistoryKept(environmentOnDisk(), center(), "user_stop");
  auto reread = QuorvaneLiveHistory::make("u-1", "org-1", center(), environmentOnDisk());
  ASSERT_EQ(reread->records.at(0).turns.size(), 3u);
  EXPECT_EQ(reread->records[0].turns.back().sourceText, "再见");
}

// --- The keychain unavailable ----------------------------------------------------

TEST_F(FaultyCall, AnUnavailableKeychainRefusesTheSignInAndLeavesTheStoredCalls) {
  signIn();
  storeEarlierCall();
  const std::string file = session->history->file;
  std::ifstream in(file, std::ios::binary);
  const std::string stored{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  session->reset("signed_out");
  main.runUntilIdle();
  const auto threadsBefore = threadCount();

  keychain->lookupOverride = [] { return platform::Keychain::Status::unavailable; };
  try {
    signIn();
    ADD_FAILURE() << "signed in without a key";
  } catch (const QuorvaneLiveError& error) {
    EXPECT_EQ(error.message(), kCannotReadKey);
  }
  EXPECT_FALSE(session->configured);
  EXPECT_FALSE(session->history);
  EXPECT_EQ(states.back()["startBlockedReason"], "请先登录并准备企业");
  EXPECT_THROW(session->start(platform::json::dump(callAnswer())), QuorvaneLiveError);
  EXPECT_FALSE(session->translating);
  settle(threadsBefore);
  std::ifstream again(file, std::ios::binary);
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(again), std::istreambuf_iterator<char>()), stored);

  // Unlocked again, the stored call is all there.
  keychain->lookupOverride = nullptr;
  signIn();
  ASSERT_TRUE(session->history);
  ASSERT_EQ(session->history->records.size(), 1u);
  EXPECT_EQ(session->history->records[0].turns[0].sourceText, "上一次");
}

// --- Writes and the web centre on the virtual clock --------------------------------

// Lanes on the scripted WebSocket layer, whose writes complete only when the
// test says, and a web centre that answers only when told: time passes only
// on the virtual clock.
class HeldCall : public CallFixture {
 public:
  // For the cases' faults.
  using CallFixture::http;
  using CallFixture::main;
  using CallFixture::session;
  using CallFixture::socketOf;
  void SetUp() override {
    CallFixture::SetUp();
    session->history->upsert(earlierCall());
    historyQueue->runAll();
    main.runUntilIdle();
    start();
    readyAll(kReady);
    deliver("local", kCaption);
    historyQueue->runAll();
    main.runUntilIdle();
    ASSERT_EQ(session->readyLanes.size(), 2u);
  }
  // The stop report answered, the history written.
  void settle() {
    for (std::size_t i = 0; i < http->calls.size(); ++i)
      if (!http->calls[i]->completed && !http->calls[i]->cancelled) http->answer(i, 200, "{}");
    main.runUntilIdle();
    main.advance(10);
    historyQueue->runAll();
    main.runUntilIdle();
  }
  // Web-centre requests to `path`, in the order made.
  std::vector<std::size_t> requestsTo(const std::string& path) const {
    std::vector<std::size_t> found;
    for (std::size_t i = 0; i < http->calls.size(); ++i)
      if (http->calls[i]->request.url.ends_with(path)) found.push_back(i);
    return found;
  }

  std::shared_ptr<CommandOutcome> command;
};

struct HeldFaultCase {
  std::string name;
  std::function<void(HeldCall&)> inject;
  std::string reason;
  std::string message;
  std::string commandError = "";
};
QUORVANE_PRINT_BY_NAME(HeldFaultCase)

class HeldFault : public HeldCall, public ::testing::WithParamInterface<HeldFaultCase> {};

TEST_P(HeldFault, EndsWithItsReasonKeepsTheHistoryAndLeavesNothingRunning) {
  const auto& c = GetParam();
  c.inject(*this);
  EXPECT_FALSE(session->translating);
  EXPECT_EQ(session->lastStopReason, c.reason);
  EXPECT_EQ(session->cloudDetail, c.message);
  EXPECT_EQ(states.back()["lastStopReason"], c.reason);
  if (command) {
    EXPECT_TRUE(command->done);
    EXPECT_EQ(command->error, c.commandError);
  }
  settle();
  EXPECT_EQ(main.liveTasks(), 0u);
  EXPECT_TRUE(session->clients.empty());
  for (const char* lane : {"local", "peer"}) EXPECT_EQ(socketOf(lane).closeCode, QuorvaneLiveClient::kCloseCode);
  expectHistoryKept(historyEnvironment(), "https://center.example", c.reason);
}

// The lane's first speech write is still open at its 10 s deadline.
void holdTheFirstWrite(HeldCall& call) {
  call.session->ingest("local", speech());
  call.main.runUntilIdle();
  ASSERT_FALSE(call.socketOf("local").writes.empty());
  call.main.advance(9.9);
  EXPECT_TRUE(call.session->translating);
  call.main.advance(0.1);
  call.socketOf("local").completeWrite(0);  // too late: nothing of it counts
  call.main.runUntilIdle();
}

// The language change meets a web centre that answers nothing before the
// request's time-out, once and once more.
void slowWebCentre(HeldCall& call) {
  call.command = startCommand(QuorvaneLiveSession::setLanguages(call.session, "zh", "ja"));
  for (std::size_t attempt = 0; attempt < 2; ++attempt) {
    call.main.runUntilIdle();
    auto asked = call.requestsTo(kLanguagesPath);
    ASSERT_EQ(asked.size(), attempt + 1);
    call.main.advance(10);
    EXPECT_TRUE(call.session->translating);
    call.http->fail(asked.back(), platform::URLError::Code::timedOut);
  }
  call.main.runUntilIdle();
}

INSTANTIATE_TEST_SUITE_P(
    Faults, HeldFault,
    ::testing::Values(
        HeldFaultCase{"SpeechWriteOpenAtItsDeadline", holdTheFirstWrite, "cloud_error", kUploadTimedOut},
        HeldFaultCase{"WebCentreTooSlow", slowWebCentre, "cloud_error", kStopped,
                      platform::URLError(platform::URLError::Code::timedOut).what()}),
    [](const auto& info) { return info.param.name; });

}  // namespace
