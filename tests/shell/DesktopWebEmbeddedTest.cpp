#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "tests/shell/WebHostFixture.h"

using platform::Json;
using platform::NavigationPolicy;
using platform::ScriptedWebView;
using platform::URLError;
using shell_testing::Event;
using shell_testing::Web;

namespace {

constexpr const char* kShop = "https://shop.example.com:8443/start";
constexpr const char* kCenterPage = "https://center.quorvane.com/account";
const std::string kBadURL = URLError::description(URLError::Code::badURL);

struct OpenCase {
  const char* name;
  Json url;
  bool accepted;
};

class OpenAddress : public Web, public ::testing::WithParamInterface<OpenCase> {};

TEST_P(OpenAddress, IsCheckedBeforeAnythingCloses) {
  const auto& c = GetParam();
  auto& before = openBusiness(kCenterPage);
  auto reply = call("web.open", {{"url", c.url}});
  if (!c.accepted) {
    EXPECT_EQ(reply.error, kBadURL);
    EXPECT_EQ(web->embedded(), &before);
    EXPECT_EQ(before.stops, 0);
    return;
  }
  EXPECT_EQ(reply.json, "null");
  EXPECT_EQ(before.stops, 1);
  auto& view = embedded();
  EXPECT_NE(&view, &before);
  EXPECT_EQ(view.loads, std::vector<std::string>{c.url.get<std::string>()});
}

INSTANTIATE_TEST_SUITE_P(
    Addresses, OpenAddress,
    ::testing::Values(OpenCase{"PortAndPath", "https://shop.example.com:8443/a/b?c=1", true},
                      OpenCase{"TheCentre", "https://center.quorvane.com/", true},
                      OpenCase{"PlainHttp", "http://shop.example.com/", false},
                      OpenCase{"UpperCaseScheme", "HTTPS://shop.example.com/", false},
                      OpenCase{"UserName", "https://user@shop.example.com/", false},
                      OpenCase{"UserAndPassword", "https://user:secret@shop.example.com/", false},
                      OpenCase{"NoHost", "https:///path", false},
                      OpenCase{"NotAnAddress", "shop.example.com", false},
                      OpenCase{"Empty", "", false},
                      OpenCase{"NotAString", 7, false}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(Web, ABusinessPageHasItsOwnDataAndHearsOnlyTheCentresTopDocuments) {
  int changes = 0;
  web->changed = [&] { ++changes; };
  call("web.visible", {{"visible", false}});
  auto& view = openBusiness(kShop, "document.title = 'x';");
  EXPECT_TRUE(web->visible());
  EXPECT_GE(changes, 2);
  EXPECT_TRUE(view.configuration.ephemeral);
  EXPECT_TRUE(view.configuration.schemes.empty());
  EXPECT_TRUE(view.configuration.replyHandlers.empty());
  EXPECT_TRUE(view.configuration.plainHandlers.empty());
  ASSERT_EQ(view.configuration.topDocumentHandlers.size(), 1u);
  EXPECT_EQ(view.configuration.topDocumentHandlers[0].name, "business");
  EXPECT_EQ(view.configuration.topDocumentHandlers[0].origin, "https://center.quorvane.com");
  ASSERT_EQ(view.configuration.userScripts.size(), 1u);
  const auto& script = view.configuration.userScripts[0];
  EXPECT_EQ(script.source,
            "if(location.origin === 'https://center.quorvane.com') { "
            "window.ReactNativeWebView={postMessage:data=>window.postMessage({topDocumentHandler:'business',"
            "body:String(data)},location.origin)};\ndocument.title = 'x';\n }");
  EXPECT_TRUE(script.mainFrameOnly);
  EXPECT_TRUE(script.atDocumentStart);
}

// What is shown in the embedded view when a navigation is decided.
enum class Shown { business, signIn };
// Which view asks.
enum class From { embedded, closed };

struct DecisionCase {
  const char* name;
  Shown shown;
  From from;
  platform::NavigationAction action;
  NavigationPolicy policy;
  bool openedOutside;
  bool loadedInPlace;
};

class EmbeddedNavigation : public Web, public ::testing::WithParamInterface<DecisionCase> {};

TEST_P(EmbeddedNavigation, FollowsThePagesScope) {
  const auto& c = GetParam();
  ScriptedWebView* view = nullptr;
  if (c.shown == Shown::business) {
    view = &openBusiness(kShop);
  } else {
    start("wechat.login", Json::object());
    view = &embedded();
  }
  if (c.from == From::closed) call("web.close", Json::object());
  auto loadsBefore = view->loads.size();
  EXPECT_EQ(view->navigate(c.action), c.policy);
  EXPECT_EQ(links->opened, c.openedOutside ? std::vector<std::string>{c.action.url} : std::vector<std::string>{});
  EXPECT_EQ(view->loads.size() - loadsBefore, c.loadedInPlace ? 1u : 0u);
  if (c.loadedInPlace) {
    EXPECT_EQ(view->loads.back(), c.action.url);
  }
}

constexpr auto B = Shown::business;
constexpr auto S = Shown::signIn;
constexpr auto E = From::embedded;
constexpr auto allow = NavigationPolicy::allow;
constexpr auto cancel = NavigationPolicy::cancel;

INSTANTIATE_TEST_SUITE_P(
    Actions, EmbeddedNavigation,
    ::testing::Values(
        DecisionCase{"OtherPathOfTheBusinessSite", B, E, {"https://shop.example.com:8443/cart", true, false}, allow, false, false},
        DecisionCase{"BusinessSiteOnAnotherPort", B, E, {"https://shop.example.com:9443/", true, false}, cancel, true, false},
        DecisionCase{"BusinessSiteWithoutItsPort", B, E, {"https://shop.example.com/", false, false}, cancel, false, false},
        DecisionCase{"BusinessSiteOverHttp", B, E, {"http://shop.example.com:8443/", true, false}, cancel, false, false},
        DecisionCase{"BusinessSiteWithUserName", B, E, {"https://u@shop.example.com:8443/", false, false}, cancel, false, false},
        DecisionCase{"FollowedLinkToAnotherSite", B, E, {"https://news.example.com/", true, false}, cancel, true, false},
        DecisionCase{"ScriptedMoveToAnotherSite", B, E, {"https://news.example.com/", false, false}, cancel, false, false},
        DecisionCase{"TheCentre", B, E, {"https://center.quorvane.com/help", false, false}, allow, false, false},
        DecisionCase{"TheCentreWithAPort", B, E, {"https://center.quorvane.com:8443/", false, false}, cancel, false, false},
        DecisionCase{"NewWindowInScope", B, E, {"https://shop.example.com:8443/pop", true, true}, cancel, false, true},
        DecisionCase{"NewWindowToAnotherSite", B, E, {"https://news.example.com/", true, true}, cancel, true, false},
        DecisionCase{"WeChatWithoutASignIn", B, E, {"https://open.weixin.qq.com/connect", true, false}, cancel, true, false},
        DecisionCase{"BlobOfTheCentre", B, E, {"blob:https://center.quorvane.com/0b1c", true, false}, allow, false, false},
        DecisionCase{"BlobOfTheBusinessSite", B, E, {"blob:https://shop.example.com:8443/0b1c", true, false}, cancel, false, false},
        DecisionCase{"FollowedMail", B, E, {"mailto:shop@example.com", true, false}, cancel, true, false},
        DecisionCase{"ScriptedPhone", B, E, {"tel:+8610", false, false}, cancel, false, false},
        DecisionCase{"NoAddress", B, E, {"", true, false}, cancel, false, false},
        DecisionCase{"AClosedPageAsksForItsOwnSite", B, From::closed, {"https://shop.example.com:8443/cart", true, false}, cancel, false, false},
        DecisionCase{"SignInOnTheCentre", S, E, {"https://center.quorvane.com/privacy-policy", false, false}, allow, false, false},
        DecisionCase{"SignInAtWeChat", S, E, {"https://open.weixin.qq.com/connect/qrconnect?a=1", false, false}, allow, false, false},
        DecisionCase{"SignInAtWeChatsLongConnection", S, E, {"https://long.open.weixin.qq.com/connect/l/qrconnect", false, false}, allow, false, false},
        DecisionCase{"SignInAtWeChatOverHttp", S, E, {"http://open.weixin.qq.com/connect", false, false}, cancel, false, false},
        DecisionCase{"SignInAtWeChatWithAPort", S, E, {"https://open.weixin.qq.com:443/connect", false, false}, cancel, false, false},
        DecisionCase{"SignInAtWeChatWithAUser", S, E, {"https://u@open.weixin.qq.com/connect", false, false}, cancel, false, false},
        DecisionCase{"SignInAtAnUpperCaseWeChatHost", S, E, {"https://OPEN.weixin.qq.com/connect", false, false}, cancel, false, false},
        DecisionCase{"SignInAtALookAlikeHost", S, E, {"https://open.weixin.qq.com.example.com/", true, false}, cancel, true, false},
        DecisionCase{"SignInNewWindowAtWeChat", S, E, {"https://open.weixin.qq.com/connect", true, true}, cancel, false, true},
        DecisionCase{"SignInHasNoBusinessSite", S, E, {"https://shop.example.com:8443/start", true, false}, cancel, true, false},
        DecisionCase{"AClosedSignInAsksForWeChat", S, From::closed, {"https://open.weixin.qq.com/connect", false, false}, cancel, false, false}),
    [](const auto& info) { return std::string(info.param.name); });

struct ResponseCase {
  const char* name;
  platform::NavigationResponse response;
  NavigationPolicy policy;
};

class BusinessResponse : public Web, public ::testing::WithParamInterface<ResponseCase> {};

TEST_P(BusinessResponse, IsDecidedExplicitly) {
  auto& view = openBusiness(kCenterPage);
  EXPECT_EQ(view.respond(GetParam().response), GetParam().policy);
  EXPECT_EQ(web->embedded(), &view);
}

INSTANTIATE_TEST_SUITE_P(
    Responses, BusinessResponse,
    ::testing::Values(ResponseCase{"Page", {kCenterPage, true, "text/html", true, 200}, NavigationPolicy::allow},
                      ResponseCase{"NotFound", {kCenterPage, true, "text/html", true, 404}, NavigationPolicy::allow},
                      ResponseCase{"InnerFrame", {"https://video.example.com/", false, "text/html", true, 200},
                                   NavigationPolicy::allow},
                      ResponseCase{"UnshowableType", {kCenterPage, true, "application/zip", false, 200},
                                   NavigationPolicy::allow},
                      // A blob navigation may pass to let its download start; its document never shows.
                      ResponseCase{"BlobDocument", {"blob:https://center.quorvane.com/0b1c", true, "text/html", true, 0},
                                   NavigationPolicy::cancel}),
    [](const auto& info) { return std::string(info.param.name); });

struct DownloadCase {
  const char* name;
  bool fromMain;
  const char* url;
  bool allowed;
};

class DownloadStart : public Web, public ::testing::WithParamInterface<DownloadCase> {};

TEST_P(DownloadStart, IsCheckedForViewAndAddress) {
  const auto& c = GetParam();
  auto& business = openBusiness(kShop);
  auto& view = c.fromMain ? page() : business;
  auto download = view.download(c.url, "report.pdf");
  EXPECT_EQ(download->allowed, c.allowed);
  EXPECT_EQ(layer->panels.size(), c.allowed ? 1u : 0u);
}

INSTANTIATE_TEST_SUITE_P(
    Downloads, DownloadStart,
    ::testing::Values(DownloadCase{"CentreFile", false, "https://center.quorvane.com/files/report.pdf", true},
                      DownloadCase{"CentreBlob", false, "blob:https://center.quorvane.com/0b1c", true},
                      DownloadCase{"BusinessSiteFile", false, "https://shop.example.com:8443/report.pdf", false},
                      DownloadCase{"BusinessSiteBlob", false, "blob:https://shop.example.com:8443/0b1c", false},
                      DownloadCase{"CentreOverHttp", false, "http://center.quorvane.com/report.pdf", false},
                      DownloadCase{"DataAddress", false, "data:text/plain,hi", false},
                      DownloadCase{"FromTheMainPage", true, "https://center.quorvane.com/files/report.pdf", false}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(Web, AClosedPagesDownloadDoesNotStart) {
  auto& view = openBusiness(kCenterPage);
  call("web.close", Json::object());
  EXPECT_FALSE(view.download("https://center.quorvane.com/files/report.pdf", "report.pdf")->allowed);
}

TEST_F(Web, TheSavePanelOffersOnlyTheNameOfTheSuggestedFile) {
  auto& view = openBusiness(kCenterPage);
  const std::vector<std::pair<std::string, std::string>> names = {
      {"report.pdf", "report.pdf"}, {"../../.ssh/authorized_keys", "authorized_keys"},
      {"/etc/cron.d/job", "job"},   {"folder/", "folder"},
      {std::string("re\0port.pdf", 11), "report.pdf"}, {"", ""}};
  for (const auto& [suggested, offered] : names) {
    view.download("https://center.quorvane.com/f", suggested);
    ASSERT_FALSE(layer->panels.empty());
    EXPECT_TRUE(layer->panels.back().save);
    EXPECT_EQ(layer->panels.back().parent, &view);
    EXPECT_EQ(layer->panels.back().suggestedName, offered) << suggested;
  }
}

TEST_F(Web, TheSavePanelsAnswerIsTheDownloadsDestination) {
  auto& view = openBusiness(kCenterPage);
  auto kept = view.download("https://center.quorvane.com/f", "a.pdf");
  auto dropped = view.download("https://center.quorvane.com/g", "b.pdf");
  ASSERT_EQ(layer->panels.size(), 2u);
  EXPECT_FALSE(kept->destination);  // waits for the user
  layer->panels[0].saved("/home/user/a.pdf");
  layer->panels[1].saved(std::nullopt);
  EXPECT_EQ(kept->destination, std::optional<std::string>("/home/user/a.pdf"));
  ASSERT_TRUE(dropped->destination);
  EXPECT_FALSE(*dropped->destination);  // cancelled
}

TEST_F(Web, FileInputsOfTheMainPageAndBusinessPagesGetAnOpenPanel) {
  auto fromMain = page().chooseFiles(true);
  auto& business = openBusiness(kShop);
  auto fromBusiness = business.chooseFiles(false);
  ASSERT_EQ(layer->panels.size(), 2u);
  EXPECT_FALSE(layer->panels[0].save);
  EXPECT_TRUE(layer->panels[0].multiple);
  EXPECT_FALSE(layer->panels[1].multiple);
  EXPECT_EQ(layer->panels[1].parent, &business);
  layer->panels[0].opened(std::vector<std::string>{"/home/user/a.png", "/home/user/b.png"});
  layer->panels[1].opened(std::nullopt);
  EXPECT_EQ(fromMain->files, std::optional<std::optional<std::vector<std::string>>>(
                                 std::vector<std::string>{"/home/user/a.png", "/home/user/b.png"}));
  ASSERT_TRUE(fromBusiness->files);
  EXPECT_FALSE(*fromBusiness->files);
}

TEST_F(Web, SignInPagesGetNoFiles) {
  start("wechat.login", Json::object());
  auto input = embedded().chooseFiles(true);
  ASSERT_TRUE(input->files);  // answered at once, with none
  EXPECT_FALSE(*input->files);
  EXPECT_TRUE(layer->panels.empty());
}

// A message of the business page's handler; each case spoils one part of a good one.
struct MessageCase {
  const char* name;
  const char* handler = "business";
  std::optional<std::string> body = R"("{\"action\":\"pay\"}")";
  std::string documentUrl = kCenterPage;  // empty: the engine does not vouch for the top document
  const char* shownUrl = kCenterPage;
  bool fromMainView = false;
  bool closedFirst = false;
};

MessageCase spoiled(const char* name, void (*spoil)(MessageCase&)) {
  MessageCase c{name};
  spoil(c);
  return c;
}

class BusinessMessage : public Web, public ::testing::WithParamInterface<MessageCase> {};

TEST_P(BusinessMessage, IsDroppedUnlessEveryCheckHolds) {
  const auto& c = GetParam();
  auto& view = openBusiness(c.shownUrl);
  if (c.closedFirst) call("web.close", Json::object());
  (c.fromMainView ? page() : view).postPlain(c.handler, c.body, c.documentUrl);
  EXPECT_TRUE(events().empty());
}

INSTANTIATE_TEST_SUITE_P(
    Checks, BusinessMessage,
    ::testing::Values(spoiled("FromAClosedPage", [](MessageCase& c) { c.closedFirst = true; }),
                      spoiled("FromTheMainView", [](MessageCase& c) { c.fromMainView = true; }),
                      spoiled("FromAFrameOrUnknownDocument", [](MessageCase& c) { c.documentUrl = ""; }),
                      spoiled("FromADocumentOfAnotherSite", [](MessageCase& c) { c.documentUrl = "https://ads.example.com/"; }),
                      spoiled("FromTheCentreOverHttp", [](MessageCase& c) { c.documentUrl = "http://center.quorvane.com/"; }),
                      spoiled("FromTheCentreOnAnotherPort", [](MessageCase& c) { c.documentUrl = "https://center.quorvane.com:444/"; }),
                      spoiled("WhileThePageShowsAnotherSite", [](MessageCase& c) { c.shownUrl = kShop; }),
                      spoiled("ANumber", [](MessageCase& c) { c.body = "42"; }),
                      spoiled("AnObject", [](MessageCase& c) { c.body = R"({"action":"pay"})"; }),
                      spoiled("NoValue", [](MessageCase& c) { c.body = std::nullopt; }),
                      spoiled("AnotherHandler", [](MessageCase& c) { c.handler = "quorvane"; })),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(Web, ACentreMessageReachesThePageAsDesktopMessage) {
  auto& view = openBusiness(kCenterPage);
  const std::string text = R"(pay'});alert(1);//</script>)";
  view.postPlain("business", Json(text).dump(), "https://center.quorvane.com/pay?order=7");
  auto delivered = events();
  ASSERT_EQ(delivered.size(), 1u);
  EXPECT_EQ(delivered[0].first, "web.desktopMessage");
  EXPECT_EQ(Json::parse(delivered[0].second),
            (Json{{"url", "https://center.quorvane.com/pay?order=7"}, {"data", text}}));
}

TEST_F(Web, InjectionRunsGuardedOnlyOnTheCentre) {
  auto& shop = openBusiness(kShop);
  EXPECT_EQ(call("web.inject", {{"script", "alert(1)"}}).json, "null");
  EXPECT_TRUE(shop.evaluations.empty());

  auto& view = openBusiness(kCenterPage);
  EXPECT_EQ(call("web.inject", {{"script", 5}}).json, "null");
  EXPECT_EQ(call("web.inject", Json::object()).json, "null");
  EXPECT_TRUE(view.evaluations.empty());

  auto done = start("web.inject", {{"script", "return 1"}});
  ASSERT_EQ(view.evaluations.size(), 1u);
  EXPECT_EQ(view.evaluations[0].script, "if(location.origin === 'https://center.quorvane.com') { return 1\n }");
  EXPECT_EQ(done->answers, 0);  // waits for the evaluation
  view.evaluations[0].done({"42", std::nullopt});
  main.runUntilIdle();
  EXPECT_EQ(done->json, "null");  // the script's own result is dropped

  auto failed = start("web.inject", {{"script", "boom()"}});
  view.evaluations[1].done({std::nullopt, "ReferenceError: Can't find variable: boom"});
  main.runUntilIdle();
  EXPECT_EQ(failed->error, "ReferenceError: Can't find variable: boom");
  EXPECT_EQ(web->embedded(), &view);  // the page stays
}

TEST_F(Web, FinishedLoadsOfTheShownPageRaiseNavigation) {
  auto& first = openBusiness(kShop);
  first.finishLoad();
  page().finishLoad();  // the main page's raise nothing
  first.show("https://shop.example.com:8443/cart#top");
  first.finishLoad();
  auto& second = openBusiness(kCenterPage);
  first.finishLoad();  // no longer shown
  second.show("");
  second.finishLoad();  // no address
  EXPECT_EQ(events(), (std::vector<Event>{{"web.navigation", kShop},
                                          {"web.navigation", "https://shop.example.com:8443/cart#top"}}));
}

// Which view fails, and how.
enum class Failing { main, business, closedBusiness };

struct FailureCase {
  const char* name;
  Failing view;
  bool cancelled;
  bool pageClosed;
  std::vector<Event> raised;
  const char* error;
};

class LoadFailure : public Web, public ::testing::WithParamInterface<FailureCase> {};

TEST_P(LoadFailure, IsHandledByTheViewsKind) {
  const auto& c = GetParam();
  auto& business = openBusiness(kShop);
  if (c.view == Failing::closedBusiness) {
    call("web.close", Json::object());
    openBusiness(kCenterPage);
  }
  auto* shown = web->embedded();
  auto& view = c.view == Failing::main ? page() : business;
  view.failLoad({kShop, "未能连接到服务器。", c.cancelled});
  EXPECT_EQ(web->embedded() == nullptr, c.pageClosed);
  if (!c.pageClosed) {
    EXPECT_EQ(web->embedded(), shown);
  }
  EXPECT_EQ(events(), c.raised);
  EXPECT_EQ(web->error(), c.error);
}

INSTANTIATE_TEST_SUITE_P(
    Failures, LoadFailure,
    ::testing::Values(FailureCase{"MainPage", Failing::main, false, false, {}, "未能连接到服务器。"},
                      FailureCase{"MainPageCancelled", Failing::main, true, false, {}, ""},
                      FailureCase{"BusinessPage", Failing::business, false, true, {{"web.error", ""}}, ""},
                      FailureCase{"BusinessPageCancelled", Failing::business, true, false, {}, ""},
                      // A page that is gone has nothing to say about the main page.
                      FailureCase{"ClosedBusinessPage", Failing::closedBusiness, false, false, {}, ""}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(Web, AFirstLoadThatBringsNothingForAMinuteFails) {
  auto& view = openBusiness(kShop);
  main.advance(DesktopWeb::kLoadTimeout - 0.5);
  EXPECT_EQ(web->embedded(), &view);
  main.advance(0.5);
  EXPECT_EQ(web->embedded(), nullptr);
  EXPECT_EQ(view.stops, 2);  // stopped by the timeout, then by the close
  EXPECT_EQ(events(), (std::vector<Event>{{"web.error", ""}}));

  // Once the page has begun to arrive, its load takes as long as it takes.
  auto& arrived = openBusiness(kShop);
  arrived.commitLoad();
  main.advance(DesktopWeb::kLoadTimeout * 2);
  EXPECT_EQ(web->embedded(), &arrived);
  EXPECT_EQ(events().size(), 1u);
}

TEST_F(Web, AClosedPagesTimerEndsNothingElse) {
  openBusiness(kShop);
  main.advance(DesktopWeb::kLoadTimeout / 2);
  auto& second = openBusiness(kCenterPage);
  main.advance(DesktopWeb::kLoadTimeout / 2 + 1);
  EXPECT_EQ(web->embedded(), &second);
  EXPECT_TRUE(events().empty());
}

TEST_F(Web, CloseAndBackButton) {
  int changes = 0;
  web->changed = [&] { ++changes; };
  auto& first = openBusiness(kShop);
  call("web.visible", {{"visible", false}});
  EXPECT_EQ(call("web.close", Json::object()).json, "null");
  EXPECT_EQ(web->embedded(), nullptr);
  EXPECT_TRUE(web->visible());
  EXPECT_EQ(first.stops, 1);
  EXPECT_TRUE(events().empty());  // "web.close" from the page raises nothing

  auto& second = openBusiness(kCenterPage);
  call("web.visible", {{"visible", false}});
  web->closeFromBackButton();
  EXPECT_EQ(web->embedded(), nullptr);
  EXPECT_TRUE(web->visible());
  EXPECT_EQ(second.stops, 1);
  EXPECT_EQ(events(), (std::vector<Event>{{"web.close", ""}}));

  // Once closed, the pages are no longer heard.
  second.postPlain("business", R"("late")", kCenterPage);
  second.finishLoad();
  second.failLoad({kCenterPage, "失败", false});
  EXPECT_EQ(events().size(), 1u);
  EXPECT_EQ(web->error(), "");
  EXPECT_GT(changes, 0);
}

TEST_F(Web, AnEmbeddedPageWhoseProcessEndsIsReloaded) {
  auto& view = openBusiness(kShop);
  view.terminateContentProcess();
  EXPECT_EQ(view.reloads, 1);
  EXPECT_EQ(web->embedded(), &view);
}

}  // namespace
