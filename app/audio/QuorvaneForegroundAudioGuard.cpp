/*
 * Keeps a resign listener registered for its whole lifetime and passes a resignation on while
 * `monitoring` is set and a handler is installed; otherwise the event is dropped.
 */
#include "app/audio/QuorvaneForegroundAudioGuard.h"

QuorvaneForegroundAudioGuard::QuorvaneForegroundAudioGuard()
    : activity_(platform::applicationActivity()),
      observer_(activity_.addResignListener([this] { applicationResigned(); })) {}

QuorvaneForegroundAudioGuard::~QuorvaneForegroundAudioGuard() { activity_.removeResignListener(observer_); }

void QuorvaneForegroundAudioGuard::applicationResigned() {
  if (!monitoring || !onInvalidated) return;
  auto invalidated = onInvalidated;  // the owner may replace it while it runs
  invalidated(kStoppedMessage);
}
