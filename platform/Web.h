#pragma once
// Web views: pages shown by the system, the scripts it runs in them, and the
// ways a page talks back (script messages, the system's own URL scheme) and
// is kept where it belongs (navigation, response and download decisions).
//
// A view is made from a configuration and a delegate. Every callback of the
// delegate runs on the main thread, synchronously inside the web engine's
// call, so that each decision is taken exactly once before the call returns.
// The view holds its delegate weakly: once the delegate is gone, scheme
// requests fail, messages are rejected, and navigations are cancelled.
//
//   WebViewConfiguration configuration;
//   configuration.schemes = {"quorvane-ui"};
//   configuration.replyHandlers = {"quorvane"};
//   auto view = layer.makeView(configuration, weak_from_this());
//   view->load("quorvane-ui://app/");
//
// WebKitWebLayer (platform/linux) backs it with WebKitGTK; ScriptedWebLayer
// (platform/testing) records views and lets a test act as the page.

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "platform/Bytes.h"
#include "platform/Http.h"

namespace platform {

class WebView;

struct UserScript {
  std::string source;
  bool mainFrameOnly = true;    // false: every frame
  bool atDocumentStart = true;  // false: when the document has loaded
};

struct WebViewConfiguration {
  // Own, non-persistent website data (cookies and storage vanish with the
  // view) and no scheme handlers at all: for pages of other sites.
  bool ephemeral = false;
  // URL schemes whose requests from this view go to the delegate. Requests of
  // other views never reach this view's delegate. Ignored for ephemeral views.
  std::vector<std::string> schemes;
  // Script message handlers in the page's own script world: with a reply
  // (posting returns a promise) and without one.
  std::vector<std::string> replyHandlers;
  std::vector<std::string> plainHandlers;
  std::vector<UserScript> userScripts;
  std::string identifier;  // the view's name for accessibility and UI tests
};

// A value posted by a page to one of the view's message handlers. The web
// engine does not say which frame posted it (WebKitGTK keeps that to itself):
// a host that must hear only its main frame keeps other frames from loading.
struct ScriptMessage {
  WebView* view = nullptr;          // the view whose page posted it
  std::string handler;
  std::optional<std::string> body;  // JSON text of the value; absent when it has no JSON form
};

// The answer to a message posted to a reply handler: a JSON value that
// resolves the page's promise or a message that rejects it. The first answer
// counts, later ones are ignored; when the last copy goes unanswered the
// promise is rejected with kUnansweredMessage, so no page waits forever.
class WebReply {
 public:
  static constexpr const char* kUnansweredMessage = "请求已取消";

  class Sink {
   public:
    virtual ~Sink() = default;
    virtual void value(const std::string& json) = 0;
    virtual void error(const std::string& message) = 0;
  };

  WebReply() = default;  // answers nothing
  explicit WebReply(std::unique_ptr<Sink> sink);

  void resolve(const std::string& json) const;
  void reject(const std::string& message) const;
  bool answered() const;

 private:
  struct State;
  std::shared_ptr<State> state_;
};

// A request of a page for an address of a scheme that the view's delegate serves.
struct SchemeRequest {
  WebView* view = nullptr;  // the view that asked; null when the engine names none
  std::string url;
  std::string method;
  HttpHeaders headers;
};

struct SchemeResponse {
  int status = 200;
  std::string mimeType;
  HttpHeaders headers;
  SharedBytes body;
};

// A refused request: the page sees a failed load with this description.
struct SchemeFailure {
  std::string description;
};

using SchemeResult = std::variant<SchemeResponse, SchemeFailure>;

enum class NavigationPolicy { allow, cancel, download };

struct NavigationAction {
  std::string url;             // empty when the request has none
  bool linkActivated = false;  // the user followed a link
  bool newWindow = false;      // the page asked for a new window (no target frame)
};

// The response to a document request of the view's main frame or of one of its inner frames.
struct NavigationResponse {
  std::string url;
  bool mainFrame = true;
  std::string mimeType;
  bool canShow = true;  // the engine can show this type
};

struct LoadError {
  std::string url;
  std::string description;
  bool cancelled = false;  // the load was stopped or replaced, not failed
};

// The outcome of a script: its result as JSON text ("null" for undefined), or the error's message.
struct ScriptOutcome {
  std::optional<std::string> json;
  std::optional<std::string> error;
};
using ScriptDone = std::function<void(ScriptOutcome)>;

class WebViewDelegate {
 public:
  virtual ~WebViewDelegate() = default;

  // A request for a scheme of the view's configuration, answered before returning.
  virtual SchemeResult handleScheme(const SchemeRequest& request);
  // A message for a reply handler; `reply` may be answered later.
  virtual void didReceiveMessage(const ScriptMessage& message, WebReply reply);
  virtual void didReceivePlainMessage(const ScriptMessage&) {}
  virtual NavigationPolicy decideNavigation(WebView&, const NavigationAction&) { return NavigationPolicy::allow; }
  virtual NavigationPolicy decideResponse(WebView&, const NavigationResponse&) { return NavigationPolicy::allow; }
  // Where a download is written; none cancels it.
  virtual std::optional<std::string> downloadDestination(WebView&, const std::string& /*suggestedFilename*/) {
    return std::nullopt;
  }
  virtual void didFinishLoad(WebView&) {}
  // A load that failed before anything of the page arrived.
  virtual void didFailProvisionalLoad(WebView&, const LoadError&) {}
  virtual void contentProcessDidTerminate(WebView&) {}
};

class WebView {
 public:
  virtual ~WebView() = default;

  // The address of the shown page; empty when none.
  virtual std::string url() const = 0;
  virtual void load(const std::string& url) = 0;
  virtual void reload() = 0;
  virtual void stopLoading() = 0;
  // Runs `script` in the main frame, in the page's own script world.
  virtual void evaluate(const std::string& script, ScriptDone done = {}) = 0;
  // Runs `body` as the body of an async function in the main frame, in the
  // page's own script world, with each argument bound to a variable of that
  // name holding its text (UTF-8, without NUL). Values travel as data:
  // nothing of them is ever spliced into script text.
  //   view.callFunction("window.onEvent?.({type,data})", {{"type", type}, {"data", json}});
  virtual void callFunction(const std::string& body, const std::vector<std::pair<std::string, std::string>>& arguments,
                            ScriptDone done = {}) = 0;
};

class WebLayer {
 public:
  virtual ~WebLayer() = default;
  // Main thread.
  virtual std::shared_ptr<WebView> makeView(const WebViewConfiguration& configuration,
                                            std::weak_ptr<WebViewDelegate> delegate) = 0;
};

}  // namespace platform
