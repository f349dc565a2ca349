#pragma once
// The authoriser of a desktop without Sign in with Apple: the program has no
// entitlements, and a request ends at once (on the next main-loop turn) with
// an error that is not a cancellation.

#include "platform/AppleAuthorization.h"

namespace platform {

class UnavailableAppleAuthorizer final : public AppleAuthorizer {
 public:
  std::optional<Json> entitlement(const std::string& name) const override;
  void performRequest(const AppleIDRequest& request, WebView& anchor,
                      std::weak_ptr<AppleAuthorizationDelegate> delegate) override;
};

}  // namespace platform
