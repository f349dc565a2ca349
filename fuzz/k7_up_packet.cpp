// K7 up packets through the headset audio engine's submit, between the
// link's other calls (playback changes, translated speech offered, cancelled
// and finished, packets written or not): every up packet gets exactly one
// answer, a result frame of whole lanes and a well-formed down packet, or one
// of the engine's own errors; the queues never report negative depths.
//
// Input: a series of steps, each a step byte and its arguments (see `run`).

#include <cstdint>
#include <deque>
#include <set>
#include <string>
#include <string_view>

#include "fuzz/FuzzInput.h"
#include "headset/K7HardwareAudioEngine.h"
#include "platform/Json.h"
#include "platform/testing/ManualExecutor.h"
#include "platform/testing/ManualSerialQueue.h"
#include "tests/support/K7HeadsetSide.h"

using K7MacSDK::K7HardwareAudioEngine;
using Engine = K7HardwareAudioEngine;

namespace {

constexpr std::int64_t kWriteCapacity = 244;

const std::set<std::string_view> kEngineErrors = {"耳机音频处理积压", "耳机音频包长度无效", "耳机音频帧无法完整解码",
                                                  "耳机播放状态无法重置", "耳机译声编码失败", "耳机音频包超过蓝牙容量"};

struct World {
  platform::ManualExecutor main;
  platform::ScopedMainExecutor scope{main};
  std::shared_ptr<platform::ManualSerialQueue> work = std::make_shared<platform::ManualSerialQueue>("com.quorvane.k7.codec");
  std::shared_ptr<Engine> engine = Engine::create(kWriteCapacity, [this] { return main.now(); }, work, &main);
  k7test::K7HeadsetSide headset;
  std::size_t submitted = 0;
  std::size_t answered = 0;
  std::int64_t lastPacketID = 0;
  std::deque<Engine::Packet> unwritten;  // down packets the link has not written yet

  void check(const Engine::Result& result) {
    ++answered;
    if (const auto* error = std::get_if<K7MacSDK::K7HardwareError>(&result)) {
      FUZZ_CHECK(kEngineErrors.count(error->what()) == 1);
      return;
    }
    if (std::holds_alternative<K7MacSDK::K7HardwarePlayoutFailure>(result)) return;
    const auto& frame = std::get<Engine::ResultFrame>(result);
    FUZZ_CHECK(frame.mic.size() == frame.spk.size());
    FUZZ_CHECK(frame.mic.size() == 1200 || frame.mic.size() == 2400);
    if (!frame.packet) return;
    const auto& packet = *frame.packet;
    FUZZ_CHECK(packet.data.size() == 222 || packet.data.size() == 227 || packet.data.size() == 232);
    FUZZ_CHECK(static_cast<std::int64_t>(packet.data.size()) <= kWriteCapacity);
    FUZZ_CHECK(packet.data[packet.data.size() - 2] == 0x00);
    FUZZ_CHECK((packet.data.back() & 0xF0) == 0x20);
    FUZZ_CHECK(packet.id > lastPacketID);
    FUZZ_CHECK(packet.localBytes >= 0 && packet.peerBytes >= 0);
    FUZZ_CHECK(packet.localBytes <= 2 * packet.samples && packet.peerBytes <= 2 * packet.samples);
    lastPacketID = packet.id;
    unwritten.push_back(packet);
  }

  void process() {
    work->runAll();
    main.runUntilIdle();
    FUZZ_CHECK(answered == submitted);
  }
};

std::string lane(FuzzInput& in) { return in.byte() & 1 ? "peer" : "local"; }
std::string response(FuzzInput& in) { return "r" + std::to_string(in.byte() % 8); }

void run(World& w, FuzzInput& in) {
  switch (in.byte() % 12) {
    case 0: {  // an up packet as raw bytes: mostly the two real lengths
      std::uint8_t choice = in.byte();
      std::size_t length = choice < 100 ? 226 : choice < 200 ? 227 : choice % 240;
      auto bytes = in.bytes(length);
      w.engine->submit(platform::Bytes(bytes.begin(), bytes.end()));
      ++w.submitted;
      break;
    }
    case 1: {  // an up packet as the headset encodes it
      std::uint8_t form = in.byte();
      std::uint8_t trailer = in.byte();
      double hz = 100 + in.inRange(0, 3900);
      double amplitude = in.inRange(0, 32000);
      auto up = w.headset.up(k7test::tone(hz, amplitude, 600), k7test::tone(hz * 1.5, amplitude, 600), trailer,
                             form & 1 ? k7test::UpForm::modernWith(form & 2 ? K7_CODEC_TRANSFORM_MODERN
                                                                            : K7_CODEC_TRANSFORM_CLASSIC)
                                      : k7test::UpForm::classic());
      w.engine->submit(std::move(up));
      ++w.submitted;
      break;
    }
    case 2: {
      bool enabled = in.byte() & 1;
      std::uint8_t flags = in.byte() % 16;
      w.engine->setPlayback(enabled, flags, in.inRange(0, 120));
      break;
    }
    case 3: {  // translated speech, any length
      std::string l = lane(in);
      std::string r = response(in);
      auto pcm = in.bytes(in.inRange(0, 4000));
      w.engine->offer(l, r, platform::Bytes(pcm.begin(), pcm.end()));
      break;
    }
    case 4: {
      std::string l = lane(in);
      w.engine->finishResponse(l, response(in));
      break;
    }
    case 5: {
      std::string l = lane(in);
      bool one = in.byte() & 1;
      w.engine->cancel(l, one ? std::optional<std::string>(response(in)) : std::nullopt);
      break;
    }
    case 6: w.engine->setGain(0.25 + in.inRange(0, 175) / 100.0, 0.25 + in.inRange(0, 175) / 100.0); break;
    case 7:  // the link writes its oldest packet, if the engine still wants it written
      if (!w.unwritten.empty()) {
        auto packet = w.unwritten.front();
        w.unwritten.pop_front();
        if (w.engine->isReservationPending(packet) && w.engine->commitReservation(packet))
          FUZZ_CHECK(w.engine->completeReservation(packet));
      }
      break;
    case 8: w.engine->resetToOriginal(); break;
    case 9: w.process(); break;
    case 10: w.main.advance(in.inRange(0, 2000) / 1000.0); break;
    case 11:
      for (const char* name : {"local", "peer"}) {
        FUZZ_CHECK(w.engine->queueMS(name) >= 0);
        FUZZ_CHECK(w.engine->availablePCMBytes(name) >= 0);
      }
      FUZZ_CHECK(w.engine->playoutMetrics().is_object());
      break;
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  World w;
  w.engine->onResult = [&w](const Engine::Result& result) { w.check(result); };
  FuzzInput in(data, size);
  while (!in.empty()) run(w, in);
  w.process();
  w.engine->close();
  w.process();
  return 0;
}
