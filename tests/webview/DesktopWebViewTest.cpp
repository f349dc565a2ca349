/*
 * Drives the desktop web host through a real web view and checks both ends: what the page's script
 * gets back, and what the scripted model, the termination counter and the embedded view show on
 * the host's side. `Host` builds the host and waits until its page has loaded; the tests then run
 * script with `value`, whose result comes back as JSON, or poll a condition with `becomes`.
 * `CentreHost` points the model at the loopback server, so that business pages can load. The frame
 * and sign-in tests make a bridge round trip before they check that nothing else happened.
 */
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "app/shell/DesktopWeb.h"
#include "platform/Bytes.h"
#include "platform/testing/MemoryKeychain.h"
#include "platform/testing/RecordingLinkOpener.h"
#include "platform/testing/ScriptedHttpTransport.h"
#include "tests/shell/ScriptedModel.h"
#include "tests/support/TempFolder.h"
#include "tests/webview/WebViewFixture.h"

using platform::Json;

namespace {

// A 1×1 PNG: what an image element can show.
constexpr const char* kPixel =
    "iVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAYAAAAfFcSJAAAADUlEQVR42mP8z8BQDwAEhQGAhKmMIQAAAABJRU5ErkJggg==";

// The web host with its main view showing the test page through "quorvane-ui://app/".
struct Host : webview_testing::Views {
  testing_support::TempFolder temp;
  std::shared_ptr<shell_testing::ScriptedModel> model =
      std::make_shared<shell_testing::ScriptedModel>("https://center.quorvane.com");
  int terminations = 0;
  std::shared_ptr<DesktopWeb> web;

  void SetUp() override {
    Views::SetUp();
    // A skip in the base's SetUp only returns from that function, so it has to be checked here
    // before `layer` is used.
    if (IsSkipped()) return;
    DesktopWeb::Environment environment;
    environment.web = layer;
    environment.resources = QUORVANE_TEST_RESOURCES;
    environment.system.keychain = std::make_shared<platform::MemoryKeychain>();
    environment.system.http = std::make_shared<platform::ScriptedHttpTransport>();
    environment.system.links = std::make_shared<platform::RecordingLinkOpener>();
    environment.system.temporaryFolder = temp.path.string();
    environment.terminate = [this] { ++terminations; };
    web = DesktopWeb::make(model, environment);
    show(web->view());
    // The scripts below rely on the test page's own `bridge` and `received`, so no test starts
    // before the page has loaded.
    ASSERT_TRUE(becomes(page(), "window.appLoaded && document.readyState === 'complete'"));
  }

  platform::WebView& page() { return web->view(); }

  // Writes a file into the cache through the page's own bridge calls.
  void writeCacheFile(const std::string& name, const std::string& base64) {
    // The transfer announces the decoded size, not the length of the base64 text: the ten bytes
    // "0123456789" are 16 characters of base64 but are announced as 10, and `files.info` must then
    // report 10.
    auto size = platform::base64::decode(base64).value().size();
    auto written = value(page(), "const uri = 'quorvane-ui://app/__files/" + name + "';"
                                 "await bridge('files.begin', {uri, size: " + std::to_string(size) + "});"
                                 "await bridge('files.append', {uri, offset: 0, data: '" + base64 + "'});"
                                 "return (await bridge('files.info', {uri})).size;");
    ASSERT_EQ(written, Json(size));
  }

  // How an image element of the view's page fares with `url`.
  std::string image(platform::WebView& view, const std::string& url) {
    // Both outcomes settle the promise, so a refused image is a result to compare and not a wait
    // that runs out.
    return value(view, "return await new Promise(done => { const i = new Image();"
                       "i.onload = () => done('loaded'); i.onerror = () => done('refused');"
                       "i.src = '" + url + "'; });").get<std::string>();
  }
};

TEST_F(Host, ThePageLoadsThroughItsOwnSchemeUnderItsPolicy) {
  EXPECT_EQ(page().url(), "quorvane-ui://app/");
  EXPECT_EQ(value(page(), "return document.title;"), "Quorvane test page");
  EXPECT_EQ(value(page(), "return window.__quorvaneDesktopCenter;"), "https://center.quorvane.com");
  // The page policy holds: no inline script runs.
  EXPECT_EQ(value(page(), "const s = document.createElement('script'); s.textContent = 'window.inline = 1;';"
                          "document.head.appendChild(s); return window.inline === undefined;"),
            Json(true));
  auto route = value(page(), "const r = await fetch('/settings/profile'); return [r.status, r.headers.get('Content-Type')];");
  EXPECT_EQ(route, Json::array({200, "text/html"}));
}

TEST_F(Host, ABridgeCallIsAnsweredWithItsResultOrItsFailure) {
  EXPECT_EQ(value(page(), "return await bridge('headset.call', {method: 'connectAsync', args: ['K7-01', '耳机']});"),
            (Json{{"method", "connectAsync"}, {"args", {"K7-01", "耳机"}}}));
  ASSERT_EQ(model->calls.size(), 1u);
  EXPECT_EQ(model->calls[0].args, (std::vector<std::string>{"K7-01", "耳机"}));

  EXPECT_EQ(value(page(), "try { await bridge('headset.call', {method: 'fail', args: ['耳机未连接']}); return 'resolved'; }"
                          "catch (e) { return e.message; }"),
            "耳机未连接");
  // Posted past the `bridge` helper with a method and nothing else, the message is refused as
  // invalid, and the count below shows that `app.exit` was not carried out.
  EXPECT_EQ(value(page(), "try { await window.webkit.messageHandlers.quorvane.postMessage({method: 'app.exit'});"
                          "return 'resolved'; } catch (e) { return e.message; }"),
            DesktopWeb::kInvalidRequest);
  EXPECT_EQ(terminations, 0);
  EXPECT_EQ(value(page(), "return await bridge('app.exit', {});"), Json(nullptr));
  // Polled, so that the test does not depend on the termination callback running before the reply
  // reaches the page.
  EXPECT_TRUE(webview_testing::runUntil([&] { return terminations == 1; }));
}

TEST_F(Host, AnEventReachesThePageAsData) {
  const std::string hostile = R"({"text":"'});window.injected=1;({a:'</script><script>window.injected=2</script>\u2028`${1}`"})";
  model->emit("headset.state", hostile);
  model->emit("headset.usb", R"({"attached":true})");
  ASSERT_TRUE(becomes(page(), "window.received.length === 2"));
  EXPECT_EQ(value(page(), "return window.received;"),
            Json::array({{{"type", "headset.state"}, {"data", hostile}}, {{"type", "headset.usb"}, {"data", R"({"attached":true})"}}}));
  EXPECT_EQ(value(page(), "return window.injected === undefined;"), Json(true));
}

TEST_F(Host, ACacheRangeIsServedAsAPart) {
  // Each byte's digit is its own offset, so the range 2-5, whose ends are both included, must give
  // the four bytes "2345" out of 10.
  writeCacheFile("clip.bin", platform::base64::encode(platform::Bytes{'0', '1', '2', '3', '4', '5', '6', '7', '8', '9'}));
  auto part = value(page(), "const r = await fetch('/__files/clip.bin', {headers: {Range: 'bytes=2-5'}});"
                            "return {status: r.status, range: r.headers.get('Content-Range'),"
                            "length: r.headers.get('Content-Length'), body: await r.text(),"
                            "policy: r.headers.get('Content-Security-Policy')};");
  EXPECT_EQ(part, (Json{{"status", 206}, {"range", "bytes 2-5/10"}, {"length", "4"}, {"body", "2345"},
                        {"policy", "sandbox; default-src 'none'"}}));
  auto whole = value(page(), "const r = await fetch('/__files/clip.bin'); return [r.status, await r.text()];");
  EXPECT_EQ(whole, Json::array({200, "0123456789"}));
}

TEST_F(Host, PagesOfOtherViewsCannotLoadTheCache) {
  writeCacheFile("pic.png", kPixel);
  // Proves first that the file is there and is a valid image, so that the refusals below come from
  // the view that asks.
  ASSERT_EQ(image(page(), "quorvane-ui://app/__files/pic.png"), "loaded");  // the main page can

  platform::WebViewConfiguration business;
  business.ephemeral = true;  // a business page: its own context, no scheme handler
  platform::WebViewConfiguration sameContext;  // a view of the main view's context without the scheme
  auto delegate = std::make_shared<webview_testing::OpenDelegate>();
  for (const auto& configuration : {business, sameContext}) {
    auto view = layer->makeView(configuration, delegate);
    show(*view);
    view->load(server.origin() + "/business.html");
    ASSERT_TRUE(becomes(*view, "document.title === 'business'"));
    EXPECT_EQ(image(*view, "quorvane-ui://app/__files/pic.png"), "refused") << configuration.ephemeral;
    // A fetch is tried as well as an image, since the engine applies different rules to the two
    // kinds of load.
    EXPECT_EQ(value(*view, "try { await fetch('quorvane-ui://app/__files/pic.png'); return 'read'; }"
                           "catch (e) { return 'refused'; }"),
              "refused");
  }
}

struct FrameCase {
  const char* name;
  bool anotherSite;
};

class Frames : public Host, public ::testing::WithParamInterface<FrameCase> {};

TEST_P(Frames, AnInnerFrameNeverReachesTheBridge) {
  // The frame comes either from the loopback server or from the page's own origin; the second case
  // shows that sharing the origin gives a frame no access.
  const std::string source = GetParam().anotherSite ? server.origin() + "/frame.html" : "quorvane-ui://app/frame.html";
  // Wait for the frame's load or its refusal, and for any message of its script.
  value(page(), "window.frameSaid = [];"
                "window.addEventListener('message', e => window.frameSaid.push(e.data));"
                "const frame = document.createElement('iframe');"
                "await new Promise(done => {"
                "  document.addEventListener('securitypolicyviolation', done);"
                "  frame.onload = done; frame.onerror = done;"
                "  frame.src = '" + source + "'; document.body.appendChild(frame); });"
                "return true;");
  // A bridge round trip of the main frame comes after anything the frame posted.
  EXPECT_EQ(value(page(), "return await bridge('headset.call', {method: 'after'});"),
            (Json{{"method", "after"}, {"args", Json::array()}}));
  EXPECT_EQ(value(page(), "return window.frameSaid;"), Json::array());
  // Only the main frame's call is on record, so nothing from the frame got as far as the model.
  ASSERT_EQ(model->calls.size(), 1u);
  EXPECT_EQ(model->calls[0].method, "after");
}

// The host whose web centre is the loopback server.
struct CentreHost : Host {
  void SetUp() override {
    // Has to come before the base's SetUp, which hands `model` to the host it makes.
    model = std::make_shared<shell_testing::ScriptedModel>(server.origin());
    Host::SetUp();
  }

  // Waits until the main page has received `count` events and returns them.
  Json received(std::size_t count) {
    // Waits for at least `count` but returns every event so far, so a caller that compares the
    // whole list also catches extra ones.
    EXPECT_TRUE(becomes(page(), "window.received.length >= " + std::to_string(count)));
    return value(page(), "return window.received;");
  }
};

TEST_F(CentreHost, ABusinessPageTalksToThePageThroughItsShimAndCloses) {
  const std::string address = server.origin() + "/centre.html";
  EXPECT_EQ(value(page(), "return await bridge('web.open', {url: '" + address + "'});"), Json(nullptr));
  ASSERT_NE(web->embedded(), nullptr);
  // Refers to the embedded view, which the host gives up at `web.close`; it must not be used past
  // that call.
  auto& business = *web->embedded();
  show(business);
  EXPECT_EQ(received(1), Json::array({{{"type", "web.navigation"}, {"data", address}}}));

  // The page's own world has the shim but no way to the handler itself.
  EXPECT_EQ(value(business, "return [typeof window.ReactNativeWebView?.postMessage,"
                            "typeof window.webkit?.messageHandlers?.business];"),
            Json::array({"function", "undefined"}));
  // A frame of the centre is not its top document: what it sends is dropped.
  value(business, "await new Promise(done => { const f = document.createElement('iframe');"
                  "f.onload = done; f.src = '/relay-frame.html'; document.body.appendChild(f); }); return true;");
  value(business, "window.ReactNativeWebView.postMessage('hello'); return true;");
  auto events = received(2);
  // Two events and not three: the frame was loaded before this message was sent, so anything
  // accepted from it would be in the list already.
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[1]["type"], "web.desktopMessage");
  // The event's data is itself JSON text, so it is parsed a second time to get at the sender's
  // address and message.
  EXPECT_EQ(Json::parse(events[1]["data"].get<std::string>()), (Json{{"url", address}, {"data", "hello"}}));

  EXPECT_EQ(value(page(), "return await bridge('web.close', {});"), Json(nullptr));
  EXPECT_EQ(web->embedded(), nullptr);
  // Still the navigation and the message: closing raises no event of its own.
  EXPECT_EQ(value(page(), "return window.received.length;"), Json(2));
}

TEST_F(CentreHost, ASignInThatTheCentreRefusesEndsWithItsOwnMessage) {
  // The refused response is cancelled after the sign-in has ended, so the
  // engine's report of the interrupted load changes nothing.
  EXPECT_EQ(value(page(), "try { await bridge('wechat.login', {}); return 'resolved'; } catch (e) { return e.message; }"),
            DesktopWeb::kWechatUnavailable);
  EXPECT_EQ(web->embedded(), nullptr);
  // Gives a late report of the interrupted load time to arrive before the error and the event
  // count are checked.
  EXPECT_EQ(value(page(), "return await bridge('headset.call', {method: 'after'});"),
            (Json{{"method", "after"}, {"args", Json::array()}}));
  EXPECT_EQ(web->error(), "");
  EXPECT_EQ(value(page(), "return window.received.length;"), Json(0));
}

// The case name becomes part of the test name, where GoogleTest accepts only letters, digits and
// underscores, and it must be unique.
INSTANTIATE_TEST_SUITE_P(Sources, Frames,
                         ::testing::Values(FrameCase{"AnotherSite", true}, FrameCase{"TheOrigin", false}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
