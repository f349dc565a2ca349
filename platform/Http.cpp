/*
 * Looks up and sets headers, checks tokens, keeps the extra certificate and turns a callback
 * transport into an awaitable task. The certificate is one process-wide string without a lock.
 * perform suspends until the transport's completion resumes it, then returns the response or
 * throws the error.
 */
#include "platform/Http.h"

#include <strings.h>

namespace platform {

namespace {

std::string& trustAnchor() {
  // Built on first use, so it does not depend on the order in which static objects are
  // initialised.
  static std::string pem;
  return pem;
}

bool sameName(std::string_view a, std::string_view b) {
  // The views need not end in NUL, so the equal length also bounds the comparison.
  return a.size() == b.size() && ::strncasecmp(a.data(), b.data(), a.size()) == 0;
}

}  // namespace

void setStandardTrustAnchor(std::string pem) { trustAnchor() = std::move(pem); }
const std::string& standardTrustAnchor() { return trustAnchor(); }

bool isHttpToken(std::string_view text) {
  if (text.empty()) return false;
  for (char c : text) {
    bool alphanumeric = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
    if (!alphanumeric && std::string_view("!#$%&'*+-.^_`|~").find(c) == std::string_view::npos) return false;
  }
  return true;
}

std::optional<std::string> findHeader(const HttpHeaders& headers, std::string_view name) {
  for (const auto& [key, value] : headers) {
    if (sameName(key, name)) return value;
  }
  return std::nullopt;
}

// Replaces the first match in place, keeping its position and the spelling of its name; otherwise
// appends.
void HttpRequest::setHeader(std::string name, std::string value) {
  for (auto& [key, v] : headers) {
    if (sameName(key, name)) {
      v = std::move(value);
      return;
    }
  }
  headers.emplace_back(std::move(name), std::move(value));
}

std::optional<std::string> HttpRequest::header(std::string_view name) const { return findHeader(headers, name); }

std::optional<std::string> HttpResponse::header(std::string_view name) const { return findHeader(headers, name); }

Task<HttpResponse> perform(HttpTransport& transport, HttpRequest request, std::size_t maxBodyBytes) {
  std::shared_ptr<HttpCall> call;
  // The lambdas capture locals by reference, which works because the coroutine's frame keeps them
  // alive while it is suspended.
  auto start = [&](Continuation<HttpResult> continuation) {
    call = transport.start(std::move(request), maxBodyBytes,
                           [continuation](HttpResult result) { continuation.resume(std::move(result)); });
  };
  auto onCancel = [&call] {
    // `call` is empty until the transport has returned it.
    if (call) call->cancel();
  };
  HttpResult result = co_await withContinuation<HttpResult>(start, onCancel);
  if (auto* error = std::get_if<URLError>(&result)) throw *error;
  co_return std::move(std::get<HttpResponse>(result));
}

}  // namespace platform
