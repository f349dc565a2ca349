#pragma once
// The per-response state of translated-speech processing: each open
// response's processor and, for calls, its adaptive speed. Owned by the
// session and touched only on its responses queue ("com.quorvane.live.responses"),
// so it needs no lock; the main thread changes it by queueing work there.
//
// Keys are response keys: "<generation>:<lane>:<lane epoch>:<response id>".
// An entry lives from a response's first chunk until its end is processed, a
// job of it fails, or it is removed here (cancelled, lane reconnected, teardown).

#include <map>
#include <memory>
#include <string>

#include "app/live/QuorvaneLiveAudio.h"
#include "app/live/QuorvaneLivePlaybackSpeed.h"

class QuorvaneLiveDSPState {
 public:
  std::map<std::string, std::unique_ptr<QuorvaneLiveAudio>> processors;
  std::map<std::string, QuorvaneLivePlaybackSpeed> speeds;

  // Forgets every response (teardown).
  void reset();
  // Forgets every response whose key begins with `prefix` ("<generation>:<lane>:",
  // a lane being reconnected).
  void removeLane(const std::string& prefix);
  // Forgets one response (it was cancelled).
  void removeResponse(const std::string& key);
  // New speed settings for the responses still open: each open processor
  // takes its lane's new speed and restarts its adaptation there.
  void applySpeeds(double local, double peer);
};
