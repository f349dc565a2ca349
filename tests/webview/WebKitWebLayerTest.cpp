#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <string>

#include "tests/support/TempFolder.h"
#include "tests/webview/WebViewFixture.h"

using platform::Json;
using platform::NavigationPolicy;

namespace {

// A page of another site whose downloads go where the delegate says.
struct Downloads : platform::WebViewDelegate {
  std::optional<std::string> destination;
  std::vector<std::string> suggested;

  NavigationPolicy decideResponse(platform::WebView&, const platform::NavigationResponse& response) override {
    return response.canShow ? NavigationPolicy::allow : NavigationPolicy::download;
  }
  bool allowDownload(platform::WebView&, const std::string&) override { return true; }
  void chooseDownloadDestination(platform::WebView&, const std::string& name, platform::FileChosen done) override {
    suggested.push_back(name);
    done(destination);
  }
};

using Layer = webview_testing::Views;

TEST_F(Layer, ADownloadIsWrittenOnlyWhereTheDelegateSays) {
  testing_support::TempFolder temp;
  auto delegate = std::make_shared<Downloads>();
  delegate->destination = (temp.path / "saved.bin").string();
  auto view = layer->makeView({}, delegate);
  show(*view);
  view->load(server.origin() + "/file.bin");
  ASSERT_TRUE(webview_testing::runUntil([&] {
    std::ifstream in(temp.path / "saved.bin", std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {}) == "payload";
  }));
  EXPECT_EQ(delegate->suggested, std::vector<std::string>{"a.bin"});

  // Without a destination the download is cancelled, never left to the engine's own folder.
  delegate->destination.reset();
  view->load(server.origin() + "/file.bin");
  ASSERT_TRUE(webview_testing::runUntil([&] { return delegate->suggested.size() == 2; }));
  view->load(server.origin() + "/page.html");
  ASSERT_TRUE(webview_testing::runUntil([&] { return view->url() == server.origin() + "/page.html"; }));
  EXPECT_FALSE(std::filesystem::exists(std::filesystem::path(std::getenv("HOME")) / "Downloads" / "a.bin"));
}

TEST_F(Layer, AMessageWithoutADelegateIsRejected) {
  platform::WebViewConfiguration configuration;
  configuration.replyHandlers = {"quorvane"};
  auto delegate = std::make_shared<webview_testing::OpenDelegate>();
  auto view = layer->makeView(configuration, delegate);
  show(*view);
  view->load(server.origin() + "/page.html");
  ASSERT_TRUE(becomes(*view, "document.title === 'business'"));
  auto post = "try { return await window.webkit.messageHandlers.quorvane.postMessage({}); } catch (e) { return 'rejected: ' + e.message; }";
  // The plain delegate answers every message with a refusal.
  EXPECT_EQ(value(*view, post), "rejected: " + std::string(platform::URLError::description(platform::URLError::Code::unsupportedURL)));
  delegate.reset();
  EXPECT_EQ(value(*view, post), "rejected: " + std::string(platform::WebReply::kUnansweredMessage));
}

}  // namespace
