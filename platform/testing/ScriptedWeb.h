#pragma once
// Web views for tests: a view records what the system asks of it (loads,
// scripts, function calls) and lets the test act as its page: post messages,
// request scheme addresses, navigate, commit, finish or fail loads, start
// downloads, ask for files. The layer records the panels it is asked to show
// and the test answers them.
//
//   platform::ScriptedWebLayer web;
//   auto host = DesktopWeb::make(model, web, options);
//   auto& view = web.view(0);
//   view.show("quorvane-ui://app/");
//   auto reply = view.post("quorvane", R"({"method":"app.exit","payload":{}})");
//   main.runUntilIdle();
//   EXPECT_EQ(reply->json, "null");

#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "platform/Web.h"

namespace platform {

class ScriptedWebView final : public WebView {
 public:
  // What a message's reply received: the sink sees at most one answer.
  struct Reply {
    int answers = 0;
    std::optional<std::string> json;
    std::optional<std::string> error;
  };
  struct FunctionCall {
    std::string body;
    std::vector<std::pair<std::string, std::string>> arguments;
    ScriptDone done;
  };
  struct Evaluation {
    std::string script;
    ScriptDone done;
  };
  // A download the page started, and what the delegate made of it.
  struct Download {
    bool allowed = false;                                   // it went on past its start
    std::optional<std::optional<std::string>> destination;  // answered: a path, or none (cancelled)
  };
  // What a file input was given: none until answered.
  struct FileInput {
    std::optional<std::optional<std::vector<std::string>>> files;
  };

  ScriptedWebView(WebViewConfiguration configuration, std::weak_ptr<WebViewDelegate> delegate);

  std::string url() const override { return currentUrl; }
  bool isInWindow() const override { return inWindow; }
  void load(const std::string& url) override { loads.push_back(url); }
  void reload() override { ++reloads; }
  void stopLoading() override { ++stops; }
  void evaluate(const std::string& script, ScriptDone done) override;
  void callFunction(const std::string& body, const std::vector<std::pair<std::string, std::string>>& arguments,
                    ScriptDone done) override;

  // The page's side.
  void show(std::string url) { currentUrl = std::move(url); }
  std::shared_ptr<Reply> post(const std::string& handler, std::optional<std::string> body);
  // A message to a plain or top-document handler; `documentUrl` set means
  // the top-level document of that address posted it.
  void postPlain(const std::string& handler, std::optional<std::string> body, std::string documentUrl = {});
  SchemeResult request(const std::string& url, HttpHeaders headers = {}, WebView* from = nullptr);
  NavigationPolicy navigate(NavigationAction action);
  NavigationPolicy respond(NavigationResponse response);
  void commitLoad();
  void finishLoad();
  void failLoad(LoadError error);
  void terminateContentProcess();
  std::shared_ptr<Download> download(const std::string& url, const std::string& suggestedFilename);
  std::shared_ptr<FileInput> chooseFiles(bool multiple);

  const WebViewConfiguration configuration;
  std::weak_ptr<WebViewDelegate> delegate;
  std::string currentUrl;
  bool inWindow = true;
  std::vector<std::string> loads;
  int reloads = 0;
  int stops = 0;
  std::vector<FunctionCall> calls;
  std::vector<Evaluation> evaluations;
};

class ScriptedWebLayer final : public WebLayer {
 public:
  // A panel the system asked for; the test answers it through `saved` or `opened`.
  struct Panel {
    WebView* parent = nullptr;
    bool save = false;
    std::string suggestedName;  // save panels
    bool multiple = false;      // open panels
    FileChosen saved;
    FilesChosen opened;
  };

  std::shared_ptr<WebView> makeView(const WebViewConfiguration& configuration,
                                    std::weak_ptr<WebViewDelegate> delegate) override;
  void chooseSaveFile(WebView& parent, const std::string& suggestedName, FileChosen done) override;
  void chooseOpenFiles(WebView& parent, bool multiple, FilesChosen done) override;
  ScriptedWebView& view(std::size_t index) { return *views.at(index); }

  std::vector<std::shared_ptr<ScriptedWebView>> views;
  std::vector<Panel> panels;
};

}  // namespace platform
