// A face-to-face conversation, end to end, on the computer's own audio: the
// private sound server's null sinks are the computer's speakers and the K7
// adapter's USB output, and a source that hears the speakers is the
// computer's microphone. The user listens first (the other person's speech
// comes in through the microphone and its translation plays in the earbud),
// then talks through the headset and releases, and the translation of what
// they said plays on the speakers before the application listens again. Each
// translation's playout is what the application reports up its lane once the
// device has played it.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/Json.h"
#include "tests/endtoend/ApplicationFixture.h"
#include "tests/pulseaudio/PulseAudioTestSupport.h"
// Last: its X11 headers define plain words such as Status.
#include "tests/endtoend/PageSteps.h"

namespace {

using endtoend::Application;
using platform::Json;

// The test sound server's adapter output carries this serial.
constexpr const char* kSerial = "QVTEST000001";

// The "playout" reports of translations played to the end on a lane.
std::vector<Json> playedOut(endtoend::World& world, const std::string& lane) {
  std::vector<Json> found;
  for (const auto& connection : world->cloud().connections()) {
    if (connection.opening.target.find("/" + lane + "?") == std::string::npos) continue;
    for (const auto& text : connection.received) {
      auto message = platform::json::parseObject(text);
      if (message && platform::json::string(*message, "type") == "playout" &&
          platform::json::string(*message, "status") == "done" && platform::json::integer(*message, "played_ms") > 0)
        found.push_back(*message);
    }
  }
  return found;
}

// How many captions of a side the page shows with their translation complete.
std::string finalCaptions(const std::string& lane) {
  return "document.querySelectorAll('#tr-captions .turn." + lane + " .translated:not(.partial)').length";
}

TEST(FaceToFaceEndToEnd, ListenTalkReleaseAndListenAgainOnTheComputersOwnAudio) {
  if (!endtoend::displayAvailable()) GTEST_SKIP() << "no display could be started here";
  if (!endtoend::keyringRunning()) GTEST_SKIP() << "no keyring could be started here";
  if (!endtoend::soundServerRunning()) GTEST_SKIP() << "no PulseAudio server could be started here";
  // The computer's own microphone, built in, hears its speakers.
  pulsetest::LoadedModule microphone({"module-remap-source", "master=quorvane_test_speakers.monitor",
                                      "source_name=quorvane_test_microphone",
                                      "source_properties=\"device.description='Test Microphone' device.bus=pci\""});
  ASSERT_FALSE(microphone.index.empty());
  endtoend::World world({kSerial});

  endtoend::runApplication(world, [&](Application& app) {
    auto& page = app.page;
    endtoend::signIn(page, world->center());
    endtoend::connectHeadset(page);

    page.click("#nav-translate");
    page.choose("#tr-kind", "conversation");
    page.choose("#tr-local", "zh");
    page.choose("#tr-peer", "en");
    page.click("#tr-start");
    ASSERT_TRUE(page.waitFor("document.querySelector('#tr-conversation').dataset.mode === 'listen'", 60))
        << page.text("#screen-translate");

    // Listening: the other person's speech, heard by the microphone, is translated into the earbud.
    ASSERT_TRUE(page.waitFor(finalCaptions("peer") + " >= 1", 60)) << page.text("#tr-captions");
    EXPECT_EQ(page.eval("return " + finalCaptions("local") + ";"), Json(0)) << "the user's side was translated unasked";
    ASSERT_TRUE(endtoend::runUntil([&] { return !playedOut(world, "peer").empty(); }, 30))
        << "the earbud never played the other person's translation";
    endtoend::screenshot(page, "face-to-face");

    // Talk, then release: the user's words are translated onto the speakers.
    page.click("#tr-talk");
    ASSERT_TRUE(page.waitFor("document.querySelector('#tr-conversation').dataset.mode === 'talk'"));
    endtoend::runFor(1.0);  // the user speaks for a second
    page.click("#tr-listen");
    ASSERT_TRUE(page.waitFor(finalCaptions("local") + " >= 1", 60)) << page.text("#tr-captions");
    ASSERT_TRUE(endtoend::runUntil([&] { return !playedOut(world, "local").empty(); }, 30))
        << "the speakers never played the user's translation";
    // The turn is over once its speech has played: the application listens again.
    EXPECT_TRUE(page.waitFor("document.querySelector('#tr-conversation').dataset.mode === 'listen'", 30))
        << page.text("#tr-conversation");

    page.click("#tr-stop");
    EXPECT_TRUE(page.waitFor("document.querySelector('#tr-status').dataset.state === 'STOPPED'"));
  });
}

}  // namespace
