// WeChat sign-in in the embedded view: the web centre starts the
// authorisation, WeChat's pages take the user's consent, the centre's
// callback page tells the outcome, and the bridge request waits for it.

#include <utility>

#include "app/shell/DesktopUrl.h"
#include "app/shell/DesktopWeb.h"
#include "platform/Errors.h"
#include "platform/Url.h"

using platform::Json;
using platform::URLError;

namespace {

// Runs as the body of an async function with `origin` and `token` as arguments. The origin test
// comes before the token is used, so a page that has moved elsewhere sends nothing. A refused
// request gives null, which requestWechatBinding turns into badServerResponse.
constexpr const char* kBindingFunction =
    "if (location.origin !== origin) return null;\n"
    "const r = await fetch('/api/auth/wechat/bind', {method:'POST', headers:{'Content-Type':'application/json', "
    "Authorization:'Bearer '+token},body:JSON.stringify({returnTo:'/privacy-policy?desktop_complete=1'})});\n"
    "return r.ok ? (await r.json()).url : null;";

// A missing sa_user is no script error: getItem gives null, and JSON.parse(null) is null again.
// Unless both entries are there the result is null, which readCenterSession reports as
// userAuthenticationRequired.
constexpr const char* kSessionFunction =
    "if(location.origin !== origin) return null;\n"
    "const token = sessionStorage.getItem('sa_token'), user = JSON.parse(sessionStorage.getItem('sa_user'));\n"
    "return token && user ? {token,user} : null;";

struct QueryItem {
  std::string name;
  std::optional<std::string> value;  // none: written without "="
};

// The query's items, percent-decoded ("+" stays "+"); none when an escape is malformed.
std::vector<QueryItem> queryItems(const DesktopUrl& url) {
  std::vector<QueryItem> items;
  if (!url.parts.query) return items;
  std::string_view rest = *url.parts.query;
  while (true) {
    auto end = rest.find('&');
    std::string_view item = rest.substr(0, end);
    auto equals = item.find('=');
    auto name = platform::percentDecode(item.substr(0, equals));
    std::optional<std::string> value;
    // An item without "=" keeps its whole text as the name: "a=1&b" gives {a, "1"} and {b, none},
    // while "b=" would give an empty value.
    if (equals != std::string_view::npos) {
      value = platform::percentDecode(item.substr(equals + 1));
      // One malformed escape discards the items already read too, so the caller sees an address
      // with no items and none of its outcomes match.
      if (!value) return {};
    }
    if (!name) return {};
    items.push_back({std::move(*name), std::move(value)});
    if (end == std::string_view::npos) break;
    rest.remove_prefix(end + 1);
  }
  return items;
}

bool hasItem(const std::vector<QueryItem>& items, std::string_view name) {
  for (const auto& item : items)
    if (item.name == name) return true;
  return false;
}

}  // namespace

// Accepts https alone, without credentials or a port, and the host must equal a listed one
// exactly, so a subdomain needs its own entry. requestWechatBinding puts the address the centre's
// page returned through this before loading it.
bool DesktopWeb::isWechatAuthorizationURL(std::string_view url) const {
  auto parsed = DesktopUrl::parse(url);
  if (!parsed || parsed->scheme != "https" || parsed->hasCredentials() || parsed->parts.port) return false;
  for (const auto& host : environment_.wechatHosts)
    if (parsed->parts.hasHost && parsed->parts.host == host) return true;
  return false;
}

// bindingToken_ picks the route, so it must be set before this is called. center_ has to be a
// parseable URL, as the result is used directly.
std::string DesktopWeb::wechatStartAddress() const {
  auto authority = DesktopUrl::parse(center_)->parts.authority();
  if (bindingToken_) return platform::buildUrl("https", authority, {"privacy-policy"}, {{"desktop_bind", "1"}});
  return platform::buildUrl("https", authority, {"api", "auth", "wechat", "desktop-init"},
                            {{"returnTo", callbackPath_ + "?desktop_complete=1"}});
}

// Opens the embedded view and suspends until finishAuthorization, or the closing of the view,
// answers. With `binding` the result is a bool, without it the centre's session object.
platform::Task<Json> DesktopWeb::authorizeWechat(std::weak_ptr<DesktopWeb> weak, std::optional<std::string> binding) {
  std::string address;
  {
    // This strong reference ends with the block, so the suspended coroutine doesn't keep the host
    // alive while the user is on WeChat's pages.
    auto self = weak.lock();
    if (!self) throw URLError(URLError::Code::cancelled);
    self->closeEmbedded();  // a sign-in still pending is answered with null
    self->bindingToken_ = std::move(binding);
    address = self->wechatStartAddress();
    // Navigation only: no message handler, no script, no file chooser.
    platform::WebViewConfiguration configuration;
    configuration.ephemeral = true;
    self->showEmbedded(self->environment_.web->makeView(configuration, self));
  }
  auto start = [weak, address](platform::Continuation<Json> continuation) {
    auto self = weak.lock();
    if (!self) return continuation.fail(URLError(URLError::Code::cancelled));
    // Stored before the load starts, so that a page which finishes at once already finds a sign-in
    // to answer.
    self->oauth_ = continuation;
    self->loadEmbedded(address);
  };
  // No overall time limit: the flow waits for one of its ends.
  Json result = co_await platform::withContinuation<Json>(std::move(start));
  co_return result;
}

// Decides by the view's current address. Binding passes through here twice: the desktop_bind page
// starts the request, and the return with desktop_complete ends the flow. A plain sign-in needs
// just the second step.
void DesktopWeb::handleWechatFinish(platform::WebView& view) {
  auto url = DesktopUrl::parse(view.url());
  if (!url || !system_->isCenter(*url)) return;  // WeChat's own pages
  auto items = queryItems(*url);
  // Tested ahead of the path, so an error on any page of the centre ends the sign-in.
  if (hasItem(items, "wechat_error")) {
    return finishAuthorization(std::make_exception_ptr(DesktopFailure(kWechatAuthorizationFailed)));
  }
  if (url->decodedPath() != callbackPath_) return;  // a page on the way
  // Held weakly, so the script's answer can later be matched against the view that asked for it.
  std::weak_ptr<platform::WebView> page = embedded_;
  if (hasItem(items, "desktop_bind") && bindingToken_) {
    platform::spawn(requestWechatBinding(weak_from_this(), page, *bindingToken_));
    return;
  }
  if (!hasItem(items, "desktop_complete")) return;
  // Without a token the address can't carry the result, so the session is read out of the page
  // itself.
  if (!bindingToken_) {
    platform::spawn(readCenterSession(weak_from_this(), page));
    return;
  }
  bool bound = false;
  // "wechat=bound" answers true. Another value, or no such item, answers false, which is a normal
  // result and not a failure.
  for (const auto& item : items) bound = bound || (item.name == "wechat" && item.value == "bound");
  finishAuthorization(Json(bound));
}

// Lets the centre's page ask for the authorisation address, then sends the same view there.
// `token` is a copy, so a later sign-in that replaces bindingToken_ doesn't alter this request.
platform::Task<> DesktopWeb::requestWechatBinding(std::weak_ptr<DesktopWeb> weak, std::weak_ptr<platform::WebView> view,
                                                  std::string token) {
  std::string origin;
  if (auto self = weak.lock()) origin = self->center_;
  // The token reaches the page as data, and only a document of the centre reads it.
  std::function<void(platform::WebView&, platform::ScriptDone)> call =
      [token, origin](platform::WebView& page, platform::ScriptDone done) {
        page.callFunction(kBindingFunction, {{"token", token}, {"origin", origin}}, std::move(done));
      };
  auto outcome = co_await runInPage(view, std::move(call));
  // Locked afresh, because the host may have gone while the script ran.
  auto self = weak.lock();
  if (!self || !self->stillEmbedded(view)) co_return;  // replaced or closed meanwhile
  if (outcome.error) co_return self->finishAuthorization(std::make_exception_ptr(DesktopFailure(*outcome.error)));
  auto value = outcome.json ? platform::json::parse(*outcome.json) : std::nullopt;
  auto address = value ? platform::json::string(*value) : std::nullopt;
  // The sign-in stays pending here; handleWechatFinish answers it when the view comes back to the
  // centre.
  if (address && self->isWechatAuthorizationURL(*address)) co_return self->loadEmbedded(*address);
  // Reached by a null, by text that isn't JSON, by a value that isn't a string and by an address
  // outside the listed hosts.
  self->finishAuthorization(std::make_exception_ptr(URLError(URLError::Code::badServerResponse)));
}

// The last step of a sign-in without binding: the {token, user} object from the page becomes the
// answer of authorizeWechat.
platform::Task<> DesktopWeb::readCenterSession(std::weak_ptr<DesktopWeb> weak, std::weak_ptr<platform::WebView> view) {
  std::string origin;
  if (auto self = weak.lock()) origin = self->center_;
  std::function<void(platform::WebView&, platform::ScriptDone)> call =
      [origin](platform::WebView& page, platform::ScriptDone done) {
        page.callFunction(kSessionFunction, {{"origin", origin}}, std::move(done));
      };
  auto outcome = co_await runInPage(view, std::move(call));
  auto self = weak.lock();
  if (!self || !self->stillEmbedded(view)) co_return;
  if (outcome.error) co_return self->finishAuthorization(std::make_exception_ptr(DesktopFailure(*outcome.error)));
  auto value = outcome.json ? platform::json::parse(*outcome.json) : std::nullopt;
  // A null from the script parses but is no object, so it falls through to the error below.
  if (value && value->is_object()) co_return self->finishAuthorization(std::move(*value));
  self->finishAuthorization(std::make_exception_ptr(URLError(URLError::Code::userAuthenticationRequired)));
}

bool DesktopWeb::stillEmbedded(const std::weak_ptr<platform::WebView>& view) const {
  auto page = view.lock();
  // The null test matters: an expired view would otherwise equal an empty embedded_ and count as
  // still shown.
  return page && page == embedded_;
}

std::optional<platform::Continuation<Json>> DesktopWeb::takeAuthorization() {
  auto pending = std::move(oauth_);
  // Moving from an optional leaves it engaged, so it is reset by hand; otherwise closeEmbedded
  // would still find a sign-in to answer.
  oauth_.reset();
  return pending;
}

void DesktopWeb::finishAuthorization(Json value) {
  auto pending = takeAuthorization();
  closeEmbedded();  // resumes nothing: the sign-in was taken out first
  // Resumed last, when the view and the member are already cleared, so the resumed code can start
  // a new sign-in. With nothing pending the call just closes the view.
  if (pending) pending->resume(std::move(value));
}

void DesktopWeb::finishAuthorization(std::exception_ptr error) {
  auto pending = takeAuthorization();
  closeEmbedded();
  if (pending) pending->fail(std::move(error));
}
