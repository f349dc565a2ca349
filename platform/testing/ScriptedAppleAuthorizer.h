#pragma once
// An Apple authoriser for tests: the entitlement is what the test sets, and
// each request is kept so that the test can play the sheet's answers, as
// often as it likes.
//
//   authorizer->entitlementValue = platform::Json::array({"Default"});
//   ...
//   authorizer->requests.at(0).delegate.lock()->didCompleteWithError({1001});

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/AppleAuthorization.h"
#include "platform/Json.h"

namespace platform {

class ScriptedAppleAuthorizer final : public AppleAuthorizer {
 public:
  struct Request {
    AppleIDRequest request;
    WebView* anchor = nullptr;
    std::weak_ptr<AppleAuthorizationDelegate> delegate;
  };

  std::optional<Json> entitlement(const std::string& name) const override {
    entitlementsRead.push_back(name);
    return entitlementValue;
  }
  void performRequest(const AppleIDRequest& request, WebView& anchor,
                      std::weak_ptr<AppleAuthorizationDelegate> delegate) override {
    requests.push_back({request, &anchor, std::move(delegate)});
  }

  std::optional<Json> entitlementValue;
  mutable std::vector<std::string> entitlementsRead;
  std::vector<Request> requests;
};

}  // namespace platform
