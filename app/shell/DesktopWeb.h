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
// Over the main page the host shows at most one embedded page: a business
// page that "web.open" opens (the web centre or another https site, in a view
// with website data of its own), or the pages of a WeChat sign-in. Of the
// business pages, only the web centre's top-level documents reach the page:
// window.ReactNativeWebView.postMessage(text) there raises "web.desktopMessage".
//
//   auto web = DesktopWeb::make(model, {.web = layer, .resources = folder, .terminate = quit});
//   window.add(web->view());              // the first read makes the view and loads the page
//   model->emit("headset.state", state);  // reaches the page through the host
//   if (web->embedded() && web->visible()) overlay.show(*web->embedded());
//
// One host exists for the main window, for the application's life; all of it
// runs on the main thread.

#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/shell/DesktopAppleSignIn.h"
#include "app/shell/DesktopEndpoints.h"
#include "app/shell/DesktopScheme.h"
#include "app/shell/DesktopSystem.h"
#include "app/shell/DesktopWebModel.h"
#include "platform/AppleAuthorization.h"
#include "platform/Json.h"
#include "platform/Web.h"
#include "platform/runtime/Executor.h"
#include "platform/runtime/Task.h"

class DesktopWeb final : public platform::WebViewDelegate, public std::enable_shared_from_this<DesktopWeb> {
 public:
  static constexpr const char* kInvalidRequest = "无效的系统请求";
  static constexpr const char* kAppleUnavailable = "当前 Mac 暂无法使用 Apple 登录";
  static constexpr const char* kAppleBusy = "Apple 授权正在进行";
  static constexpr const char* kAppleInvalidState = "Apple 登录请求无效，请重试";
  static constexpr const char* kEventFunction = "window.__quorvaneDesktopEvent?.({type,data})";
  static constexpr const char* kWechatAuthorizationFailed = "微信授权失败，请重试";
  static constexpr const char* kWechatUnavailable = "微信登录暂不可用，请稍后重试";
  // A load of an embedded page that the host starts fails when nothing of the page has arrived by then.
  static constexpr double kLoadTimeout = 60;

  struct Environment {
    std::shared_ptr<platform::WebLayer> web;
    // The application's resources folder, which holds the web application
    // "SharedMobile"; none: every page request fails.
    std::optional<std::string> resources;
    std::string stagingCenter = kDesktopStagingCenter;
    DesktopSystem::Environment system;
    // "app.exit": asks the application to quit in its orderly way.
    std::function<void()> terminate;
    // Sign in with Apple; empty: the platform's.
    std::shared_ptr<platform::AppleAuthorizer> apple;
    // The hosts of WeChat's OAuth service: its authorisation host and the long-connection variant.
    std::vector<std::string> wechatHosts = {"open.weixin.qq.com", "long.open.weixin.qq.com"};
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
  // The embedded page's view, shown over the main page while `visible`.
  platform::WebView* embedded() const { return embedded_.get(); }
  std::function<void()> changed;
  // The main window's reload after a failed load: the error goes, the main view reloads.
  void reloadAfterError();
  // "web.close": closes the embedded page, answering a pending WeChat sign-in with null; never fails.
  void closeEmbedded();
  // The back bar's button: closes, and raises "web.close" unless that answered a sign-in.
  void closeFromBackButton();

  // `script` wrapped so that it runs only in documents of the web centre.
  std::string centerGuardedScript(const std::string& script) const;
  // An address of WeChat's OAuth service: https, one of its hosts, no credentials, no port.
  bool isWechatAuthorizationURL(std::string_view url) const;

  // The web views' delegate.
  platform::SchemeResult handleScheme(const platform::SchemeRequest& request) override;
  void didReceiveMessage(const platform::ScriptMessage& message, platform::WebReply reply) override;
  // The "business" handler of business pages.
  void didReceivePlainMessage(const platform::ScriptMessage& message) override;
  platform::NavigationPolicy decideNavigation(platform::WebView& view, const platform::NavigationAction& action) override;
  platform::NavigationPolicy decideResponse(platform::WebView& view, const platform::NavigationResponse& response) override;
  bool allowDownload(platform::WebView& view, const std::string& url) override;
  void chooseDownloadDestination(platform::WebView& view, const std::string& suggestedFilename,
                                 platform::FileChosen done) override;
  void chooseFiles(platform::WebView& view, const platform::FileChooserRequest& request,
                   platform::FilesChosen done) override;
  void didCommitLoad(platform::WebView& view) override;
  void didFinishLoad(platform::WebView& view) override;
  void didFailProvisionalLoad(platform::WebView& view, const platform::LoadError& error) override;
  void contentProcessDidTerminate(platform::WebView& view) override;

 private:
  DesktopWeb(std::shared_ptr<DesktopWebModel> model, Environment environment);

  static platform::Task<> handle(std::weak_ptr<DesktopWeb> weak, std::string method, platform::Json payload,
                                 platform::WebReply reply);
  static platform::Task<platform::Json> dispatch(std::weak_ptr<DesktopWeb> weak, std::string method,
                                                 platform::Json payload);
  void makeMainWebView();
  void publish();
  // Raises an event of the host's own, in a task of its own.
  void raise(std::string type, std::string data);
  bool isEmbedded(const platform::WebView& view) const { return embedded_ && &view == embedded_.get(); }
  // Runs a script through `run` in the view and waits for its outcome; an
  // error outcome when the view is gone.
  static platform::Task<platform::ScriptOutcome> runInPage(
      std::weak_ptr<platform::WebView> view, std::function<void(platform::WebView&, platform::ScriptDone)> run);

  // Embedded pages.
  platform::Json openBusinessPage(const platform::Json& payload);
  static platform::Task<platform::Json> injectIntoEmbedded(std::weak_ptr<DesktopWeb> weak, platform::Json payload);
  void showEmbedded(std::shared_ptr<platform::WebView> view);
  // Loads `url` in the embedded view; the load fails when nothing of it has arrived in kLoadTimeout.
  void loadEmbedded(const std::string& url);
  void loadTimedOut(const std::weak_ptr<platform::WebView>& view);
  void disarmLoadTimer();
  bool inEmbeddedScope(const DesktopUrl& url) const;
  void handleBusinessMessage(const platform::ScriptMessage& message);
  void handleEmbeddedFinish(platform::WebView& view);
  void handleProvisionalFailure(platform::WebView& view, const std::string& description);

  // WeChat sign-in.
  static platform::Task<platform::Json> authorizeWechat(std::weak_ptr<DesktopWeb> weak,
                                                        std::optional<std::string> binding);
  std::string wechatStartAddress() const;
  void handleWechatFinish(platform::WebView& view);
  static platform::Task<> requestWechatBinding(std::weak_ptr<DesktopWeb> weak, std::weak_ptr<platform::WebView> view,
                                               std::string token);
  static platform::Task<> readCenterSession(std::weak_ptr<DesktopWeb> weak, std::weak_ptr<platform::WebView> view);
  // Whether `view` is still the embedded page that a sign-in step started in.
  bool stillEmbedded(const std::weak_ptr<platform::WebView>& view) const;
  std::optional<platform::Continuation<platform::Json>> takeAuthorization();
  // Ends the pending sign-in with a value or an error; with none pending the outcome is dropped.
  void finishAuthorization(platform::Json value);
  void finishAuthorization(std::exception_ptr error);

  // Sign in with Apple.
  static platform::Task<platform::Json> appleLogin(std::weak_ptr<DesktopWeb> weak, platform::Json payload);
  bool appleSignInAvailable() const;

  std::shared_ptr<DesktopWebModel> model_;
  Environment environment_;
  std::shared_ptr<DesktopSystem> system_;
  std::shared_ptr<platform::AppleAuthorizer> apple_;
  std::string center_;
  std::string origin_;
  DesktopScheme scheme_;
  std::shared_ptr<platform::WebView> embedded_;
  std::optional<DesktopUrl> businessOrigin_;                     // the address that "web.open" opened
  std::optional<platform::Continuation<platform::Json>> oauth_;  // the pending WeChat sign-in
  std::optional<std::string> bindingToken_;                      // the account token of a pending "wechat.bind"
  const std::string callbackPath_ = "/privacy-policy";           // where both WeChat flows end
  std::optional<platform::Executor::TimerId> loadTimer_;
  std::shared_ptr<DesktopAppleSignIn> appleSignIn_;  // the Sign in with Apple request in progress
  bool visible_ = true;
  std::string error_;
  std::shared_ptr<platform::WebView> view_;  // made on first use, never replaced
};
