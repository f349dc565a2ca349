#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <thread>
#include <vector>

#include "platform/runtime/SerialQueue.h"
#include "tests/headset/K7HardwareAudioEngineTestSupport.h"

using namespace k7test;

namespace {

thread_local bool tSubmitter = false;

// Up packets come from their own thread onto a real codec queue while the main
// thread cancels, changes playback, offers speech, writes packets and closes.
// Every accepted packet must come back exactly once, in order, until the close.
TEST(K7HardwareAudioEngineStress, SubmissionsRaceTheMainThreadAndClose) {
  constexpr int kPackets = 400;
  platform::ManualExecutor main;
  platform::ScopedMainExecutor scope(main);
  auto work = std::make_shared<platform::ThreadSerialQueue>("com.quorvane.k7.codec");
  // The submitter's clock numbers its accepted packets; the main thread's is the virtual one.
  std::atomic<int> accepted{0};
  auto engine = Engine::create(
      244, [&] { return tSubmitter ? static_cast<double>(accepted++) : main.now(); }, work, &main);

  constexpr double kFailure = -1;  // a playout failure in the order of results
  std::vector<double> order;
  std::atomic<int> delivered{0};
  int backlogRefusals = 0, otherErrors = 0;
  engine->onResult = [&](const Result& result) {
    ++delivered;
    if (const auto* frame = std::get_if<Frame>(&result)) {
      order.push_back(frame->receivedAt);
      if (frame->packet && engine->commitReservation(*frame->packet)) engine->completeReservation(*frame->packet);
    } else if (std::holds_alternative<K7MacSDK::K7HardwarePlayoutFailure>(result)) {
      order.push_back(kFailure);
    } else if (std::string(std::get<K7MacSDK::K7HardwareError>(result).what()) == "耳机音频处理积压") {
      ++backlogRefusals;
    } else {
      ++otherErrors;
    }
  };

  std::vector<Packet> packets;
  {
    K7HeadsetSide headset;
    for (int p = 0; p < 8; ++p)
      packets.push_back(headset.up(tone(440, 9000, 600, 600 * p), tone(900, 9000, 600, 600 * p),
                                   p % 2 ? 0x20 : 0x00, UpForm::modernWith(K7_CODEC_TRANSFORM_MODERN)));
  }
  std::atomic<bool> submitted{false}, closing{false};
  std::thread submitter([&] {
    tSubmitter = true;
    for (int i = 0; i < kPackets; ++i) {
      // Mostly at the pace the engine keeps up with, with a burst now and then.
      while (i % 50 >= 20 && accepted - delivered > 8 && !closing) std::this_thread::yield();
      engine->submit(packets[i % packets.size()]);
    }
    submitted = true;
  });

  const std::vector<std::function<void()>> actions = {
      [&] { engine->setPlayback(true, 0xF, 60); },
      [&] { engine->offer("local", "a", speech(4800)); },
      [&] { engine->offer("peer", "b", speech(2400)); },
      [&] { engine->finishResponse("peer", "b"); },
      [&] { engine->cancel("local", std::nullopt); },
      [&] { engine->setGain(1.5, 0.5); },
      [&] { engine->setPlayback(true, 0x2, 12); },
      [&] { (void)engine->queueMS(); },
      [&] { (void)engine->playoutMetrics(); },
      [&] { engine->setPlayback(false, 5, 60); },
      [&] { engine->resetToOriginal(); },
  };
  bool closed = false;
  for (std::size_t round = 0; !submitted || !closed; ++round) {
    main.runUntilIdle();
    actions[round % actions.size()]();
    if (!closed && (accepted >= kPackets / 2 || submitted)) {
      closing = true;
      engine->close();
      closed = true;
    }
    std::this_thread::yield();
  }
  submitter.join();

  // Everything the queue ran has been posted before this marker.
  std::atomic<bool> drained{false};
  work->async([&] { main.post([&] { drained = true; }); });
  ASSERT_TRUE(main.runUntil([&] { return drained.load(); }));

  EXPECT_TRUE(engine->isClosed());
  EXPECT_EQ(otherErrors, 0);
  EXPECT_LE(backlogRefusals, kPackets - accepted);
  // Results are the accepted packets in order, each once, up to the close.
  ASSERT_FALSE(order.empty());
  double expected = 0;
  for (double got : order) {
    if (got != kFailure) {
      EXPECT_EQ(got, expected);
    }
    expected += 1;
  }
  EXPECT_LE(expected, accepted);
  engine.reset();
}

}  // namespace
