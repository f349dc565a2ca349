// Translated speech: from the cloud's 24 kHz responses to the outputs.

#include "app/live/QuorvaneLiveSession.h"

void QuorvaneLiveSession::submitAudio(const platform::Bytes&, const std::string&, const std::string&, std::int64_t,
                                      bool) {
  // Stand-in until the responses queue processes translated speech: the
  // speech is handed to no output.
}
