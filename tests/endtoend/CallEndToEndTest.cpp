// A whole translated phone call, end to end: the real application in demo
// mode, its real WebKitGTK view showing the real page, driven as its user
// drives it. The user signs in to the demo world's centre, connects the
// simulated headset over the stand-in org.bluez, starts a two-lane call; the
// captions of both sides appear in the page and in the caption panel and the
// translated speech reaches the headset's decoder; the user changes the other
// party's language mid-call and the captions follow; the stop reaches the
// centre; the call is in the history and can be deleted.

#include <gtest/gtest.h>

#include <cmath>
#include <string>

#include "tests/endtoend/ApplicationFixture.h"
#include "tests/support/headset/K7HeadsetSimulator.h"
// Last: its X11 headers define plain words such as Status.
#include "tests/endtoend/PageSteps.h"

namespace {

using endtoend::Application;

constexpr const char* kSerial = "QVTEST000001";

// Root mean square of the speech decoded for `lane` from sample `from` on.
double loudness(const k7sim::Samples& pcm, std::size_t from) {
  double sum = 0;
  for (std::size_t i = from; i < pcm.size(); ++i) sum += double(pcm[i]) * pcm[i];
  return pcm.size() > from ? std::sqrt(sum / double(pcm.size() - from)) : 0;
}

TEST(CallEndToEnd, SignInConnectTranslateChangeLanguageStopAndDeleteTheCall) {
  if (!endtoend::displayAvailable()) GTEST_SKIP() << "no display could be started here";
  if (!endtoend::keyringRunning()) GTEST_SKIP() << "no keyring could be started here";
  endtoend::World world({kSerial});
  auto headset = world->headset(kSerial);

  endtoend::runApplication(world, [&](Application& app) {
    auto& page = app.page;
    ASSERT_TRUE(page.waitFor("!document.querySelector('#screen-signin').hidden")) << "no sign-in screen";
    endtoend::screenshot(page, "sign-in");
    endtoend::signIn(page, world->center());
    endtoend::connectHeadset(page);
    endtoend::screenshot(page, "headset");
    ASSERT_TRUE(headset->subscribed()) << "the headset's up packets were never asked for";

    // A two-lane call, Chinese with English.
    page.click("#nav-translate");
    page.choose("#tr-kind", "call");
    page.choose("#tr-mode", "2");
    page.choose("#tr-local", "zh");
    page.choose("#tr-peer", "en");
    page.click("#tr-start");
    ASSERT_TRUE(page.shows("#tr-captions", "Hello, can you hear me?", 60)) << page.text("#tr-captions");
    EXPECT_TRUE(page.shows("#tr-captions", "你好，能听到我说话吗？"));
    ASSERT_TRUE(page.shows("#tr-captions", "我们确认一下交货日期。", 60)) << page.text("#tr-captions");
    EXPECT_EQ(world.requestsTo("POST", "/api/live-translation/sessions").size(), 1u);
    endtoend::screenshot(page, "translating");

    // The caption panel shows the same turns.
    page.click("#tr-overlay");
    EXPECT_TRUE(app.panelShows("Hello, can you hear me?")) << "the caption panel shows no caption";
    EXPECT_TRUE(app.panelShows("我们确认一下交货日期。"));

    // The translated speech of both sides went down to the headset and decodes as speech.
    ASSERT_TRUE(endtoend::runUntil([&] { return headset->downPCM(0).size() > 16000 && headset->downPCM(1).size() > 16000; }, 30));
    EXPECT_GT(loudness(headset->downPCM(0), 0), 300.0) << "the local lane's translation is silent on the headset";
    EXPECT_GT(loudness(headset->downPCM(1), 0), 300.0) << "the peer lane's translation is silent on the headset";

    // The other party speaks Japanese from now on.
    page.choose("#tr-peer", "ja");
    ASSERT_TRUE(page.shows("#tr-captions", "価格には送料が含まれています。", 90)) << page.text("#tr-captions");
    ASSERT_TRUE(page.shows("#tr-captions", "ありがとう、また来週。", 30)) << page.text("#tr-captions");
    std::string id = endtoend::sessionID(world);
    ASSERT_FALSE(id.empty());
    EXPECT_EQ(world.requestsTo("PATCH", "/api/live-translation/sessions/" + id + "/languages").size(), 1u);

    // Stop: the page says so and the centre hears of it.
    page.click("#tr-stop");
    EXPECT_TRUE(page.waitFor("document.querySelector('#tr-status').dataset.state === 'STOPPED'"));
    EXPECT_TRUE(endtoend::runUntil(
        [&] { return world.requestsTo("POST", "/api/live-translation/sessions/" + id + "/stop").size() == 1; }, 30));
    auto stops = world.requestsTo("POST", "/api/live-translation/sessions/" + id + "/stop");
    ASSERT_EQ(stops.size(), 1u);
    EXPECT_EQ(stops[0].body, R"({"reason":"user_stop"})");
    endtoend::screenshot(page, "stopped");

    // The call is in the history, and goes when deleted.
    page.click("#nav-history");
    page.click("#history-refresh");
    ASSERT_TRUE(page.waitFor("document.querySelectorAll('#history-list [data-test=history-delete]').length === 1"))
        << page.text("#history-list");
    page.click("#history-list [data-test=history-open]");
    EXPECT_TRUE(page.shows("#history-detail-turns", "Hello, can you hear me?"));
    endtoend::screenshot(page, "history");
    page.click("#history-list [data-test=history-delete]");
    EXPECT_TRUE(page.waitFor("document.querySelectorAll('#history-list [data-test=history-delete]').length === 0"));

    // The remaining screens, as the signed-in user with the headset connected sees them.
    for (const char* screen : {"voice", "room", "settings"}) {
      page.click(std::string("#nav-") + screen);
      ASSERT_TRUE(page.waitFor(std::string("!document.querySelector('#screen-") + screen + "').hidden")) << screen;
      endtoend::screenshot(page, screen);
    }
  });
}

}  // namespace
