// The start input (the web centre's session answer as the page passes it):
// a start either throws one of the start's own errors and leaves the session
// idle, or runs a call whose lanes are the mode's; the call then gets ready,
// stops and leaves nothing running.
//
// Input: the start text itself.

#include <cstdint>
#include <set>
#include <string>
#include <string_view>

#include "fuzz/FuzzSession.h"
#include "platform/Text.h"

namespace {

const std::set<std::string_view> kStartErrors = {
    "翻译会话数据无效",       "翻译会话或短期通道票据无效", "译声语速无效",
    "翻译准备已取消或设置已变化，请重新开始", "当前安装包缺少音色试听样本", "面对面模式需要双向翻译",
    "翻译通道票据无效",       "Center 地址无效",           "翻译通道地址无效"};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string text(reinterpret_cast<const char*>(data), size);
  FuzzSession world;
  world.configure();
  world.session->previewFixture = platform::Bytes(3200, 0);
  auto& session = *world.session;

  try {
    session.start(text);
  } catch (const QuorvaneLiveError& error) {
    FUZZ_CHECK(kStartErrors.count(error.what()) == 1);
    FUZZ_CHECK(!session.translating);
    FUZZ_CHECK(session.clients.empty());
    return 0;
  } catch (const platform::Json::parse_error&) {
    FUZZ_CHECK(!session.translating);
    return 0;
  }

  FUZZ_CHECK(session.translating);
  FUZZ_CHECK(text.size() <= 65536);
  FUZZ_CHECK(platform::text::matchesWhole(session.activeID, "live_[a-f0-9]{1,80}"));
  FUZZ_CHECK(session.mode >= 0 && session.mode <= 2);
  FUZZ_CHECK(session.localLanguage != session.peerLanguage);
  FUZZ_CHECK(session.speed >= 0.8 && session.speed <= 1.4);
  auto lanes = QuorvaneLiveSession::lanesOf(session.mode);
  FUZZ_CHECK(session.clients.size() == lanes.size());
  for (const auto& lane : lanes) {
    FUZZ_CHECK(session.clients.count(lane) == 1);
    // The lane's URL names the centre and the call, with the one query item.
    const auto& url = session.clients[lane]->configuration.url;
    FUZZ_CHECK(url == "wss://center.example/ws/live-translation/" + session.activeID + "/" + lane + "?protocol=2");
  }

  world.settle();
  for (const auto& lane : lanes) world.deliver(lane, R"({"type":"lane.ready","output_format":"opus"})");
  FUZZ_CHECK(session.hardwarePlaybackStarted);
  world.advance(1);
  world.finish();
  FUZZ_CHECK(!session.translating);
  return 0;
}
