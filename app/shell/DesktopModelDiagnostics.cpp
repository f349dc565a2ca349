// The audio diagnostics entry that follows every headset change. An entry
// starts from `snapshot()`, which after a headset change is the state just
// published, so that it costs no second state; and it takes only the keys
// that samples read, so that the turns are never copied.

#include <system_error>

#include "app/shell/DesktopModel.h"
#include "app/shell/QuorvaneAudioDiagnostics.h"
#include "platform/Files.h"
#include "platform/runtime/Clock.h"

using platform::Json;

QuorvaneAudioDiagnostics& DesktopModel::audioDiagnostics() {
  if (!audioDiagnostics_) {
    auto folder = diagnosticsFolder_.empty()
                      ? std::filesystem::path(platform::files::cacheHome()) / kDesktopBundleIdentifier
                      : diagnosticsFolder_;
    try {
      platform::files::makeFolders(folder.string(), 0700);
    } catch (const std::system_error&) {
      // The recorder's writes then fail silently, and the next one tries again.
    }
    audioDiagnostics_ = std::make_shared<QuorvaneAudioDiagnostics>(folder / QuorvaneAudioDiagnostics::kFileName,
                                                                   diagnosticsQueue_);
  }
  return *audioDiagnostics_;
}

void DesktopModel::recordDiagnostics() {
  Json entry = Json::object();
  const auto take = [&entry](const Json& from) {
    if (!from.is_object()) return;
    for (auto it = from.begin(); it != from.end(); ++it)
      if (QuorvaneAudioDiagnostics::readsEntryKey(it.key())) entry[it.key()] = *it;
  };
  take(snapshot());
  take(headset->metadata());  // the link's values win
  entry["usbAttached"] = connectionSerial.has_value();
  entry["formalEnvironment"] = formalEnvironment_;
  entry["clientBuild"] = parseInteger(0, {QuorvaneAudioDiagnostics::bundleVersion()}, 0);
  audioDiagnostics().record(entry, [route = audioRoute] { return route->diagnostics(); }, platform::Clock::uptime());
}
