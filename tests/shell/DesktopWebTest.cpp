/*
 * Drives the desktop web host with a scripted view layer, a scripted model and a main queue that
 * runs only when told to, then checks what the page, the model and the application get to see. A
 * test shows or takes the main view, posts a JSON message and reads the recorded reply. Work
 * started by post() waits until the test runs the queue, which lets a test observe the state in
 * between, while the result of call() can be read at once. Events travel the other way, from the
 * model through the same queue into the page. Navigation and load failures are put to the view
 * directly.
 */
#include <gtest/gtest.h>

#include <fstream>
#include <memory>
#include <string>

#include "tests/shell/WebHostFixture.h"

using platform::Json;
using platform::NavigationPolicy;
using platform::ScriptedWebView;
using platform::URLError;
using shell_testing::ScriptedModel;
using shell_testing::Web;

namespace {

// The same text is expected whether the body, the page address, the view or the handler is at
// fault, so a reply does not tell which check failed.
constexpr const char* kInvalid = "无效的系统请求";

// The layer holds no view before view() is called, one after it, and the second call returns the
// same object, so creation happens on demand and once.
TEST_F(Web, TheMainViewIsMadeOnFirstUseAndLoadsTheOrigin) {
  EXPECT_TRUE(layer->views.empty());
  auto& view = web->view();
  // Fatal, because layer->view(0) below needs an entry to read.
  ASSERT_EQ(layer->views.size(), 1u);
  EXPECT_EQ(&view, &web->view());
  const auto& made = layer->view(0);
  EXPECT_EQ(made.loads, (std::vector<std::string>{"quorvane-ui://app/"}));
  // The main view is not ephemeral, unlike the views expected for a sign-in.
  EXPECT_FALSE(made.configuration.ephemeral);
  EXPECT_EQ(made.configuration.schemes, (std::vector<std::string>{"quorvane-ui"}));
  EXPECT_EQ(made.configuration.replyHandlers, (std::vector<std::string>{"quorvane"}));
  EXPECT_TRUE(made.configuration.plainHandlers.empty());
  ASSERT_EQ(made.configuration.userScripts.size(), 1u);
  // The centre is placed between single quotes in script text. An apostrophe in the address would
  // end that literal early, and such an address is among those refused at start.
  EXPECT_EQ(made.configuration.userScripts[0].source, "window.__quorvaneDesktopCenter = 'https://center.quorvane.com';");
  EXPECT_TRUE(made.configuration.userScripts[0].mainFrameOnly);
  EXPECT_TRUE(made.configuration.userScripts[0].atDocumentStart);
  EXPECT_EQ(made.configuration.identifier, "desktop-web-content");
}

TEST_F(Web, TheStagingCentreHasItsOwnOrigin) {
  EXPECT_EQ(web->origin(), "quorvane-ui://app/");
  // The second host adds its view to the same layer as the first, so its view is found with
  // views.back() and not at index 0.
  auto staging = make(std::make_shared<ScriptedModel>("https://staging.center.quorvane.com"));
  EXPECT_EQ(staging->origin(), "quorvane-ui://staging/");
  staging->view();
  EXPECT_EQ(layer->views.back()->loads, (std::vector<std::string>{"quorvane-ui://staging/"}));
  // The host is compared, not the port.
  EXPECT_EQ(make(std::make_shared<ScriptedModel>("https://staging.center.quorvane.com:8443"))->origin(),
            "quorvane-ui://staging/");
}

// Each address misses the bare form by one detail: trailing slash, capital letter, explicit
// default port, path, plain http, apostrophe, or no text. A port as such is not the problem: 8443
// is accepted for the staging centre above, while 443, which https implies anyway, is refused.
TEST_F(Web, ACentreThatIsNotABareOriginIsRefusedAtStart) {
  for (const char* center : {"https://center.quorvane.com/", "https://Center.quorvane.com", "https://center.quorvane.com:443",
                             "https://center.quorvane.com/path", "http://center.quorvane.com", "https://a'b.com", ""}) {
    EXPECT_THROW(make(std::make_shared<ScriptedModel>(center)), std::invalid_argument) << center;
  }
}

// A case varies one side at a time: a bad body comes from the right page, and a bad page sends the
// valid exit message.
struct InvalidCase {
  const char* name;
  std::optional<std::string> body;  // none: a value without JSON form
  const char* pageUrl;
};

class InvalidMessage : public Web, public ::testing::WithParamInterface<InvalidCase> {};

// A rejected message has its answer as soon as post() returns, while a valid one waits for the
// queue. Counting again after the queue has run catches a second answer or a task that was started
// in spite of the rejection.
TEST_P(InvalidMessage, IsAnsweredAtOnceAndRunsNothing) {
  const auto& c = GetParam();
  auto& view = page();
  view.show(c.pageUrl);
  auto reply = view.post("quorvane", c.body);
  EXPECT_EQ(reply->answers, 1);  // before anything else runs
  EXPECT_EQ(reply->error, kInvalid);
  main.runUntilIdle();
  EXPECT_EQ(reply->answers, 1);
  EXPECT_TRUE(model->calls.empty());
  EXPECT_EQ(terminations, 0);
}

// A valid message whose effect is easy to see: if a check let it through from the wrong page,
// terminations would become 1.
const char* kExit = R"({"method":"app.exit","payload":{}})";

// The page cases change one part of the address each: host, scheme, port, user name, letter case,
// or the whole address missing. The page has to match the origin exactly, so even APP in place of
// app is refused.
INSTANTIATE_TEST_SUITE_P(
    Messages, InvalidMessage,
    ::testing::Values(InvalidCase{"NoPayload", R"({"method":"app.exit"})", "quorvane-ui://app/"},
                      InvalidCase{"PayloadNotAnObject", R"({"method":"app.exit","payload":[]})", "quorvane-ui://app/"},
                      InvalidCase{"PayloadNull", R"({"method":"app.exit","payload":null})", "quorvane-ui://app/"},
                      InvalidCase{"MethodNotAString", R"({"method":5,"payload":{}})", "quorvane-ui://app/"},
                      InvalidCase{"NoMethod", R"({"payload":{}})", "quorvane-ui://app/"},
                      InvalidCase{"BodyNotAnObject", R"("app.exit")", "quorvane-ui://app/"},
                      InvalidCase{"BodyWithoutJsonForm", std::nullopt, "quorvane-ui://app/"},
                      InvalidCase{"PageOnOtherHost", kExit, "quorvane-ui://other/"},
                      InvalidCase{"PageOnOtherScheme", kExit, "https://app/"},
                      InvalidCase{"PageOnOwnHostWithPort", kExit, "quorvane-ui://app:1/"},
                      InvalidCase{"PageWithCredentials", kExit, "quorvane-ui://u@app/"},
                      InvalidCase{"PageOnUpperCaseHost", kExit, "quorvane-ui://APP/"},
                      InvalidCase{"NoPage", kExit, ""}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(Web, AMessageOfAnotherViewIsInvalid) {
  page();
  // This view is given the same host and shows the right address, so the host must tell views
  // apart by identity and not by their URL.
  auto other = layer->makeView({}, web);
  auto& view = static_cast<ScriptedWebView&>(*other);
  view.show("quorvane-ui://app/");
  auto reply = view.post("quorvane", kExit);
  EXPECT_EQ(reply->error, kInvalid);
  // Here the view and the page are right and only the handler name differs.
  auto wrongHandler = page().post("business", kExit);
  EXPECT_EQ(wrongHandler->error, kInvalid);
  main.runUntilIdle();
  EXPECT_EQ(terminations, 0);
}

// The page must have its reply before the application is asked to quit, as it may not be there to
// receive one afterwards. An exit has no result, so its success is the JSON text null.
TEST_F(Web, ExitAnswersBeforeTheApplicationIsAskedToQuit) {
  auto reply = post(Json::parse(kExit));
  EXPECT_EQ(reply->answers, 0);  // the method runs in a task of its own
  main.runUntilIdle();
  EXPECT_EQ(reply->json, "null");
  EXPECT_EQ(terminations, 1);
  EXPECT_TRUE(answeredBeforeTermination);
}

// The payload is what the page sends; method and args are what the model must receive after
// defaults are applied.
struct HeadsetCase {
  const char* name;
  Json payload;
  const char* method;
  std::vector<std::string> args;
};

class HeadsetCall : public Web, public ::testing::WithParamInterface<HeadsetCase> {};

// A missing or non-string method becomes an empty string, and missing or unusable args become an
// empty list; neither is an error. The scripted model returns what it was called with, so the last
// check also covers the way the result travels back.
TEST_P(HeadsetCall, ReadsTheCommandWithItsDefaults) {
  const auto& c = GetParam();
  auto reply = call("headset.call", c.payload);
  ASSERT_EQ(model->calls.size(), 1u);
  EXPECT_EQ(model->calls[0].method, c.method);
  EXPECT_EQ(model->calls[0].args, c.args);
  EXPECT_EQ(Json::parse(*reply.json), (Json{{"method", c.method}, {"args", c.args}}));
}

// Args are taken whole or not at all: for a, 1, b the model gets an empty list, not a and b.
// Method and args are read independently, so a missing method still passes x on.
INSTANTIATE_TEST_SUITE_P(
    Payloads, HeadsetCall,
    ::testing::Values(HeadsetCase{"Strings", {{"method", "connectAsync"}, {"args", {"a", "b"}}}, "connectAsync", {"a", "b"}},
                      HeadsetCase{"ANumberAmongTheArgs", {{"method", "m"}, {"args", {"a", 1, "b"}}}, "m", {}},
                      HeadsetCase{"ArgsNotAnArray", {{"method", "m"}, {"args", "a"}}, "m", {}},
                      HeadsetCase{"NoArgs", {{"method", "m"}}, "m", {}},
                      HeadsetCase{"NoMethod", {{"args", {"x"}}}, "", {"x"}},
                      HeadsetCase{"MethodNotAString", {{"method", true}}, "", {}}),
    [](const auto& info) { return std::string(info.param.name); });

// On failure the text goes into error and json stays without a value, so a page can tell a failure
// from a null result.
TEST_F(Web, AFailureIsAnsweredWithItsText) {
  auto reply = call("headset.call", {{"method", "fail"}, {"args", {"耳机未连接"}}});
  EXPECT_FALSE(reply.json);
  EXPECT_EQ(reply.error, "耳机未连接");
}

// The slower call is posted first. Both start in the first queue run, so the fast one ends at
// second 1 and the slow one at second 2. If calls were handled one after another, the fast one
// would end at second 3.
TEST_F(Web, RepliesComeInTheOrderTheirWorkEnds) {
  auto slow = post({{"method", "headset.call"}, {"payload", {{"method", "wait"}, {"args", {"2"}}}}});
  auto fast = post({{"method", "headset.call"}, {"payload", {{"method", "wait"}, {"args", {"1"}}}}});
  main.runUntilIdle();
  EXPECT_EQ(slow->answers + fast->answers, 0);
  main.advance(1);
  EXPECT_EQ(fast->answers, 1);
  EXPECT_EQ(slow->answers, 0);
  main.advance(1);
  EXPECT_EQ(slow->answers, 1);
  EXPECT_EQ(fast->answers, 1);
}

// Unlike headset.call, which picks out method and args, room.call passes the payload on unchanged,
// so extra keys such as sampleRate reach the model.
TEST_F(Web, RoomCommandsGetTheWholePayload) {
  Json payload = {{"method", "start"}, {"sampleRate", 16000}};
  auto reply = call("room.call", payload);
  EXPECT_EQ(model->roomCalls, std::vector<Json>{payload});
  EXPECT_EQ(Json::parse(*reply.json), (Json{{"room", payload}}));
}

// Methods of the native services share this path, and a name that nobody handles ends with the bad
// URL error. Results are JSON text, which is why the stored v comes back in quotes.
TEST_F(Web, OtherMethodsGoToTheNativeServices) {
  EXPECT_EQ(call("storage.set", {{"key", "quorvane.a"}, {"value", "v"}}).json, "null");
  EXPECT_EQ(call("storage.get", {{"key", "quorvane.a"}}).json, "\"v\"");
  EXPECT_EQ(call("nobody.knows", Json::object()).error, URLError::description(URLError::Code::badURL));
}

// A value that is not a boolean counts as true, and so does a missing one. The values run false,
// true, false, true, false, and web.close makes it true again. Each of the six calls flips the
// value, which gives six changes.
TEST_F(Web, VisibleIsTheBooleanOrTrue) {
  int changes = 0;
  web->changed = [&] { ++changes; };
  EXPECT_EQ(call("web.visible", {{"visible", false}}).json, "null");
  EXPECT_FALSE(web->visible());
  call("web.visible", {{"visible", "no"}});
  EXPECT_TRUE(web->visible());
  call("web.visible", {{"visible", false}});
  call("web.visible", Json::object());
  EXPECT_TRUE(web->visible());
  call("web.visible", {{"visible", false}});
  EXPECT_EQ(call("web.close", Json::object()).json, "null");
  EXPECT_TRUE(web->visible());
  EXPECT_EQ(changes, 6);
  EXPECT_EQ(call("web.inject", {{"script", "alert(1)"}}).json, "null");  // no embedded page
}

// A missing, empty or non-string token is refused with the same authentication error. Apple
// sign-in reports itself as not available, and a login attempt fails even when a state is
// supplied.
TEST_F(Web, SignInRequestsAreCheckedBeforeTheyStart) {
  EXPECT_EQ(call("wechat.bind", Json::object()).error, URLError::description(URLError::Code::userAuthenticationRequired));
  EXPECT_EQ(call("wechat.bind", {{"token", ""}}).error, URLError::description(URLError::Code::userAuthenticationRequired));
  EXPECT_EQ(call("wechat.bind", {{"token", 5}}).error, URLError::description(URLError::Code::userAuthenticationRequired));
  EXPECT_EQ(call("apple.available", Json::object()).json, "false");
  EXPECT_EQ(call("apple.login", {{"state", std::string(20, 's')}}).error, DesktopWeb::kAppleUnavailable);
}

TEST_F(Web, EventsReachThePageAsDataInTheOrderRaised) {
  page();
  const std::string hostile = R"({"text":"'});alert(1);({a:'</script>\u2028"})";
  model->emit("headset.state", hostile);
  model->emit("headset.usb", R"({"attached":true})");
  EXPECT_TRUE(page().calls.empty());  // each is delivered in a step of its own
  main.runUntilIdle();
  ASSERT_EQ(page().calls.size(), 2u);
  // The script text is the same for both events; type and data travel as arguments and are never
  // part of the code.
  for (const auto& call : page().calls) EXPECT_EQ(call.body, "window.__quorvaneDesktopEvent?.({type,data})");
  EXPECT_EQ(page().calls[0].arguments,
            (std::vector<std::pair<std::string, std::string>>{{"type", "headset.state"}, {"data", hostile}}));
  EXPECT_EQ(page().calls[1].arguments,
            (std::vector<std::pair<std::string, std::string>>{{"type", "headset.usb"}, {"data", R"({"attached":true})"}}));
}

// The first event is already queued when the host goes, so its delivery must cope with a host that
// no longer exists. The second is raised when there is no host to take it.
TEST_F(Web, EventsAfterTheHostIsGoneDoNothing) {
  page();
  model->emit("headset.state", "{}");  // raised while the host lives, delivered after it
  web.reset();
  model->emit("headset.state", "{}");
  main.runUntilIdle();
  EXPECT_TRUE(layer->view(0).calls.empty());
}

TEST_F(Web, TheSchemeServesOnlyTheMainView) {
  std::filesystem::create_directories(temp.path / "SharedMobile");
  // The temporary stream is destroyed at the end of the statement, so the file is written and
  // closed before the view requests it.
  std::ofstream(temp.path / "SharedMobile" / "index.html") << "<p>app</p>";
  auto& view = page();
  EXPECT_TRUE(std::holds_alternative<platform::SchemeResponse>(view.request("quorvane-ui://app/")));
  auto other = layer->makeView({}, web);
  // The cast gives both list elements the same type, which a bare nullptr would not. A request
  // without a view is refused just like one from another view.
  for (platform::WebView* from : {other.get(), static_cast<platform::WebView*>(nullptr)}) {
    platform::SchemeRequest request{from, "quorvane-ui://app/", "GET", {}};
    auto result = web->handleScheme(request);
    ASSERT_TRUE(std::holds_alternative<platform::SchemeFailure>(result));
    EXPECT_EQ(std::get<platform::SchemeFailure>(result).description, URLError::description(URLError::Code::badURL));
  }
}

// In the action, the first flag marks a followed link and the second a request for a new window.
// Opening outside and loading here are separate results, and both are false for a plain refusal.
struct NavigationCase {
  const char* name;
  platform::NavigationAction action;
  NavigationPolicy policy;
  bool openedOutside;
  bool loadedHere;
};

class MainNavigation : public Web, public ::testing::WithParamInterface<NavigationCase> {};

// One load is the opening of the main page. A second appears when a new window on the origin is
// cancelled and its address is loaded in this view instead.
TEST_P(MainNavigation, StaysOnTheOriginOutsideTheFileCache) {
  const auto& c = GetParam();
  auto& view = page();
  EXPECT_EQ(view.navigate(c.action), c.policy);
  EXPECT_EQ(links->opened, c.openedOutside ? std::vector<std::string>{c.action.url} : std::vector<std::string>{});
  EXPECT_EQ(view.loads.size(), c.loadedHere ? 2u : 1u);
}

// An address leaves the application only if a link was followed and its scheme is https, mailto or
// tel; the scripted mail address, plain http and file addresses are dropped. The cache path is
// compared after unescaping: %5F is an underscore, so %5F_files is __files and is refused too.
INSTANTIATE_TEST_SUITE_P(
    Actions, MainNavigation,
    ::testing::Values(
        NavigationCase{"Route", {"quorvane-ui://app/settings", false, false}, NavigationPolicy::allow, false, false},
        NavigationCase{"FollowedRoute", {"quorvane-ui://app/call/1", true, false}, NavigationPolicy::allow, false, false},
        NavigationCase{"NewWindowOnTheOrigin", {"quorvane-ui://app/x", true, true}, NavigationPolicy::cancel, false, true},
        NavigationCase{"CacheFile", {"quorvane-ui://app/__files/a.html", true, false}, NavigationPolicy::cancel, false, false},
        NavigationCase{"EscapedCacheFile", {"quorvane-ui://app/%5F_files/a.html", false, false}, NavigationPolicy::cancel,
                       false, false},
        NavigationCase{"OtherHostOfTheScheme", {"quorvane-ui://staging/", false, false}, NavigationPolicy::cancel, false, false},
        NavigationCase{"FollowedWebLink", {"https://example.com/", true, false}, NavigationPolicy::cancel, true, false},
        NavigationCase{"FollowedMailLink", {"mailto:a@example.com", true, false}, NavigationPolicy::cancel, true, false},
        NavigationCase{"FollowedPhoneLink", {"tel:+861", true, true}, NavigationPolicy::cancel, true, false},
        NavigationCase{"ScriptedMail", {"mailto:a@example.com", false, false}, NavigationPolicy::cancel, false, false},
        NavigationCase{"FollowedPlainHttp", {"http://example.com/", true, false}, NavigationPolicy::cancel, false, false},
        NavigationCase{"FollowedFile", {"file:///etc/passwd", true, false}, NavigationPolicy::cancel, false, false},
        NavigationCase{"NoAddress", {"", true, false}, NavigationPolicy::cancel, false, false}),
    [](const auto& info) { return std::string(info.param.name); });

// The second field tells the main frame from an inner one. Even a frame from the view's own origin
// is cancelled, whereas a sign-in view lets inner frames load.
TEST_F(Web, InnerFramesOfTheMainViewNeverLoadADocument) {
  auto& view = page();
  EXPECT_EQ(view.respond({"quorvane-ui://app/", true, "text/html", true}), NavigationPolicy::allow);
  EXPECT_EQ(view.respond({"quorvane-ui://app/frame.html", false, "text/html", true}), NavigationPolicy::cancel);
  EXPECT_EQ(view.respond({"https://example.com/", false, "text/html", true}), NavigationPolicy::cancel);
}

TEST_F(Web, AFailedLoadOfTheMainPageIsShownUntilReloaded) {
  int changes = 0;
  web->changed = [&] { ++changes; };
  auto& view = page();
  // The last field marks a cancelled load, which leaves no error and does not count as a change;
  // the count below is 1 after both failures.
  view.failLoad({"quorvane-ui://app/", "interrupted", true});
  EXPECT_EQ(web->error(), "");
  view.failLoad({"quorvane-ui://app/", "页面加载失败", false});
  EXPECT_EQ(web->error(), "页面加载失败");
  EXPECT_EQ(changes, 1);
  web->reloadAfterError();
  EXPECT_EQ(web->error(), "");
  EXPECT_EQ(view.reloads, 1);
  // A lost content process reloads the page by itself, without a call to reloadAfterError().
  view.terminateContentProcess();
  EXPECT_EQ(view.reloads, 2);
}

}  // namespace
