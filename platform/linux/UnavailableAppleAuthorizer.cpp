/*
 * Reports entitlements as absent and answers a request with kUnknown through the main executor, so
 * the delegate is not called from inside performRequest.
 */
#include "platform/linux/UnavailableAppleAuthorizer.h"

#include "platform/Json.h"
#include "platform/runtime/Executor.h"

namespace platform {

std::optional<Json> UnavailableAppleAuthorizer::entitlement(const std::string&) const { return std::nullopt; }

void UnavailableAppleAuthorizer::performRequest(const AppleIDRequest&, WebView&,
                                                std::weak_ptr<AppleAuthorizationDelegate> delegate) {
  // The weak pointer is locked when the task runs, so a delegate gone by then gets nothing.
  mainExecutor().post([delegate] {
    if (auto d = delegate.lock()) d->didCompleteWithError({AppleAuthorizationError::kUnknown});
  });
}

std::shared_ptr<AppleAuthorizer> systemAppleAuthorizer() {
  static const auto instance = std::make_shared<UnavailableAppleAuthorizer>();
  return instance;
}

}  // namespace platform
