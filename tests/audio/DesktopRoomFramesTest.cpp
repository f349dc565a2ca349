/*
 * Checks how DesktopRoomFrames cuts a byte stream into frames of fixed size. Each case appends
 * numbered bytes in pieces of given sizes, closes the framer once or twice, and may append again
 * afterwards. The frames collected by the callback are then compared with the same numbering
 * worked out from each frame's position, so lost, repeated or reordered bytes show up.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <ostream>
#include <string>
#include <vector>

#include "app/audio/DesktopRoomFrames.h"

using platform::Bytes;

namespace {

// Bytes numbered on from `first`, so that every byte's place can be checked.
Bytes numbered(std::size_t count, std::size_t first) {
  Bytes out(count);
  // Values run from 1 to 251 and are never zero, so padding cannot pass for data. Because 1280 is
  // no multiple of 251, neighbouring frames differ: frame 0 starts with 1, frame 1 with 1280 % 251
  // + 1 = 26.
  for (std::size_t i = 0; i < count; ++i) out[i] = static_cast<std::uint8_t>((first + i) % 251 + 1);
  return out;
}

struct FramesCase {
  std::string name;
  std::vector<std::size_t> appends;  // sizes, numbered on across appends
  std::vector<int> closes;           // 1: close(true), 0: close(false)
  std::size_t appendAfterClose;
  std::size_t frames;                // sent in all
  std::size_t lastFrameData;         // bytes of captured audio in the last frame (the rest zero)
  friend void PrintTo(const FramesCase& c, std::ostream* os) { *os << c.name; }
};

class FramesTest : public ::testing::TestWithParam<FramesCase> {};

TEST_P(FramesTest, SendsWholeFramesInOrderAndPadsOnlyTheFlushedLastOne) {
  const auto& c = GetParam();
  std::vector<Bytes> sent;
  DesktopRoomFrames frames([&sent](Bytes frame) { sent.push_back(std::move(frame)); });
  std::size_t total = 0;
  for (auto size : c.appends) {
    frames.append(numbered(size, total));
    total += size;
  }
  for (int flush : c.closes) frames.close(flush == 1);
  if (c.appendAfterClose) frames.append(numbered(c.appendAfterClose, total));

  ASSERT_EQ(sent.size(), c.frames);
  for (std::size_t i = 0; i < sent.size(); ++i) {
    ASSERT_EQ(sent[i].size(), DesktopRoomFrames::kFrameBytes) << "frame " << i;
    const bool last = i + 1 == sent.size();
    // Only the last frame may be short of data; the resize below supplies the zeros expected after
    // it.
    const std::size_t data = last ? c.lastFrameData : DesktopRoomFrames::kFrameBytes;
    Bytes expected = numbered(data, i * DesktopRoomFrames::kFrameBytes);
    expected.resize(DesktopRoomFrames::kFrameBytes, 0);
    EXPECT_EQ(sent[i], expected) << "frame " << i;
  }
}

// 3000 bytes are two frames of 1280 and 440 left over: a flush sends those as a third, padded
// frame, and a close without flush drops them.
INSTANTIATE_TEST_SUITE_P(
    Frames, FramesTest,
    ::testing::ValuesIn(std::vector<FramesCase>{
        {"3000BytesThenFlush", {682, 1000, 1318}, {1}, 0, 3, 440},
        {"3000BytesClosedWithoutFlush", {3000}, {0}, 0, 2, 1280},
        {"ExactFramesLeaveNothingToFlush", {1280, 1280}, {1}, 0, 2, 1280},
        {"NothingPendingFlushesNothing", {}, {1}, 0, 0, 0},
        {"SecondCloseDoesNothing", {100}, {1, 1}, 0, 1, 100},
        {"AppendAfterCloseDoesNothing", {100}, {0}, 5000, 0, 0},
        {"OneLargeAppendMakesManyFrames", {6400}, {1}, 0, 5, 1280},
    }),
    [](const auto& info) { return info.param.name; });

}  // namespace
