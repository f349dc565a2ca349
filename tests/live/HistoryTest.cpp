/*
 * Tests the call history, which seals its records into one file per scope, keeps the key in the
 * keychain and remembers the account's scope in the defaults. A save only queues a write; `settle`
 * runs that write and then the main thread, where the history learns the result, so a test must
 * settle before it looks at a saved file. Histories opened in one test share folder, keychain and
 * defaults, so reopening shows what an earlier one left behind. The suites cover damaged files,
 * key trouble, merging between organisations, trimming and the writer's handling of saves.
 */
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <filesystem>
#include <fstream>

#include "app/live/QuorvaneLiveHistory.h"
#include "platform/Crypto.h"
#include "platform/Files.h"
#include "platform/Text.h"
#include "platform/Json.h"
#include "tests/live/SessionFixture.h"

using platform::Bytes;
using platform::Json;
using platform::Keychain;

namespace {

const char* const kKeyService = "com.quorvane.live.history.v1";

// The slash in the source text makes the encoder's escaping visible in the file. Turn ids are
// random, so two records built with the same arguments still differ in their turns.
QuorvaneLiveRecord recordOf(const std::string& id, double startedAt, std::size_t turnCount = 1) {
  QuorvaneLiveRecord record;
  record.id = id;
  record.historyMode = "call";
  record.serverSessionId = id;
  record.startedAt = startedAt;
  record.localLanguage = "zh";
  record.peerLanguage = "en";
  for (std::size_t i = 0; i < turnCount; ++i) {
    QuorvaneLiveTurn turn;
    turn.id = platform::uuidString();
    turn.lane = "local";
    turn.sourceID = "1:" + std::to_string(i);
    turn.sourceText = "a/b " + id;
    record.turns.push_back(turn);
  }
  return record;
}

std::vector<std::string> idsOf(const std::vector<QuorvaneLiveRecord>& records) {
  std::vector<std::string> ids;
  for (const auto& r : records) ids.push_back(r.id);
  return ids;
}

// The 64 MiB limit here lies far above the history's own 12582912 bytes, so a file too large for
// the history can still be compared byte for byte.
Bytes fileBytes(const std::string& path) {
  auto read = platform::files::read(path, 64 * 1024 * 1024);
  return read.data;
}

// The fixture's doubles, without a session.
class History : public SessionFixture {
 protected:
  // The callback is attached after `make` returns, so trouble met while opening shows in `failed`
  // or `readable` and is not counted in `failures`. The counter adds up over the histories a test
  // opens. Note that `make` takes the user before the organisation.
  std::shared_ptr<QuorvaneLiveHistory> open(const std::string& org = "org-1", const std::string& user = "u-1") {
    auto history = QuorvaneLiveHistory::make(user, org, "https://center.example", historyEnvironment());
    history->onFailure = [this] { ++failures; };
    return history;
  }
  // Runs the writer and hands its results to the main thread.
  void settle() {
    historyQueue->runAll();
    main.runUntilIdle();
  }
  std::string folderPath() const { return (folder.path / "QuorvaneLiveTranslation").string(); }
  std::string fileOf(const std::string& scope) const { return folderPath() + "/" + scope + ".aesgcm"; }

  int failures = 0;
};

TEST_F(History, RoundTripThroughTheSealedFile) {
  auto history = open();
  EXPECT_EQ(history->scope, scopeOf());
  // The account entry is keyed by centre and user without the organisation, and its value is the
  // scope that the account's history uses.
  EXPECT_EQ(*defaults->get("quorvane.live.history.account." + QuorvaneLiveHistory::hash({"https://center.example", "u-1"})),
            history->scope);
  EXPECT_TRUE(history->readable);
  EXPECT_TRUE(history->records.empty());  // no file yet
  history->upsert(recordOf("live_1", 10));
  settle();
  EXPECT_FALSE(history->failed);
  EXPECT_EQ(failures, 0);

  struct stat st {};
  ASSERT_EQ(::stat(history->file.c_str(), &st), 0);
  // The owner alone may read the file or enter the folder.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(::stat(folderPath().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);

  auto key = keychain->find(kKeyService, history->scope);
  ASSERT_TRUE(key);
  EXPECT_EQ(key->size(), 32u);
  // Opens the file independently of the history, with nothing but the keychain's key, which fixes
  // the format: the sealed bytes are the whole file and the plaintext is JSON.
  auto plaintext = platform::crypto::open(*key, fileBytes(history->file));
  ASSERT_TRUE(plaintext);
  std::string text(plaintext->begin(), plaintext->end());
  EXPECT_NE(text.find(R"(a\/b live_1)"), std::string::npos);  // written as the platform's encoder does

  auto again = open();
  // Turn ids are random, so equal encodings mean that the records really came back from the file.
  EXPECT_EQ(QuorvaneLiveRecord::encodeList(again->records), QuorvaneLiveRecord::encodeList(history->records));
}

TEST_F(History, SameRecordsSealDifferentlyEachWrite) {
  auto history = open();
  history->upsert(recordOf("live_1", 10));
  settle();
  auto first = fileBytes(history->file);
  history->persist();
  settle();
  auto second = fileBytes(history->file);
  ASSERT_EQ(first.size(), second.size());
  // The leading 12 bytes are the AES-GCM nonce. Using one twice under the same key would break the
  // encryption, so even an unchanged list needs a new one for each write.
  EXPECT_NE(Bytes(first.begin(), first.begin() + 12), Bytes(second.begin(), second.begin() + 12));
  EXPECT_NE(first, second);
}

// One way to spoil a good file. The key is passed along so that a case can also seal wrong content
// correctly.
struct DamageCase {
  std::string name;
  std::function<void(Bytes& file, const Bytes& key)> damage;
};
QUORVANE_PRINT_BY_NAME(DamageCase)

class DamagedFile : public History, public ::testing::WithParamInterface<DamageCase> {};

// A file that cannot be opened may still be recoverable, so the history must neither save over it
// nor queue a write. The refused upsert and the refused remove each report a failure, which makes
// two.
TEST_P(DamagedFile, MakesTheHistoryUnreadableAndIsNeverOverwritten) {
  {
    auto history = open();
    history->upsert(recordOf("live_1", 10));
    settle();
  }
  auto path = fileOf(scopeOf());
  Bytes bytes = fileBytes(path);
  GetParam().damage(bytes, *keychain->find(kKeyService, scopeOf()));
  platform::files::writeAtomically(path, bytes);

  auto history = open();
  EXPECT_FALSE(history->readable);
  EXPECT_TRUE(history->failed);
  EXPECT_TRUE(history->records.empty());

  history->upsert(recordOf("live_2", 20));
  history->remove("live_1");
  EXPECT_EQ(failures, 2);
  EXPECT_EQ(historyQueue->pending(), 0u);
  settle();
  EXPECT_EQ(fileBytes(path), bytes);

  // Clearing is the way back: an empty list replaces the file.
  history->readable = true;
  // With both flags reset by hand, `persist` is allowed to write again, and the next open finds a
  // file it can read.
  history->failed = false;
  history->persist();
  settle();
  EXPECT_TRUE(open()->readable);
}

Bytes sealText(const Bytes& key, const std::string& text) { return *platform::crypto::seal(key, text); }

// The first cases break the sealed form. 27 bytes is one less than a 12-byte nonce and a 16-byte
// tag need, and 12582913 is one more than 12 * 1024 * 1024. The cases that call `sealText` use the
// right key, so decryption succeeds and the JSON parser or the record decoder has to refuse them.
INSTANTIATE_TEST_SUITE_P(
    Cases, DamagedFile,
    ::testing::Values(
        DamageCase{"tampered_byte", [](Bytes& f, const Bytes&) { f[20] ^= 0x40; }},
        DamageCase{"tampered_tag", [](Bytes& f, const Bytes&) { f.back() ^= 0x01; }},
        DamageCase{"truncated_to_27", [](Bytes& f, const Bytes&) { f.resize(27); }},
        DamageCase{"truncated_by_one", [](Bytes& f, const Bytes&) { f.pop_back(); }},
        DamageCase{"empty", [](Bytes& f, const Bytes&) { f.clear(); }},
        DamageCase{"one_byte_over_the_limit", [](Bytes& f, const Bytes&) { f.resize(12582913, 0x20); }},
        DamageCase{"not_json", [](Bytes& f, const Bytes& key) { f = sealText(key, "not json"); }},
        DamageCase{"turn_without_output_id",
                   [](Bytes& f, const Bytes& key) {
                     auto list = QuorvaneLiveRecord::encodeList({recordOf("live_1", 10)});
                     // A single turn without its "outputID" key makes the whole list unreadable;
                     // the damaged record is not just skipped.
                     list[0]["turns"][0].erase("outputID");
                     f = sealText(key, list.dump());
                   }},
        DamageCase{"object_instead_of_list",
                   [](Bytes& f, const Bytes& key) { f = sealText(key, recordOf("live_1", 10).encode().dump()); }},
        DamageCase{"nul_after_the_list",
                   [](Bytes& f, const Bytes& key) {
                     // A parser that stops at the zero byte would accept the list before it, so
                     // the bytes behind it must count as well.
                     auto text = QuorvaneLiveRecord::encodeList({recordOf("live_1", 10)}).dump();
                     f = sealText(key, text + '\0' + "\xff\xfe");
                   }},
        DamageCase{"nested_beyond_the_limit",
                   [](Bytes& f, const Bytes& key) { f = sealText(key, std::string(200000, '[') + std::string(200000, ']')); }}),
    [](const auto& info) { return info.param.name; });

TEST_F(History, FileAtTheReadLimitIsStillRead) {
  {
    // Opening creates the key and the account entry, so the second open meets the same scope and
    // only the file has changed.
    auto history = open();
    settle();
  }
  auto path = fileOf(scopeOf());
  // 12 * 1024 * 1024 bytes, the largest size within the limit. Spaces are not a sealed list, so
  // the history ends up unreadable and must leave the file as it is.
  Bytes bytes(12582912, 0x20);
  platform::files::writeAtomically(path, bytes);
  auto history = open();
  EXPECT_FALSE(history->readable);  // read, but it does not open
  EXPECT_EQ(fileBytes(path), bytes);
}

// A keychain behaviour and what opening makes of it. Only an `addOverride` raises `adds`, so a
// case that sets none expects 0.
struct KeyCase {
  std::string name;
  std::function<void(platform::MemoryKeychain&, int& adds)> script;
  std::string message;  // empty: the history opens
  int adds;
};
QUORVANE_PRINT_BY_NAME(KeyCase)

class HistoryKey : public History, public ::testing::WithParamInterface<KeyCase> {};

// Opening throws when no usable key can be had, unlike a damaged file, which gives an unreadable
// history. When it does open, the keychain must hold a key of 32 bytes for the scope.
TEST_P(HistoryKey, IsReadCreatedOrRefusedWithItsMessage) {
  int adds = 0;
  GetParam().script(*keychain, adds);
  std::string message;
  try {
    open();
  } catch (const QuorvaneLiveError& e) {
    message = e.message();
  }
  EXPECT_EQ(message, GetParam().message);
  EXPECT_EQ(adds, GetParam().adds);
  if (message.empty()) {
    auto key = keychain->find(kKeyService, scopeOf());
    ASSERT_TRUE(key);
    EXPECT_EQ(key->size(), 32u);
  }
}

const char* const kRead = "无法读取通话记录密钥，请解锁手机后重试";
const char* const kStore = "无法保存通话记录密钥";

// An override that returns nullopt lets the keychain carry on as usual, while a status replaces
// its answer. Trouble with lookup or with a stored key gives the read message, and trouble with
// adding gives the store message.
INSTANTIATE_TEST_SUITE_P(
    Cases, HistoryKey,
    ::testing::Values(
        KeyCase{"created_when_missing",
                [](auto& k, int& adds) { k.addOverride = [&adds]() -> std::optional<Keychain::Status> { ++adds; return std::nullopt; }; },
                "", 1},
        KeyCase{"keychain_unavailable",
                [](auto& k, int&) { k.lookupOverride = [] { return std::optional(Keychain::Status::unavailable); }; },
                kRead, 0},
        KeyCase{"keychain_failing",
                [](auto& k, int&) { k.lookupOverride = [] { return std::optional(Keychain::Status::failed); }; }, kRead, 0},
        KeyCase{"key_of_wrong_length",
                [](auto& k, int&) {
                  // One byte short of the required 32. The hash takes centre, user and
                  // organisation in this order; another order would put the key under a scope that
                  // nobody reads.
                  k.store(kKeyService, QuorvaneLiveHistory::hash({"https://center.example", "u-1", "org-1"}), Bytes(31));
                },
                kRead, 0},
        KeyCase{"add_refused",
                [](auto& k, int& adds) {
                  k.addOverride = [&adds] { ++adds; return std::optional(Keychain::Status::failed); };
                },
                kStore, 1},
        KeyCase{"added_meanwhile_by_another",
                [](auto& k, int& adds) {
                  // Plays another process that stores its key between this history's lookup and
                  // its add. The duplicate answer must lead to a second lookup that takes the
                  // other key, so one add is enough.
                  k.addOverride = [&k, &adds]() -> std::optional<Keychain::Status> {
                    ++adds;
                    k.store(kKeyService, QuorvaneLiveHistory::hash({"https://center.example", "u-1", "org-1"}),
                            Bytes(32, 7));
                    return Keychain::Status::duplicate;
                  };
                },
                "", 1},
        KeyCase{"duplicate_without_end",
                [](auto& k, int& adds) {
                  // The add reports a duplicate although no lookup finds a key. The retries are
                  // bounded: after three adds the history gives up instead of looping for ever.
                  k.addOverride = [&adds] { ++adds; return std::optional(Keychain::Status::duplicate); };
                },
                kStore, 3}),
    [](const auto& info) { return info.param.name; });

TEST_F(History, FolderThatCannotBeMadeIsThrown) {
  // A regular file occupies the folder's path, so the directory cannot be created, and the error
  // arrives as a std::system_error, not a QuorvaneLiveError.
  std::ofstream((folder.path / "QuorvaneLiveTranslation").string()) << "a file in the way";
  EXPECT_THROW(open(), std::system_error);
}

TEST_F(History, OtherOrganisationKeepsTheScopeAndMergesItsOwnFile) {
  // The account's file under org-1.
  {
    auto history = open("org-1");
    history->upsert(recordOf("live_old", 3));
    history->upsert(recordOf("live_new", 5));
    settle();
  }
  // An older per-organisation file of org-2, written before the account map knew it.
  auto otherDefaults = std::make_shared<platform::MemoryDefaults>();
  {
    // Empty defaults hold no account entry, so this history takes org-2's own scope. Folder and
    // keychain stay the shared ones, which leaves a file and its key for the merge below.
    auto env = historyEnvironment();
    env.defaults = otherDefaults;
    auto older = QuorvaneLiveHistory::make("u-1", "org-2", "https://center.example", env);
    EXPECT_EQ(older->scope, scopeOf("u-1", "org-2"));
    auto duplicate = recordOf("live_old", 3);
    duplicate.stopReason = "from the older file";
    older->upsert(duplicate);
    older->upsert(recordOf("live_mid", 4));
    older->upsert(recordOf("live_first", 1));
    settle();
  }
  ASSERT_TRUE(std::filesystem::exists(fileOf(scopeOf("u-1", "org-2"))));

  // The account entry still names org-1's scope, while org-2's own hash leads to the older file.
  // Nothing is settled before the checks, so opening itself has to merge the records, write them
  // and delete the older file.
  auto history = open("org-2");
  EXPECT_EQ(history->scope, scopeOf("u-1", "org-1"));
  EXPECT_TRUE(history->readable);
  // Newest first by start time, 5, 4, 3, 1, with the shared id "live_old" kept once.
  EXPECT_EQ(idsOf(history->records), (std::vector<std::string>{"live_new", "live_mid", "live_old", "live_first"}));
  EXPECT_EQ(history->records[2].stopReason, "");  // the scope's own record wins
  EXPECT_FALSE(std::filesystem::exists(fileOf(scopeOf("u-1", "org-2"))));
  EXPECT_EQ(idsOf(open("org-1")->records), idsOf(history->records));  // the merge was written
}

TEST_F(History, IdentityFileWithoutItsKeyMakesTheHistoryUnreadableUntilDiscarded) {
  { open("org-1"); }
  auto identityFile = fileOf(scopeOf("u-1", "org-2"));
  // Sealed with a key that was never put in the keychain. The account already uses org-1's scope,
  // so this file is met as the one to merge, not as the history's own.
  platform::files::writeAtomically(identityFile, sealText(Bytes(32, 1), "[]"));

  auto history = open("org-2");
  EXPECT_FALSE(history->readable);
  EXPECT_TRUE(keychain->find(kKeyService, scopeOf("u-1", "org-2")));  // a new key, which cannot open it
  EXPECT_TRUE(std::filesystem::exists(identityFile));

  // Gives up the file that cannot be opened. Until this is called the file stays on disk and
  // blocks the history at each open.
  history->discardIdentityFile();
  settle();
  EXPECT_FALSE(std::filesystem::exists(identityFile));
  EXPECT_TRUE(open("org-2")->readable);
}

// The scope becomes a file name, so a stored value such as "../../elsewhere" would lead out of the
// folder. Such a value is dropped, the scope is computed anew and the defaults entry is corrected.
TEST_F(History, ScopeFromTheDefaultsMustBeAHash) {
  auto accountKey = "quorvane.live.history.account." + QuorvaneLiveHistory::hash({"https://center.example", "u-1"});
  defaults->set(accountKey, "../../elsewhere");
  auto history = open();
  EXPECT_EQ(history->scope, scopeOf());
  EXPECT_EQ(*defaults->get(accountKey), scopeOf());
}

// The digest covers the exact JSON text, without spaces and with each slash escaped. Any change to
// that encoding would give new scopes, and existing files and keys would no longer be found.
TEST_F(History, HashesTheCompactListWithEscapedSlashes) {
  auto expected = QuorvaneLiveHistory::hexDigest(platform::crypto::sha256(R"(["https:\/\/c.example","u"])"));
  EXPECT_EQ(QuorvaneLiveHistory::hash({"https://c.example", "u"}), expected);
  EXPECT_TRUE(platform::text::matchesWhole(expected, "[0-9a-f]{64}"));
}

TEST_F(History, TrimsToThirtyRecordsAndAThousandTurns) {
  auto history = open();
  // 31 records are one too many, so the oldest, "live_1", is dropped.
  for (int i = 1; i <= 31; ++i) history->upsert(recordOf("live_" + std::to_string(i), i));
  EXPECT_EQ(history->records.size(), 30u);
  EXPECT_EQ(history->records.front().id, "live_31");
  EXPECT_EQ(history->records.back().id, "live_2");

  auto replaced = recordOf("live_20", 20, 2);
  history->upsert(replaced);
  // With "live_31" at index 0, "live_20" stands at 31 - 20 = 11. An upsert with a known id
  // replaces the record and does not add a second one.
  EXPECT_EQ(history->records[11].id, "live_20");
  EXPECT_EQ(history->records[11].turns.size(), 2u);

  history->records.clear();
  // 600 + 600 = 1200 turns exceed the thousand, so the older record goes as a whole; its turns are
  // not cut down to fit.
  history->upsert(recordOf("older", 1, 600));
  history->upsert(recordOf("newer", 2, 600));
  EXPECT_EQ(idsOf(history->records), std::vector<std::string>{"newer"});
  history->records.clear();
  // A record that stands alone is kept even with 1500 turns, so trimming never empties the list.
  history->upsert(recordOf("alone", 1, 1500));
  EXPECT_EQ(history->records.size(), 1u);
}

TEST_F(History, SavesDuringAWriteCoalesceIntoOneMoreWrite) {
  auto history = open();
  int writes = 0;
  // The writer's own callback is kept and called from the replacement, because the history learns
  // through it that the write has ended.
  auto report = history->writer->onResult;
  history->writer->onResult = [&](bool written) {
    // The first write has just reached the file; five saves arrive meanwhile.
    if (++writes == 1)
      for (int i = 2; i <= 6; ++i) history->upsert(recordOf("live_" + std::to_string(i), i));
    // Passed on after the five upserts, so they arrive while the first write still counts as
    // running. They leave one pending save of the latest list, which makes two writes and not six.
    report(written);
  };
  history->upsert(recordOf("live_1", 1));
  EXPECT_EQ(historyQueue->pending(), 1u);
  settle();
  EXPECT_EQ(writes, 2);
  EXPECT_EQ(historyQueue->pending(), 0u);
  // The replacement refers to locals that are destroyed before `history`, so it must not stay in
  // the writer.
  history->writer->onResult = report;
  EXPECT_EQ(idsOf(open()->records), (std::vector<std::string>{"live_6", "live_5", "live_4", "live_3", "live_2", "live_1"}));
}

TEST_F(History, ListOverTheWriteLimitFailsAndKeepsThePreviousFile) {
  auto history = open();
  history->upsert(recordOf("live_1", 1));
  settle();
  auto before = fileBytes(history->file);

  auto huge = recordOf("live_2", 2, 3);
  // Three turns of 3600000 characters make 10800000 bytes, too much to write although it would fit
  // the 12582912 bytes allowed for reading. Nothing may reach the file before the size is known.
  for (auto& turn : huge.turns) turn.sourceText = std::string(3600000, 'x');
  history->upsert(huge);
  settle();
  EXPECT_TRUE(history->failed);
  EXPECT_EQ(failures, 1);
  EXPECT_EQ(fileBytes(history->file), before);

  history->remove("live_2");
  settle();
  EXPECT_FALSE(history->failed);  // the next good write clears it
}

TEST_F(History, ResultsForAHistoryThatIsGoneAreIgnored) {
  auto history = open();
  history->upsert(recordOf("live_1", 1));
  // Drops the test's only reference while the write is still queued, so the writer must own the
  // data it writes and the result must not rely on the history being alive.
  history.reset();
  settle();  // the drain still writes; its result finds no history
  EXPECT_EQ(failures, 0);
  EXPECT_EQ(open()->records.size(), 1u);
}

}  // namespace
