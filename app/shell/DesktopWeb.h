#pragma once
// The web host: the main web view that shows the web application (the
// system's whole user interface), the bridge through which the page calls
// native methods, and the events that native code sends to the page.
//
// Bridge message, page to native: window.webkit.messageHandlers.quorvane
// .postMessage({method, payload}) returns a promise, answered exactly once
// with the method's result or rejected with the failure text. Only the main
// web view's main frame, showing the host's origin, is heard.
//
// Event, native to page: window.__quorvaneDesktopEvent?.({type, data}) in the
// main frame, with type and data passed as values, never written into script.
//
//   auto web = DesktopWeb::make(model, {.web = layer, .resources = folder, .terminate = quit});
//   window.add(web->view());              // the first read makes the view and loads the page
//   model->emit("headset.state", state);  // reaches the page through the host
//
// One host exists for the main window, for the application's life; all of it
// runs on the main thread.

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "app/shell/DesktopEndpoints.h"
#include "app/shell/DesktopScheme.h"
#include "app/shell/DesktopSystem.h"
#include "app/shell/DesktopWebModel.h"
#include "platform/Json.h"
#include "platform/Web.h"
#include "platform/runtime/Task.h"

class DesktopWeb final : public platform::WebViewDelegate, public std::enable_shared_from_this<DesktopWeb> {
 public:
  static constexpr const char* kInvalidRequest = "无效的系统请求";
  static constexpr const char* kAppleUnavailable = "当前 Mac 暂无法使用 Apple 登录";
  static constexpr const char* kAppleBusy = "Apple 授权正在进行";
  static constexpr const char* kAppleInvalidState = "Apple 登录请求无效，请重试";
  static constexpr const char* kEventFunction = "window.__quorvaneDesktopEvent?.({type,data})";

  struct Environment {
    std::shared_ptr<platform::WebLayer> web;
    // The application's resources folder, which holds the web application
    // "SharedMobile"; none: every page request fails.
    std::optional<std::string> resources;
    std::string stagingCenter = kDesktopStagingCenter;
    DesktopSystem::Environment system;
    // "app.exit": asks the application to quit in its orderly way.
    std::function<void()> terminate;
  };

  // Installs the model's event closure. Throws std::invalid_argument when the
  // model's centre is not a canonical bare https origin, which the centre's
  // checks and the page's own origin tests rely on.
  static std::shared_ptr<DesktopWeb> make(std::shared_ptr<DesktopWebModel> model, Environment environment);

  DesktopWeb(const DesktopWeb&) = delete;
  DesktopWeb& operator=(const DesktopWeb&) = delete;

  // The main web view; the first read makes it and starts loading the web application.
  platform::WebView& view();
  const std::string& origin() const { return origin_; }
  DesktopSystem& system() { return *system_; }
  // Whether `url` is of the origin: its scheme and host, no credentials, no port.
  bool isOrigin(std::string_view url) const;

  // Delivers one event to the main page; what the page does with it is not awaited.
  void sendEvent(const std::string& type, const std::string& data);
  // Checks one message of the page and answers it, at once when it is invalid.
  void handleBridgeMessage(const platform::ScriptMessage& message, platform::WebReply reply);

  // Shown by the main window view; `changed` runs after each change.
  bool visible() const { return visible_; }
  const std::string& error() const { return error_; }
  platform::WebView* embedded() const { return embedded_.get(); }
  std::function<void()> changed;
  // The main window's reload after a failed load: the error goes, the main view reloads.
  void reloadAfterError();
  // "web.close": closes the embedded page; never fails.
  void closeEmbedded();

  // The web view's delegate.
  platform::SchemeResult handleScheme(const platform::SchemeRequest& request) override;
  void didReceiveMessage(const platform::ScriptMessage& message, platform::WebReply reply) override;
  platform::NavigationPolicy decideNavigation(platform::WebView& view, const platform::NavigationAction& action) override;
  platform::NavigationPolicy decideResponse(platform::WebView& view, const platform::NavigationResponse& response) override;
  void didFailProvisionalLoad(platform::WebView& view, const platform::LoadError& error) override;
  void contentProcessDidTerminate(platform::WebView& view) override;

 private:
  DesktopWeb(std::shared_ptr<DesktopWebModel> model, Environment environment);

  static platform::Task<> handle(std::weak_ptr<DesktopWeb> weak, std::string method, platform::Json payload,
                                 platform::WebReply reply);
  static platform::Task<platform::Json> dispatch(std::weak_ptr<DesktopWeb> weak, std::string method,
                                                 platform::Json payload);
  static platform::Task<platform::Json> appleLogin(std::weak_ptr<DesktopWeb> weak, platform::Json payload);
  void makeMainWebView();
  void publish();

  // Embedded web pages and the two sign-ins come with their own pages of
  // code; until then "web.open" and the sign-ins refuse, and Sign in with
  // Apple reports itself unavailable.
  platform::Task<platform::Json> openBusinessPage(platform::Json payload);
  platform::Task<platform::Json> injectIntoEmbedded(platform::Json payload);
  platform::Task<platform::Json> authorizeWechat(std::optional<std::string> binding);
  platform::Task<platform::Json> authorizeApple(std::string state);
  bool appleSignInAvailable() const;

  std::shared_ptr<DesktopWebModel> model_;
  Environment environment_;
  std::shared_ptr<DesktopSystem> system_;
  std::string center_;
  std::string origin_;
  DesktopScheme scheme_;
  std::shared_ptr<platform::WebView> embedded_;
  bool appleSignIn_ = false;  // a Sign in with Apple request is in progress
  bool visible_ = true;
  std::string error_;
  std::shared_ptr<platform::WebView> view_;  // made on first use, never replaced
};
