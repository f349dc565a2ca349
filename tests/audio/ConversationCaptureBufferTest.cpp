/*
 * Runs scripted sequences of appends, waits and drains against one capture buffer, with time taken
 * from a manually advanced executor so that ages are exact. Each append is checked for whether it
 * asks for a drain, and each drain for what it hands over. A separate test follows what survives a
 * reset.
 */
#include <gtest/gtest.h>

#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "app/audio/ConversationCaptureBuffer.h"
#include "platform/testing/ManualExecutor.h"
#include "tests/audio/AudioSignals.h"

using platform::Bytes;

namespace {

// One step of the tap thread or the main thread.
struct Step {
  // The kind decides which of the fields below are read; the rest keep their defaults.
  enum Kind { frame, failure, wait, drain } kind;
  std::size_t bytes = 0;      // frame: its size
  double seconds = 0;         // wait
  std::string expect = "";    // drain: the sizes handed over ("640+640"), "empty", or "none"
  bool requestsDrain = false; // frame, failure: whether append asks for a drain
};

Step frameOf(std::size_t bytes, bool requestsDrain) { return {Step::frame, bytes, 0, "", requestsDrain}; }
Step failed(bool requestsDrain) { return {Step::failure, 0, 0, "", requestsDrain}; }
Step waitFor(double seconds) { return {Step::wait, 0, seconds}; }
Step drained(std::string expect) { return {Step::drain, 0, 0, std::move(expect)}; }

struct BufferCase {
  std::string name;
  bool enabled;
  std::vector<Step> steps;
  friend void PrintTo(const BufferCase& c, std::ostream* os) { *os << c.name; }
};

std::string describe(const std::optional<std::vector<Bytes>>& batch) {
  // No value means the batch was lost, which differs from an empty batch, where nothing was
  // queued. The cases depend on telling the two apart.
  if (!batch) return "none";
  if (batch->empty()) return "empty";
  std::string out;
  for (const auto& f : *batch) out += (out.empty() ? "" : "+") + std::to_string(f.size());
  return out;
}

class CaptureBufferCases : public ::testing::TestWithParam<BufferCase> {
 protected:
  platform::ManualExecutor main;
  // Declared after main, so it is destroyed first and never outlasts the executor it refers to.
  platform::ScopedMainExecutor scope{main};
};

TEST_P(CaptureBufferCases, HandsOverWholeFreshBatchesOrNothing) {
  ConversationCaptureBuffer buffer;
  buffer.reset(GetParam().enabled);
  int index = 0;
  for (const auto& step : GetParam().steps) {
    SCOPED_TRACE("step " + std::to_string(index++));
    switch (step.kind) {
      case Step::frame:
        // constant counts samples of two bytes, hence the halving: 640 bytes are 320 samples.
        // Sizes in the table must therefore be even.
        EXPECT_EQ(buffer.append(audiotest::constant(step.bytes / 2, 100), main.now()), step.requestsDrain);
        break;
      case Step::failure: EXPECT_EQ(buffer.append(std::nullopt, main.now()), step.requestsDrain); break;
      case Step::wait: main.advance(step.seconds); break;
      case Step::drain: EXPECT_EQ(describe(buffer.drain()), step.expect); break;
    }
  }
}

// A drain is requested once per batch, and draining makes the next append ask again, even when the
// batch was lost. Losses take the whole batch: 3200 + 3200 fills the cap of 6400, and 2 bytes more
// make the drain return nothing rather than the first 6400. A frame appended after a failure or
// after 0.21 s goes down with its batch too. Age restarts after a drain, so the frame appended at
// 0.5 s is only 0.1 s old when drained.
INSTANTIATE_TEST_SUITE_P(
    Batches, CaptureBufferCases,
    ::testing::ValuesIn(std::vector<BufferCase>{
        {"OneDrainRequestPerBatch", true,
         {frameOf(640, true), frameOf(640, false), frameOf(640, false), drained("640+640+640"), frameOf(640, true)}},
        {"DrainWithNothingQueued", true, {drained("empty")}},
        {"CapOf6400BytesHolds", true, {frameOf(3200, true), frameOf(3200, false), drained("3200+3200")}},
        {"OverTheCapLosesTheBatch", true,
         {frameOf(3200, true), frameOf(3200, false), frameOf(2, false), drained("none"), frameOf(2, true),
          drained("2")}},
        {"FailedConversionLosesTheBatchTheNextFlows", true,
         {frameOf(640, true), failed(false), frameOf(640, false), drained("none"), frameOf(640, true),
          drained("640")}},
        {"AFailureAloneAsksForADrain", true, {failed(true), drained("none")}},
        {"FreshWithin200ms", true, {frameOf(640, true), waitFor(0.19), drained("640")}},
        {"StaleAfter200ms", true, {frameOf(640, true), waitFor(0.21), frameOf(640, false), drained("none")}},
        {"AgeCountsFromTheOldestFrame", true,
         {frameOf(640, true), drained("640"), waitFor(0.5), frameOf(640, true), waitFor(0.1), drained("640")}},
        {"DisabledQueuesNothing", false, {frameOf(640, false), failed(false), drained("empty")}},
    }),
    [](const auto& info) { return info.param.name; });

TEST(ConversationCaptureBuffer, ResetForgetsTheBatchAndTheFailureButNotThatAudioCame) {
  platform::ManualExecutor main;
  platform::ScopedMainExecutor scope{main};
  ConversationCaptureBuffer buffer;
  EXPECT_FALSE(buffer.receivedPCM());
  EXPECT_FALSE(buffer.append(Bytes{}, main.now()));  // disabled; an empty frame is no audio
  EXPECT_FALSE(buffer.receivedPCM());
  EXPECT_FALSE(buffer.append(audiotest::constant(320, 0), main.now()));  // silence is audio, listening or not
  EXPECT_TRUE(buffer.receivedPCM());

  buffer.reset(true);
  EXPECT_TRUE(buffer.append(std::nullopt, main.now()));
  buffer.reset(true);  // drops the failure and the pending request
  // True here proves the earlier request is gone, since a pending one would make this append
  // return false. The drain then yields 640 bytes, where a remembered failure would yield "none".
  EXPECT_TRUE(buffer.append(audiotest::constant(320, 7), main.now()));
  EXPECT_EQ(describe(buffer.drain()), "640");
  EXPECT_TRUE(buffer.receivedPCM());
}

}  // namespace
