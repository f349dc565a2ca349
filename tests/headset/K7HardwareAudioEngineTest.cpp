/*
 * Drives the headset audio engine through a hand-run codec queue and main executor with a virtual
 * clock, so each test decides when packets are decoded and when results arrive. An up packet is
 * submitted, decoded on the queue and delivered through the executor as a frame or an error, and
 * the frame may carry a down packet for the headset. That packet is a reservation, to be committed
 * when its writing starts and completed when it ends. Most behaviour is held in tables whose rows
 * pair actions on the engine with the packets, byte counts or metrics expected after them.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>
#include <memory>
#include <string>
#include <vector>

#include "tests/headset/K7HardwareAudioEngineTestSupport.h"

using namespace k7test;
using K7MacSDK::K7HardwareError;
using K7MacSDK::K7HardwarePlayoutFailure;

namespace {

using Action = std::function<void(Engine&)>;

// Builds a step for the tables that offers speech and can mark its end. Everything is captured by
// value, since the step runs long after the arguments are gone. A refused offer fails the test at
// once instead of showing up later as missing speech. Sizes are in bytes of 16-bit samples at 16
// kHz: 1200 bytes are 600 samples, or 37.5 ms.
Action speak(std::string lane, std::size_t bytes, std::string response = "r", bool finish = false) {
  return [=](Engine& e) {
    EXPECT_TRUE(e.offer(lane, response, speech(bytes))) << lane << " " << response;
    if (finish) e.finishResponse(lane, response);
  };
}

// Drops the result of `setPlayback`, because the tables use this for calls that return true and
// for calls that return false; cases that care about the result call the engine directly. In the
// flags, 0x2 asks for translated local speech and 0x8 for translated peer speech, while 0x1 and
// 0x4 are the original sound.
Action playback(bool enabled, std::uint8_t flags, std::int64_t seconds = 12) {
  return [=](Engine& e) { e.setPlayback(enabled, flags, seconds); };
}

// Gives an empty string for a frame, so comparing with a message also proves that the result was
// an error.
std::string errorText(const Result& result) {
  if (auto* e = std::get_if<K7HardwareError>(&result)) return e->what();
  if (auto* f = std::get_if<K7HardwarePlayoutFailure>(&result)) return f->what();
  return "";
}

// ---------------------------------------------------------------------------
// Creation

TEST(K7HardwareAudioEngineCreate, NeedsRoomForTheLargestDownPacket) {
  platform::ManualExecutor main;
  auto queue = std::make_shared<platform::ManualSerialQueue>();
  try {
    // One byte short of the 232-byte packet that carries local speech alone, the largest of the
    // down layouts 222, 227 and 232.
    Engine::create(231, [] { return 0.0; }, queue, &main);
    FAIL() << "created with 231 bytes";
  } catch (const K7HardwareError& error) {
    EXPECT_STREQ(error.what(), "耳机编解码器或蓝牙容量不可用");
  }
  auto engine = Engine::create(232, [] { return 0.0; }, queue, &main);
  EXPECT_FALSE(engine->isClosed());
  EXPECT_EQ(engine->revision(), 0);
}

// ---------------------------------------------------------------------------
// Up packets

struct UpCase {
  // Also becomes the suffix of the generated test name, so it must be unique within its table and
  // hold only letters, digits and underscores.
  std::string name;
  UpForm form;
  // Decides how far the decoded audio is expanded: 0x00 gives 600 samples per lane and 0x10 gives
  // 1200, on either wire form.
  std::uint8_t trailer;
  std::size_t samples;
};
// Found by googletest through argument-dependent lookup, so a failing case prints its name instead
// of a dump of the struct's bytes. The other case types below do the same.
void PrintTo(const UpCase& c, std::ostream* os) { *os << c.name; }

struct UpPackets : EngineFixture, ::testing::WithParamInterface<UpCase> {};

// Checks the engine against a second codec fed with the same packets. Decoding carries state from
// one packet to the next, so one reference state must take all four in the order sent.
TEST_P(UpPackets, ComeOutAsTwoLanesInOrderOnTheExecutor) {
  const auto& c = GetParam();
  // The engine's codec runs on the modern wire; a codec of the same mode is the reference.
  std::unique_ptr<K7CodecState, decltype(&K7CodecDestroy)> reference(K7CodecCreate(), &K7CodecDestroy);
  K7CodecUseModernWire(reference.get());
  std::vector<Packet> sent;
  std::vector<double> submittedAt;
  for (int p = 0; p < 4; ++p) {
    sent.push_back(headset.up(tone(440, 9000, 600, 600 * p), tone(1250, 7000, 600, 600 * p), c.trailer, c.form));
    submittedAt.push_back(main.now());
    engine->submit(sent.back());
    // Spaces the submissions 37.5 ms apart while the queue stands still. All four are decoded
    // after the last advance, so a matching `receivedAt` can only be the time of submission, not
    // of decoding.
    main.advance(0.0375);
  }
  work->runAll();
  EXPECT_TRUE(results.empty()) << "results reach the link only through the executor";
  main.runUntilIdle();
  ASSERT_EQ(results.size(), sent.size());
  for (std::size_t p = 0; p < sent.size(); ++p) {
    const auto* frame = std::get_if<Frame>(&results[p]);
    ASSERT_NE(frame, nullptr) << errorText(results[p]);
    // Room for the expanded 1200 samples; the lanes are cut to the decoded count below so that
    // whole vectors can be compared.
    Samples mic(1200), spk(1200);
    std::uint64_t samples = 0;
    ASSERT_EQ(K7CodecDecode(reference.get(), sent[p].data(), sent[p].size(), mic.data(), spk.data(), 1200, &samples),
              0);
    ASSERT_EQ(samples, c.samples);
    mic.resize(samples), spk.resize(samples);
    EXPECT_EQ(pcmSamples(frame->mic), mic) << "packet " << p;
    EXPECT_EQ(pcmSamples(frame->spk), spk) << "packet " << p;
    EXPECT_GT(frame->rmsMic, 0.05);
    EXPECT_GT(frame->rmsSpk, 0.05);
    // The two tones differ in amplitude, so equal levels would mean that one lane had been
    // measured twice.
    EXPECT_NE(frame->rmsMic, frame->rmsSpk);
    EXPECT_EQ(frame->receivedAt, submittedAt[p]);
    // No playback change, cancel or close has happened, so the audio revision is still the one the
    // engine started with.
    EXPECT_EQ(frame->revision, 0);
    EXPECT_FALSE(frame->concealed);
    EXPECT_GE(frame->completedAt, frame->receivedAt);
  }
}

INSTANTIATE_TEST_SUITE_P(Forms, UpPackets,
                         ::testing::Values(UpCase{"Classic", UpForm::classic(), 0x00, 600},
                                           UpCase{"ClassicExpanded", UpForm::classic(), 0x10, 1200},
                                           UpCase{"Modern", UpForm::modernWith(K7_CODEC_TRANSFORM_MODERN), 0x00, 600},
                                           UpCase{"ModernExpanded", UpForm::modernWith(K7_CODEC_TRANSFORM_MODERN),
                                                  0x10, 1200}),
                         [](const auto& info) { return info.param.name; });

struct UpPacketFailures : EngineFixture {};

// A bad length comes back as an error result through the queue and the executor, not as an
// exception from `submit`. 225 is one byte short of the 226-byte packet that the next test gets
// through.
TEST_F(UpPacketFailures, WrongLengthsFailAndAreNotDecoded) {
  for (std::size_t length : {100u, 225u, 228u}) {
    engine->submit(Packet(length, 0));
    work->runAll();
    main.runUntilIdle();
    ASSERT_FALSE(results.empty());
    EXPECT_EQ(errorText(results.back()), "耳机音频包长度无效") << length;
  }
  // Nothing was decoded: encoding still waits for a first up packet, which
  // then makes the first (control) packet.
  EXPECT_EQ(describe(frameStep().packet), "227/5*");
}

// Undecodable audio in a packet of valid length is concealed rather than reported as an error, so
// the stream keeps its timing.
TEST_F(UpPacketFailures, ConcealedFramesStillCount) {
  Packet garbage(226, 0xFF);
  // Keeps 0xFF out of the last byte, where it would act as flags. The frame then has the plain 600
  // samples, which are the 1200 bytes checked below.
  garbage.back() = 0x00;
  engine->submit(garbage);
  work->runAll();
  main.runUntilIdle();
  ASSERT_EQ(results.size(), 1u);
  const auto* frame = std::get_if<Frame>(&results[0]);
  ASSERT_NE(frame, nullptr);
  EXPECT_TRUE(frame->concealed);
  EXPECT_EQ(frame->mic.size(), 1200u);
}

// At most 16 packets may be in flight. The refusal of the 17th must not overtake the audio of the
// 16 before it.
TEST_F(UpPacketFailures, SeventeenthInFlightIsRefusedAfterTheEarlierResults) {
  for (int i = 0; i < 17; ++i) engine->submit(up());
  // The refusal takes a place in the queue too, which is what puts it after the earlier results.
  ASSERT_EQ(work->pending(), 17u);
  work->runAll();
  main.runUntilIdle();
  ASSERT_EQ(results.size(), 17u);
  for (int i = 0; i < 16; ++i) EXPECT_TRUE(std::holds_alternative<Frame>(results[i])) << i;
  EXPECT_EQ(errorText(results[16]), "耳机音频处理积压");
  // Once the queue has drained, packets are taken again.
  EXPECT_TRUE(std::holds_alternative<Frame>(step()));
}

TEST_F(UpPacketFailures, ClosedEngineTakesNothingAndQueuedWorkGivesNothing) {
  engine->submit(up());
  engine->submit(up());
  // Both packets are still waiting here. Their queued work runs later all the same, but must
  // deliver nothing.
  engine->close();
  engine->submit(up());
  EXPECT_EQ(work->pending(), 3u);  // two packets, then the codec release
  work->runAll();
  main.runUntilIdle();
  EXPECT_TRUE(results.empty());
  EXPECT_TRUE(engine->isClosed());
  // Closing moves the revision as a cancel does, so packets handed out earlier no longer match it.
  EXPECT_EQ(engine->revision(), 1);
  EXPECT_FALSE(engine->setPlayback(true, 0xA, 60));
  EXPECT_FALSE(engine->resetToOriginal());
  EXPECT_FALSE(engine->offer("local", "r", speech(1200)));
  EXPECT_EQ(engine->availablePCMBytes("local"), 0);
}

TEST_F(UpPacketFailures, ResultsOfAGoneEngineAreDropped) {
  engine->submit(up());
  work->runAll();
  // The result is already posted to the executor at this point, so stopping the queue would be too
  // late: the delivery itself has to notice that the engine is gone.
  engine.reset();
  main.runUntilIdle();
  EXPECT_TRUE(results.empty());
}

// ---------------------------------------------------------------------------
// Down packets over sequences of up packets

struct ScriptStep {
  Action action;       // before the up packet; may be empty
  // Length in bytes, a slash, the routing flags as one hex digit, and a star for a control packet.
  // An empty string means that the up packet produced no down packet.
  std::string packet;  // its down packet, as `describe` writes it
};

struct SequenceCase {
  std::string name;
  // Sent with every up packet of the script. With 0x20 a down packet comes out for every second up
  // packet.
  std::uint8_t trailer;
  std::vector<ScriptStep> steps;
};
void PrintTo(const SequenceCase& c, std::ostream* os) { *os << c.name; }

struct DownPacketSequences : EngineFixture, ::testing::WithParamInterface<SequenceCase> {};

TEST_P(DownPacketSequences, LayoutAndRoutingFollowTheLanes) {
  const auto& c = GetParam();
  // Collected over the whole script and compared once, so a mismatch prints both sequences side by
  // side instead of stopping at the first wrong step.
  std::vector<std::string> got, expected;
  for (const auto& s : c.steps) {
    if (s.action) s.action(*engine);
    Result result = step(c.trailer);
    auto* frame = std::get_if<Frame>(&result);
    // An error takes the place of the packet text, so it cannot pass for a step that is expected
    // to give no packet.
    got.push_back(frame ? describe(frame->packet) : "error: " + errorText(result));
    expected.push_back(s.packet);
  }
  EXPECT_EQ(got, expected);
}

// Runs `a` before `b`. The order matters for playback followed by speech, because offers are
// refused while playback is off.
Action both(Action a, Action b) {
  return [=](Engine& e) { a(e), b(e); };
}

// Script for one lane falling silent and the other taking over. The first lane's 2400 bytes last
// for two up packets, after the two spent in the start delay. Steps 5 to 12 are the 8 quiet
// packets that must pass before the layout may change again. Each of the three layouts opens with
// a control packet, hence the three stars.
std::vector<ScriptStep> oneLaneThenTheOther(const std::string& first, const std::string& second) {
  const bool localFirst = first == "local";
  // The request is 0xF, and the silent lane's translated bit is taken out of it: local alone gives
  // 0xF without 0x8, which is 7, and peer alone gives 0xF without 0x2, which is D.
  const std::string firstOnly = localFirst ? "232/7" : "222/D";
  const std::string secondOnly = localFirst ? "222/D" : "232/7";
  return {
      {both(playback(true, 0xF), speak(first, 2400, "a", true)), ""},
      {{}, firstOnly + "*"},
      {{}, ""},
      {{}, firstOnly},  // the first lane's speech ends here
      {speak(second, 9600, "b"), ""},
      // Quiet for fewer than 8 packets: both lanes again.
      {{}, "227/F*"},
      {{}, ""},
      {{}, "227/F"},
      {{}, ""},
      {{}, "227/F"},
      {{}, ""},
      {{}, "227/F"},  // 8 quiet packets, but the codec still holds input
      {{}, ""},
      {{}, secondOnly + "*"},
  };
}

// Switching to a single-lane layout takes three things at once: trailer 0x20, both translated
// lanes requested, and speech in just one of them. The two NoSwitching rows each remove one
// condition. Queued speech is enough to choose the layout: the first starred packet leaves at step
// 2, while the lane is still inside its start delay. When playback itself asks for one lane, the
// packet also needs two up packets, even with trailer 0x00, as the last row shows.
INSTANTIATE_TEST_SUITE_P(
    Scripts, DownPacketSequences,
    ::testing::Values(
        SequenceCase{"OffPlaysTheOwnSound", 0x00, {{{}, "227/5*"}, {{}, "227/5"}, {{}, "227/5"}}},
        SequenceCase{"OffAndHalvedEverySecondPacket", 0x20, {{{}, ""}, {{}, "227/5*"}, {{}, ""}, {{}, "227/5"}}},
        SequenceCase{"PeerAloneGoesOutPeerOnly",
                     0x20,
                     {{both(playback(true, 0xF), speak("peer", 9600)), ""},
                      {{}, "222/D*"},
                      {{}, ""},
                      {{}, "222/D"}}},
        SequenceCase{"LocalAloneGoesOutLocalOnly",
                     0x20,
                     {{both(playback(true, 0xF), speak("local", 9600)), ""},
                      {{}, "232/7*"},
                      {{}, ""},
                      {{}, "232/7"}}},
        SequenceCase{"BothSpeakingKeepBothLanes",
                     0x20,
                     {{both(playback(true, 0xF), both(speak("local", 9600), speak("peer", 9600))), ""},
                      {{}, "227/F*"},
                      {{}, ""},
                      {{}, "227/F"}}},
        SequenceCase{"NeitherSpeakingKeepsBothLanes",
                     0x20,
                     {{playback(true, 0xF), ""}, {{}, "227/F*"}, {{}, ""}, {{}, "227/F"}}},
        SequenceCase{"NoSwitchingWithoutHalving",
                     0x00,
                     {{both(playback(true, 0xF), speak("peer", 9600)), "227/F*"}, {{}, "227/F"}, {{}, "227/F"}}},
        SequenceCase{"NoSwitchingWithOneLaneRequested",
                     0x20,
                     {{both(playback(true, 0x9), speak("peer", 9600)), ""},
                      {{}, "222/9*"},
                      {{}, ""},
                      {{}, "222/9"}}},
        SequenceCase{"LocalEndsThenPeerSpeaks", 0x20, oneLaneThenTheOther("local", "peer")},
        SequenceCase{"PeerEndsThenLocalSpeaks", 0x20, oneLaneThenTheOther("peer", "local")},
        SequenceCase{"OriginalBitsWaitForAnEmptyCodec",
                     0x20,
                     {{playback(true, 0xF), ""},
                      {{}, "227/F*"},
                      {{}, ""},
                      {playback(true, 0xA), "227/F"},
                      {{}, ""},
                      {{}, "227/A*"}}},
        SequenceCase{"PlaybackChangesMakeControlPackets",
                     0x00,
                     {{{}, "227/5*"},
                      {{}, "227/5"},
                      {playback(true, 0xA), "227/A*"},
                      {{}, "227/A"},
                      {[](Engine& e) { EXPECT_TRUE(e.resetToOriginal()); }, "227/5*"},
                      {{}, "227/5"},
                      {playback(true, 0x2), ""},
                      {{}, "232/2*"},
                      {[](Engine& e) { e.cancel("local", std::nullopt); }, ""},
                      {{}, "232/2*"}}}),
    [](const auto& info) { return info.param.name; });

// ---------------------------------------------------------------------------
// Reservations and back-pressure

struct Reservations : EngineFixture {
  void SetUp() override {
    EngineFixture::SetUp();
    // Leaves every packet reserved until the test commits it, so the limits on unsent and
    // outstanding packets can be reached.
    writePackets = false;
  }
};

// While translated speech plays, a full backlog holds the next packet back instead of dropping
// one. 16 packets of 600 samples make 9600, so the 17th up packet gets no down packet.
TEST_F(Reservations, AtMost9600UnsentSamplesWhilePlaying) {
  playback(true, 0xA, 60)(*engine);
  // 64000 bytes are 32000 samples, far more than the 17 steps can take, so the lane cannot run dry
  // and blur the result.
  speak("local", 64000)(*engine);
  std::vector<DownPacket> packets;
  for (int i = 0; i < 16; ++i) {
    auto frame = frameStep();
    ASSERT_TRUE(frame.packet) << "packet " << i << " with " << 600 * i << " samples unsent";
    packets.push_back(*frame.packet);
  }
  // Taken before the held step, so the comparison shows that the speech stays in the queue for a
  // later packet.
  const auto queued = engine->queueMS("local");
  const auto available = engine->availablePCMBytes("local");
  auto held = frameStep();
  EXPECT_FALSE(held.packet);
  EXPECT_TRUE(held.discarded.empty());
  EXPECT_EQ(held.mic.size(), 1200u);  // the up audio still comes through
  EXPECT_EQ(engine->queueMS("local"), queued);  // nothing was pulled
  EXPECT_EQ(engine->availablePCMBytes("local"), available);
  // One packet on its way to the headset makes room for the next.
  EXPECT_TRUE(engine->commitReservation(packets[0]));
  EXPECT_TRUE(frameStep().packet);
}

// Committed packets no longer count as unsent, so the 9600-sample limit is not what stops this
// test. They still count as outstanding until completed, and 18 of those make the next up packet
// return a playout failure in place of its frame.
TEST_F(Reservations, EighteenOutstandingFailTheNextUpPacket) {
  for (int i = 0; i < 18; ++i) {
    auto frame = frameStep();
    ASSERT_TRUE(frame.packet);
    ASSERT_TRUE(engine->commitReservation(*frame.packet));  // being written, never done
  }
  Result result = step();
  const auto* failure = std::get_if<K7HardwarePlayoutFailure>(&result);
  ASSERT_NE(failure, nullptr);
  // The failure carries the revision it happened in, so a receiver can tell a current failure from
  // one that a later change has overtaken.
  EXPECT_EQ(failure->audioRevision, engine->revision());
  EXPECT_STREQ(failure->what(), "耳机译声回传积压，请检查连接后重试");
}

// With playback off the packets hold no speech, so the limit is kept by dropping instead of
// holding. The 16 packets already fill 9600 samples, and the 17th pushes out one packet of 600.
TEST_F(Reservations, ExcessDropsTheOldestSilentPacketButNotTheOwnSoundRequest) {
  std::vector<DownPacket> packets;
  for (int i = 0; i < 16; ++i) packets.push_back(*frameStep().packet);
  ASSERT_TRUE(packets[0].control);
  auto frame = frameStep();
  ASSERT_TRUE(frame.packet);
  ASSERT_EQ(frame.discarded.size(), 1u);
  // The oldest packet is passed over because it is a control packet. Losing it would leave the
  // headset without the request for its own sound, so the second oldest goes.
  EXPECT_EQ(frame.discarded[0].audioRevision, packets[1].revision);
  EXPECT_EQ(frame.discarded[0].samples, 600);
  EXPECT_EQ(frame.discarded[0].localBytes + frame.discarded[0].peerBytes, 0);
  EXPECT_TRUE(engine->isReservationPending(packets[0]));  // the request for the own sound
  EXPECT_FALSE(engine->isReservationPending(packets[1]));
  EXPECT_TRUE(engine->isReservationPending(packets[2]));
  EXPECT_EQ(engine->playoutMetrics()["encoded"],
            (platform::Json{{"droppedPackets", 1}, {"droppedSamples", 600}, {"localBytes", 0}, {"peerBytes", 0}}));
}

// Control packets that ask for the own sound may not be dropped. Once the whole backlog consists
// of them there is nothing to give up, and the up packet ends in a failure.
TEST_F(Reservations, OnlyOwnSoundRequestsLeftFailTheNextUpPacket) {
  // Every packet carries a new request for the own sound.
  for (int i = 0; i < 16; ++i) {
    // Returns false because playback was off already, yet the next packet is a control packet
    // again. The earlier packets stay reserved, which lets the backlog build up to 16.
    EXPECT_FALSE(engine->setPlayback(false, 5, 60));
    auto frame = frameStep();
    ASSERT_EQ(describe(frame.packet), "227/5*") << i;
  }
  engine->setPlayback(false, 5, 60);
  Result result = step();
  const auto* failure = std::get_if<K7HardwarePlayoutFailure>(&result);
  ASSERT_NE(failure, nullptr) << errorText(result);
  EXPECT_EQ(failure->audioRevision, engine->revision());
}

// A reservation goes from pending to committed to completed, one way and once each. Repeating a
// call or making it too early returns false and changes nothing.
TEST_F(Reservations, CommitThenComplete) {
  auto packet = *frameStep().packet;
  EXPECT_TRUE(engine->isReservationPending(packet));
  EXPECT_FALSE(engine->completeReservation(packet));  // never committed: stays
  EXPECT_TRUE(engine->isReservationPending(packet));
  EXPECT_TRUE(engine->commitReservation(packet));
  EXPECT_FALSE(engine->isReservationPending(packet));
  EXPECT_FALSE(engine->commitReservation(packet));
  EXPECT_TRUE(engine->completeReservation(packet));
  EXPECT_FALSE(engine->completeReservation(packet));
}

TEST_F(Reservations, PacketsOfAnOlderRevisionAreRefused) {
  auto packet = *frameStep().packet;
  // Switching playback on moves the revision. A packet from before it must not reach the headset
  // with the old routing, so all three calls refuse it.
  EXPECT_TRUE(engine->setPlayback(true, 0xA, 60));
  EXPECT_FALSE(engine->isReservationPending(packet));
  EXPECT_FALSE(engine->commitReservation(packet));
  EXPECT_FALSE(engine->completeReservation(packet));
}

// A packet submitted before a cancel and processed after it must not send the
// cancelled speech that the codec still holds.
TEST_F(Reservations, CancelFlushesTheCodecForPacketsAlreadySubmitted) {
  // This test needs the packets written as they come, so it undoes the setting of its fixture;
  // otherwise the cancelled speech would partly sit in unsent packets.
  writePackets = true;
  playback(true, 0x2)(*engine);
  speak("local", 32000, "a")(*engine);
  // One lane needs two up packets for each down packet. After five steps the codec therefore holds
  // the first half of a third one, with speech of "a" in it.
  for (const char* expected : {"", "232/2*", "", "232/2", ""}) ASSERT_EQ(describe(frameStep().packet), expected);
  const auto before = engine->revision();
  // Without the flush this up packet would complete the half-filled packet and send "a". With it,
  // this one starts a new packet and gives nothing, and the following up packet completes it with
  // 0 bytes of speech.
  engine->submit(up());  // the codec holds half a packet of speech
  engine->cancel("local", std::string("a"));
  work->runAll();
  main.runUntilIdle();
  main.advance(0.0375);
  const auto* late = std::get_if<Frame>(&results.back());
  ASSERT_NE(late, nullptr);
  // The frame keeps the revision in force when its up packet was submitted, although it was
  // decoded after the cancel.
  EXPECT_EQ(late->revision, before);
  EXPECT_EQ(describe(late->packet), "");
  auto next = frameStep();
  EXPECT_EQ(describe(next.packet), "232/2*");
  EXPECT_EQ(next.packet->localBytes, 0);
  EXPECT_EQ(next.packet->revision, before + 1);
}

// ---------------------------------------------------------------------------
// Cancels and playback changes: what stays queued

struct MoveCase {
  std::string name;
  Action action;
  // Speech left after the action, counting both the queue and the packets not yet sent, at 32
  // bytes per millisecond.
  std::int64_t localMS, peerMS;
  // False means that reserved packets stay valid; true makes them stale, and the speech in them
  // that survives goes back to the queue.
  bool revisionMoves;
  std::int64_t nextLocalBytes;  // in the next packet, which replays from the oldest unsent speech; -1 for none
};
void PrintTo(const MoveCase& c, std::ostream* os) { *os << c.name; }

struct QueueMoves : EngineFixture, ::testing::WithParamInterface<MoveCase> {};

// Starts each row from the same state: two silent packets during the 40 ms start delay, then two
// packets with 1200 bytes from each lane that has them.
TEST_P(QueueMoves, DropExactlyWhatTheyShould) {
  const auto& c = GetParam();
  writePackets = false;
  playback(true, 0xA)(*engine);
  speak("local", 2400, "a")(*engine);
  speak("local", 2400, "b")(*engine);
  speak("peer", 2400, "c")(*engine);
  std::vector<DownPacket> packets;
  for (int i = 0; i < 4; ++i) packets.push_back(*frameStep().packet);
  // Two packets carry "a" and "c"; "b" is still queued.
  ASSERT_EQ(packets[3].localBytes, 1200);
  ASSERT_EQ(packets[3].peerBytes, 1200);
  // 150 ms are the 2400 unsent bytes of "a" plus the 2400 queued bytes of "b", 75 ms each. The
  // peer lane has just the 75 ms of "c".
  ASSERT_EQ(engine->queueMS("local"), 150);
  ASSERT_EQ(engine->queueMS("peer"), 75);
  const auto revision = engine->revision();
  c.action(*engine);
  EXPECT_EQ(engine->queueMS("local"), c.localMS);
  EXPECT_EQ(engine->queueMS("peer"), c.peerMS);
  EXPECT_EQ(engine->revision(), c.revisionMoves ? revision + 1 : revision);
  EXPECT_EQ(engine->isReservationPending(packets[3]), !c.revisionMoves);
  auto next = frameStep();
  // Distinguishes a packet without local speech, 0, from no packet at all, -1. The latter follows
  // the change to a single lane, whose first packet needs a second up packet.
  EXPECT_EQ(next.packet ? next.packet->localBytes : -1, c.nextLocalBytes);
}

// A cancel on a known lane moves the revision even when it finds no such response, while an
// unknown lane name leaves everything alone. Changing just the original bits keeps the reserved
// packets, so the next packet goes on with "b"; in the other rows with 1200 bytes the speech
// starts again from the oldest that remains.
INSTANTIATE_TEST_SUITE_P(
    Moves, QueueMoves,
    ::testing::Values(
        MoveCase{"CancelUnsentResponse", [](Engine& e) { e.cancel("local", std::string("a")); }, 75, 75, true, 1200},
        MoveCase{"CancelQueuedResponse", [](Engine& e) { e.cancel("local", std::string("b")); }, 75, 75, true, 1200},
        MoveCase{"CancelWholeLane", [](Engine& e) { e.cancel("local", std::nullopt); }, 0, 75, true, 0},
        MoveCase{"CancelOnTheOtherLane", [](Engine& e) { e.cancel("peer", std::string("c")); }, 150, 0, true, 1200},
        MoveCase{"CancelUnknownResponse", [](Engine& e) { e.cancel("peer", std::string("x")); }, 150, 75, true, 1200},
        MoveCase{"CancelOfAnUnknownLaneIsIgnored",
                 [](Engine& e) { e.cancel("both", std::nullopt); },
                 150,
                 75,
                 false,
                 1200},
        MoveCase{"DropOneTranslatedLane", playback(true, 0x2), 150, 0, true, -1},
        MoveCase{"OriginalBitsOnlyKeepEverything",
                 [](Engine& e) { EXPECT_FALSE(e.setPlayback(true, 0xF, 12)); },
                 150,
                 75,
                 false,
                 1200},
        MoveCase{"PlaybackOff", playback(false, 5), 0, 0, true, 0},
        MoveCase{"ResetToOriginal", [](Engine& e) { e.resetToOriginal(); }, 0, 0, true, 0}),
    [](const auto& info) { return info.param.name; });

struct CancelCase {
  std::string name;
  std::string cancelled;
  std::int64_t episodes;  // source underflows once the rest runs out
};
void PrintTo(const CancelCase& c, std::ostream* os) { *os << c.name; }

struct CancelAndLatest : EngineFixture, ::testing::WithParamInterface<CancelCase> {};

// The lane runs dry in both cases, but counts an underflow only if more speech was still due.
// Cancelling "b", the latest response, ends the lane's expectations, so there are 0 episodes.
// Cancelling "a" leaves "b" unfinished: it plays for two steps, then runs out, which makes 1.
TEST_P(CancelAndLatest, OnlyTheLatestResponseCountsAsFinished) {
  const auto& c = GetParam();
  playback(true, 0xA)(*engine);
  speak("local", 1200, "a")(*engine);
  speak("local", 2400, "b")(*engine);
  for (int i = 0; i < 3; ++i) frameStep();  // "a" played, "b" queued
  engine->cancel("local", c.cancelled);
  for (int i = 0; i < 4; ++i) frameStep();
  EXPECT_EQ(metric("local", "sourceUnderflowEpisodes"), c.episodes);
}

INSTANTIATE_TEST_SUITE_P(Cases, CancelAndLatest,
                         ::testing::Values(CancelCase{"OlderResponse", "a", 1}, CancelCase{"LatestResponse", "b", 0}),
                         [](const auto& info) { return info.param.name; });

// ---------------------------------------------------------------------------
// Lane playout timing

struct PullStep {
  Action action;
  std::int64_t localBytes;  // speech of the local lane in this step's packet
};

struct PullCase {
  std::string name;
  std::int64_t queueSeconds;
  std::vector<PullStep> steps;
  // An underrun is counted when a lane goes silent straight after a full frame, even if its
  // response was finished; a marked short tail that fades out is none. A tail wait is a short
  // remainder held back in case more follows. An episode is a lane running out while its latest
  // response is not marked as finished.
  std::int64_t underruns, tailWaits, episodes;
};
void PrintTo(const PullCase& c, std::ostream* os) { *os << c.name; }

struct LanePlayout : EngineFixture, ::testing::WithParamInterface<PullCase> {};

// Each step is one up packet, 37.5 ms of virtual time, so delays show up as a number of steps with
// 0 bytes.
TEST_P(LanePlayout, BuffersStartsAndRunsDryAsSpecified) {
  const auto& c = GetParam();
  playback(true, 0xA, c.queueSeconds)(*engine);
  std::vector<std::int64_t> got, expected;
  for (const auto& s : c.steps) {
    if (s.action) s.action(*engine);
    auto frame = frameStep();
    // With both lanes requested a packet is due at each step, so -1 would expose a missing packet
    // that 0 would hide as silence.
    got.push_back(frame.packet ? frame.packet->localBytes : -1);
    expected.push_back(s.localBytes);
  }
  EXPECT_EQ(got, expected);
  EXPECT_EQ(metric("local", "underruns"), c.underruns);
  EXPECT_EQ(metric("local", "tailWaits"), c.tailWaits);
  EXPECT_EQ(metric("local", "sourceUnderflowEpisodes"), c.episodes);
}

// Speech offered before step 0 can start at the first step that is past the delay. Steps fall at
// 0, 37.5, 75, 112.5 and 150 ms, so a 120 ms delay gives four silent packets and a 40 ms delay
// gives two. The delay is 120 ms for a queue of 60 seconds and 40 ms for one of 12. A lane that
// has already played skips it when the new response is marked as finished.
INSTANTIATE_TEST_SUITE_P(
    Cases, LanePlayout,
    ::testing::Values(
        PullCase{"CallBufferingHoldsAFirstResponse120ms",
                 60,
                 {{speak("local", 4800), 0}, {{}, 0}, {{}, 0}, {{}, 0}, {{}, 1200}, {{}, 1200}, {{}, 1200}, {{}, 1200},
                  {{}, 0}},
                 1,
                 0,
                 1},
        PullCase{"WithoutCallBufferingTheDelayIs40ms",
                 12,
                 {{speak("local", 2400), 0}, {{}, 0}, {{}, 1200}, {{}, 1200}, {{}, 0}},
                 1,
                 0,
                 1},
        PullCase{"ANeverPlayedLaneWaitsOutTheDelayEvenWithItsEnd",
                 12,
                 {{speak("local", 600, "r", true), 0}, {{}, 0}, {{}, 600}, {{}, 0}},
                 0,
                 0,
                 0},
        PullCase{"APlayingLanePlaysAMarkedTailAtOnce",
                 12,
                 {{speak("local", 1200), 0}, {{}, 0}, {speak("local", 500, "r", true), 1200}, {{}, 500}, {{}, 0}},
                 0,
                 0,
                 0},
        // The end counts from the front as the queue is played: a newer response behind it waits.
        PullCase{"AMarkedEndBeforeANewerResponsePlaysUpToIt",
                 12,
                 {{speak("local", 1200), 0},
                  {{}, 0},
                  {[](Engine& e) {
                     // Together the two responses queue 800 bytes, which would fit into one
                     // 1200-byte frame. The next packet still carries 500, because it stops at the
                     // marked end; the 300 bytes of "s" are unmarked and have to wait as a tail.
                     speak("local", 500, "r", true)(e);
                     speak("local", 300, "s")(e);
                   },
                   1200},
                  {{}, 500},
                  {{}, 0},  // the newer response's tail waits
                  {{}, 300},
                  {{}, 0}},
                 0,
                 1,
                 1},
        PullCase{"AnUnmarkedShortTailWaits80ms",
                 12,
                 {{speak("local", 1200), 0},
                  {{}, 0},
                  {speak("local", 500), 1200},
                  {{}, 0},  // a tail wait, and an underrun
                  {{}, 0},  // inside the 40 ms restart delay
                  {{}, 500},
                  {{}, 0}},
                 1,
                 1,
                 1},
        PullCase{"ASecondResponseAfterIdleWaitsAgain",
                 60,
                 {{speak("local", 1200, "a", true), 0}, {{}, 0}, {{}, 0}, {{}, 0}, {{}, 1200}, {{}, 0},
                  {speak("local", 1200, "b"), 0}, {{}, 0}, {{}, 0}, {{}, 0}, {{}, 1200}, {{}, 0}},
                 2,
                 0,
                 1},
        PullCase{"APlayedLaneStartsAMarkedResponseAtOnce",
                 60,
                 {{speak("local", 1200, "a", true), 0}, {{}, 0}, {{}, 0}, {{}, 0}, {{}, 1200}, {{}, 0},
                  {speak("local", 1200, "b", true), 1200}, {{}, 0}},
                 2,
                 0,
                 0}),
    [](const auto& info) { return info.param.name; });

// ---------------------------------------------------------------------------
// Rendering: the down packets carry exactly the samples the fades and gains
// make, as a liblc3 encoder of the same frames shows.

struct Rendering : EngineFixture {
  // Its encoder state carries over from frame to frame like the engine's, so it must encode the
  // same frames in the same order. A packet left out on one side would make the later ones differ.
  K7HeadsetSide reference;

  // The 227-byte packet of one local frame beside a silent peer lane.
  Packet expectedPacket(const Samples& local, std::uint8_t flags = 0xA) {
    // Five frames of 120 samples per lane cover the 600 samples. Each pair of lane frames takes 45
    // bytes, so five pairs and the two closing bytes make 227.
    Samples interleaved = interleave(local, Samples(600, 0));
    Packet out;
    for (int k = 0; k < 5; ++k) {
      // Both lanes are read from the interleaved buffer with a stride of 2, lane 1 starting one
      // sample later; a frame therefore advances 2 × 120 = 240 values.
      auto lane0 = reference.encodeFrame(0, interleaved.data() + 240 * k, 2);
      auto lane1 = reference.encodeFrame(1, interleaved.data() + 240 * k + 1, 2);
      out.insert(out.end(), lane0.begin(), lane0.end());
      out.insert(out.end(), lane1.begin(), lane1.end());
    }
    out.push_back(0x00);
    out.push_back(flags | 0x20);
    return out;
  }

  // Runs one step and checks that its packet carries `local`.
  void expectStep(const Samples& local, const std::string& what) {
    // Use it for the silent steps too, since each call moves the engine's encoder and the
    // reference on by one packet.
    auto frame = frameStep();
    ASSERT_TRUE(frame.packet) << what;
    EXPECT_EQ(frame.packet->data, expectedPacket(local)) << what;
  }

  // Blends from `last`, the sample played before this frame, into the new audio, so there is no
  // jump at the border. With n = 64 the first sample has weight 1/64 and the 64th has weight 1, so
  // samples from there on are unchanged.
  static Samples fadedIn(Samples frame, double last, std::size_t n) {
    for (std::size_t i = 0; i < n; ++i) {
      const double w = double(i + 1) / double(n);
      frame[i] = static_cast<std::int16_t>(std::round(frame[i] * w + last * (1 - w)));
    }
    return frame;
  }
  // `speech` samples of speech, faded out over their last n, then silence.
  static Samples fadedOut(Samples frame, std::size_t speech, std::size_t n) {
    // The first of the n samples keeps its full value and the last becomes 0. With 300 samples of
    // speech and n = 64 this covers samples 236 to 299. n must be at least 2, because n = 1 would
    // divide 0 by 0.
    for (std::size_t j = 0; j < n; ++j) {
      auto& s = frame[speech - n + j];
      s = static_cast<std::int16_t>(std::round(s * double(n - 1 - j) / double(n - 1)));
    }
    std::fill(frame.begin() + speech, frame.end(), 0);
    return frame;
  }
};

// Follows two responses sample by sample through the start delay, a restart in mid-speech, a
// marked end and an unmarked one. "a" has 1500 samples, played as 600, 600 and 300; "b" has 1200,
// two full frames.
TEST_F(Rendering, TwoResponsesOnOneLaneWithTheirGainsAndFades) {
  playback(true, 0xA, 60)(*engine);
  const Samples a = tone(440, 10000, 1500), b = tone(700, 12000, 1200);
  const Samples silent(600, 0);
  // Cuts a stretch out of a response and pads it with silence to one 600-sample frame.
  auto part = [](const Samples& s, std::size_t from, std::size_t count) {
    Samples out(600, 0);
    std::copy(s.begin() + from, s.begin() + from + count, out.begin());
    return out;
  };
  const double offeredAt = main.now();
  ASSERT_TRUE(engine->offer("local", "a", pcmBytes(Samples(a.begin(), a.begin() + 900))));
  expectStep(silent, "step 0: call buffering");
  // A response keeps the gain of its first chunk.
  engine->setGain(0.5, 1.0);
  ASSERT_TRUE(engine->offer("local", "a", pcmBytes(Samples(a.begin() + 900, a.end()))));
  engine->finishResponse("local", "a");
  for (int k = 1; k < 4; ++k) expectStep(silent, "step " + std::to_string(k));
  // Read before the step, because the step itself advances the clock.
  const double playedAt = main.now();
  expectStep(fadedIn(part(a, 0, 600), 0, 64), "step 4: fade-in from silence");
  engine->cancel("peer", std::nullopt);  // both lanes restart with a fade
  // The cancel on the peer lane moves the revision for both lanes. Local speech loses nothing, but
  // fades in again from `a[599]`, the last sample already sent.
  expectStep(fadedIn(part(a, 600, 600), a[599], 64), "step 5: fade-in from the last sample");
  expectStep(fadedOut(part(a, 1200, 300), 300, 64), "step 6: the end, faded out");

  ASSERT_TRUE(engine->offer("local", "b", pcmBytes(b)));
  Samples gained(b.size());
  // Same arithmetic as the engine, in float: the floor of the value plus one half rounds halves
  // upwards, so 3 gives 2 and -3 gives -1.
  for (std::size_t i = 0; i < b.size(); ++i) gained[i] = static_cast<std::int16_t>(std::floor(b[i] * 0.5f + 0.5f));
  for (int k = 7; k < 11; ++k) expectStep(silent, "step " + std::to_string(k) + ": buffering again after idle");
  expectStep(fadedIn(part(gained, 0, 600), 0, 64), "step 11: the second response at its own gain");
  expectStep(part(gained, 600, 600), "step 12: a full frame unchanged");
  Samples ramp(600, 0);
  // "b" was never marked as finished, so its last frame went out at full level. The ramp repeats
  // the last sample at 63/63 and falls to 0 at the 64th; integer division cuts towards zero.
  for (int i = 0; i < 64; ++i) ramp[i] = static_cast<std::int16_t>(gained[1199] * (63 - i) / 63);
  expectStep(ramp, "step 13: ran dry, ramped to silence");
  expectStep(silent, "step 14");

  // Just "b" counts. "a" was marked as finished and faded out in a short last frame, which is no
  // underrun.
  EXPECT_EQ(metric("local", "underruns"), 1);
  EXPECT_EQ(metric("local", "sourceUnderflowEpisodes"), 1);
  // Steps 13 and 14 each fill 600 samples that the source did not deliver, 75 ms together. Silence
  // before a start and after a marked end is not counted.
  EXPECT_EQ(metric("local", "sourcePaddingSamples"), 1200);
  EXPECT_EQ(metric("local", "sourcePaddingMs"), 75);
  EXPECT_EQ(metric("local", "tailWaits"), 0);
  // The peak is the whole of "a", queued during the start delay: 1500 samples are 93.75 ms, cut
  // down to 93. `queueMS` rounds up instead.
  EXPECT_EQ(metric("local", "peakQueueMs"), 93);
  // Four steps of 37.5 ms, about 150 ms. The cast cuts off the fraction of the same difference of
  // clock readings, so an inexact double cannot split the two sides.
  EXPECT_EQ(metric("local", "firstSpeechWaitMs"), static_cast<std::int64_t>((playedAt - offeredAt) * 1000));
  EXPECT_EQ(metric("peer", "firstSpeechWaitMs"), -1);
}

// The fade-out is 64 samples at most and shrinks with the tail: 650 samples leave 50 after the
// first frame, and those fade over 50.
TEST_F(Rendering, ShortTailsFadeOverTheirOwnLength) {
  playback(true, 0xA, 12)(*engine);
  const Samples r = tone(440, 10000, 650);
  ASSERT_TRUE(engine->offer("local", "r", pcmBytes(r)));
  engine->finishResponse("local", "r");
  expectStep(Samples(600, 0), "step 0");
  expectStep(Samples(600, 0), "step 1");
  expectStep(fadedIn(Samples(r.begin(), r.begin() + 600), 0, 64), "step 2");
  Samples tail(600, 0);
  std::copy(r.begin() + 600, r.end(), tail.begin());
  expectStep(fadedOut(tail, 50, 50), "step 3: 50 samples fade over 50");
  // A 2-byte tail is its own last sample, and ends at 0 like any other.
  ASSERT_TRUE(engine->offer("local", "s", pcmBytes(Samples{20000})));
  engine->finishResponse("local", "s");
  EXPECT_EQ(engine->queueMS("local"), 1);
  // No start delay this time, since the lane has played before and the response is marked as
  // finished.
  auto frame = frameStep();
  ASSERT_TRUE(frame.packet);
  // The sample still counts as 2 bytes of speech sent, although it is heard as silence.
  EXPECT_EQ(frame.packet->localBytes, 2);
  EXPECT_EQ(frame.packet->data, expectedPacket(Samples(600, 0))) << "step 4: one sample, rendered as 0";
}

struct GainCase {
  std::string name;
  double gain;
  Samples in, out;
};
void PrintTo(const GainCase& c, std::ostream* os) { *os << c.name; }

struct Gains : Rendering, ::testing::WithParamInterface<GainCase> {};

// The gain is set before the offer because a response takes the gain in force at its first chunk.
// It fills exactly one 600-sample frame, and a full frame is not faded out at its end, so the
// shaped values can be compared directly.
TEST_P(Gains, ShapeEverySampleOfANewResponse) {
  const auto& c = GetParam();
  engine->setGain(c.gain, 1.0);
  playback(true, 0xA, 12)(*engine);
  // 64 silent samples first, so that the fade-in leaves the values alone.
  Samples in(600, 0), out(600, 0);
  // Repeats the few values of the case over the remaining 536 samples, with input and output in
  // step.
  for (std::size_t i = 64; i < 600; ++i) {
    in[i] = c.in[(i - 64) % c.in.size()];
    out[i] = c.out[(i - 64) % c.out.size()];
  }
  ASSERT_TRUE(engine->offer("local", "r", pcmBytes(in)));
  engine->finishResponse("local", "r");
  expectStep(Samples(600, 0), "step 0");
  expectStep(Samples(600, 0), "step 1");
  expectStep(out, "step 2");
}

// Above unity, loud samples are bent below full scale instead of clipped: at 2.0, 14000 becomes
// 28000 unchanged, but 16384 gives 31530 where plain doubling gives 32768. Unity skips the bend,
// so 32767 stays 32767. Gains of 3.0 and NaN leave the earlier gain of 1.0 in place.
INSTANTIATE_TEST_SUITE_P(
    Cases, Gains,
    ::testing::Values(
        GainCase{"UnityIsBitExact", 1.0, {32767, -32768, 12345, -1, 1}, {32767, -32768, 12345, -1, 1}},
        GainCase{"DoubleKneesBelowFullScale",
                 2.0,
                 {32767, -32768, 16384, -20000, 14000, 1, -1},
                 {32112, -32112, 31530, -32103, 28000, 2, -2}},
        GainCase{"SlightBoostKneesOnlyLoudSamples", 1.25, {26000, -26000, 1000, -3}, {31442, -31442, 1250, -4}},
        GainCase{"HalfRoundsHalvesUp", 0.5, {3, -3, 32767, -32768, 1}, {2, -1, 16384, -16384, 1}},
        GainCase{"OutOfRangeIsIgnored", 3.0, {32767, -32768, 12345}, {32767, -32768, 12345}},
        GainCase{"NotANumberIsIgnored", std::numeric_limits<double>::quiet_NaN(), {12345}, {12345}}),
    [](const auto& info) { return info.param.name; });

// ---------------------------------------------------------------------------
// Offers, limits and amounts

struct OfferCase {
  std::string name;
  // Runs before the offer and may be empty, which leaves playback off.
  Action setup;
  std::string lane, response;
  std::size_t bytes;
  bool accepted;
};
void PrintTo(const OfferCase& c, std::ostream* os) { *os << c.name; }

struct Offers : EngineFixture, ::testing::WithParamInterface<OfferCase> {};

// An offer is never taken in part: a refused one must leave the room in the local lane exactly as
// it was.
TEST_P(Offers, AreTakenWholeOrRefused) {
  const auto& c = GetParam();
  if (c.setup) c.setup(*engine);
  const auto available = engine->availablePCMBytes("local");
  // Generates an even number of bytes and cuts it back, so that the odd case gets its length: 1201
  // is made as 1202 and loses its last byte.
  platform::Bytes pcm = speech(c.bytes + c.bytes % 2);
  pcm.resize(c.bytes);
  EXPECT_EQ(engine->offer(c.lane, c.response, pcm), c.accepted);
  if (!c.accepted) {
    EXPECT_EQ(engine->availablePCMBytes("local"), available);
  }
}

// Fills a lane with 8 unfinished responses, the most it holds. At 100 bytes each they stay far
// below the byte limit, so just the number of responses can cause a refusal.
Action ninthResponse(bool finishOne) {
  return [=](Engine& e) {
    e.setPlayback(true, 0xA, 60);
    for (int i = 0; i < 8; ++i) EXPECT_TRUE(e.offer("local", "r" + std::to_string(i), speech(100)));
    // Marking one as finished frees its place at once, although none of its speech has been played
    // yet.
    if (finishOne) e.finishResponse("local", "r3");
  };
}

// One second of queue is 32000 bytes. After 30000, another 2000 fill it exactly and are taken,
// while 2002 would pass it by one sample and are refused whole. With all 8 places taken, more
// speech for "r7" is still accepted because it needs no new place.
INSTANTIATE_TEST_SUITE_P(
    Cases, Offers,
    ::testing::Values(
        OfferCase{"Accepted", playback(true, 0xA), "local", "r", 1200, true},
        OfferCase{"UnknownLane", playback(true, 0xA), "both", "r", 1200, false},
        OfferCase{"NoResponse", playback(true, 0xA), "local", "", 1200, false},
        OfferCase{"NoSpeech", playback(true, 0xA), "local", "r", 0, false},
        OfferCase{"OddLength", playback(true, 0xA), "local", "r", 1201, false},
        OfferCase{"PlaybackOff", {}, "local", "r", 1200, false},
        OfferCase{"LaneNotRequested", playback(true, 0x8), "local", "r", 1200, false},
        OfferCase{"NinthResponse", ninthResponse(false), "local", "r8", 100, false},
        OfferCase{"NinthResponseOnceOneIsFinished", ninthResponse(true), "local", "r8", 100, true},
        OfferCase{"MoreOfAHeldResponse", ninthResponse(false), "local", "r7", 100, true},
        OfferCase{"PastTheLimit", both(playback(true, 0xA, 1), speak("local", 30000)), "local", "r", 2002, false},
        OfferCase{"UpToTheLimit", both(playback(true, 0xA, 1), speak("local", 30000)), "local", "r", 2000, true}),
    [](const auto& info) { return info.param.name; });

struct LimitCase {
  std::string name;
  std::int64_t queueSeconds;
  std::int64_t bytes;
};
void PrintTo(const LimitCase& c, std::ostream* os) { *os << c.name; }

struct QueueLimits : EngineFixture, ::testing::WithParamInterface<LimitCase> {};

// The limit is 32000 bytes for each second, with the seconds held between 1 and 60: 0 and -5 give
// 32000, 12 gives 384000, and 120 gives the same 1920000 as 60. Each lane has the full limit to
// itself.
TEST_P(QueueLimits, FollowTheQueueLength) {
  const auto& c = GetParam();
  EXPECT_TRUE(engine->setPlayback(true, 0xA, c.queueSeconds));
  EXPECT_EQ(engine->availablePCMBytes("local"), c.bytes);
  EXPECT_EQ(engine->availablePCMBytes("peer"), c.bytes);
  // 32 bytes are one millisecond, so 384000 bytes are reported as 12000.
  EXPECT_EQ(engine->playoutMetrics()["policy"],
            (platform::Json{{"pcmQueueLimitMs", c.bytes / 32}, {"preserveTranslatedAudio", true}}));
}

INSTANTIATE_TEST_SUITE_P(Cases, QueueLimits,
                         ::testing::Values(LimitCase{"Zero", 0, 32000}, LimitCase{"Negative", -5, 32000},
                                           LimitCase{"Preview", 12, 384000}, LimitCase{"Call", 60, 1920000},
                                           LimitCase{"Longer", 120, 1920000}),
                         [](const auto& info) { return info.param.name; });

struct Amounts : EngineFixture {};

TEST_F(Amounts, QueueMillisecondsRoundUp) {
  EXPECT_EQ(engine->queueMS(), 0);
  // Before playback is first switched on the limit is 4 seconds, the 4000 ms that the metrics
  // below report.
  EXPECT_EQ(engine->availablePCMBytes("local"), 128000);
  playback(true, 0xA)(*engine);
  ASSERT_TRUE(engine->offer("local", "r", speech(2)));
  // 2 bytes are one sample, 1/16 ms. Rounding up keeps a queue that still holds speech from
  // reading as empty.
  EXPECT_EQ(engine->queueMS(), 1);
  EXPECT_EQ(engine->queueMS("local"), 1);
  EXPECT_EQ(engine->queueMS("peer"), 0);
  EXPECT_EQ(engine->queueMS("speaker"), 0);
  EXPECT_EQ(engine->availablePCMBytes("local"), 384000 - 2);
  // An unknown lane has neither queue nor room, and asking for it is no error.
  EXPECT_EQ(engine->availablePCMBytes("speaker"), 0);
  // The larger lane counts, and what is queued still counts once closed.
  ASSERT_TRUE(engine->offer("peer", "p", speech(3200)));
  EXPECT_EQ(engine->queueMS(), 100);
  engine->close();
  // The 100 ms of peer speech no longer count after the close.
  EXPECT_EQ(engine->queueMS(), 0);
}

TEST_F(Amounts, MetricsStartAtZero) {
  const platform::Json lane = {{"recoveredBytes", 0}, {"recoveries", 0},       {"underruns", 0},
                               {"sourceUnderflowEpisodes", 0}, {"sourcePaddingSamples", 0},
                               {"sourcePaddingMs", 0}, {"tailWaits", 0},       {"peakQueueMs", 0},
                               {"firstSpeechWaitMs", -1}};
  const auto metrics = engine->playoutMetrics();
  EXPECT_EQ(metrics["local"], lane);
  EXPECT_EQ(metrics["peer"], lane);
  EXPECT_EQ(metrics["policy"]["pcmQueueLimitMs"], 4000);
  // The four sections are the two lanes, the policy and the encoded packets that were dropped.
  EXPECT_EQ(metrics.size(), 4u);
}

TEST_F(Amounts, SwitchingPlaybackOnResetsTheStatistics) {
  playback(true, 0xA)(*engine);
  speak("local", 2400)(*engine);
  // Two steps of start delay, two with 1200 bytes each, and a fifth that runs dry and makes the
  // underrun.
  for (int i = 0; i < 5; ++i) frameStep();
  ASSERT_EQ(metric("local", "underruns"), 1);
  playback(true, 0x2)(*engine);  // on to on keeps them
  EXPECT_EQ(metric("local", "underruns"), 1);
  playback(false, 5)(*engine);
  playback(true, 0xA)(*engine);  // off to on starts again
  EXPECT_EQ(metric("local", "underruns"), 0);
  EXPECT_EQ(metric("local", "firstSpeechWaitMs"), -1);
}

}  // namespace
