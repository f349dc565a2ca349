#pragma once
// The per-response state of translated-speech processing, owned by the
// session and touched only on its responses queue ("com.quorvane.live.responses").
//
// Keys are response keys: "<generation>:<lane>:<lane epoch>:<response id>".
// The processing pipeline completes this type with its per-response
// processors; what stands here is what the session core already queues.

#include <map>
#include <string>

// The adaptive playback speed of one response of a call.
struct QuorvaneLivePlaybackSpeed {
  float base = 1.0f;   // the lane's speed setting when the response started
  float speed = 1.0f;  // the speed applied now
};

class QuorvaneLiveDSPState {
 public:
  std::map<std::string, QuorvaneLivePlaybackSpeed> speeds;

  // Responses queue only. Forgets every response (teardown).
  void reset();
  // Responses queue only. Forgets one response (it was cancelled).
  void removeResponse(const std::string& key);
  // Responses queue only. New speed settings for the responses still open:
  // each restarts its adaptation at the lane's new speed.
  void applySpeeds(double local, double peer);
};
