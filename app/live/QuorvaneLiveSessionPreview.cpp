// Voice preview: the sample fed up the lanes in place of the microphone.

#include <algorithm>

#include "app/live/QuorvaneLiveSession.h"
#include "platform/runtime/Clock.h"

namespace {

// Appended to the sample before chunking, so it goes out in the same paced chunks as the speech.
constexpr std::size_t kTrailingSilenceBytes = 32000;  // 1 s, so the cloud hears the sample end
constexpr std::size_t kFixtureChunkBytes = QuorvaneLiveClient::kChunkBytes;
constexpr double kChunkSeconds = 0.04;
constexpr double kBeforeFinishSeconds = 0.08;
constexpr double kResultWaitSeconds = 15;

// Whether the preview's task may still act on the session.
bool stillCurrent(const QuorvaneLiveSession& session, std::int64_t generation) {
  // The generation taken at the start must still match, so a task left over from an earlier run
  // cannot feed or stop a later one.
  return !platform::isCancelled() && session.generation == generation && session.translating;
}

}  // namespace

// Without a loaded sample the session stops at once. Otherwise the task gets its own copy of the
// sample and only a weak reference, so a running preview does not keep the session alive.
void QuorvaneLiveSession::startPreviewFixture() {
  if (!previewFixture) {
    stop("start_failed");
    return;
  }
  fixtureTask = platform::spawn(runPreviewFixture(weak_from_this(), *previewFixture, generation, lanesOf(mode)));
}

platform::Task<> QuorvaneLiveSession::runPreviewFixture(std::weak_ptr<QuorvaneLiveSession> weak,
                                                        platform::Bytes fixture, std::int64_t fixtureGeneration,
                                                        std::vector<std::string> lanes) {
  if (weak.expired()) co_return;
  fixture.resize(fixture.size() + kTrailingSilenceBytes, 0);
  try {
    for (std::size_t offset = 0; offset < fixture.size(); offset += kFixtureChunkBytes) {
      {
        // The strong reference lives only inside this block and is gone before the sleep, so the
        // session can be destroyed between two chunks; the next lock then fails and the task ends.
        auto self = weak.lock();
        if (!self || !stillCurrent(*self, fixtureGeneration)) co_return;
        // Set by the first chunk only; later chunks keep that start time.
        if (!self->inputStartedAt) self->inputStartedAt = platform::Clock::uptime();
        // The last chunk is filled up with silence.
        auto from = fixture.begin() + static_cast<std::ptrdiff_t>(offset);
        auto length = std::min(kFixtureChunkBytes, fixture.size() - offset);
        platform::Bytes chunk(from, from + static_cast<std::ptrdiff_t>(length));
        chunk.resize(kFixtureChunkBytes, 0);
        for (const auto& lane : lanes) {
          auto found = self->clients.find(lane);
          auto client = found == self->clients.end() ? nullptr : found->second;
          // Every lane must be able to take the chunk. One that is missing, not ready or already
          // finishing ends the whole preview.
          if (!client || !client->socket || !client->ready || client->finishing) {
            self->stop("preview_cancelled");
            co_return;
          }
          client->enqueue(chunk);
          // A dropped chunk ends the preview from inside the lane's event.
          if (!stillCurrent(*self, fixtureGeneration)) co_return;
        }
      }
      // Paces the upload at one chunk per lane every 40 ms instead of sending the sample in one
      // burst.
      co_await platform::sleepFor(kChunkSeconds);
    }
    if (auto self = weak.lock()) self->previewInputComplete = true;
    co_await platform::sleepFor(kBeforeFinishSeconds);
    {
      auto self = weak.lock();
      if (!self || !stillCurrent(*self, fixtureGeneration)) co_return;
      for (const auto& [lane, client] : self->clients) {
        // A lane already finishing is skipped, so its timeout is not armed a second time.
        if (!client->socket || client->finishing) continue;
        client->finishing = true;
        // The lane must confirm with "session.finished" in time.
        client->armTimeout(QuorvaneLiveClient::kFinishTimeoutSeconds);
        client->pumpSender();
      }
    }
    co_await platform::sleepFor(kResultWaitSeconds);
  } catch (const platform::CancellationError&) {
    co_return;
  }
  // Reached only when the full result wait has passed without cancellation. A session that has
  // stopped or begun another generation is left alone.
  auto self = weak.lock();
  if (self && self->generation == fixtureGeneration && self->translating)
    self->stop("preview_cancelled", "试听结果确认超时，请检查耳机后重试");
}
