/*
 * Bridges the callbacks of Apple's authorization sheet to one awaiting coroutine. authorize stores
 * its continuation in the object and starts the request; the first callback takes the continuation
 * out and settles it, and a later callback finds none and returns. A cancelled sheet resumes with
 * an empty result, while other errors and unusable credentials fail with DesktopFailure.
 */
#include "app/shell/DesktopAppleSignIn.h"

#include <algorithm>

#include "platform/Errors.h"
#include "platform/Json.h"
#include "platform/Text.h"

namespace {

// The bytes as UTF-8 text; none when they are empty or not UTF-8.
std::optional<std::string> textOf(const std::optional<platform::Bytes>& bytes) {
  if (!bytes || bytes->empty()) return std::nullopt;
  std::string text(bytes->begin(), bytes->end());
  if (!platform::text::isValidUTF8(text)) return std::nullopt;
  return text;
}

}  // namespace

bool DesktopAppleSignIn::isAvailable(const platform::AppleAuthorizer& authorizer) {
  auto value = authorizer.entitlement(kEntitlement);
  if (!value || !value->is_array()) return false;
  // Every item must be a string, so ["Default", 1] is refused although it holds "Default".
  bool strings = std::all_of(value->begin(), value->end(), [](const platform::Json& item) { return item.is_string(); });
  return strings && std::find(value->begin(), value->end(), platform::Json("Default")) != value->end();
}

std::shared_ptr<DesktopAppleSignIn> DesktopAppleSignIn::make(std::shared_ptr<platform::AppleAuthorizer> authorizer,
                                                             std::shared_ptr<platform::WebView> window,
                                                             std::string state) {
  // std::make_shared cannot reach the private constructor, hence the plain new.
  return std::shared_ptr<DesktopAppleSignIn>(
      new DesktopAppleSignIn(std::move(authorizer), std::move(window), std::move(state)));
}

// request_ copies state_, so state_ must stay declared before request_ in the class: members are
// initialised in the order of declaration, not of this list.
DesktopAppleSignIn::DesktopAppleSignIn(std::shared_ptr<platform::AppleAuthorizer> authorizer,
                                       std::shared_ptr<platform::WebView> window, std::string state)
    : authorizer_(std::move(authorizer)), window_(std::move(window)), state_(std::move(state)),
      request_{state_, state_} {}

platform::Task<DesktopAppleSignIn::Result> DesktopAppleSignIn::authorize(std::weak_ptr<DesktopAppleSignIn> weak) {
  auto show = [weak](platform::Continuation<Result> continuation) {
    auto self = weak.lock();
    if (!self) return continuation.fail(platform::CancellationError());
    // Stored before the request starts, so that an answer arriving while performRequest is still
    // running finds a continuation to settle.
    self->continuation_ = continuation;
    self->authorizer_->performRequest(self->request_, *self->window_, self);
  };
  Result result = co_await platform::withContinuation<Result>(std::move(show));
  co_return result;
}

std::optional<platform::Continuation<DesktopAppleSignIn::Result>> DesktopAppleSignIn::take() {
  auto taken = std::move(continuation_);
  // Moving from an optional leaves it engaged, so without this reset a second callback would take
  // a moved-from continuation.
  continuation_.reset();
  return taken;
}

void DesktopAppleSignIn::didCompleteWithAuthorization(const platform::AppleAuthorization& authorization) {
  auto continuation = take();
  if (!continuation) return;
  const auto& credential = authorization.appleID;
  auto code = credential ? textOf(credential->authorizationCode) : std::nullopt;
  auto token = credential ? textOf(credential->identityToken) : std::nullopt;
  // A credential that carries another state than the one sent is treated like one without a usable
  // code or token. Testing credential first keeps the dereference after it valid.
  if (!credential || credential->state != state_ || !code || !token)
    return continuation->fail(DesktopFailure(kInvalidCredential));
  continuation->resume(Result{{{"state", state_}, {"code", *code}, {"identity_token", *token}}});
}

void DesktopAppleSignIn::didCompleteWithError(const platform::AppleAuthorizationError& error) {
  auto continuation = take();
  if (!continuation) return;
  if (error.code == platform::AppleAuthorizationError::kCanceled) return continuation->resume(Result{});
  continuation->fail(DesktopFailure(kFailed));
}
