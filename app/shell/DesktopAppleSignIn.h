#pragma once
// One Sign in with Apple request: it asks the system's sheet for an Apple ID
// credential whose state (and nonce) is the state that the page sent, and
// turns the sheet's first answer into one awaited result.
//
//   if (!DesktopAppleSignIn::isAvailable(*authorizer)) throw DesktopFailure(...);
//   auto signIn = DesktopAppleSignIn::make(authorizer, window, state);
//   auto result = co_await DesktopAppleSignIn::authorize(signIn);  // none: the user closed the sheet
//
// The web host keeps the object for as long as the request runs; once it is
// gone, a waiting authorize ends with CancellationError. Main thread only.

#include <map>
#include <memory>
#include <optional>
#include <string>

#include "platform/AppleAuthorization.h"
#include "platform/Web.h"
#include "platform/runtime/Task.h"

class DesktopAppleSignIn final : public platform::AppleAuthorizationDelegate,
                                 public std::enable_shared_from_this<DesktopAppleSignIn> {
 public:
  static constexpr const char* kEntitlement = "com.apple.developer.applesignin";
  static constexpr const char* kInvalidCredential = "Apple 授权未返回有效凭据，请重试";
  static constexpr const char* kFailed = "Apple 授权失败，请重试";

  // "state", "code" and "identity_token"; none when the user cancelled.
  using Result = std::optional<std::map<std::string, std::string>>;

  // Whether the program's entitlement allows the sheet: an array of strings holding "Default".
  static bool isAvailable(const platform::AppleAuthorizer& authorizer);
  static std::shared_ptr<DesktopAppleSignIn> make(std::shared_ptr<platform::AppleAuthorizer> authorizer,
                                                  std::shared_ptr<platform::WebView> window, std::string state);

  DesktopAppleSignIn(const DesktopAppleSignIn&) = delete;
  DesktopAppleSignIn& operator=(const DesktopAppleSignIn&) = delete;

  // Shows the sheet and waits for its first answer; throws DesktopFailure.
  static platform::Task<Result> authorize(std::weak_ptr<DesktopAppleSignIn> weak);

  void didCompleteWithAuthorization(const platform::AppleAuthorization& authorization) override;
  void didCompleteWithError(const platform::AppleAuthorizationError& error) override;

 private:
  DesktopAppleSignIn(std::shared_ptr<platform::AppleAuthorizer> authorizer, std::shared_ptr<platform::WebView> window,
                     std::string state);
  // The waiting authorize, taken out so that only the first answer counts.
  std::optional<platform::Continuation<Result>> take();

  std::shared_ptr<platform::AppleAuthorizer> authorizer_;
  std::shared_ptr<platform::WebView> window_;
  std::string state_;
  platform::AppleIDRequest request_;
  std::optional<platform::Continuation<Result>> continuation_;
};
