/*
 * Checks when a live session puts its call into the history, what the record then holds, and how
 * removal, clearing and failures show. A save changes the records in memory at once and queues the
 * file write separately, so tests look at the records first and run the queue when the file
 * matters. Most tests use a virtual clock and a held queue; those about quitting use a real writer
 * thread and wait for it with a deadline. An account has to be configured before a call begins,
 * because the records belong to that account.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <mutex>

#include "platform/Crypto.h"
#include "platform/Files.h"
#include "platform/runtime/SerialQueue.h"
#include "tests/live/SessionFixture.h"

using platform::Json;

namespace {

// A configured session in a running call whose record is saved; every
// upsert into the history is counted.
class SessionHistory : public SessionFixture {
 protected:
  void SetUp() override {
    SessionFixture::SetUp();
    configure();
    session->hardwareReady = true;
    beginCall("live_ab12");
    // A fixed start time, which lets the tests compare startedAt exactly and place a second call
    // after this one.
    session->recordStartedAt = 1767225600000.0;
  }

  // Changes the text of the latest turn and asks for a save, without going through lane events.
  // The first use creates the turn; later ones overwrite its text, as growing captions do.
  void caption(const std::string& text, bool final) {
    if (session->turns.empty()) session->appendTurn("local", "1:t1");
    session->turns.back().sourceText = text;
    session->scheduleHistorySave(final);
  }

  // Finds the record of the active call, also after a stop, which keeps the ID. The pointer leads
  // into the history's own list, so fetch it again after anything that changes the records.
  const QuorvaneLiveRecord* saved() const {
    for (const auto& r : session->history->records)
      if (r.id == session->activeID) return &r;
    return nullptr;
  }
  // Gives "" both for a missing record and for one without turns, so check saved() where the
  // difference matters.
  std::string savedText() const {
    auto* r = saved();
    return r && !r->turns.empty() ? r->turns.back().sourceText : "";
  }
};

// The history's writes on a worker thread of their own, as in the application,
// where the process may end right after the quit's stop.
class SessionHistoryAtQuit : public SessionFixture {
 protected:
  void SetUp() override {
    SessionFixture::SetUp();
    // Replaced before configure, which opens the account's history, so that its writes go to the
    // thread and not to the held queue.
    makeHistory = [this](const std::string& user, const std::string& org, const std::string& center) {
      auto environment = historyEnvironment();
      environment.queue = writerQueue;
      return QuorvaneLiveHistory::make(user, org, center, environment);
    };
    configure();
    session->hardwareReady = true;
    beginCall("live_ab12");
    session->appendTurn("local", "1:t1");
    session->turns.back().sourceText = "最后一句";
  }
  // What the file holds, read by a history opened afresh.
  const QuorvaneLiveRecord* stored() {
    // Kept in a member because the returned pointer leads into this history's records and would
    // dangle if it were a local. The next call to stored() replaces it.
    reread = QuorvaneLiveHistory::make("u-1", "org-1", "https://center.example", historyEnvironment());
    for (const auto& r : reread->records)
      if (r.id == "live_ab12") return &r;
    return nullptr;
  }

  // Jobs here run by themselves, so a test cannot step them with runAll and has to wait through
  // finishHistoryWrites.
  std::shared_ptr<platform::ThreadSerialQueue> writerQueue =
      std::make_shared<platform::ThreadSerialQueue>("com.quorvane.live.history");
  std::shared_ptr<QuorvaneLiveHistory> reread;
};

struct StopperCase {
  std::string name;
  std::function<void(QuorvaneLiveSession&)> stop;
  std::string reason;
};
QUORVANE_PRINT_BY_NAME(StopperCase)

class FinishingTheHistory : public SessionHistoryAtQuit, public ::testing::WithParamInterface<StopperCase> {};

// The stop just queues the last write, and finishHistoryWrites waits until it is done. This must
// also work after a reset, when the session has already let go of the history whose write is still
// under way. The 30 seconds are an upper bound, not a delay.
TEST_P(FinishingTheHistory, RightAfterAStopLeavesTheFinalRecordInTheFile) {
  GetParam().stop(*session);
  EXPECT_TRUE(session->finishHistoryWrites(std::chrono::steady_clock::now() + std::chrono::seconds(30)));
  auto* record = stored();
  ASSERT_TRUE(record);
  EXPECT_TRUE(record->endedAt);
  EXPECT_EQ(record->stopReason, GetParam().reason);
  ASSERT_EQ(record->turns.size(), 1u);
  EXPECT_EQ(record->turns[0].sourceText, "最后一句");
}

INSTANTIATE_TEST_SUITE_P(
    History, FinishingTheHistory,
    ::testing::Values(StopperCase{"UserStop", [](QuorvaneLiveSession& s) { s.stop("user_stop"); }, "user_stop"},
                      // The quit's shutdown also signs the account out, dropping its history.
                      StopperCase{"ShutdownReset", [](QuorvaneLiveSession& s) { s.reset("service_shutdown"); },
                                  "service_shutdown"}),
    [](const auto& info) { return info.param.name; });

TEST_F(SessionHistoryAtQuit, FinishingGivesUpAtTheDeadline) {
  // The writer queue is held by a job that waits for the test.
  std::mutex mutex;
  std::condition_variable released;
  bool release = false;
  // The job refers to the test's local variables, so it has to finish before the test returns; the
  // second wait below ensures that.
  writerQueue->async([&] {
    std::unique_lock lock(mutex);
    released.wait(lock, [&] { return release; });
  });
  session->stop("user_stop");
  // The deadline is already reached and the queue is blocked, so the answer is false. Giving up
  // must not discard the write: after the release, a second wait succeeds and the record is in the
  // file.
  EXPECT_FALSE(session->finishHistoryWrites(std::chrono::steady_clock::now()));
  {
    std::lock_guard lock(mutex);
    release = true;
  }
  released.notify_all();
  EXPECT_TRUE(session->finishHistoryWrites(std::chrono::steady_clock::now() + std::chrono::seconds(30)));
  EXPECT_TRUE(stored());
}

TEST_F(SessionHistory, NonFinalCaptionsSaveOnceAfterTheDelayOfTheFirst) {
  caption("a", false);
  main.advance(0.1);
  caption("ab", false);
  main.advance(0.1);
  caption("abc", false);
  // The delay runs from the first caption and is not restarted by later ones, or steady speech
  // would postpone the save without end. It falls between 0.34 s and 0.36 s here.
  main.advance(0.14);  // 0.34 s after the first
  EXPECT_FALSE(saved());
  main.advance(0.02);
  ASSERT_TRUE(saved());
  EXPECT_EQ(savedText(), "abc");  // the state as it stood at the save
  EXPECT_FALSE(session->saveTask);
  EXPECT_FALSE(saved()->endedAt);
  EXPECT_EQ(saved()->stopReason, "");
  EXPECT_EQ(saved()->historyMode, "call");
  EXPECT_EQ(saved()->startedAt, 1767225600000.0);
}

TEST_F(SessionHistory, FinalCaptionSavesAtOnceAndCancelsThePendingSave) {
  caption("a", false);
  main.advance(0.1);
  caption("final", true);
  EXPECT_EQ(savedText(), "final");
  EXPECT_FALSE(session->saveTask);
  // Altered without asking for a save. If the earlier deferred save were still pending, it would
  // carry this text into the record within the next second.
  session->turns.back().sourceText = "changed later";
  main.advance(1);
  EXPECT_EQ(savedText(), "final");
  EXPECT_EQ(main.liveTasks(), 0u);
}

struct NoSaveCase {
  std::string name;
  std::function<void(QuorvaneLiveSession&)> setUp;
};
QUORVANE_PRINT_BY_NAME(NoSaveCase)

class SessionHistoryNoSave : public SessionHistory, public ::testing::WithParamInterface<NoSaveCase> {};

// Tries the three ways into the history, which are the deferred save, the final save and the stop.
// The empty queue shows that no file write was prepared either.
TEST_P(SessionHistoryNoSave, LeavesTheHistoryUnchanged) {
  GetParam().setUp(*session);
  caption("a", false);
  caption("b", true);
  main.advance(1);
  session->stop("user_stop");
  EXPECT_TRUE(session->history->records.empty());
  EXPECT_EQ(historyQueue->pending(), 0u);
}

INSTANTIATE_TEST_SUITE_P(Cases, SessionHistoryNoSave,
                         ::testing::Values(NoSaveCase{"retain_text_false", [](auto& s) { s.retainText = false; }},
                                           NoSaveCase{"voice_preview", [](auto& s) { s.purpose = "voice_preview"; }},
                                           NoSaveCase{"no_live_session", [](auto& s) { s.activeID.clear(); }}),
                         [](const auto& info) { return info.param.name; });

TEST_F(SessionHistory, RetainTextFalseEndsWithNoTurnsShown) {
  session->retainText = false;
  caption("a", true);
  session->stop("user_stop");
  // The text may be shown while the call runs, but without permission to keep it the turns go when
  // the call stops.
  EXPECT_TRUE(session->turns.empty());
}

TEST_F(SessionHistory, StopSavesTheEndAndTheReason) {
  caption("a", true);
  main.advance(5);
  session->stop("cloud_error");
  ASSERT_TRUE(saved());
  EXPECT_EQ(saved()->stopReason, "cloud_error");
  EXPECT_EQ(saved()->endedAt, static_cast<double>(main.wallMilliseconds()));
  // The stop updates the record saved earlier, found by its ID, and does not add a second one.
  EXPECT_EQ(session->history->records.size(), 1u);
  historyQueue->runAll();
  EXPECT_EQ(session->historyRecords()[0]["stopReason"], "cloud_error");
}

TEST_F(SessionHistory, StaleDeferredSaveClearsItselfSoLaterSavesStillHappen) {
  caption("a", false);
  // The deferred save remembers the generation it was made in and writes nothing once that has
  // changed. It must still clear saveTask, because a handle left behind would look like a pending
  // save and hold back the next one.
  session->generation += 1;  // a new call began meanwhile
  main.advance(0.4);
  EXPECT_FALSE(saved());
  EXPECT_FALSE(session->saveTask);
  caption("b", false);
  main.advance(0.4);
  EXPECT_EQ(savedText(), "b");
}

TEST_F(SessionHistory, ResetCancelsThePendingSave) {
  caption("a", false);
  session->reset("signed_out");
  EXPECT_FALSE(session->saveTask);
  main.runUntilIdle();
  // The report of the stop is a task of its own. It has to be sent and answered first, or it would
  // still count among the live tasks below.
  http->answer(0, 204);  // the stop report ends with its answer
  main.advance(1);
  EXPECT_EQ(main.liveTasks(), 0u);
}

TEST_F(SessionHistory, RemovingTheRunningCallForgetsItsTurns) {
  caption("a", true);
  clearLog();
  session->removeHistory("live_ab12");
  EXPECT_TRUE(session->history->records.empty());
  EXPECT_TRUE(session->turns.empty());
  // The key of the shown turn is remembered, so a late caption for it cannot bring back text the
  // user removed. Turns that start afterwards are saved into a new record under the same call ID.
  EXPECT_EQ(session->deletedTurns, std::set<std::string>{"local:1:t1"});
  EXPECT_EQ(log, std::vector<std::string>{"state"});

  session->appendTurn("local", "1:t2");
  session->turns.back().sourceText = "newer";
  session->scheduleHistorySave(true);
  EXPECT_EQ(saved()->turns.size(), 1u);
  EXPECT_EQ(savedText(), "newer");
}

TEST_F(SessionHistory, RemovingAnotherCallKeepsTheTurns) {
  caption("a", true);
  session->removeHistory("live_other");
  EXPECT_EQ(session->turns.size(), 1u);
  EXPECT_TRUE(saved());
}

TEST_F(SessionHistory, ClearingDuringACallEmptiesBothAndLaterSavesStartAfresh) {
  caption("a", true);
  historyQueue->runAll();
  clearLog();
  session->clearHistory();
  EXPECT_TRUE(session->history->records.empty());
  EXPECT_TRUE(session->turns.empty());
  EXPECT_EQ(log, std::vector<std::string>{"state"});
  EXPECT_EQ(states.back()["historyCount"], 0);

  // Even a turn without text is saved. The new record holds this single turn, so nothing cleared
  // has come back.
  session->appendTurn("local", "1:t2");
  session->scheduleHistorySave(true);
  EXPECT_EQ(session->history->records.size(), 1u);
  EXPECT_EQ(saved()->turns.size(), 1u);
}

TEST_F(SessionHistory, ClearingRepairsAnUnreadableHistoryAndItsIdentityFile) {
  session->stop("user_stop");
  historyQueue->runAll();
  // The account signs in with another organisation whose own older file
  // can no longer be opened: every start is refused.
  std::string folderPath = (folder.path / "QuorvaneLiveTranslation").string();
  std::string identityFile = folderPath + "/" + scopeOf("u-1", "org-2") + ".aesgcm";
  // The content is a valid empty list but sealed with a different key, so opening fails at
  // decryption and not at parsing.
  platform::files::writeAtomically(identityFile, *platform::crypto::seal(platform::Bytes(32, 9), "[]"));
  configure("u-1", "org-2");
  // Set again for the new account, so that the hardware is not what blocks the start and the
  // history's own reason shows.
  session->hardwareReady = true;
  EXPECT_EQ(session->snapshot()["historySavingFailed"], true);
  EXPECT_EQ(session->snapshot()["startBlockedReason"], "通话记录无法安全保存，请检查后重试");

  // Clearing gives up the unreadable content and so lifts the block. The writes and their results
  // must both run before the snapshot and the disk are checked.
  session->clearHistory();
  historyQueue->runAll();
  main.runUntilIdle();
  EXPECT_EQ(session->snapshot()["startBlockedReason"], "");
  EXPECT_FALSE(std::filesystem::exists(identityFile));

  // The next launch opens it cleanly.
  session->reset("service_shutdown");
  configure("u-1", "org-2");
  EXPECT_EQ(session->snapshot()["historySavingFailed"], false);
}

TEST_F(SessionHistory, LateWriteFailureIsPublished) {
  caption("a", true);
  std::filesystem::remove_all((folder.path / "QuorvaneLiveTranslation").string());  // the writer has nowhere to write
  clearLog();
  // The save itself had succeeded in memory; the failure appears when the queued write runs. Its
  // result returns to the main thread, which then publishes a state without any further action by
  // the user.
  historyQueue->runAll();
  main.runUntilIdle();
  ASSERT_FALSE(states.empty());
  EXPECT_EQ(states.back()["historySavingFailed"], true);
}

TEST_F(SessionHistory, HistoryRecordsAreThePageFormsNewestFirst) {
  caption("a", true);
  session->stop("user_stop");
  beginCall("live_cd34");
  session->recordStartedAt = 1767225700000.0;
  // The second call starts later and is still running, so it is listed first and its missing end
  // appears as 0.0 in the page form.
  session->scheduleHistorySave(true);
  auto list = session->historyRecords();
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(list[0]["id"], "live_cd34");
  EXPECT_EQ(list[0]["endedAt"], 0.0);
  EXPECT_EQ(list[1]["id"], "live_ab12");
  EXPECT_EQ(list[1]["turns"][0]["source_text"], "a");
}

// Without an account there is no history object, so each of these calls has to cope with its
// absence and leave the list an empty array.
TEST(SessionHistoryUnconfigured, ReadsEmptyAndSavesNothing) {
  platform::ManualExecutor main;
  platform::ScopedMainExecutor scope(main);
  auto session = std::make_shared<QuorvaneLiveSession>(QuorvaneLiveSessionServices{
      std::make_shared<platform::MemoryDefaults>(), nullptr, std::make_shared<platform::ManualSerialQueue>()});
  EXPECT_EQ(session->historyRecords(), Json::array());
  session->activeID = "live_1";
  session->scheduleHistorySave(true);
  session->clearHistory();
  session->removeHistory("live_1");
  EXPECT_EQ(session->historyRecords(), Json::array());
}

}  // namespace
