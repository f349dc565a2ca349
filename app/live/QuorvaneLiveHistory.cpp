/*
 * Opens, merges and saves the sealed call history. `make` settles the scope, fetches its key,
 * loads the file on the queue while the caller waits, and only then attaches the writer. From
 * there a change to `records` goes through persist to the writer, whose drain seals and writes it
 * on the queue and posts the outcome back to the main executor. Loading, writing and deleting
 * share that one serial queue, so they cannot overlap on a file. `records` and the flags belong to
 * the main thread; the two threads share only the writer's pending list and running flag, under
 * its lock.
 */
#include "app/live/QuorvaneLiveHistory.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <system_error>
#include <unordered_set>

#include "platform/Defaults.h"
#include "platform/Errors.h"
#include "platform/Files.h"
#include "platform/Json.h"
#include "platform/Keychain.h"
#include "platform/Text.h"
#include "platform/runtime/Executor.h"
#include "platform/runtime/Guard.h"
#include "platform/runtime/SerialQueue.h"

using platform::Bytes;
using platform::Keychain;

namespace {

const char* const kKeyService = "com.quorvane.live.history.v1";
const char* const kAccountMapPrefix = "quorvane.live.history.account.";
const char* const kFolderName = "QuorvaneLiveTranslation";
const char* const kFileExtension = ".aesgcm";
// Another writer may add the same key between our lookup and our add; a few
// rounds settle that, more would mean the keychain answers nonsense.
constexpr int kKeyRounds = 3;

const char* const kCannotCreateKey = "无法创建通话记录密钥";
const char* const kCannotStoreKey = "无法保存通话记录密钥";
const char* const kCannotReadKey = "无法读取通话记录密钥，请解锁手机后重试";
const char* const kFileTooLarge = "通话记录文件过大";
const char* const kCannotSeal = "通话记录加密失败";

// Scopes name files and keychain items: only hashes are accepted.
bool isScope(const std::string& text) { return platform::text::matchesWhole(text, "[0-9a-f]{64}"); }

// Returns the stored key, or makes and stores one when the keychain says there is none.
Bytes loadKey(Keychain& keychain, const std::string& account) {
  for (int round = 0; round < kKeyRounds; ++round) {
    auto item = keychain.lookup(kKeyService, account);
    if (item.status == Keychain::Status::success) {
      if (item.data.size() != platform::crypto::kKeyBytes) throw QuorvaneLiveError(kCannotReadKey);
      return item.data;
    }
    // Only a definite "not found" may lead to a new key. Taking a locked keychain for an empty one
    // would produce a key that cannot open the existing file.
    if (item.status != Keychain::Status::notFound) throw QuorvaneLiveError(kCannotReadKey);
    auto key = platform::crypto::secureRandom(platform::crypto::kKeyBytes);
    if (!key) throw QuorvaneLiveError(kCannotCreateKey);
    auto added = keychain.add(kKeyService, account, *key);
    if (added == Keychain::Status::success) return *key;
    // A duplicate means another writer stored its key first. Ours is dropped and the next round
    // reads theirs, so both seal with the same key.
    if (added != Keychain::Status::duplicate) throw QuorvaneLiveError(kCannotStoreKey);
  }
  throw QuorvaneLiveError(kCannotStoreKey);
}

std::vector<QuorvaneLiveRecord> readFile(const std::string& path, const Bytes& key) {
  auto file = platform::files::read(path, QuorvaneLiveHistory::kMaxFileBytes);
  switch (file.status) {
    // No file yet is a normal, empty history; the other bad outcomes throw, and make turns them
    // into an unreadable one.
    case platform::files::ReadStatus::missing: return {};
    case platform::files::ReadStatus::tooLarge: throw QuorvaneLiveError(kFileTooLarge);
    case platform::files::ReadStatus::failed: throw std::runtime_error("history file cannot be read");
    case platform::files::ReadStatus::ok: break;
  }
  auto plaintext = platform::crypto::open(key, file.data);
  // AES-GCM authenticates, so a wrong key or a damaged file fails here and never yields garbled
  // records.
  if (!plaintext) throw std::runtime_error("history file does not open with its key");
  auto list = platform::json::parse(std::string_view(reinterpret_cast<const char*>(plaintext->data()), plaintext->size()));
  if (!list) throw QuorvaneLiveDecodingError("history file is not JSON");
  return QuorvaneLiveRecord::decodeList(*list);
}

// Expects the newest record first, since it cuts from the end. Records of 600, 300 and 200 turns
// make 1100, so the last goes and 900 remain.
void trim(std::vector<QuorvaneLiveRecord>& records) {
  if (records.size() > QuorvaneLiveHistory::kMaxRecords)
    records.erase(records.begin() + QuorvaneLiveHistory::kMaxRecords, records.end());
  std::size_t turns = 0;
  for (const auto& r : records) turns += r.turns.size();
  // A single remaining record is kept whatever its size.
  while (records.size() > 1 && turns > QuorvaneLiveHistory::kMaxTurns) {
    turns -= records.back().turns.size();
    records.pop_back();
  }
}

// The plaintext as the platform's JSON encoder writes it.
std::string encodeRecords(const std::vector<QuorvaneLiveRecord>& records) {
  return platform::json::dumpEscapingSlashes(QuorvaneLiveRecord::encodeList(records));
}

// Sealed files are private to the user and replaced whole. The platform's
// file protection class and backup exclusion have no counterpart here.
void writeSealed(const std::string& path, const Bytes& key, const std::string& text) {
  auto box = platform::crypto::seal(key, text);
  if (!box) throw QuorvaneLiveError(kCannotSeal);
  platform::files::writeAtomically(path, *box, 0600);
}

std::vector<QuorvaneLiveRecord> loadAndMerge(Keychain& keychain, const std::string& file, const Bytes& key,
                                             const std::string& identityFile, const std::string& identityHash) {
  auto records = readFile(file, key);
  std::error_code ignored;
  // Usually the identity's file is the scope's own, or has already been merged and removed, and
  // there is nothing to add.
  if (identityFile == file || !std::filesystem::exists(identityFile, ignored)) return records;

  Bytes identityKey = loadKey(keychain, identityHash);
  auto older = readFile(identityFile, identityKey);
  std::unordered_set<std::string> ids;
  for (const auto& r : records) ids.insert(r.id);
  // For an id found in both files the scope's version wins.
  for (auto& r : older)
    if (!ids.count(r.id)) records.push_back(std::move(r));
  // The older records were appended at the end whatever their date; without sorting first, trim
  // would drop them instead of the oldest.
  QuorvaneLiveRecord::sortNewestFirst(records);
  trim(records);
  // The merged list must be in place before the old file goes. If the process ends between the two
  // steps both files remain, and the next merge skips the ids it already has.
  writeSealed(file, key, encodeRecords(records));
  if (::remove(identityFile.c_str()) != 0) throw std::system_error(errno, std::generic_category(), "remove");
  return records;
}

std::shared_ptr<platform::SerialQueue> historyQueue() {
  // Never destroyed: a drain still running at exit must not be joined then.
  static auto* queue = new std::shared_ptr<platform::SerialQueue>(
      std::make_shared<platform::ThreadSerialQueue>("com.quorvane.live.history"));
  return *queue;
}

}  // namespace

QuorvaneLiveHistoryEnvironment QuorvaneLiveHistoryEnvironment::standard(std::shared_ptr<platform::Defaults> defaults) {
  return {std::move(defaults), platform::systemKeychain(), platform::files::dataHome() + "/" + kFolderName,
          historyQueue()};
}

// --- Writer

QuorvaneLiveHistoryWriter::QuorvaneLiveHistoryWriter(std::string file, Bytes key,
                                                     std::shared_ptr<platform::SerialQueue> queue)
    : file(std::move(file)), key_(std::move(key)), queue_(std::move(queue)) {}

void QuorvaneLiveHistoryWriter::write(std::vector<QuorvaneLiveRecord> records) {
  {
    std::lock_guard lock(lock_);
    pending_ = std::move(records);
    if (running_) return;  // the running drain picks the list up
    // Set here, not when the drain starts: a second write before then must not queue a second
    // drain, and a flush right after this call must see work outstanding.
    running_ = true;
  }
  // The queued drain keeps the writer alive until it finishes.
  queue_->async([self = shared_from_this()] { self->drain(); });
}

void QuorvaneLiveHistoryWriter::drain() {
  for (;;) {
    std::vector<QuorvaneLiveRecord> records;
    {
      std::lock_guard lock(lock_);
      // Finding nothing pending and clearing running_ happen under one lock. Otherwise a list
      // handed over between the two would see running_ still true, queue no drain and stay
      // unwritten.
      if (!pending_) {
        running_ = false;
        idle_.notify_all();
        return;
      }
      records = std::move(*pending_);
      pending_.reset();
    }
    // Runs without the lock, so the main thread can hand over a newer list without waiting for the
    // disk.
    bool written = writeOnce(records);
    // Called before the next turn of the loop can clear running_, so once flush returns true the
    // last outcome has already been passed on.
    if (onResult) onResult(written);
  }
}

bool QuorvaneLiveHistoryWriter::flush(std::chrono::steady_clock::time_point deadline) {
  std::unique_lock lock(lock_);
  // From the queue itself the drain could never finish while this waits.
  if (queue_->isCurrent()) return !running_;
  // At the deadline the condition is tested once more, so the result says whether writing has
  // ended, not whether time ran out.
  return idle_.wait_until(lock, deadline, [this] { return !running_; });
}

bool QuorvaneLiveHistoryWriter::writeOnce(const std::vector<QuorvaneLiveRecord>& records) const {
  try {
    std::string text = encodeRecords(records);
    // Sealing adds 28 bytes, so a file written here has at most 10485788, well under the 12582912
    // that readFile accepts.
    if (text.size() > QuorvaneLiveHistory::kMaxWrittenJSONBytes) return false;
    writeSealed(file, key_, text);
    return true;
  } catch (const std::exception&) {
    return false;  // the previous file stays: writes are atomic
  }
}

// --- History

QuorvaneLiveHistory::QuorvaneLiveHistory(std::string scope, std::string file, std::string identityFile,
                                         std::shared_ptr<platform::SerialQueue> queue)
    : scope(std::move(scope)), file(std::move(file)), identityFile_(std::move(identityFile)), queue_(std::move(queue)) {}

std::string QuorvaneLiveHistory::hexDigest(const platform::crypto::Digest& digest) {
  static const char* const kHex = "0123456789abcdef";
  std::string text;
  text.reserve(digest.size() * 2);
  for (auto byte : digest) {
    // High half first: the byte 0x3f becomes "3f".
    text += kHex[byte >> 4];
    text += kHex[byte & 0xf];
  }
  return text;
}

// Hashing a JSON array keeps the parts apart: {"ab", "c"} and {"a", "bc"} give different digests,
// which plain joining would not. The digests name files, keys and map entries, so a change in
// order or escaping would lose sight of existing histories.
std::string QuorvaneLiveHistory::hash(const std::vector<std::string>& list) {
  return hexDigest(platform::crypto::sha256(platform::json::dumpEscapingSlashes(platform::Json(list))));
}

std::shared_ptr<QuorvaneLiveHistory> QuorvaneLiveHistory::make(const std::string& user, const std::string& org,
                                                               const std::string& center,
                                                               const QuorvaneLiveHistoryEnvironment& environment) {
  std::string identityHash = hash({center, user, org});
  std::string accountKey = kAccountMapPrefix + hash({center, user});
  std::string scope = identityHash;
  // The first organisation used fixes the account's scope. Opened under A, the hash of A is
  // stored; opened later under B, that scope is used again, and B's own file, if there is one, is
  // merged into it.
  if (auto stored = environment.defaults->get(accountKey)) {
    if (auto text = platform::json::string(*stored); text && isScope(*text)) scope = *text;
  }
  // Stored before the key is fetched, so if that throws, the next attempt still arrives at the
  // same scope.
  environment.defaults->set(accountKey, scope);

  // Outside the try block below: without a key there is no history at all and the error reaches
  // the caller, unlike a file that cannot be read.
  Bytes key = loadKey(*environment.keychain, scope);
  // Private to the user. The platform's file protection class and backup
  // exclusion of this folder have no counterpart here.
  platform::files::makeFolders(environment.folder, 0700);
  std::string file = environment.folder + "/" + scope + kFileExtension;
  std::string identityFile = environment.folder + "/" + identityHash + kFileExtension;

  std::shared_ptr<QuorvaneLiveHistory> history(new QuorvaneLiveHistory(scope, file, identityFile, environment.queue));
  // On the writer queue, so that it cannot overlap a write of an earlier
  // history of the same file.
  environment.queue->sync([&] {
    try {
      // Assigned only when load and merge have both succeeded, so a half-merged list is never
      // shown.
      history->records = loadAndMerge(*environment.keychain, file, key, identityFile, identityHash);
    } catch (const std::exception&) {
      history->readable = false;
      history->failed = true;
      history->records.clear();
    }
  });

  // The key can be moved only now, because the load above used it by reference.
  history->writer = std::make_shared<QuorvaneLiveHistoryWriter>(file, std::move(key), environment.queue);
  // The history owns the writer and the writer owns this callback, so a strong pointer would keep
  // both alive for ever.
  history->writer->onResult = [weak = std::weak_ptr<QuorvaneLiveHistory>(history)](bool written) {
    platform::Executor* main = platform::mainExecutorIfSet();
    if (!main) return;
    main->post(platform::guard(weak, [written](QuorvaneLiveHistory& self) {
      // A later successful write clears the failure of an earlier one.
      self.failed = !written;
      if (!written && self.onFailure) self.onFailure();
    }));
  };
  return history;
}

void QuorvaneLiveHistory::upsert(const QuorvaneLiveRecord& record) {
  if (!readable) {
    // Refused before `records` is touched, so the list never shows a call that cannot be saved.
    refuse();
    return;
  }
  auto same = std::find_if(records.begin(), records.end(), [&](const auto& r) { return r.id == record.id; });
  if (same != records.end()) {
    *same = record;
  } else {
    // A new record goes to the front because trim drops from the back; a replaced one keeps its
    // place.
    records.insert(records.begin(), record);
  }
  trim(records);
  persist();
}

void QuorvaneLiveHistory::remove(const std::string& id) {
  std::erase_if(records, [&](const auto& r) { return r.id == id; });
  persist();
}

void QuorvaneLiveHistory::persist() {
  if (!readable) {
    refuse();
    return;
  }
  // The writer gets its own copy, so the list may change here while the old one is being encoded.
  writer->write(records);
}

void QuorvaneLiveHistory::discardIdentityFile() {
  if (identityFile_ == file) return;
  // The path is copied, so the job does not need this history to live on. A file that is already
  // gone is no error.
  queue_->async([path = identityFile_] {
    std::error_code ignored;
    std::filesystem::remove(path, ignored);
  });
}

// Reports at once, within the caller's own call, whereas a failed write is reported later through
// the main executor.
void QuorvaneLiveHistory::refuse() {
  failed = true;
  if (onFailure) onFailure();
}
