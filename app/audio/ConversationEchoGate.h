#pragma once
// The loudspeaker echo gate of the face-to-face conversation audio: the
// speaker reference together with the time the speaker queue runs until.
//
// The conversation audio notes every speaker buffer it schedules (`notePlayed`)
// and cuts or empties the record when it flushes or stops; the desktop model
// passes each microphone chunk through `gateEcho`, which blanks a chunk that
// is an echo of the speakers and keeps its length, so the lane's timing is
// unchanged. Times are seconds of system uptime. Main thread only.
//
//   gate.notePlayed(pcm, gain, Clock::uptime());   // after the buffer was accepted
//   chunk = gate.gateEcho(std::move(chunk), Clock::uptime());

#include "app/audio/SpeakerReference.h"
#include "platform/Bytes.h"

class ConversationEchoGate {
 public:
  // Records a buffer accepted by the speaker queue; it starts to play when the
  // buffers before it have finished. Audio played at gain 0 is not heard, so it
  // is not recorded, but it still takes its time in the queue.
  void notePlayed(const platform::Bytes& pcm, double gain, double now);
  // The chunk, or as many zero bytes when it is an echo of played audio.
  platform::Bytes gateEcho(platform::Bytes pcm, double at) const;
  // The speaker queue was dropped at `now`: what was scheduled beyond it no longer plays.
  void flush(double now);
  // The speakers stopped: nothing is recorded any more.
  void stop();

  const ConversationTurns::SpeakerReference& speakerReference() const { return speakerReference_; }
  double scheduledThrough() const { return scheduledThrough_; }

 private:
  ConversationTurns::SpeakerReference speakerReference_;
  double scheduledThrough_ = 0;  // when the last scheduled speaker buffer ends
};
