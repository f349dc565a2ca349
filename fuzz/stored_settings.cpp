// Stored settings and start options, read from the defaults file when the
// account is configured, and start options from the page: whatever is stored
// or sent, the session's settings stay valid, the page's options are merged
// or refused with the start options' own errors, and what the session stores
// loads back into the same settings.
//
// Input: the stored settings value (JSON text) on the first line, the stored
// start options on the second, and the page's start options in the rest.

#include <cmath>
#include <cstdint>
#include <fstream>
#include <string>
#include <string_view>

#include "fuzz/FuzzSession.h"
#include "platform/Text.h"
#include "platform/linux/FileDefaults.h"

using platform::Json;

namespace {

// The value stored under `key` in a defaults file whose text holds `value` there.
std::optional<Json> readBack(const std::string& folder, const std::string& key, std::string_view value) {
  std::string path = folder + "/defaults.json";
  std::ofstream(path, std::ios::binary | std::ios::trunc) << "{\"" << key << "\":" << value << "}";
  return platform::FileDefaults(path).get(key);
}

void checkSettings(const QuorvaneLiveSession& session) {
  FUZZ_CHECK(session.mode >= 0 && session.mode <= 2);
  for (const auto* code : {&session.localLanguage, &session.peerLanguage})
    FUZZ_CHECK(platform::text::matchesWhole(*code, "[A-Za-z-]{2,12}"));
  FUZZ_CHECK(session.localLanguage != session.peerLanguage);
  for (double gain : {session.localGain, session.peerGain}) FUZZ_CHECK(std::isfinite(gain) && gain >= 0.25 && gain <= 2.0);
  for (double speed : {session.speed, session.peerSpeed}) FUZZ_CHECK(std::isfinite(speed) && speed >= 0.8 && speed <= 1.4);
  FUZZ_CHECK(session.playback.size() == 4);
  FUZZ_CHECK(session.startOptions.is_object());
}

bool sameSettings(const QuorvaneLiveSession& a, const QuorvaneLiveSession& b) {
  return a.mode == b.mode && a.localLanguage == b.localLanguage && a.peerLanguage == b.peerLanguage &&
         a.playback == b.playback && a.localGain == b.localGain && a.peerGain == b.peerGain && a.speed == b.speed &&
         a.peerSpeed == b.peerSpeed && a.startOptions == b.startOptions;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  FuzzInput in(data, size);
  std::string_view settings = in.line();
  std::string_view options = in.line();
  std::string page(in.rest());

  FuzzSession world;
  std::string scope = world.scopeOf();
  const std::string settingsKey = "quorvane.live.settings.ios." + scope;
  const std::string optionsKey = "quorvane.live.start.ios." + scope;
  if (auto value = readBack(world.folder.path, settingsKey, settings)) world.defaults->set(settingsKey, *value);
  if (auto value = readBack(world.folder.path, optionsKey, options)) world.defaults->set(optionsKey, *value);

  auto before = world.defaults->get(settingsKey);
  world.configure();
  auto& session = *world.session;
  checkSettings(session);

  try {
    session.setStartOptions("u-1", "org-1", page);
    FUZZ_CHECK(world.defaults->get(optionsKey) == session.startOptions);
  } catch (const QuorvaneLiveError& error) {
    FUZZ_CHECK(std::string_view(error.what()) == "翻译会话数据无效");
  } catch (const Json::parse_error&) {
  }
  checkSettings(session);
  FUZZ_CHECK(!platform::json::dump(session.snapshot()).empty());
  // Settings the session wrote have their seven entries, the migration marker among them.
  if (auto saved = world.defaults->get(settingsKey); saved != before) {
    FUZZ_CHECK(saved && saved->size() == 7);
    FUZZ_CHECK(platform::json::boolean(*saved, "normalSpeedDefaultV2") == true);
  }

  // Another session of the account finds the same settings.
  auto again = std::make_shared<QuorvaneLiveSession>(world.services(world.dspQueue, world.http));
  again->configure("u-1", "org-1", "https://center.example", "token-1");
  FUZZ_CHECK(sameSettings(session, *again));
  world.settle();
  return 0;
}
