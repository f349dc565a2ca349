/*
 * Plays the WeChat login and account binding flows in a scripted sign-in view and checks the
 * single reply each one ends with. A test starts a flow, lets pages arrive in the embedded view,
 * answers the page function the host calls there, and reads the outcome. Page functions are called
 * from queued tasks, so the main queue has to run before one can be answered and again before its
 * effect shows. A flow also ends when its view is closed or replaced, and whatever its old view
 * reports later must not touch the flow that followed.
 */
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "tests/shell/WebHostFixture.h"

using platform::Json;
using platform::NavigationPolicy;
using platform::ScriptedWebView;
using platform::URLError;
using shell_testing::Event;
using shell_testing::Web;

namespace {

// The returnTo value is escaped because it carries a query of its own: %2F, %3F and %3D decode to
// /privacy-policy?desktop_complete=1, the path and query of kComplete.
constexpr const char* kLoginStart =
    "https://center.quorvane.com/api/auth/wechat/desktop-init?returnTo=%2Fprivacy-policy%3Fdesktop_complete%3D1";
constexpr const char* kBindStart = "https://center.quorvane.com/privacy-policy?desktop_bind=1";
constexpr const char* kWechatPage = "https://open.weixin.qq.com/connect/qrconnect?appid=wx1&state=s";
constexpr const char* kComplete = "https://center.quorvane.com/privacy-policy?desktop_complete=1";
// Same text as kBindStart, kept apart by role: one is the address the host must load, the other
// the page that arrives.
constexpr const char* kBindPage = "https://center.quorvane.com/privacy-policy?desktop_bind=1";
// Compared character for character with what the host sends. It returns null if the page is no
// longer on the expected origin. JSON.parse(null) gives null, so an empty session store also ends
// in null and not in an exception.
constexpr const char* kSessionFunction =
    "if(location.origin !== origin) return null;\n"
    "const token = sessionStorage.getItem('sa_token'), user = JSON.parse(sessionStorage.getItem('sa_user'));\n"
    "return token && user ? {token,user} : null;";
// The request uses the page's own origin, hence the check before the token is sent. A refused
// request gives null, which the host reports as a bad server response.
constexpr const char* kBindingFunction =
    "if (location.origin !== origin) return null;\n"
    "const r = await fetch('/api/auth/wechat/bind', {method:'POST', headers:{'Content-Type':'application/json', "
    "Authorization:'Bearer '+token},body:JSON.stringify({returnTo:'/privacy-policy?desktop_complete=1'})});\n"
    "return r.ok ? (await r.json()).url : null;";

// A login that completes without a usable session ends with this error, as does a binding that is
// started without a token.
const std::string kAuthenticationRequired = URLError::description(URLError::Code::userAuthenticationRequired);
const std::string kBadServerResponse = URLError::description(URLError::Code::badServerResponse);

// A page of the flow arrives in the sign-in view.
void arrive(ScriptedWebView& view, const std::string& url) {
  // The order is that of a real load. The commit stops the load timeout, and the finished page is
  // what the flow reacts to.
  view.show(url);
  view.commitLoad();
  view.finishLoad();
}

// The last page function answers.
void answer(ScriptedWebView& view, platform::ScriptOutcome outcome) {
  // Keeps back() from being used on an empty list. A fatal assertion leaves only this helper, so
  // the calling test goes on.
  ASSERT_FALSE(view.calls.empty());
  view.calls.back().done(std::move(outcome));
}

using Step = std::function<void(Web&, ScriptedWebView&)>;

// The address is captured by value because the step is stored in the case table and runs long
// after at() has returned.
Step at(std::string url) {
  return [url](Web&, ScriptedWebView& view) { arrive(view, url); };
}
Step answers(std::optional<std::string> json, std::optional<std::string> error = std::nullopt) {
  return [json, error](Web& test, ScriptedWebView& view) {
    test.main.runUntilIdle();  // the page function is called in a task of its own
    answer(view, {json, error});
    // Lets the host act on the answer before the next step looks. In BindBound the next step
    // already expects the new address in view.loads.
    test.main.runUntilIdle();
  };
}

// A flow ends with either a value or an error, and each case sets one of the two. The value is
// JSON: the session object for a login, true or false for a binding.
struct FlowCase {
  const char* name;
  std::optional<std::string> binding;  // none: "wechat.login"
  std::vector<Step> steps;
  std::optional<Json> value;
  std::optional<std::string> error;
};

class Flow : public Web, public ::testing::WithParamInterface<FlowCase> {};

// The check before each step makes sure that no earlier step has ended the flow. The same view is
// used for all steps, so the flow must not switch views on the way.
TEST_P(Flow, EndsWithItsOutcomeAndClosesThePage) {
  const auto& c = GetParam();
  auto reply = c.binding ? start("wechat.bind", {{"token", *c.binding}}) : start("wechat.login", Json::object());
  auto& view = embedded();
  for (const auto& step : c.steps) {
    EXPECT_EQ(reply->answers, 0);
    step(*this, view);
  }
  // Steps made by at() do not run the queue, so a flow that ends with an arriving page may need
  // this run to deliver its answer.
  main.runUntilIdle();
  expectAnswer(*reply, c.value, c.error);
  EXPECT_EQ(web->embedded(), nullptr);
  EXPECT_TRUE(web->visible());
  // The page learns the outcome from the reply alone; no closing event is sent as well.
  EXPECT_TRUE(events().empty());
}

const Json kUser = {{"id", 7}, {"name", "微信用户"}};

// An error parameter counts on any path of the centre shown here, even escaped and without a
// value: wechat%5Ferror decodes to wechat_error and wins over desktop_complete=1 in the same
// address. A binding is true only for the exact value bound; bound%20twice decodes to other text
// and gives false, as does no value at all. The address returned for a binding must be text, use
// https and lie on WeChat's host, otherwise the flow ends as a bad server response.
INSTANTIATE_TEST_SUITE_P(
    Flows, Flow,
    ::testing::Values(
        FlowCase{"LoginCompletes",
                 std::nullopt,
                 {at(kWechatPage), at("https://center.quorvane.com/api/auth/wechat/callback?code=c"), at(kComplete),
                  answers(Json{{"token", "t-1"}, {"user", kUser}}.dump())},
                 Json{{"token", "t-1"}, {"user", kUser}},
                 std::nullopt},
        FlowCase{"LoginWithoutSession", std::nullopt, {at(kComplete), answers("null")}, std::nullopt,
                 kAuthenticationRequired},
        FlowCase{"LoginSessionNotAnObject", std::nullopt, {at(kComplete), answers(R"("t-1")")}, std::nullopt,
                 kAuthenticationRequired},
        FlowCase{"LoginSessionScriptFails", std::nullopt,
                 {at(kComplete), answers(std::nullopt, "SyntaxError: JSON Parse error: Unexpected identifier")},
                 std::nullopt, "SyntaxError: JSON Parse error: Unexpected identifier"},
        FlowCase{"AuthorisationErrorOnAnotherPath", std::nullopt,
                 {at(kWechatPage), at("https://center.quorvane.com/login?wechat_error=access_denied")}, std::nullopt,
                 DesktopWeb::kWechatAuthorizationFailed},
        FlowCase{"AuthorisationErrorEscapedAndWithoutValue", std::nullopt,
                 {at("https://center.quorvane.com/privacy-policy?desktop_complete=1&wechat%5Ferror")}, std::nullopt,
                 DesktopWeb::kWechatAuthorizationFailed},
        FlowCase{"MainFrameNotFound", std::nullopt,
                 {[](Web&, ScriptedWebView& view) {
                   // The refusal by status ends the flow first. The load failure that follows must
                   // not replace its error with the engine's own text.
                   EXPECT_EQ(view.respond({kLoginStart, true, "text/html", true, 404}), NavigationPolicy::cancel);
                   // The engine then reports the cancelled load, maybe at once: the sign-in has already ended.
                   view.failLoad({kLoginStart, "Frame load interrupted", false});
                 }},
                 std::nullopt, DesktopWeb::kWechatUnavailable},
        FlowCase{"MainFrameServerError", std::nullopt,
                 {at(kWechatPage),
                  [](Web&, ScriptedWebView& view) {
                    // A failing status counts on WeChat's page too, not just on the centre's.
                    EXPECT_EQ(view.respond({kWechatPage, true, "text/html", true, 500}), NavigationPolicy::cancel);
                  }},
                 std::nullopt, DesktopWeb::kWechatUnavailable},
        FlowCase{"LoadFails", std::nullopt,
                 {[](Web&, ScriptedWebView& view) { view.failLoad({kLoginStart, "未能连接到服务器。", false}); }},
                 std::nullopt, "未能连接到服务器。"},
        FlowCase{"StartPageNeverArrives", std::nullopt,
                 {[](Web& test, ScriptedWebView&) { test.main.advance(DesktopWeb::kLoadTimeout); }}, std::nullopt,
                 URLError::description(URLError::Code::timedOut)},
        FlowCase{"BindBound", "acct-token",
                 {at(kBindPage), answers(R"("https://open.weixin.qq.com/connect/qrconnect?appid=wx1")"),
                  [](Web&, ScriptedWebView& view) {
                    // The returned address is loaded in the same view, which keeps the binding in
                    // one browser session.
                    EXPECT_EQ(view.loads.back(), "https://open.weixin.qq.com/connect/qrconnect?appid=wx1");
                  },
                  at(kWechatPage), at("https://center.quorvane.com/privacy-policy?desktop_complete=1&wechat=bound")},
                 Json(true), std::nullopt},
        FlowCase{"BindAnotherAnswer", "acct-token",
                 {at("https://center.quorvane.com/privacy-policy?desktop_complete=1&wechat=bound%20twice")}, Json(false),
                 std::nullopt},
        FlowCase{"BindWithoutAnswer", "acct-token", {at(kComplete)}, Json(false), std::nullopt},
        FlowCase{"BindEndpointRefuses", "acct-token", {at(kBindPage), answers("null")}, std::nullopt,
                 kBadServerResponse},
        FlowCase{"BindAnswersAnotherSite", "acct-token", {at(kBindPage), answers(R"("https://evil.example.com/x")")},
                 std::nullopt, kBadServerResponse},
        FlowCase{"BindAnswersWeChatOverHttp", "acct-token",
                 {at(kBindPage), answers(R"("http://open.weixin.qq.com/connect")")}, std::nullopt, kBadServerResponse},
        FlowCase{"BindAnswersNoText", "acct-token", {at(kBindPage), answers(R"({"url":"https://open.weixin.qq.com/"})")},
                 std::nullopt, kBadServerResponse},
        FlowCase{"BindScriptFails", "acct-token", {at(kBindPage), answers(std::nullopt, "TypeError: Load failed")},
                 std::nullopt, "TypeError: Load failed"}),
    [](const auto& info) { return std::string(info.param.name); });

// Pages of other sites are shown in this view, so it gets no message handlers and no scripts, and
// it is ephemeral so that one sign-in leaves no session behind for the next.
TEST_F(Web, ASignInStartsAtTheCentreInAViewOfItsOwn) {
  auto login = start("wechat.login", Json::object());
  auto& view = embedded();
  EXPECT_TRUE(view.configuration.ephemeral);
  EXPECT_TRUE(view.configuration.replyHandlers.empty());
  EXPECT_TRUE(view.configuration.plainHandlers.empty());
  EXPECT_TRUE(view.configuration.topDocumentHandlers.empty());
  EXPECT_TRUE(view.configuration.userScripts.empty());
  EXPECT_EQ(view.loads, std::vector<std::string>{kLoginStart});
  EXPECT_TRUE(web->visible());
  // No overall limit: the flow waits for the user.
  view.commitLoad();
  // An hour on the virtual clock. The load timeout covers the wait for the start page and ends
  // with the commit above; without that commit the flow would time out.
  main.advance(3600);
  EXPECT_EQ(login->answers, 0);

  // Starting the binding replaces the login's view, so embedded() has to be asked again; view
  // still refers to the old one.
  start("wechat.bind", {{"token", "acct-token"}});
  EXPECT_EQ(embedded().loads, std::vector<std::string>{kBindStart});
}

TEST_F(Web, ThePageFunctionsGetTheirValuesAsData) {
  // The token ends in one backslash and contains a quote, both of which would change the meaning
  // of script text. The function text must still equal the constant, with the token found among
  // the arguments.
  start("wechat.bind", {{"token", "acct'token\\"}});
  auto& bind = embedded();
  arrive(bind, kBindPage);
  main.runUntilIdle();
  ASSERT_EQ(bind.calls.size(), 1u);
  EXPECT_EQ(bind.calls[0].body, kBindingFunction);
  EXPECT_EQ(bind.calls[0].arguments, (std::vector<std::pair<std::string, std::string>>{
                                         {"token", "acct'token\\"}, {"origin", "https://center.quorvane.com"}}));

  // Replaces the binding while its page function is still unanswered. Reading the session needs no
  // token, so the origin is the only argument.
  start("wechat.login", Json::object());
  auto& login = embedded();
  arrive(login, kComplete);
  main.runUntilIdle();
  ASSERT_EQ(login.calls.size(), 1u);
  EXPECT_EQ(login.calls[0].body, kSessionFunction);
  EXPECT_EQ(login.calls[0].arguments,
            (std::vector<std::pair<std::string, std::string>>{{"origin", "https://center.quorvane.com"}}));
}

TEST_F(Web, PagesOnTheWayEndNothing) {
  auto login = start("wechat.login", Json::object());
  auto& view = embedded();
  // A missing inner frame, such as an advertisement, does not end the sign-in; the same status in
  // the main frame would.
  EXPECT_EQ(view.respond({"https://ads.example.com/frame", false, "text/html", true, 404}), NavigationPolicy::allow);
  // A redirect status is not a failure, while 404 and 500 in the main frame are.
  EXPECT_EQ(view.respond({kWechatPage, true, "text/html", true, 302}), NavigationPolicy::allow);
  // The last field marks a cancelled load, which happens when one page gives way to another and
  // therefore does not end the flow.
  view.failLoad({kWechatPage, "cancelled", true});
  // Near misses of the pages that matter: the completion path without its query, with a trailing
  // slash or on another port, and an error parameter on WeChat's host, where it says nothing about
  // the centre's result.
  for (const char* url : {kWechatPage, "https://center.quorvane.com/login?state=s", "https://center.quorvane.com/privacy-policy",
                          "https://center.quorvane.com/privacy-policy/?desktop_complete=1",
                          "https://center.quorvane.com:8443/privacy-policy?desktop_complete=1",
                          "https://open.weixin.qq.com/privacy-policy?wechat_error=1",
                          // a binding page means nothing to a login
                          kBindPage}) {
    arrive(view, url);
  }
  main.runUntilIdle();
  EXPECT_EQ(login->answers, 0);
  // No page function was called, so the session was not read on any of these pages.
  EXPECT_TRUE(view.calls.empty());
  EXPECT_EQ(web->embedded(), &view);
}

// The action gets the fixture itself, so it can use the page's messages as well as the host's own
// methods.
struct CloseCase {
  const char* name;
  std::function<void(Web&)> close;
};

class SignInClosed : public Web, public ::testing::WithParamInterface<CloseCase> {};

// A sign-in that is given up is answered with null and not with an error, whoever closed it. Its
// view is stopped once.
TEST_P(SignInClosed, AnswersTheSignInWithNull) {
  auto login = start("wechat.login", Json::object());
  auto& view = embedded();
  GetParam().close(*this);
  main.runUntilIdle();
  EXPECT_EQ(login->json, "null");
  EXPECT_EQ(view.stops, 1);
  // Compared with the old view and not with null, because three of the cases put a new view in its
  // place.
  EXPECT_NE(web->embedded(), &view);
  EXPECT_TRUE(web->visible());
  EXPECT_TRUE(events().empty());  // the null answer tells the page
}

INSTANTIATE_TEST_SUITE_P(
    Closes, SignInClosed,
    ::testing::Values(CloseCase{"WebClose", [](Web& t) { t.call("web.close", Json::object()); }},
                      CloseCase{"BackButton", [](Web& t) { t.web->closeFromBackButton(); }},
                      CloseCase{"WebOpen",
                                [](Web& t) {
                                  t.call("web.open", {{"url", "https://shop.example.com/"}});
                                  EXPECT_EQ(t.embedded().loads, std::vector<std::string>{"https://shop.example.com/"});
                                }},
                      CloseCase{"SecondLogin",
                                [](Web& t) {
                                  auto second = t.start("wechat.login", Json::object());
                                  // Ending the first login must not answer the second, which has
                                  // only just started.
                                  EXPECT_EQ(second->answers, 0);
                                  EXPECT_EQ(t.embedded().loads, std::vector<std::string>{kLoginStart});
                                }},
                      CloseCase{"Bind", [](Web& t) { t.start("wechat.bind", {{"token", "acct-token"}}); }}),
    [](const auto& info) { return std::string(info.param.name); });

// The token is checked before anything is replaced, so the refused binding leaves the business
// page open. The login then stops that page once and raises no event for it.
TEST_F(Web, ASignInReplacesABusinessPageQuietly) {
  auto& business = openBusiness("https://center.quorvane.com/account");
  // A binding without an account token starts nothing.
  EXPECT_EQ(call("wechat.bind", {{"token", ""}}).error, URLError::description(URLError::Code::userAuthenticationRequired));
  EXPECT_EQ(web->embedded(), &business);
  start("wechat.login", Json::object());
  EXPECT_EQ(business.stops, 1);
  EXPECT_NE(web->embedded(), &business);
  EXPECT_TRUE(events().empty());
}

// The old view keeps reporting after its flow was answered with null: a valid session, a failed
// load, an error status and an error page. Each would have ended a running sign-in, so each must
// be matched to its own flow and not to the current one.
TEST_F(Web, LateOutcomesOfAReplacedSignInAreDropped) {
  auto first = start("wechat.login", Json::object());
  auto& old = embedded();
  arrive(old, kComplete);  // the page storage is being read
  main.runUntilIdle();
  auto second = start("wechat.bind", {{"token", "acct-token"}});
  auto& current = embedded();
  arrive(current, kBindPage);  // the binding request is out
  main.runUntilIdle();
  EXPECT_EQ(first->json, "null");

  answer(old, {Json{{"token", "t-1"}, {"user", kUser}}.dump(), std::nullopt});
  old.failLoad({kComplete, "未能连接到服务器。", false});
  EXPECT_EQ(old.respond({kComplete, true, "text/html", true, 500}), NavigationPolicy::cancel);
  arrive(old, "https://center.quorvane.com/login?wechat_error=1");
  // Long enough for the first flow's load timeout to have run out. The current flow has a
  // committed page, so it must not time out either.
  main.advance(DesktopWeb::kLoadTimeout);
  EXPECT_EQ(second->answers, 0);
  EXPECT_EQ(web->embedded(), &current);
  EXPECT_EQ(web->error(), "");  // the old view's failure is not the main page's

  call("web.close", Json::object());
  EXPECT_EQ(second->json, "null");
  // A valid address that would normally be loaded next. The close came first, so the view keeps
  // its single load and the reply keeps its null.
  answer(current, {R"("https://open.weixin.qq.com/connect/qrconnect?appid=wx1")", std::nullopt});
  main.runUntilIdle();
  EXPECT_EQ(current.loads, std::vector<std::string>{kBindStart});  // not loaded after the close
  EXPECT_EQ(second->answers, 1);
}

}  // namespace
