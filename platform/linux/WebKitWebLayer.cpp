/*
 * Puts WebKitGTK behind the WebView interface: makeView builds a widget with its message handlers,
 * scripts and web context, and GObject signals become calls on a weakly held delegate. Views that
 * are not ephemeral share one context, while an ephemeral view brings its own. Scheme requests and
 * downloads arrive at context level, so Shared looks up the view they came from in `views` before
 * asking that view's delegate. A delegate that is gone means refusal: navigations, downloads and
 * file choosers are cancelled and scheme requests fail. Signal data pointers are raw, so the
 * view's destructor must disconnect them before releasing the widget.
 */
#include "platform/linux/WebKitWebLayer.h"

#include <webkit2/webkit2.h>

#include "platform/Json.h"
#include "platform/Text.h"

#include <algorithm>
#include <set>
#include <unordered_map>

namespace platform {

namespace {

class WebKitView;

std::string orEmpty(const char* s) { return s ? s : ""; }

// Takes over both arguments: the error or the value is released here. An error wins and leaves the
// JSON empty; a value with no JSON form, such as undefined, becomes the text "null", so a success
// has a JSON text to parse.
ScriptOutcome outcomeOf(JSCValue* value, GError* error) {
  if (error) {
    ScriptOutcome outcome{std::nullopt, orEmpty(error->message)};
    g_error_free(error);
    return outcome;
  }
  char* json = value ? jsc_value_to_json(value, 0) : nullptr;
  ScriptOutcome outcome{json ? std::string(json) : std::string("null"), std::nullopt};
  g_free(json);
  if (value) g_object_unref(value);
  return outcome;
}

// Answers one page promise through WebKit, in the context of the message.
struct ReplySink final : WebReply::Sink {
  WebKitScriptMessageReply* reply;
  JSCContext* context;

  // Holds references of its own, because the answer may be given long after messageWithReply has
  // returned and WebKit has let go of both.
  ReplySink(WebKitScriptMessageReply* r, JSCContext* c)
      : reply(webkit_script_message_reply_ref(r)), context(JSC_CONTEXT(g_object_ref(c))) {}
  ~ReplySink() override {
    webkit_script_message_reply_unref(reply);
    g_object_unref(context);
  }
  void value(const std::string& json) override {
    JSCValue* v = jsc_value_new_from_json(context, json.c_str());
    // Text that gives no value is answered with null, so the page's promise still settles.
    if (!v) v = jsc_value_new_null(context);
    webkit_script_message_reply_return_value(reply, v);
    g_object_unref(v);
  }
  void error(const std::string& message) override {
    webkit_script_message_reply_return_error_message(reply, message.c_str());
  }
};

WebKitWebContext* makeContext(bool ephemeral, const WebKitWebLayer::Options& options) {
  WebKitWebContext* context = ephemeral ? webkit_web_context_new_ephemeral() : webkit_web_context_new();
  // The sandbox has to be chosen before the context starts a web process, so it is set straight
  // after creation.
  webkit_web_context_set_sandbox_enabled(context, TRUE);
  if (!options.trustedCertificatePem.empty()) {
    GError* error = nullptr;
    GTlsCertificate* certificate = g_tls_certificate_new_from_pem(options.trustedCertificatePem.c_str(), -1, &error);
    // A PEM that cannot be parsed leaves the context without the exception, and normal certificate
    // checks apply to the host.
    if (certificate) {
      webkit_web_context_allow_tls_certificate_for_host(context, certificate, options.trustedHost.c_str());
      g_object_unref(certificate);
    }
    if (error) g_error_free(error);
  }
  return context;
}

// The script world of the top-document handlers' relays, out of the page's reach.
constexpr const char* kRelayWorld = "quorvane-top-document";

// Hands a top-document handler the window messages that the top-level
// document sends itself while it is of the handler's origin. It runs in the
// relay world, where the page cannot replace what it reads; frames never
// get it, and their messages have another source.
std::string relayScript(const TopDocumentHandler& handler) {
  // json::dump writes the name and origin as quoted literals, so characters such as quotes stay
  // inside the string. A message counts when its envelope key holds the handler's name; what goes
  // out is {body, url}, the object that topDocumentMessage takes apart.
  return "(() => {\n"
         "  const name = " + json::dump(handler.name) + ", origin = " + json::dump(handler.origin) + ";\n"
         "  const handler = window.webkit.messageHandlers[name];\n"
         "  window.addEventListener('message', event => {\n"
         "    if (event.source !== window || event.origin !== origin || location.origin !== origin) return;\n"
         "    const m = event.data;\n"
         "    if (m === null || typeof m !== 'object' || m." + std::string(kTopDocumentEnvelopeKey) + " !== name) return;\n"
         "    handler.postMessage({body: m.body, url: location.href});\n"
         "  });\n"
         "})();";
}

GtkWindow* windowOf(GtkWidget* widget) {
  // Without a toplevel, GTK returns the topmost ancestor or the widget itself, so the result has
  // to be tested before it is taken for a window.
  GtkWidget* top = gtk_widget_get_toplevel(widget);
  return gtk_widget_is_toplevel(top) && GTK_IS_WINDOW(top) ? GTK_WINDOW(top) : nullptr;
}

void finishWithError(WebKitURISchemeRequest* request, const std::string& description) {
  GError* error = g_error_new_literal(WEBKIT_NETWORK_ERROR, WEBKIT_NETWORK_ERROR_FAILED, description.c_str());
  webkit_uri_scheme_request_finish_error(request, error);
  g_error_free(error);
}

void finishWithResponse(WebKitURISchemeRequest* request, SchemeResponse response) {
  // The stream reads the body where it lies; its owner is released with the stream.
  auto* owner = new std::shared_ptr<const void>(response.body.owner());
  GBytes* bytes = g_bytes_new_with_free_func(response.body.data(), response.body.size(),
                                             [](gpointer p) { delete static_cast<std::shared_ptr<const void>*>(p); },
                                             owner);
  GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
  g_bytes_unref(bytes);
  WebKitURISchemeResponse* answer =
      webkit_uri_scheme_response_new(stream, static_cast<gint64>(response.body.size()));
  g_object_unref(stream);
  webkit_uri_scheme_response_set_status(answer, static_cast<guint>(response.status), nullptr);
  if (!response.mimeType.empty()) webkit_uri_scheme_response_set_content_type(answer, response.mimeType.c_str());
  SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
  // Appending keeps repeated names as separate headers, where replacing would leave the last one.
  for (const auto& [name, value] : response.headers) soup_message_headers_append(headers, name.c_str(), value.c_str());
  webkit_uri_scheme_response_set_http_headers(answer, headers);  // takes the headers
  webkit_uri_scheme_request_finish_with_response(request, answer);
  g_object_unref(answer);
}

}  // namespace

// State common to a layer and its views. The layer and each view hold it through a shared_ptr, so
// it outlives a layer that is destroyed while views remain. `views` maps a widget back to its
// wrapper and holds it weakly; the wrapper's destructor removes the entry.
struct WebKitWebLayer::Shared {
  Options options;
  WebKitWebContext* context = nullptr;  // shared by the views that are not ephemeral; made with the first
  std::set<std::string> schemes;        // registered on `context`
  std::unordered_map<WebKitWebView*, std::weak_ptr<WebKitView>> views;

  ~Shared() {
    if (!context) return;
    // Others may still keep the context alive, so the signal that carries `this` is disconnected
    // before the reference goes.
    g_signal_handlers_disconnect_by_data(context, this);
    g_object_unref(context);
  }
  WebKitWebContext* sharedContext();
  void registerScheme(const std::string& scheme);
  // Gives null for a widget that was not built here and for a view already being destroyed, whose
  // weak pointer no longer locks.
  std::shared_ptr<WebKitView> find(WebKitWebView* view) const {
    auto it = views.find(view);
    return it == views.end() ? nullptr : it->second.lock();
  }
  static void serve(WebKitURISchemeRequest* request, gpointer data);
  static void downloadStarted(WebKitWebContext*, WebKitDownload* download, gpointer data);
};

namespace {

// Wraps one WebKitWebView. It must be owned by a shared_ptr before build runs, since build stores
// weak_from_this and the callbacks call shared_from_this. That strong reference lets a delegate
// drop its last pointer to the view inside a callback without destroying it before the callback
// returns.
class WebKitView final : public WebView, public std::enable_shared_from_this<WebKitView> {
 public:
  WebKitView(std::shared_ptr<WebKitWebLayer::Shared> shared, WebViewConfiguration configuration,
             std::weak_ptr<WebViewDelegate> delegate)
      : shared_(std::move(shared)), configuration_(std::move(configuration)), delegate_(std::move(delegate)) {}

  // Cancelling makes pending script calls finish with an error; their callbacks use the widget and
  // their own box, not this object, so they may run later. Signals are disconnected by the data
  // they were connected with: the Handler for messages, `this` for the view and the Shared object
  // for downloads.
  ~WebKitView() override {
    g_cancellable_cancel(cancellable_);
    g_object_unref(cancellable_);
    for (auto& handler : handlers_) g_signal_handlers_disconnect_by_data(content_, handler.get());
    // The widget may live on in a window for a while: its page loses every way back.
    for (const auto& name : configuration_.replyHandlers)
      webkit_user_content_manager_unregister_script_message_handler(content_, name.c_str());
    for (const auto& name : configuration_.plainHandlers)
      webkit_user_content_manager_unregister_script_message_handler(content_, name.c_str());
    for (const auto& handler : configuration_.topDocumentHandlers)
      webkit_user_content_manager_unregister_script_message_handler_in_world(content_, handler.name.c_str(), kRelayWorld);
    webkit_user_content_manager_remove_all_scripts(content_);
    g_signal_handlers_disconnect_by_data(view_, this);
    if (ownContext_) g_signal_handlers_disconnect_by_data(ownContext_, shared_.get());
    shared_->views.erase(view_);
    g_object_unref(view_);
    g_object_unref(content_);
    if (ownContext_) g_object_unref(ownContext_);
  }

  // Runs once, straight after construction. Handlers and scripts are registered on the content
  // manager before the widget exists, so the first document loaded already has them.
  void build() {
    content_ = webkit_user_content_manager_new();
    for (const auto& name : configuration_.replyHandlers) {
      webkit_user_content_manager_register_script_message_handler_with_reply(content_, name.c_str(), nullptr);
      std::string signal = "script-message-with-reply-received::" + name;
      g_signal_connect(content_, signal.c_str(), G_CALLBACK(&WebKitView::messageWithReply), bind(name));
    }
    for (const auto& name : configuration_.plainHandlers) {
      webkit_user_content_manager_register_script_message_handler(content_, name.c_str());
      std::string signal = "script-message-received::" + name;
      g_signal_connect(content_, signal.c_str(), G_CALLBACK(&WebKitView::plainMessage), bind(name));
    }
    for (const auto& handler : configuration_.topDocumentHandlers) {
      webkit_user_content_manager_register_script_message_handler_in_world(content_, handler.name.c_str(), kRelayWorld);
      // Plain and top-document handlers listen on the same signal, told apart by the name after
      // the ::, so one name must not stand in both lists.
      std::string signal = "script-message-received::" + handler.name;
      g_signal_connect(content_, signal.c_str(), G_CALLBACK(&WebKitView::topDocumentMessage), bind(handler.name));
      WebKitUserScript* relay =
          webkit_user_script_new_for_world(relayScript(handler).c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                           WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, kRelayWorld, nullptr, nullptr);
      webkit_user_content_manager_add_script(content_, relay);
      webkit_user_script_unref(relay);
    }
    for (const auto& script : configuration_.userScripts) {
      WebKitUserScript* user = webkit_user_script_new(
          script.source.c_str(),
          script.mainFrameOnly ? WEBKIT_USER_CONTENT_INJECT_TOP_FRAME : WEBKIT_USER_CONTENT_INJECT_ALL_FRAMES,
          script.atDocumentStart ? WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START
                                 : WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_END,
          nullptr, nullptr);
      webkit_user_content_manager_add_script(content_, user);
      webkit_user_script_unref(user);
    }

    WebKitWebContext* context;
    if (configuration_.ephemeral) {
      // A private context gets no schemes registered, which serves mirrors by answering false for
      // ephemeral views. The download signal has to be connected here too, as sharedContext does
      // so for the shared context alone.
      ownContext_ = makeContext(true, shared_->options);
      g_signal_connect(ownContext_, "download-started", G_CALLBACK(&WebKitWebLayer::Shared::downloadStarted),
                       shared_.get());
      context = ownContext_;
    } else {
      // The shared context must exist before registerScheme, which uses it without a check.
      context = shared_->sharedContext();
      for (const auto& scheme : configuration_.schemes) shared_->registerScheme(scheme);
    }
    view_ = WEBKIT_WEB_VIEW(
        g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context, "user-content-manager", content_, nullptr));
    // A new widget has a floating reference; sinking it makes this object an owner, so the widget
    // survives removal from its container.
    g_object_ref_sink(view_);
    if (!configuration_.identifier.empty()) gtk_widget_set_name(GTK_WIDGET(view_), configuration_.identifier.c_str());
    g_signal_connect(view_, "decide-policy", G_CALLBACK(&WebKitView::decidePolicy), this);
    g_signal_connect(view_, "load-changed", G_CALLBACK(&WebKitView::loadChanged), this);
    g_signal_connect(view_, "load-failed", G_CALLBACK(&WebKitView::loadFailed), this);
    g_signal_connect(view_, "web-process-terminated", G_CALLBACK(&WebKitView::processTerminated), this);
    g_signal_connect(view_, "run-file-chooser", G_CALLBACK(&WebKitView::runFileChooser), this);
    g_signal_connect(view_, "script-dialog", G_CALLBACK(&WebKitView::scriptDialog), this);
    shared_->views[view_] = weak_from_this();
  }

  GtkWidget* widget() const { return GTK_WIDGET(view_); }
  std::shared_ptr<WebViewDelegate> delegate() const { return delegate_.lock(); }

  // Schemes are registered on the shared context and so reach views that did not ask for them. If
  // one view lists "app" and another lists nothing, a request for it from the second arrives at
  // serve too, gets false here and fails as unsupported.
  bool serves(const char* scheme) const {
    return !configuration_.ephemeral && scheme &&
           std::find(configuration_.schemes.begin(), configuration_.schemes.end(), scheme) !=
               configuration_.schemes.end();
  }

  std::string url() const override { return orEmpty(webkit_web_view_get_uri(view_)); }
  bool isInWindow() const override { return windowOf(GTK_WIDGET(view_)) != nullptr; }

  void load(const std::string& url) override {
    WebKitURIRequest* request = webkit_uri_request_new(url.c_str());
    webkit_web_view_load_request(view_, request);
    g_object_unref(request);
  }

  void reload() override { webkit_web_view_reload(view_); }
  void stopLoading() override { webkit_web_view_stop_loading(view_); }

  void evaluate(const std::string& script, ScriptDone done) override {
    // The callback travels as a heap box through the C user data; finishScript deletes it. The
    // null arguments choose the page's own script world and no source name.
    webkit_web_view_evaluate_javascript(view_, script.c_str(), static_cast<gssize>(script.size()), nullptr, nullptr,
                                        cancellable_, &WebKitView::evaluated, new ScriptDone(std::move(done)));
  }

  void callFunction(const std::string& body, const std::vector<std::pair<std::string, std::string>>& arguments,
                    ScriptDone done) override {
    // Arguments become named variables of the function body, so their text need not be escaped
    // into the script. Each value is passed as a string.
    GVariantBuilder builder;
    g_variant_builder_init(&builder, G_VARIANT_TYPE("a{sv}"));
    for (const auto& [name, value] : arguments) {
      // A variant string must be UTF-8.
      g_variant_builder_add(&builder, "{sv}", name.c_str(), g_variant_new_string(platform::text::repairedUTF8(value).c_str()));
    }
    webkit_web_view_call_async_javascript_function(view_, body.c_str(), static_cast<gssize>(body.size()),
                                                   g_variant_builder_end(&builder), nullptr, nullptr, cancellable_,
                                                   &WebKitView::called, new ScriptDone(std::move(done)));
  }

  SchemeResult answerScheme(WebKitURISchemeRequest* request) {
    auto d = delegate();
    if (!d) return SchemeFailure{URLError::description(URLError::Code::cancelled)};
    SchemeRequest r{this, orEmpty(webkit_uri_scheme_request_get_uri(request)),
                    orEmpty(webkit_uri_scheme_request_get_http_method(request)), {}};
    if (SoupMessageHeaders* headers = webkit_uri_scheme_request_get_http_headers(request)) {
      SoupMessageHeadersIter it;
      const char* name;
      const char* value;
      soup_message_headers_iter_init(&it, headers);
      while (soup_message_headers_iter_next(&it, &name, &value)) r.headers.emplace_back(name, value);
    }
    return d->handleScheme(r);
  }

  bool allowDownload(const std::string& url) {
    auto d = delegate();
    return d && d->allowDownload(*this, url);
  }

  void chooseDownloadDestination(const std::string& suggested, FileChosen done) {
    auto d = delegate();
    // With nullopt the caller cancels the download, which would otherwise wait for a destination.
    if (!d) return done(std::nullopt);
    d->chooseDownloadDestination(*this, suggested, std::move(done));
  }

 private:
  // One connected message handler of this view.
  struct Handler {
    // Not owning: the view holds the Handler in handlers_, and its destructor disconnects the
    // signals that carry it.
    WebKitView* view;
    std::string name;
  };

  Handler* bind(const std::string& name) {
    // Each Handler is allocated by itself so that its address, already given to a signal, stays
    // put when the vector grows.
    handlers_.push_back(std::make_unique<Handler>(Handler{this, name}));
    return handlers_.back().get();
  }

  // The body is nullopt when the value has no JSON form. mainFrame starts false and the document
  // URL empty; topDocumentMessage alone fills them in.
  static ScriptMessage messageOf(const Handler& handler, JSCValue* value) {
    char* json = value ? jsc_value_to_json(value, 0) : nullptr;
    ScriptMessage message{handler.view, handler.name, json ? std::optional<std::string>(json) : std::nullopt, false, {}};
    g_free(json);
    return message;
  }

  static gboolean messageWithReply(WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* reply,
                                   gpointer data) {
    auto* handler = static_cast<Handler*>(data);
    auto self = handler->view->shared_from_this();
    WebReply answer(std::make_unique<ReplySink>(reply, jsc_value_get_context(value)));
    auto message = messageOf(*handler, value);
    if (auto d = self->delegate()) d->didReceiveMessage(message, std::move(answer));
    return TRUE;
  }

  // What a relay posts: {body, url} of a message that passed its checks.
  static void topDocumentMessage(WebKitUserContentManager*, WebKitJavascriptResult* result, gpointer data) {
    auto* handler = static_cast<Handler*>(data);
    auto self = handler->view->shared_from_this();
    JSCValue* posted = webkit_javascript_result_get_js_value(result);
    if (!posted || !jsc_value_is_object(posted)) return;
    JSCValue* body = jsc_value_object_get_property(posted, "body");
    JSCValue* url = jsc_value_object_get_property(posted, "url");
    auto message = messageOf(*handler, body);
    // The relay is injected into top frames alone, so what it posts comes from the main document.
    message.mainFrame = true;
    if (url && jsc_value_is_string(url)) {
      char* text = jsc_value_to_string(url);
      message.documentUrl = orEmpty(text);
      g_free(text);
    }
    if (body) g_object_unref(body);
    if (url) g_object_unref(url);
    if (auto d = self->delegate()) d->didReceivePlainMessage(message);
  }

  static void plainMessage(WebKitUserContentManager*, WebKitJavascriptResult* result, gpointer data) {
    auto* handler = static_cast<Handler*>(data);
    auto self = handler->view->shared_from_this();
    auto message = messageOf(*handler, webkit_javascript_result_get_js_value(result));
    if (auto d = self->delegate()) d->didReceivePlainMessage(message);
  }

  static gboolean decidePolicy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
                               gpointer data) {
    auto self = static_cast<WebKitView*>(data)->shared_from_this();
    auto d = self->delegate();
    // This stands when the delegate is gone, so a view without one neither navigates nor
    // downloads.
    NavigationPolicy policy = NavigationPolicy::cancel;
    if (type == WEBKIT_POLICY_DECISION_TYPE_RESPONSE) {
      auto* r = WEBKIT_RESPONSE_POLICY_DECISION(decision);
      WebKitURIResponse* response = webkit_response_policy_decision_get_response(r);
      NavigationResponse answer{orEmpty(webkit_uri_request_get_uri(webkit_response_policy_decision_get_request(r))),
                                webkit_response_policy_decision_is_main_frame_main_resource(r) != FALSE,
                                orEmpty(webkit_uri_response_get_mime_type(response)),
                                webkit_response_policy_decision_is_mime_type_supported(r) != FALSE,
                                static_cast<int>(webkit_uri_response_get_status_code(response))};
      if (d) policy = d->decideResponse(*self, answer);
    } else {
      WebKitNavigationAction* action =
          webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(decision));
      NavigationAction asked{orEmpty(webkit_uri_request_get_uri(webkit_navigation_action_get_request(action))),
                             webkit_navigation_action_get_navigation_type(action) == WEBKIT_NAVIGATION_TYPE_LINK_CLICKED,
                             type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION};
      if (d) policy = d->decideNavigation(*self, asked);
    }
    // Every decision is answered here, never left to the engine's defaults
    // (which would, for one, download whatever it cannot show).
    switch (policy) {
      case NavigationPolicy::allow: webkit_policy_decision_use(decision); break;
      case NavigationPolicy::download: webkit_policy_decision_download(decision); break;
      case NavigationPolicy::cancel: webkit_policy_decision_ignore(decision); break;
    }
    return TRUE;
  }

  static void loadChanged(WebKitWebView*, WebKitLoadEvent event, gpointer data) {
    auto self = static_cast<WebKitView*>(data)->shared_from_this();
    // A failed load arrives as started, failed, finished: the flag is cleared here, set in
    // loadFailed, and suppresses didFinishLoad at the end. The reset lets the next load report its
    // finish.
    if (event == WEBKIT_LOAD_STARTED) self->loadFailed_ = false;
    auto d = self->delegate();
    if (!d) return;
    if (event == WEBKIT_LOAD_COMMITTED) d->didCommitLoad(*self);
    // The engine also reports a failed load as finished.
    if (event == WEBKIT_LOAD_FINISHED && !self->loadFailed_) d->didFinishLoad(*self);
  }

  static gboolean loadFailed(WebKitWebView*, WebKitLoadEvent event, gchar* uri, GError* error, gpointer data) {
    auto self = static_cast<WebKitView*>(data)->shared_from_this();
    self->loadFailed_ = true;
    // Started and redirected mean that nothing was committed yet. A failure after the commit
    // reaches no delegate method; it just sets loadFailed_, which withholds didFinishLoad.
    bool provisional = event == WEBKIT_LOAD_STARTED || event == WEBKIT_LOAD_REDIRECTED;
    // A navigation that became a download or whose response was refused ends
    // "interrupted by policy change": the view's own doing, like a stop.
    bool cancelled =
        g_error_matches(error, WEBKIT_NETWORK_ERROR, WEBKIT_NETWORK_ERROR_CANCELLED) ||
        g_error_matches(error, WEBKIT_POLICY_ERROR, WEBKIT_POLICY_ERROR_FRAME_LOAD_INTERRUPTED_BY_POLICY_CHANGE);
    if (provisional)
      if (auto d = self->delegate()) d->didFailProvisionalLoad(*self, {orEmpty(uri), orEmpty(error->message), cancelled});
    return TRUE;  // never WebKit's own error page
  }

  static void processTerminated(WebKitWebView*, WebKitWebProcessTerminationReason, gpointer data) {
    auto self = static_cast<WebKitView*>(data)->shared_from_this();
    if (auto d = self->delegate()) d->contentProcessDidTerminate(*self);
  }

  static gboolean runFileChooser(WebKitWebView*, WebKitFileChooserRequest* request, gpointer data) {
    auto self = static_cast<WebKitView*>(data)->shared_from_this();
    // The delegate may answer after this handler has returned, so the request is kept until `done`
    // runs. `done` gives that reference back and must therefore be called exactly once.
    g_object_ref(request);
    FilesChosen done = [request](std::optional<std::vector<std::string>> paths) {
      if (paths && !paths->empty()) {
        std::vector<const gchar*> names;
        for (const auto& path : *paths) names.push_back(path.c_str());
        // WebKit expects a null-terminated array. The pointers borrow from `paths`, which lives
        // until the call is over.
        names.push_back(nullptr);
        webkit_file_chooser_request_select_files(request, names.data());
      } else {
        webkit_file_chooser_request_cancel(request);
      }
      g_object_unref(request);
    };
    auto d = self->delegate();
    if (!d) {
      done(std::nullopt);
      return TRUE;
    }
    FileChooserRequest asked{webkit_file_chooser_request_get_select_multiple(request) != FALSE};
    d->chooseFiles(*self, asked, std::move(done));
    return TRUE;
  }

  static gboolean scriptDialog(WebKitWebView*, WebKitScriptDialog* dialog, gpointer) {
    // No dialog is shown, since the handler returns TRUE. A confirm is answered as declined, while
    // leaving a page is confirmed, so a page cannot hold up navigation with a beforeunload
    // handler.
    switch (webkit_script_dialog_get_dialog_type(dialog)) {
      case WEBKIT_SCRIPT_DIALOG_CONFIRM: webkit_script_dialog_confirm_set_confirmed(dialog, FALSE); break;
      case WEBKIT_SCRIPT_DIALOG_BEFORE_UNLOAD_CONFIRM: webkit_script_dialog_confirm_set_confirmed(dialog, TRUE); break;
      default: break;  // alert returns, prompt answers null
    }
    return TRUE;
  }

  // Takes ownership of the box that evaluate or callFunction made; it is freed after the callback
  // has run. An empty callback is skipped.
  static void finishScript(ScriptDone* box, ScriptOutcome outcome) {
    std::unique_ptr<ScriptDone> done(box);
    if (*done) (*done)(std::move(outcome));
  }

  static void evaluated(GObject* source, GAsyncResult* result, gpointer data) {
    GError* error = nullptr;
    JSCValue* value = webkit_web_view_evaluate_javascript_finish(WEBKIT_WEB_VIEW(source), result, &error);
    finishScript(static_cast<ScriptDone*>(data), outcomeOf(value, error));
  }

  static void called(GObject* source, GAsyncResult* result, gpointer data) {
    GError* error = nullptr;
    JSCValue* value = webkit_web_view_call_async_javascript_function_finish(WEBKIT_WEB_VIEW(source), result, &error);
    finishScript(static_cast<ScriptDone*>(data), outcomeOf(value, error));
  }

  std::shared_ptr<WebKitWebLayer::Shared> shared_;
  // Constant because the destructor goes through the same handler lists as build to unregister
  // them, and serves reads the schemes on later requests.
  const WebViewConfiguration configuration_;
  std::weak_ptr<WebViewDelegate> delegate_;
  WebKitUserContentManager* content_ = nullptr;
  WebKitWebView* view_ = nullptr;
  WebKitWebContext* ownContext_ = nullptr;  // an ephemeral view's own
  std::vector<std::unique_ptr<Handler>> handlers_;
  GCancellable* cancellable_ = g_cancellable_new();
  bool loadFailed_ = false;
};

}  // namespace

WebKitWebContext* WebKitWebLayer::Shared::sharedContext() {
  // Made on first use, so the options must be in place by then; the download signal is connected
  // in the same step and thus once.
  if (!context) {
    context = makeContext(false, options);
    g_signal_connect(context, "download-started", G_CALLBACK(&Shared::downloadStarted), this);
  }
  return context;
}

void WebKitWebLayer::Shared::registerScheme(const std::string& scheme) {
  // insert reports whether the name is new, so a scheme listed by several views is registered once
  // for the context. Their requests then all go through serve, which finds the right view.
  if (!schemes.insert(scheme).second) return;
  webkit_web_context_register_uri_scheme(context, scheme.c_str(), &Shared::serve, this, nullptr);
  // Secure, so that the page counts as a secure context; CORS-enabled, so
  // that its own fetches work.
  WebKitSecurityManager* security = webkit_web_context_get_security_manager(context);
  webkit_security_manager_register_uri_scheme_as_secure(security, scheme.c_str());
  webkit_security_manager_register_uri_scheme_as_cors_enabled(security, scheme.c_str());
}

// Every path finishes the request exactly once. A request may have no view, or come from one that
// is gone or did not list the scheme; these fail as unsupported before a delegate is asked.
void WebKitWebLayer::Shared::serve(WebKitURISchemeRequest* request, gpointer data) {
  auto* shared = static_cast<Shared*>(data);
  WebKitWebView* source = webkit_uri_scheme_request_get_web_view(request);
  auto view = source ? shared->find(source) : nullptr;
  if (!view || !view->serves(webkit_uri_scheme_request_get_scheme(request))) {
    return finishWithError(request, URLError::description(URLError::Code::unsupportedURL));
  }
  auto result = view->answerScheme(request);
  if (auto* failure = std::get_if<SchemeFailure>(&result)) return finishWithError(request, failure->description);
  finishWithResponse(request, std::move(std::get<SchemeResponse>(result)));
}

void WebKitWebLayer::Shared::downloadStarted(WebKitWebContext*, WebKitDownload* download, gpointer data) {
  auto* shared = static_cast<Shared*>(data);
  WebKitWebView* source = webkit_download_get_web_view(download);
  auto view = source ? shared->find(source) : nullptr;
  std::string url = orEmpty(webkit_uri_request_get_uri(webkit_download_get_request(download)));
  // The engine starts some downloads on its own (links with "download"), past
  // any navigation decision: each is checked here, when it starts.
  if (!view || !view->allowDownload(url)) {
    webkit_download_cancel(download);
    return;
  }
  // Handled, so that WebKit never writes to the user's download folder on its
  // own; the download waits until the destination is set or it is cancelled.
  auto* weak = new std::weak_ptr<WebKitView>(view);
  g_signal_connect_data(
      download, "decide-destination",
      G_CALLBACK(+[](WebKitDownload* d, gchar* suggested, gpointer p) -> gboolean {
        auto owner = static_cast<std::weak_ptr<WebKitView>*>(p)->lock();
        // The destination may be chosen after the handler has returned, so the download is held
        // until `done` runs; like the file chooser's, it must run once.
        g_object_ref(d);
        FileChosen done = [d](std::optional<std::string> destination) {
          // g_filename_to_uri needs an absolute path; a relative one gives null and cancels the
          // download, as does nullopt.
          gchar* uri = destination ? g_filename_to_uri(destination->c_str(), nullptr, nullptr) : nullptr;
          if (uri) {
            // The user chose this file in a panel that asked before replacing it.
            webkit_download_set_allow_overwrite(d, TRUE);
            webkit_download_set_destination(d, uri);
          } else {
            webkit_download_cancel(d);
          }
          g_free(uri);
          g_object_unref(d);
        };
        if (!owner) {
          done(std::nullopt);
        } else {
          owner->chooseDownloadDestination(orEmpty(suggested), std::move(done));
        }
        return TRUE;
      }),
      weak, [](gpointer p, GClosure*) { delete static_cast<std::weak_ptr<WebKitView>*>(p); }, GConnectFlags(0));
}

WebKitWebLayer::WebKitWebLayer() : WebKitWebLayer(Options{}) {}

WebKitWebLayer::WebKitWebLayer(Options options) : shared_(std::make_shared<Shared>()) {
  shared_->options = std::move(options);
}

WebKitWebLayer::~WebKitWebLayer() = default;

std::shared_ptr<WebView> WebKitWebLayer::makeView(const WebViewConfiguration& configuration,
                                                  std::weak_ptr<WebViewDelegate> delegate) {
  // Two steps, because weak_from_this is empty until make_shared has returned.
  auto view = std::make_shared<WebKitView>(shared_, configuration, std::move(delegate));
  view->build();
  return view;
}

// The cast is unchecked, so `view` must come from makeView.
GtkWidget* WebKitWebLayer::widget(WebView& view) { return static_cast<WebKitView&>(view).widget(); }

namespace {

// Shows a native file panel over the parent's window, not modal; `chosen`
// reads the answer once and the panel goes with it.
template <class Chosen>
void showPanel(WebView& parent, GtkFileChooserAction action, const char* title,
               const std::function<void(GtkFileChooser*)>& configure, Chosen chosen) {
  // A parent that is in no window gives null here, and the panel then opens without a parent.
  GtkFileChooserNative* panel =
      gtk_file_chooser_native_new(title, windowOf(WebKitWebLayer::widget(parent)), action, nullptr, nullptr);
  gtk_native_dialog_set_modal(GTK_NATIVE_DIALOG(panel), FALSE);
  // Runs before showPanel returns, so `configure` may capture the caller's locals by reference;
  // `chosen` runs later and has to own what it uses.
  configure(GTK_FILE_CHOOSER(panel));
  auto* box = new Chosen(std::move(chosen));
  g_signal_connect_data(
      panel, "response", G_CALLBACK(+[](GtkNativeDialog* dialog, gint response, gpointer p) {
        auto* answer = static_cast<Chosen*>(p);
        (*answer)(GTK_FILE_CHOOSER(dialog), response == GTK_RESPONSE_ACCEPT);
        // The answer is read first, while the chooser is alive. Then the handler is disconnected
        // so that the signal can no longer reach the box, the box is deleted, and the unref gives
        // up the reference from gtk_file_chooser_native_new.
        g_signal_handlers_disconnect_by_data(dialog, p);
        delete answer;
        g_object_unref(dialog);
      }),
      box, nullptr, GConnectFlags(0));
  gtk_native_dialog_show(GTK_NATIVE_DIALOG(panel));
}

}  // namespace

void WebKitWebLayer::chooseSaveFile(WebView& parent, const std::string& suggestedName, FileChosen done) {
  showPanel(
      parent, GTK_FILE_CHOOSER_ACTION_SAVE, "存储",
      [&](GtkFileChooser* chooser) {
        // downloadStarted lets WebKit overwrite the chosen file, which rests on this question.
        gtk_file_chooser_set_do_overwrite_confirmation(chooser, TRUE);
        gtk_file_chooser_set_current_name(chooser, suggestedName.c_str());
      },
      [done = std::move(done)](GtkFileChooser* chooser, bool accepted) {
        // Refusal, or a choice with no local path, ends as nullopt.
        gchar* path = accepted ? gtk_file_chooser_get_filename(chooser) : nullptr;
        std::optional<std::string> chosen;
        if (path) chosen = path;
        g_free(path);
        done(std::move(chosen));
      });
}

void WebKitWebLayer::chooseOpenFiles(WebView& parent, bool multiple, FilesChosen done) {
  showPanel(
      parent, GTK_FILE_CHOOSER_ACTION_OPEN, "打开",
      [&](GtkFileChooser* chooser) { gtk_file_chooser_set_select_multiple(chooser, multiple); },
      [done = std::move(done)](GtkFileChooser* chooser, bool accepted) {
        // nullopt means the panel was dismissed, while an accepted panel gives a vector.
        // runFileChooser treats an empty vector like nullopt.
        std::optional<std::vector<std::string>> chosen;
        if (accepted) {
          chosen.emplace();
          GSList* paths = gtk_file_chooser_get_filenames(chooser);
          // The list and its strings belong to the caller: each name is freed once copied, then
          // the list itself.
          for (GSList* item = paths; item; item = item->next) {
            chosen->push_back(static_cast<const char*>(item->data));
            g_free(item->data);
          }
          g_slist_free(paths);
        }
        done(std::move(chosen));
      });
}

}  // namespace platform
