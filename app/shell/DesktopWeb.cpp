/*
 * Shows the page in a main web view, answers the page's calls to native code and sends it native
 * events. A message passes didReceiveMessage and the checks of handleBridgeMessage, then runs as a
 * coroutine: handle owns the reply and dispatch picks the work by method name. Events go the other
 * way, from the model or the host through raise to sendEvent. The coroutines hold the host weakly
 * and let go of it before they wait on other work, so a pending call does not keep it alive.
 * Instances must come from make, since weak_from_this needs a shared owner.
 */
#include "app/shell/DesktopWeb.h"

#include <stdexcept>

#include "app/shell/DesktopUrl.h"
#include "platform/Errors.h"
#include "platform/runtime/Guard.h"

using platform::Json;
using platform::URLError;

namespace {

constexpr const char* kScheme = "quorvane-ui";
constexpr const char* kHandler = "quorvane";
constexpr const char* kAppOrigin = "quorvane-ui://app/";
constexpr const char* kStagingOrigin = "quorvane-ui://staging/";
constexpr const char* kViewIdentifier = "desktop-web-content";
constexpr std::size_t kMinAppleState = 20;
constexpr std::size_t kMaxAppleState = 128;

std::string hostOf(std::string_view url) {
  auto parsed = DesktopUrl::parse(url);
  return parsed ? parsed->parts.host : std::string();
}

}  // namespace

std::shared_ptr<DesktopWeb> DesktopWeb::make(std::shared_ptr<DesktopWebModel> model, Environment environment) {
  auto web = std::shared_ptr<DesktopWeb>(new DesktopWeb(std::move(model), std::move(environment)));
  std::weak_ptr<DesktopWeb> weak = web;
  // The host owns the model and the model keeps this closure, so a strong reference here would
  // keep both alive for ever.
  web->model_->setEmit([weak](const std::string& type, const std::string& data) {
    // Each event is its own step on the main thread, in the order raised.
    if (auto self = weak.lock()) self->raise(type, data);
  });
  return web;
}

// center_ is read through the member model_, not the parameter, which has been moved from by then;
// this works because model_ is declared before center_.
DesktopWeb::DesktopWeb(std::shared_ptr<DesktopWebModel> model, Environment environment)
    : model_(std::move(model)), environment_(std::move(environment)), center_(model_->center()) {
  if (!isCanonicalOrigin(center_))
    throw std::invalid_argument("the web centre must be a bare https origin with a lower-case host");
  origin_ = hostOf(center_) == hostOf(environment_.stagingCenter) ? kStagingOrigin : kAppOrigin;
  system_ = DesktopSystem::make(center_, environment_.system);
  apple_ = environment_.apple ? environment_.apple : platform::systemAppleAuthorizer();
  std::optional<std::filesystem::path> webRoot;
  if (environment_.resources) webRoot = std::filesystem::path(*environment_.resources) / "SharedMobile";
  std::weak_ptr<DesktopSystem> system = system_;
  scheme_ = DesktopScheme{origin_, webRoot, center_, environment_.system.storageDomain,
                          [system](std::string_view path) {
                            auto owner = system.lock();
                            if (!owner) throw URLError(URLError::Code::badURL);
                            return owner->fileURL(path).path;
                          }};
}

platform::WebView& DesktopWeb::view() {
  if (!view_) makeMainWebView();
  return *view_;
}

void DesktopWeb::makeMainWebView() {
  platform::WebViewConfiguration configuration;
  configuration.schemes = {kScheme};
  configuration.replyHandlers = {kHandler};
  // The centre is a checked canonical origin: nothing in it can end the string.
  configuration.userScripts = {{"window.__quorvaneDesktopCenter = '" + center_ + "';", true, true}};
  configuration.identifier = kViewIdentifier;
  // view_ is set before the load starts, because handleScheme and decideNavigation turn away a
  // view that the host does not hold yet.
  view_ = environment_.web->makeView(configuration, weak_from_this());
  view_->load(origin_);
}

bool DesktopWeb::isOrigin(std::string_view url) const {
  auto parsed = DesktopUrl::parse(url);
  auto home = DesktopUrl::parse(origin_);
  return parsed && parsed->scheme == home->scheme && parsed->sameHost(*home) && !parsed->hasCredentials() &&
         !parsed->parts.port;
}

void DesktopWeb::sendEvent(const std::string& type, const std::string& data) {
  view().callFunction(kEventFunction, {{"type", type}, {"data", data}});
}

void DesktopWeb::didReceiveMessage(const platform::ScriptMessage& message, platform::WebReply reply) {
  if (message.handler != kHandler) return reply.reject(kInvalidRequest);
  handleBridgeMessage(message, std::move(reply));
}

void DesktopWeb::handleBridgeMessage(const platform::ScriptMessage& message, platform::WebReply reply) {
  // The engine does not name the posting frame; the main view never loads
  // an inner frame's document (decideResponse), so only its main frame posts.
  auto& main = view();
  if (message.view != &main || !isOrigin(main.url())) return reply.reject(kInvalidRequest);
  auto body = message.body ? platform::json::parseObject(*message.body) : std::nullopt;
  auto method = body ? platform::json::string(*body, "method") : std::nullopt;
  const Json* payload = body ? platform::json::object(*body, "payload") : nullptr;
  if (!method || !payload) return reply.reject(kInvalidRequest);
  // The method and payload are copied into the coroutine: `payload` points into `body`, which ends
  // with this function.
  platform::spawn(handle(weak_from_this(), *method, *payload, std::move(reply)));
}

platform::Task<> DesktopWeb::handle(std::weak_ptr<DesktopWeb> weak, std::string method, Json payload,
                                    platform::WebReply reply) {
  if (method == "app.exit") {
    // Answered before terminate runs, as quitting may take the page away before a later reply.
    reply.resolve("null");
    auto self = weak.lock();
    if (self && self->environment_.terminate) self->environment_.terminate();
    co_return;
  }
  try {
    Json result = co_await dispatch(weak, std::move(method), std::move(payload));
    reply.resolve(platform::json::dump(result));
  } catch (const std::exception& error) {
    reply.reject(error.what());
  }
}

// Short branches work on `self` directly. Those that wait first copy what they need, such as the
// shared pointer to the model or system, which keeps that object alive, then reset `self` so that
// the wait does not hold the host.
platform::Task<Json> DesktopWeb::dispatch(std::weak_ptr<DesktopWeb> weak, std::string method, Json payload) {
  auto self = weak.lock();
  if (!self) throw URLError(URLError::Code::cancelled);
  if (method == "headset.call") {
    std::string name = platform::json::string(payload, "method").value_or("");
    std::vector<std::string> args;
    if (const Json* list = platform::json::array(payload, "args")) {
      for (const auto& item : *list) {
        auto text = platform::json::string(item);
        if (!text) {
          // One item that is not text empties the list, yet the call still goes ahead: ["a", 1,
          // "b"] becomes no arguments.
          args.clear();
          break;
        }
        args.push_back(*text);
      }
    }
    auto model = self->model_;
    self.reset();
    Json result = co_await model->call(std::move(name), std::move(args));
    co_return result;
  }
  if (method == "apple.available") co_return self->appleSignInAvailable();
  if (method == "apple.login") {
    self.reset();
    Json result = co_await appleLogin(weak, std::move(payload));
    co_return result;
  }
  if (method == "wechat.login") {
    self.reset();
    Json result = co_await authorizeWechat(weak, std::nullopt);
    co_return result;
  }
  if (method == "wechat.bind") {
    auto token = platform::json::string(payload, "token");
    if (!token || token->empty()) throw URLError(URLError::Code::userAuthenticationRequired);
    self.reset();
    Json result = co_await authorizeWechat(weak, std::move(*token));
    co_return result;
  }
  if (method == "web.open") co_return self->openBusinessPage(payload);
  if (method == "web.inject") {
    self.reset();
    Json result = co_await injectIntoEmbedded(weak, std::move(payload));
    co_return result;
  }
  if (method == "web.visible") {
    self->visible_ = platform::json::boolean(payload, "visible").value_or(true);
    self->publish();
    co_return nullptr;
  }
  if (method == "web.close") {
    self->closeEmbedded();
    co_return nullptr;
  }
  if (method == "room.call") {
    auto model = self->model_;
    self.reset();
    Json result = co_await model->roomCall(std::move(payload));
    co_return result;
  }
  // A method name not matched above is passed to the system unchanged, so a new method of the host
  // needs its branch before this point.
  auto system = self->system_;
  self.reset();
  Json result = co_await system->handle(std::move(method), std::move(payload));
  co_return result;
}

// One request runs at a time: appleSignIn_ marks it as in progress until its outcome is known.
// This coroutine keeps only a weak reference across the wait, leaving ownership with the host.
platform::Task<Json> DesktopWeb::appleLogin(std::weak_ptr<DesktopWeb> weak, Json payload) {
  std::weak_ptr<DesktopAppleSignIn> request;
  {
    auto self = weak.lock();
    if (!self) throw URLError(URLError::Code::cancelled);
    if (!self->appleSignInAvailable() || !self->view().isInWindow()) throw DesktopFailure(kAppleUnavailable);
    if (self->appleSignIn_) throw DesktopFailure(kAppleBusy);
    // The state is also the request's nonce; its length counts UTF-8 bytes.
    auto state = platform::json::string(payload, "state").value_or("");
    if (state.size() < kMinAppleState || state.size() > kMaxAppleState) throw DesktopFailure(kAppleInvalidState);
    self->appleSignIn_ = DesktopAppleSignIn::make(self->apple_, self->view_, std::move(state));
    request = self->appleSignIn_;
  }
  std::exception_ptr failure;
  DesktopAppleSignIn::Result result;
  // The exception is held back so that appleSignIn_ is cleared on failure too; otherwise later
  // attempts would be refused with kAppleBusy.
  try {
    result = co_await DesktopAppleSignIn::authorize(request);
  } catch (...) {
    failure = std::current_exception();
  }
  if (auto self = weak.lock()) self->appleSignIn_.reset();
  if (failure) std::rethrow_exception(failure);
  if (!result) co_return nullptr;
  co_return Json(*result);
}

bool DesktopWeb::appleSignInAvailable() const { return DesktopAppleSignIn::isAvailable(*apple_); }

void DesktopWeb::publish() {
  if (changed) changed();
}

// sendEvent runs in a later step, so the caller finishes its own changes before the page hears of
// them. The strings move into the closure because they must outlast this call.
void DesktopWeb::raise(std::string type, std::string data) {
  platform::mainExecutor().post(platform::guard(
      weak_from_this(), [type = std::move(type), data = std::move(data)](DesktopWeb& self) { self.sendEvent(type, data); }));
}

void DesktopWeb::reloadAfterError() {
  // The error is cleared and published first, so the window can take its message down before the
  // reload starts.
  error_.clear();
  publish();
  view().reload();
}

// Reads view_ directly, not through view(), so a request never creates the main view. A request
// from an embedded view gets the badURL failure.
platform::SchemeResult DesktopWeb::handleScheme(const platform::SchemeRequest& request) {
  // Defence in depth: the scheme is the main view's alone.
  if (!view_ || request.view != view_.get()) return platform::SchemeFailure{URLError::description(URLError::Code::badURL)};
  return scheme_.serve(request);
}

