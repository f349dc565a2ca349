// The call history file, as found on disk when the history opens: raw bytes
// (anything at all), or a plaintext sealed with the account's key (what a
// damaged or foreign writer could leave). A file that does not open and decode
// makes the history unreadable and is never written over; one that does gives
// exactly its records, and a save then writes a file that opens again to the
// same records with the new one in front.
//
// Input: one byte whose low bit chooses raw (1) or sealed (0), then the file's
// bytes or the plaintext.

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>

#include "app/live/QuorvaneLiveHistory.h"
#include "fuzz/FuzzInput.h"
#include "platform/Crypto.h"
#include "platform/Files.h"
#include "tests/live/SessionDoubles.h"

namespace {

const char* const kKeyService = "com.quorvane.live.history.v1";

platform::Bytes fileBytes(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return platform::Bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

QuorvaneLiveRecord newCall() {
  QuorvaneLiveRecord record;
  record.id = record.serverSessionId = "live_f00d";
  record.historyMode = "call";
  record.startedAt = 1767225600000;
  record.localLanguage = "zh";
  record.peerLanguage = "en";
  record.turns.push_back({"7D444840-9DC0-11D1-B245-5FFDCE74FAD2", "local", "1:t1", "", "你好", "Hello", true, true,
                          "zh", "en"});
  return record;
}

// What the history should hold after reading the plaintext: its records, or
// none when it is not a stored record list.
std::optional<std::vector<QuorvaneLiveRecord>> expectedRecords(std::string_view plaintext) {
  auto list = platform::json::parse(plaintext);
  if (!list) return std::nullopt;
  try {
    return QuorvaneLiveRecord::decodeList(*list);
  } catch (const QuorvaneLiveDecodingError&) {
    return std::nullopt;
  }
}

platform::Json stored(const std::vector<QuorvaneLiveRecord>& records) { return QuorvaneLiveRecord::encodeList(records); }

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  FuzzInput in(data, size);
  bool raw = in.byte() & 1;
  std::string_view content = in.rest();

  SessionDoubles world;
  auto environment = world.historyEnvironment();
  std::string scope = world.scopeOf();
  std::string path = environment.folder + "/" + scope + ".aesgcm";
  platform::Bytes key(platform::crypto::kKeyBytes, 0x5A);
  world.keychain->store(kKeyService, scope, key);
  platform::files::makeFolders(environment.folder);

  platform::Bytes file;
  std::optional<std::vector<QuorvaneLiveRecord>> expected;
  if (raw) {
    file.assign(content.begin(), content.end());
  } else {
    file = *platform::crypto::seal(key, content);
    expected = expectedRecords(content);
  }
  platform::files::writeAtomically(path, file);

  auto history = QuorvaneLiveHistory::make("u-1", "org-1", "https://center.example", environment);
  FUZZ_CHECK(history->scope == scope);
  FUZZ_CHECK(history->readable == expected.has_value());
  history->upsert(newCall());
  world.historyQueue->runAll();
  world.main.runUntilIdle();

  if (!expected) {
    FUZZ_CHECK(history->failed);
    FUZZ_CHECK(history->records.empty());
    FUZZ_CHECK(fileBytes(path) == file);
    return 0;
  }
  FUZZ_CHECK(!history->failed);
  // The save replaces the first record of its call in place, or goes in front.
  auto saved = *expected;
  auto same = std::find_if(saved.begin(), saved.end(), [](const auto& r) { return r.id == newCall().id; });
  if (same != saved.end()) {
    *same = newCall();
  } else {
    saved.insert(saved.begin(), newCall());
  }
  FUZZ_CHECK(history->records.size() <= QuorvaneLiveHistory::kMaxRecords);
  FUZZ_CHECK(history->records.size() <= saved.size());
  // Trimming only ever drops from the end.
  saved.resize(history->records.size());
  FUZZ_CHECK(stored(history->records) == stored(saved));

  auto reopened = QuorvaneLiveHistory::make("u-1", "org-1", "https://center.example", environment);
  FUZZ_CHECK(reopened->readable);
  FUZZ_CHECK(stored(reopened->records) == stored(history->records));
  world.historyQueue->runAll();
  return 0;
}
