#pragma once
// Web views: pages shown by the system, the scripts it runs in them, and the
// ways a page talks back (script messages, the system's own URL scheme) and
// is kept where it belongs (navigation, response and download decisions).
//
// A view is made from a configuration and a delegate. Every callback of the
// delegate runs on the main thread, synchronously inside the web engine's
// call, so that each decision is taken exactly once before the call returns;
// only the file and download panels answer later, through their `done`.
// The view holds its delegate weakly: once the delegate is gone, scheme
// requests fail, messages are rejected, navigations and downloads are
// cancelled. Dropping the last reference to a view disconnects it: its
// message handlers and scripts are removed and no callback comes any more.
//
// Script dialogs (alert, confirm, prompt) are never shown: alert returns at
// once, confirm answers false, prompt null, and a page may always be left.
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

// A plain message handler that hears only the view's top-level document, and
// only while that document is of `origin`. WebKitGTK does not say which frame
// posted a message, so such a handler lives in a script world of its own,
// where the page's frames cannot reach it; the top-level document posts to it
// by sending itself a window message (`topDocumentPost` writes that script).
struct TopDocumentHandler {
  std::string name;
  std::string origin;  // "scheme://host[:port]", as the document's location.origin writes it
};

// The page script that posts the value of the expression `value` to the
// top-document handler `handler` (a name of letters, digits and "_"): the
// window message {topDocumentHandler: handler, body: value}.
//   topDocumentPost("business", "String(data)")
std::string topDocumentPost(const std::string& handler, const std::string& value);
inline constexpr const char* kTopDocumentEnvelopeKey = "topDocumentHandler";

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
  std::vector<TopDocumentHandler> topDocumentHandlers;
  std::vector<UserScript> userScripts;
  std::string identifier;  // the view's name for accessibility and UI tests
};

// A value posted by a page to one of the view's message handlers. For the
// other handlers the web engine does not say which frame posted it (WebKitGTK
// keeps that to itself): a host that must hear only its main frame keeps
// other frames from loading, or uses a top-document handler.
struct ScriptMessage {
  WebView* view = nullptr;          // the view whose page posted it
  std::string handler;
  std::optional<std::string> body;  // JSON text of the value; absent when it has no JSON form
  bool mainFrame = false;           // the top-level document posted it, as far as the engine can vouch
  std::string documentUrl;          // that document's address when `mainFrame`; empty otherwise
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
  int status = 0;       // the HTTP status; 0 for a response of another kind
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

// A chosen file's path, or none when the user cancelled.
using FileChosen = std::function<void(std::optional<std::string>)>;
// The chosen files' paths, or none when the user cancelled.
using FilesChosen = std::function<void(std::optional<std::vector<std::string>>)>;

// A page's file input asks for files.
struct FileChooserRequest {
  bool multiple = false;  // the input takes several files (the engine has no notion of folders here)
};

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
  // A download of `url` has started in the view, whatever started it (the
  // engine turns some navigations into downloads on its own); false cancels it.
  virtual bool allowDownload(WebView&, const std::string& /*url*/) { return false; }
  // Where an allowed download is written; none cancels it. `done` may run later.
  virtual void chooseDownloadDestination(WebView&, const std::string& /*suggestedFilename*/, FileChosen done) {
    done(std::nullopt);
  }
  // The files for a page's file input; none gives the page none. `done` may run later.
  virtual void chooseFiles(WebView&, const FileChooserRequest&, FilesChosen done) { done(std::nullopt); }
  // The first data of a new page has arrived: the load is no longer provisional.
  virtual void didCommitLoad(WebView&) {}
  // A load ended well; never after a failure of the same load.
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
  // Whether the view is placed in a window.
  virtual bool isInWindow() const = 0;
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

  // The desktop's own panels, over the window of `parent`; not modal. `done`
  // runs once on the main thread, with none when the user cancels.
  // A save panel whose name field holds `suggestedName`; it asks before replacing a file.
  virtual void chooseSaveFile(WebView& parent, const std::string& suggestedName, FileChosen done) = 0;
  // An open panel for one file, or for several when `multiple`.
  virtual void chooseOpenFiles(WebView& parent, bool multiple, FilesChosen done) = 0;
};

}  // namespace platform
