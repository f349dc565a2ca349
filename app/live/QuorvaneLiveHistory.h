#pragma once
// The call history of one signed-in account: its records, newest first, kept
// in one AES-GCM sealed file whose key lives in the keychain.
//
// The session opens one per configured identity (`make`), saves the running
// call into it (`upsert`), removes or clears records for the page and
// publishes `failed`. The history is a main-thread object; encoding, sealing
// and writing happen on the writer queue "com.quorvane.live.history", where a
// burst of saves costs one write of the newest list.
//
// Files: <folder>/<scope>.aesgcm, nonce 12 ‖ ciphertext ‖ tag 16, the
// plaintext a JSON array of stored records. The scope is per account (web
// centre and user) and stays the same across organisations; an older
// per-organisation file of the same account is merged into it once.
//
// A file that cannot be read makes the history unreadable: it is never
// overwritten, and every save reports failure until the history is cleared.

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "app/live/QuorvaneLiveRecord.h"
#include "platform/Bytes.h"
#include "platform/Crypto.h"

namespace platform {
class Defaults;
class Keychain;
class SerialQueue;
}  // namespace platform

// Where a history keeps its pieces; `standard` is the application's.
struct QuorvaneLiveHistoryEnvironment {
  std::shared_ptr<platform::Defaults> defaults;   // the account map
  std::shared_ptr<platform::Keychain> keychain;   // the keys
  std::string folder;                             // the sealed files
  std::shared_ptr<platform::SerialQueue> queue;   // file work, one at a time

  // $XDG_DATA_HOME/QuorvaneLiveTranslation, the user's keychain and the one
  // writer queue of the process.
  static QuorvaneLiveHistoryEnvironment standard(std::shared_ptr<platform::Defaults> defaults);
};

// Writes record lists to the history file on the writer queue. Lists handed
// over while a write runs replace each other; only the newest is written next.
class QuorvaneLiveHistoryWriter : public std::enable_shared_from_this<QuorvaneLiveHistoryWriter> {
 public:
  QuorvaneLiveHistoryWriter(std::string file, platform::Bytes key, std::shared_ptr<platform::SerialQueue> queue);

  // Main thread.
  void write(std::vector<QuorvaneLiveRecord> records);
  // Writer queue: writes pending lists until none is left.
  void drain();
  // Any thread but the writer queue's: waits until every list handed over so
  // far has been written (or has failed), or until `deadline`. True when
  // nothing is left to write. The process can end safely once it is true.
  bool flush(std::chrono::steady_clock::time_point deadline);

  const std::string file;
  // Writer queue: whether each write reached the file. Set before the first write.
  std::function<void(bool written)> onResult;

 private:
  bool writeOnce(const std::vector<QuorvaneLiveRecord>& records) const;

  const platform::Bytes key_;
  const std::shared_ptr<platform::SerialQueue> queue_;
  std::mutex lock_;  // guards pending_ and running_
  std::condition_variable idle_;  // running_ became false
  std::optional<std::vector<QuorvaneLiveRecord>> pending_;
  bool running_ = false;
};

class QuorvaneLiveHistory : public std::enable_shared_from_this<QuorvaneLiveHistory> {
 public:
  static constexpr std::size_t kMaxRecords = 30;
  static constexpr std::size_t kMaxTurns = 1000;
  static constexpr std::size_t kMaxFileBytes = 12582912;
  static constexpr std::size_t kMaxWrittenJSONBytes = 10485760;

  // Opens the history of an identity. Throws QuorvaneLiveError when the key
  // cannot be created, stored or read, and the folder's error when it cannot
  // be made. An unreadable file does not throw: the history is unreadable.
  static std::shared_ptr<QuorvaneLiveHistory> make(const std::string& user, const std::string& org,
                                                   const std::string& center,
                                                   const QuorvaneLiveHistoryEnvironment& environment);

  // 64 lower-case hexadecimal characters.
  static std::string hexDigest(const platform::crypto::Digest& digest);
  // The digest of the list's compact JSON text, "/" written as "\/".
  static std::string hash(const std::vector<std::string>& list);

  // Main thread. Inserts the record at the front, or replaces the one with its
  // id in place; then trims and persists.
  void upsert(const QuorvaneLiveRecord& record);
  // Main thread. Removes every record with that id, then persists.
  void remove(const std::string& id);
  // Main thread. Hands the records to the writer; refused while unreadable.
  void persist();
  // Main thread. Deletes the identity's own older file when it is not the
  // scope's: clearing the history must not leave a file behind that keeps it
  // unreadable at every launch.
  void discardIdentityFile();

  const std::string scope;
  const std::string file;
  std::vector<QuorvaneLiveRecord> records;
  bool failed = false;
  bool readable = true;
  std::function<void()> onFailure;  // main thread, each time a save is refused or fails
  std::shared_ptr<QuorvaneLiveHistoryWriter> writer;

 private:
  QuorvaneLiveHistory(std::string scope, std::string file, std::string identityFile,
                      std::shared_ptr<platform::SerialQueue> queue);
  void refuse();

  const std::string identityFile_;
  const std::shared_ptr<platform::SerialQueue> queue_;
};
