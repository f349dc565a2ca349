/*
 * Turns a stream of audio state entries into a short JSON history on disk. `record` throttles and
 * filters on the calling thread, puts one sample in the shared Writer and starts `persist` only
 * when no task is under way. `persist` runs on the work queue: it drains that slot, trims the
 * history and rewrites the file. The Writer's lock covers only the handover, so disk work does not
 * hold up `record`.
 */
#include "app/shell/QuorvaneAudioDiagnostics.h"

#include <algorithm>
#include <cmath>
#include <exception>
#include <limits>
#include <mutex>
#include <utility>
#include <vector>

#include "platform/Files.h"
#include "platform/Json.h"
#include "platform/runtime/Clock.h"

#ifndef QUORVANE_BUNDLE_VERSION
#define QUORVANE_BUNDLE_VERSION "1"
#endif

using platform::Json;

// Held by shared pointer, so a task on a caller's queue can still finish after the recorder is
// gone.
struct QuorvaneAudioDiagnostics::Writer {
  explicit Writer(std::filesystem::path f) : file(std::move(f)) {}

  const std::filesystem::path file;
  // Guarded by `lock`: what the main thread hands over.
  std::mutex lock;
  std::optional<Json> pending;
  // True from the moment a task is queued until `persist` finds the slot empty, which keeps it to
  // one task at a time.
  bool writing = false;
  bool persistPending = false;
  bool resetPending = false;
  // The worker's alone.
  std::vector<Json> samples;
};

// Minus infinity makes the first elapsed time infinite, so neither spacing holds back the first
// entry.
QuorvaneAudioDiagnostics::QuorvaneAudioDiagnostics(std::optional<std::filesystem::path> file,
                                                   std::shared_ptr<platform::SerialQueue> work)
    : writer_(std::make_shared<Writer>(file ? std::move(*file)
                                            : std::filesystem::path(platform::files::cacheHome()) / kFileName)),
      lastRecordedAt_(-std::numeric_limits<double>::infinity()),
      lastPersistedAt_(-std::numeric_limits<double>::infinity()),
      work_(work ? std::move(work) : std::make_shared<platform::ThreadSerialQueue>(kQueueLabel)) {}

QuorvaneAudioDiagnostics::~QuorvaneAudioDiagnostics() {
  // A worker of our own finishes the pending write and is joined here.
  work_.reset();
}

const std::filesystem::path& QuorvaneAudioDiagnostics::file() const { return writer_->file; }

// --- the throttle --------------------------------------------------------------

void QuorvaneAudioDiagnostics::record(const Json& entry, const std::function<Json()>& routeStatus, double uptime) {
  const bool connected = platform::json::boolean(entry, "connected").value_or(false);
  bool active = false;
  if (platform::json::boolean(entry, "translating") == true) {
    active = true;
  } else if (auto finishing = platform::json::boolean(entry, "finishing")) {
    active = *finishing;
  }
  // NaN or infinity is turned away before any state changes, since a stored one would spoil the
  // later spacing checks.
  if (!std::isfinite(uptime)) return;

  // Link state is stored even for entries dropped below. Call state waits for a sample, which is
  // enough because a start or an end of a call passes all the checks.
  const bool previousConnected = std::exchange(wasConnected_, connected);
  const bool previousActive = wasActive_;
  const bool started = active && !previousActive;
  const bool ended = !active && previousActive;

  // After a recorded call, idle entries are not sampled.
  if (!active && hasRecordedCall_ && !previousActive) return;
  bool write = true;
  if (!(!connected && previousConnected)) {  // a lost link is always sampled and written
    if (!connected && !active && !previousActive) return;
    const bool linkUp = connected && !previousConnected;
    if (!linkUp && !started && !ended && uptime - lastRecordedAt_ < kSampleSpacing) return;
    // During a steady call, after a written sample at 10.0, an entry at 10.4 is dropped, one at
    // 11.2 is sampled but kept in memory (1.2 < 30), and the first sample from 40.0 on is written.
    write = started || ended || connected != previousConnected || uptime - lastPersistedAt_ >= kPersistSpacing;
  }

  wasActive_ = active;
  hasRecordedCall_ = hasRecordedCall_ || active;
  if (write) lastPersistedAt_ = uptime;
  lastRecordedAt_ = uptime;

  Json sample = filter(entry, kTopLevel);
  sample["uptime"] = uptime;
  sample["wallTime"] = static_cast<double>(platform::Clock::wallMilliseconds()) / 1000.0;
  // A missing map, or one that is not a map, counts as empty.
  const Json empty = Json::object();
  const auto nested = [&empty](const Json* parent, const char* key) -> const Json& {
    const Json* found = parent ? platform::json::object(*parent, key) : nullptr;
    return found ? *found : empty;
  };
  const Json& inputs = nested(&entry, "inputMetrics");
  sample["localInput"] = filter(nested(&inputs, "local"), kInputLane);
  sample["peerInput"] = filter(nested(&inputs, "peer"), kInputLane);
  sample["hardware"] = filter(nested(&entry, "hardwareMetrics"), kHardware);
  const Json& playout = nested(&entry, "hardwarePlayoutMetrics");
  for (const char* lane : {"local", "peer", "encoded"}) sample[lane] = filter(nested(&playout, lane), kPlayoutLane);
  sample["playback"] = filter(nested(&entry, "playback"), kPlayback);
  sample["gain"] = filter(nested(&entry, "gain"), kGain);
  sample["usbPilot"] = filter(nested(&entry, "usbPilotMetrics"), kUsbPilot);
  sample["audioSession"] = filter(routeStatus ? routeStatus() : empty, kAudioSession);

  bool schedule = false;
  {
    // The block ends before `async`: a queue that ran the task inline would otherwise lock this
    // mutex twice.
    std::lock_guard guard(writer_->lock);
    writer_->pending = std::move(sample);  // a sample the worker has not taken yet is replaced
    // Both flags accumulate, so replacing a start sample before the worker takes it loses neither
    // its write nor its reset.
    writer_->persistPending = writer_->persistPending || write;
    writer_->resetPending = writer_->resetPending || started;
    schedule = !std::exchange(writer_->writing, true);
  }
  if (schedule) work_->async([writer = writer_] { QuorvaneAudioDiagnostics::persist(writer); });
}

// --- the writer ------------------------------------------------------------------

void QuorvaneAudioDiagnostics::persist(const std::shared_ptr<Writer>& writer) {
  std::unique_lock lock(writer->lock);
  while (writer->pending) {
    Json sample = std::move(*writer->pending);
    writer->pending.reset();
    const bool write = std::exchange(writer->persistPending, false);
    const bool reset = std::exchange(writer->resetPending, false);
    lock.unlock();

    // Clearing comes before the append, so the sample taken along with the reset is the first of
    // the new history.
    if (reset) writer->samples.clear();
    writer->samples.push_back(std::move(sample));
    if (writer->samples.size() > kMaxSamples)
      writer->samples.erase(writer->samples.begin(),
                            writer->samples.begin() + static_cast<std::ptrdiff_t>(writer->samples.size() - kMaxSamples));
    if (write) {
      try {
        Json file = {{"format", 1}, {"samples", writer->samples}};
        platform::files::writeAtomically(writer->file.string(), platform::json::dump(file));
      } catch (const std::exception&) {
        // The samples stay; the next write tries again.
      }
    }
    lock.lock();
  }
  // Cleared under the same lock that saw the slot empty, so the next sample handed over finds
  // false and queues a new task; none is stranded.
  writer->writing = false;
  writer->persistPending = false;
  writer->resetPending = false;
}

// --- pieces -----------------------------------------------------------------------

Json QuorvaneAudioDiagnostics::filter(const Json& map, std::span<const std::string_view> allowList) {
  Json kept = Json::object();
  if (!map.is_object()) return kept;
  for (const auto key : allowList) {
    auto found = map.find(key);
    if (found == map.end()) continue;
    const Json& value = *found;
    // Booleans and integers keep their kind; strings, maps, lists, NaN and infinities go.
    if (value.is_boolean() || value.is_number_integer() || (value.is_number_float() && std::isfinite(value.get<double>())))
      kept[std::string(key)] = value;
  }
  return kept;
}

// Covers both the plain values copied by `filter` and the maps opened by `record`; a new map read
// there needs its name in kEntryMaps too.
bool QuorvaneAudioDiagnostics::readsEntryKey(std::string_view key) {
  return std::find(kTopLevel.begin(), kTopLevel.end(), key) != kTopLevel.end() ||
         std::find(kEntryMaps.begin(), kEntryMaps.end(), key) != kEntryMaps.end();
}

const char* QuorvaneAudioDiagnostics::bundleVersion() { return QUORVANE_BUNDLE_VERSION; }
