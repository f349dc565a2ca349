/*
 * Plays a web view and its file panels in two directions. What the program asks for (scripts,
 * function calls, panels, new views) is appended to lists together with any completion, for the
 * test to call. What a page would do (post messages, request addresses, navigate, load, download,
 * pick files) is started by the test and passed to the delegate. The delegate is held weakly, so
 * each of these calls locks it first and must cope with its absence. Answers that may come later
 * go into shared records returned to the test.
 */
#include "platform/testing/ScriptedWeb.h"

namespace platform {

namespace {

// Shares the record with the test, so an answer may arrive after post has returned. answers counts
// values and errors alike, which tells no answer (0) from one or a repeated one.
struct RecordingSink final : WebReply::Sink {
  std::shared_ptr<ScriptedWebView::Reply> reply;
  explicit RecordingSink(std::shared_ptr<ScriptedWebView::Reply> r) : reply(std::move(r)) {}
  void value(const std::string& json) override {
    ++reply->answers;
    reply->json = json;
  }
  void error(const std::string& message) override {
    ++reply->answers;
    reply->error = message;
  }
};

}  // namespace

ScriptedWebView::ScriptedWebView(WebViewConfiguration c, std::weak_ptr<WebViewDelegate> d)
    : configuration(std::move(c)), delegate(std::move(d)) {}

void ScriptedWebView::evaluate(const std::string& script, ScriptDone done) {
  evaluations.push_back({script, std::move(done)});
}

void ScriptedWebView::callFunction(const std::string& body,
                                   const std::vector<std::pair<std::string, std::string>>& arguments, ScriptDone done) {
  calls.push_back({body, arguments, std::move(done)});
}

std::shared_ptr<ScriptedWebView::Reply> ScriptedWebView::post(const std::string& handler,
                                                              std::optional<std::string> body) {
  auto reply = std::make_shared<Reply>();
  WebReply answer(std::make_unique<RecordingSink>(reply));
  ScriptMessage message{this, handler, std::move(body), false, {}};
  if (auto d = delegate.lock()) {
    d->didReceiveMessage(message, std::move(answer));
  }
  return reply;
}

void ScriptedWebView::postPlain(const std::string& handler, std::optional<std::string> body, std::string documentUrl) {
  // A braced list is evaluated left to right, so the emptiness check reads documentUrl before the
  // last element moves it away.
  ScriptMessage message{this, handler, std::move(body), !documentUrl.empty(), std::move(documentUrl)};
  if (auto d = delegate.lock()) d->didReceivePlainMessage(message);
}

SchemeResult ScriptedWebView::request(const std::string& url, HttpHeaders headers, WebView* from) {
  // With a null from, this view is the sender; another view can be named instead, while this
  // view's delegate still answers.
  SchemeRequest request{from ? from : this, url, "GET", std::move(headers)};
  if (auto d = delegate.lock()) return d->handleScheme(request);
  return SchemeFailure{"no delegate"};
}

NavigationPolicy ScriptedWebView::navigate(NavigationAction action) {
  if (auto d = delegate.lock()) return d->decideNavigation(*this, action);
  // With no delegate left to allow it, the navigation is cancelled; respond does the same.
  return NavigationPolicy::cancel;
}

NavigationPolicy ScriptedWebView::respond(NavigationResponse response) {
  if (auto d = delegate.lock()) return d->decideResponse(*this, response);
  return NavigationPolicy::cancel;
}

void ScriptedWebView::commitLoad() {
  if (auto d = delegate.lock()) d->didCommitLoad(*this);
}

void ScriptedWebView::finishLoad() {
  if (auto d = delegate.lock()) d->didFinishLoad(*this);
}

void ScriptedWebView::failLoad(LoadError error) {
  if (auto d = delegate.lock()) d->didFailProvisionalLoad(*this, error);
}

void ScriptedWebView::terminateContentProcess() {
  if (auto d = delegate.lock()) d->contentProcessDidTerminate(*this);
}

std::shared_ptr<ScriptedWebView::Download> ScriptedWebView::download(const std::string& url,
                                                                    const std::string& suggestedFilename) {
  auto record = std::make_shared<Download>();
  // Kept locked across both calls, so the delegate that allows the download is also the one asked
  // for its destination.
  auto d = delegate.lock();
  // False both when the delegate refuses and when it is gone; no destination is asked for in
  // either case.
  record->allowed = d && d->allowDownload(*this, url);
  if (record->allowed) {
    d->chooseDownloadDestination(*this, suggestedFilename,
                                 [record](std::optional<std::string> path) { record->destination = std::move(path); });
  }
  return record;
}

std::shared_ptr<ScriptedWebView::FileInput> ScriptedWebView::chooseFiles(bool multiple) {
  auto record = std::make_shared<FileInput>();
  FilesChosen done = [record](std::optional<std::vector<std::string>> files) { record->files = std::move(files); };
  if (auto d = delegate.lock()) {
    d->chooseFiles(*this, {multiple}, std::move(done));
  } else {
    // Nobody can choose, so nullopt is recorded at once, through the same callback the delegate
    // would have used.
    done(std::nullopt);
  }
  return record;
}

void ScriptedWebLayer::chooseSaveFile(WebView& parent, const std::string& suggestedName, FileChosen done) {
  // Save and open panels share one record type: the flag after the parent tells them apart, and
  // only the completion of the matching kind is filled in.
  panels.push_back({&parent, true, suggestedName, false, std::move(done), {}});
}

void ScriptedWebLayer::chooseOpenFiles(WebView& parent, bool multiple, FilesChosen done) {
  panels.push_back({&parent, false, {}, multiple, {}, std::move(done)});
}

std::shared_ptr<WebView> ScriptedWebLayer::makeView(const WebViewConfiguration& configuration,
                                                    std::weak_ptr<WebViewDelegate> delegate) {
  auto view = std::make_shared<ScriptedWebView>(configuration, std::move(delegate));
  // The list shares ownership, so a test can still reach a view after the program has let go of
  // it.
  views.push_back(view);
  return view;
}

}  // namespace platform
