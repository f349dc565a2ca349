#pragma once
// The web host over scripted views, with its main page shown at the origin:
// the test posts the page's messages, plays the embedded views' pages and
// reads the events that reach the main page.

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "app/shell/DesktopWeb.h"
#include "platform/testing/ScriptedWeb.h"
#include "tests/shell/ScriptedModel.h"
#include "tests/shell/ShellFixture.h"

namespace shell_testing {

using Event = std::pair<std::string, std::string>;  // type and data

struct Web : ::testing::Test {
  platform::ManualExecutor main;
  platform::ScopedMainExecutor scope{main};
  testing_support::TempFolder temp;
  std::shared_ptr<platform::ScriptedWebLayer> layer = std::make_shared<platform::ScriptedWebLayer>();
  std::shared_ptr<ScriptedModel> model = std::make_shared<ScriptedModel>(kCenter);
  std::shared_ptr<platform::RecordingLinkOpener> links = std::make_shared<platform::RecordingLinkOpener>();
  std::shared_ptr<platform::AppleAuthorizer> apple;  // none: the platform's
  int terminations = 0;
  bool answeredBeforeTermination = false;
  std::shared_ptr<platform::ScriptedWebView::Reply> lastReply;
  std::shared_ptr<DesktopWeb> web = make(model);

  std::shared_ptr<DesktopWeb> make(std::shared_ptr<ScriptedModel> m) {
    DesktopWeb::Environment environment;
    environment.web = layer;
    environment.resources = temp.path.string();
    environment.system.keychain = std::make_shared<platform::MemoryKeychain>();
    environment.system.http = std::make_shared<platform::ScriptedHttpTransport>();
    environment.system.links = links;
    environment.system.temporaryFolder = temp.path.string();
    environment.terminate = [this] {
      ++terminations;
      answeredBeforeTermination = lastReply && lastReply->answers == 1;
    };
    environment.apple = apple;
    return DesktopWeb::make(std::move(m), std::move(environment));
  }

  platform::ScriptedWebView& page() {
    web->view();
    auto& view = layer->view(0);
    if (view.currentUrl.empty()) view.show("quorvane-ui://app/");
    return view;
  }

  std::shared_ptr<platform::ScriptedWebView::Reply> post(const platform::Json& body) {
    lastReply = page().post("quorvane", body.dump());
    return lastReply;
  }

  // Posts a command; the test plays its course and runs the clock.
  std::shared_ptr<platform::ScriptedWebView::Reply> start(const std::string& method, platform::Json payload) {
    auto reply = post({{"method", method}, {"payload", std::move(payload)}});
    main.runUntilIdle();
    return reply;
  }

  // Posts and runs the command to its end.
  platform::ScriptedWebView::Reply call(const std::string& method, platform::Json payload) {
    auto reply = start(method, std::move(payload));
    EXPECT_EQ(reply->answers, 1) << method;
    return *reply;
  }

  // Expects the one answer of a reply: the value, or else the failure text.
  static void expectAnswer(const platform::ScriptedWebView::Reply& reply, const std::optional<platform::Json>& value,
                           const std::optional<std::string>& error) {
    ASSERT_EQ(reply.answers, 1);
    if (value) {
      ASSERT_TRUE(reply.json) << *reply.error;
      EXPECT_EQ(platform::Json::parse(*reply.json), *value);
    } else {
      EXPECT_EQ(reply.error, error);
    }
  }

  // The view of the embedded page; fails the test when there is none.
  platform::ScriptedWebView& embedded() {
    auto* view = web->embedded();
    EXPECT_NE(view, nullptr);
    for (auto& made : layer->views)
      if (made.get() == view) return *made;
    ADD_FAILURE() << "no embedded page";
    return *layer->views.back();
  }

  // Opens a business page and shows `url` in it, as its first load would.
  platform::ScriptedWebView& openBusiness(const std::string& url, const std::string& script = "") {
    auto reply = call("web.open", {{"url", url}, {"script", script}});
    EXPECT_EQ(reply.json, "null") << reply.error.value_or("");
    auto& view = embedded();
    view.show(url);
    return view;
  }

  // The events delivered to the main page so far, in order.
  std::vector<Event> events() {
    main.runUntilIdle();
    std::vector<Event> delivered;
    for (const auto& call : page().calls) {
      if (call.body != DesktopWeb::kEventFunction) continue;
      delivered.emplace_back(call.arguments.at(0).second, call.arguments.at(1).second);
    }
    return delivered;
  }
};

}  // namespace shell_testing
