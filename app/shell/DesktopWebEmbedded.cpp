// The embedded page over the main page: business pages, their messages, and
// the navigation, response, download, file and failure duties of the host for
// all of its views.

#include <utility>

#include "app/shell/DesktopUrl.h"
#include "app/shell/DesktopWeb.h"
#include "platform/Errors.h"
#include "platform/runtime/Guard.h"

using platform::Json;
using platform::NavigationPolicy;
using platform::URLError;

namespace {

constexpr const char* kBusinessHandler = "business";
constexpr const char* kFilesPrefix = "/__files/";

// The shim through which web-centre pages post, then the page's own script.
// The shim posts to the top document itself: only there does the handler listen.
std::string businessScript(const std::string& script) {
  return "window.ReactNativeWebView={postMessage:data=>" + platform::topDocumentPost(kBusinessHandler, "String(data)") +
         "};\n" + script;
}

// The name part of a suggested file name: never a path, never NUL.
std::string lastPathComponent(std::string name) {
  std::erase(name, '\0');
  while (!name.empty() && name.back() == '/') name.pop_back();
  auto slash = name.rfind('/');
  return slash == std::string::npos ? name : name.substr(slash + 1);
}

bool opensOutside(const DesktopUrl& url) {
  return url.scheme == "https" || url.scheme == "mailto" || url.scheme == "tel";
}

}  // namespace

std::string DesktopWeb::centerGuardedScript(const std::string& script) const {
  // The centre is a bare origin, so it equals location.origin on its documents.
  return "if(location.origin === '" + center_ + "') { " + script + "\n }";
}

Json DesktopWeb::openBusinessPage(const Json& payload) {
  auto address = platform::json::string(payload, "url").value_or("");
  auto url = DesktopUrl::parse(address);
  if (!url || url->scheme != "https" || !url->parts.hasHost || url->parts.host.empty() || url->hasCredentials())
    throw URLError(URLError::Code::badURL);
  closeEmbedded();
  platform::WebViewConfiguration configuration;
  configuration.ephemeral = true;
  // Only the centre's top-level documents may talk to the page: the engine
  // does not say which frame posted, so the handler hears the top document alone.
  configuration.topDocumentHandlers = {{kBusinessHandler, center_}};
  auto script = platform::json::string(payload, "script").value_or("");
  configuration.userScripts = {{centerGuardedScript(businessScript(script)), true, true}};
  businessOrigin_ = std::move(url);
  showEmbedded(environment_.web->makeView(configuration, weak_from_this()));
  loadEmbedded(address);
  return nullptr;
}

platform::Task<Json> DesktopWeb::injectIntoEmbedded(std::weak_ptr<DesktopWeb> weak, Json payload) {
  std::weak_ptr<platform::WebView> page;
  std::string script;
  {
    auto self = weak.lock();
    if (!self) throw URLError(URLError::Code::cancelled);
    auto text = platform::json::string(payload, "script");
    if (!self->embedded_ || !self->system_->isCenter(self->embedded_->url()) || !text) co_return nullptr;
    page = self->embedded_;
    script = self->centerGuardedScript(*text);
  }
  std::function<void(platform::WebView&, platform::ScriptDone)> evaluate =
      [script](platform::WebView& view, platform::ScriptDone done) { view.evaluate(script, std::move(done)); };
  auto outcome = co_await runInPage(std::move(page), std::move(evaluate));
  if (outcome.error) throw DesktopFailure(*outcome.error);
  co_return nullptr;
}

platform::Task<platform::ScriptOutcome> DesktopWeb::runInPage(
    std::weak_ptr<platform::WebView> view, std::function<void(platform::WebView&, platform::ScriptDone)> run) {
  auto start = [view, run](platform::Continuation<platform::ScriptOutcome> continuation) {
    auto page = view.lock();
    if (!page) return continuation.resume({std::nullopt, platform::CancellationError().what()});
    run(*page, [continuation](platform::ScriptOutcome outcome) { continuation.resume(std::move(outcome)); });
  };
  try {
    auto outcome = co_await platform::withContinuation<platform::ScriptOutcome>(std::move(start));
    co_return outcome;
  } catch (const platform::CancellationError& error) {
    co_return platform::ScriptOutcome{std::nullopt, error.what()};
  }
}

void DesktopWeb::showEmbedded(std::shared_ptr<platform::WebView> view) {
  embedded_ = std::move(view);
  visible_ = true;
  publish();
}

void DesktopWeb::loadEmbedded(const std::string& url) {
  disarmLoadTimer();
  std::weak_ptr<platform::WebView> page = embedded_;
  loadTimer_ = platform::mainExecutor().after(
      kLoadTimeout, platform::guard(weak_from_this(), [page](DesktopWeb& self) { self.loadTimedOut(page); }));
  embedded_->load(url);
}

void DesktopWeb::loadTimedOut(const std::weak_ptr<platform::WebView>& view) {
  loadTimer_.reset();
  auto page = view.lock();
  if (!page || !isEmbedded(*page)) return;
  page->stopLoading();
  handleProvisionalFailure(*page, URLError::description(URLError::Code::timedOut));
}

void DesktopWeb::disarmLoadTimer() {
  if (loadTimer_) platform::mainExecutor().cancel(*loadTimer_);
  loadTimer_.reset();
}

void DesktopWeb::closeEmbedded() {
  if (auto pending = takeAuthorization()) pending->resume(Json(nullptr));
  bindingToken_.reset();
  businessOrigin_.reset();
  disarmLoadTimer();
  // The view's handler and scripts go with the last reference to it.
  if (embedded_) embedded_->stopLoading();
  embedded_.reset();
  visible_ = true;
  publish();
}

void DesktopWeb::closeFromBackButton() {
  bool signingIn = oauth_.has_value();
  closeEmbedded();
  // A sign-in's null answer tells the page.
  if (!signingIn) raise("web.close", "");
}

void DesktopWeb::didReceivePlainMessage(const platform::ScriptMessage& message) {
  if (message.handler == kBusinessHandler) handleBusinessMessage(message);
}

void DesktopWeb::handleBusinessMessage(const platform::ScriptMessage& message) {
  if (!message.view || !isEmbedded(*message.view) || !message.mainFrame) return;
  if (!system_->isCenter(message.documentUrl) || !system_->isCenter(embedded_->url())) return;
  auto body = message.body ? platform::json::parse(*message.body) : std::nullopt;
  auto text = body ? platform::json::string(*body) : std::nullopt;
  if (!text) return;
  raise("web.desktopMessage", platform::json::dump(Json{{"url", message.documentUrl}, {"data", *text}}));
}

bool DesktopWeb::inEmbeddedScope(const DesktopUrl& url) const {
  if (system_->isCenter(url)) return true;
  return businessOrigin_ && url.scheme == "https" && url.sameHost(*businessOrigin_) &&
         url.parts.port == businessOrigin_->parts.port && !url.hasCredentials();
}

namespace {

// A blob address that a document of the web centre made.
bool isCenterBlob(const DesktopSystem& system, std::string_view url) {
  return url.starts_with("blob:") && system.isCenter(url.substr(5));
}

}  // namespace

NavigationPolicy DesktopWeb::decideNavigation(platform::WebView& view, const platform::NavigationAction& action) {
  if (action.url.empty()) return NavigationPolicy::cancel;
  auto url = DesktopUrl::parse(action.url);
  bool permitted = false;
  if (&view == view_.get()) {
    // The file cache is never shown as a page.
    auto path = url ? url->decodedPath() : std::nullopt;
    permitted = path && isOrigin(action.url) && !path->starts_with(kFilesPrefix);
  } else if (isEmbedded(view)) {
    // The engine starts a download only past this decision and does not say
    // here that one is asked for: a centre blob passes so that its download
    // can start (and be checked then); its document is never shown (decideResponse).
    permitted = url && (inEmbeddedScope(*url) || (oauth_ && isWechatAuthorizationURL(action.url)) ||
                        isCenterBlob(*system_, action.url));
  } else {
    return NavigationPolicy::cancel;  // a view the host no longer shows
  }
  if (permitted) {
    if (!action.newWindow) return NavigationPolicy::allow;
    view.load(action.url);
    return NavigationPolicy::cancel;
  }
  if (url && action.linkActivated && opensOutside(*url)) system_->links().open(action.url);
  return NavigationPolicy::cancel;
}

NavigationPolicy DesktopWeb::decideResponse(platform::WebView& view, const platform::NavigationResponse& response) {
  // No inner frame of the main view loads a document: the bridge cannot tell
  // frames apart, so a frame of another origin must never exist there.
  if (&view == view_.get()) return response.mainFrame ? NavigationPolicy::allow : NavigationPolicy::cancel;
  if (!isEmbedded(view)) return NavigationPolicy::cancel;
  if (oauth_ && response.mainFrame && response.status > 399) {
    // Ended before the cancel: the load that the cancel interrupts must not end it with another text.
    finishAuthorization(std::make_exception_ptr(DesktopFailure(kWechatUnavailable)));
    return NavigationPolicy::cancel;
  }
  if (response.url.starts_with("blob:")) return NavigationPolicy::cancel;
  return NavigationPolicy::allow;
}

bool DesktopWeb::allowDownload(platform::WebView& view, const std::string& url) {
  return isEmbedded(view) && (system_->isCenter(url) || isCenterBlob(*system_, url));
}

void DesktopWeb::chooseDownloadDestination(platform::WebView& view, const std::string& suggestedFilename,
                                           platform::FileChosen done) {
  environment_.web->chooseSaveFile(view, lastPathComponent(suggestedFilename), std::move(done));
}

void DesktopWeb::chooseFiles(platform::WebView& view, const platform::FileChooserRequest& request,
                             platform::FilesChosen done) {
  // The main page and business pages may ask for files; sign-in pages may not.
  bool business = isEmbedded(view) && businessOrigin_;
  if (&view != view_.get() && !business) return done(std::nullopt);
  environment_.web->chooseOpenFiles(view, request.multiple, std::move(done));
}

void DesktopWeb::didCommitLoad(platform::WebView& view) {
  if (isEmbedded(view)) disarmLoadTimer();
}

void DesktopWeb::didFinishLoad(platform::WebView& view) { handleEmbeddedFinish(view); }

void DesktopWeb::handleEmbeddedFinish(platform::WebView& view) {
  if (!isEmbedded(view)) return;  // the main page's loads raise nothing
  disarmLoadTimer();
  auto url = view.url();
  if (url.empty()) return;
  if (oauth_) return handleWechatFinish(view);
  raise("web.navigation", std::move(url));
}

void DesktopWeb::didFailProvisionalLoad(platform::WebView& view, const platform::LoadError& error) {
  if (isEmbedded(view)) disarmLoadTimer();
  if (error.cancelled) return;
  handleProvisionalFailure(view, error.description);
}

void DesktopWeb::handleProvisionalFailure(platform::WebView& view, const std::string& description) {
  if (isEmbedded(view)) {
    if (oauth_) return finishAuthorization(std::make_exception_ptr(DesktopFailure(description)));
    closeEmbedded();
    raise("web.error", "");
    return;
  }
  // Only the main page's own failure is shown over it; a view that is no
  // longer shown has nothing to say about the main page.
  if (&view != view_.get()) return;
  error_ = description;
  publish();
}

void DesktopWeb::contentProcessDidTerminate(platform::WebView& view) { view.reload(); }
