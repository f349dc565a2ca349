#pragma once
// Sign in with Apple: the system's authorisation sheet for one Apple ID
// request, and the entitlement that lets a program ask for it.
//
// This platform has no Sign in with Apple. systemAppleAuthorizer() reads no
// entitlements, so the system reports the sheet unavailable and never asks
// for it; one asked for anyway ends with an error. ScriptedAppleAuthorizer
// (platform/testing) lets a test play the sheet.
//
//   if (auto value = authorizer.entitlement("com.apple.developer.applesignin")) ...
//   authorizer.performRequest({state, state}, window, weak_from_this());

#include <memory>
#include <optional>
#include <string>

#include "platform/Bytes.h"
#include "platform/JsonFwd.h"

namespace platform {

class WebView;

// An Apple ID request without scopes: neither name nor e-mail.
struct AppleIDRequest {
  std::string state;
  std::string nonce;
};

// What the sheet gave back for an Apple ID: each part may be missing.
struct AppleIDCredential {
  std::optional<std::string> state;
  std::optional<Bytes> authorizationCode;
  std::optional<Bytes> identityToken;
};

struct AppleAuthorization {
  std::optional<AppleIDCredential> appleID;  // none: a credential of another kind
};

struct AppleAuthorizationError {
  static constexpr int kCanceled = 1001;  // the user closed the sheet
  static constexpr int kUnknown = 1000;
  int code = kUnknown;
};

// Hears how one request ended, on the main thread, never inside performRequest.
class AppleAuthorizationDelegate {
 public:
  virtual ~AppleAuthorizationDelegate() = default;
  virtual void didCompleteWithAuthorization(const AppleAuthorization& authorization) = 0;
  virtual void didCompleteWithError(const AppleAuthorizationError& error) = 0;
};

class AppleAuthorizer {
 public:
  virtual ~AppleAuthorizer() = default;
  // The running program's entitlement `name`, as a JSON value; none when the
  // program has none or its entitlements cannot be read.
  virtual std::optional<Json> entitlement(const std::string& name) const = 0;
  // Main thread. Shows the sheet for `request` over the window of `anchor`.
  virtual void performRequest(const AppleIDRequest& request, WebView& anchor,
                              std::weak_ptr<AppleAuthorizationDelegate> delegate) = 0;
};

// The platform's authoriser (one per process).
std::shared_ptr<AppleAuthorizer> systemAppleAuthorizer();

}  // namespace platform
