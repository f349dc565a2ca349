#pragma once
// HTTP requests as the system makes them: one transport per owner (the
// session's web-centre requests, the voice upload, the page proxy), each with
// its own time-outs, never following a redirect (the redirect answer itself
// is the response), TLS always verified.
//
// A call completes exactly once, on the main executor: with a response (any
// status) or with a URLError (transport failure, time-out, cancellation).
// The body is read up to the caller's limit; a longer body is not kept and
// the response says so, so that the caller can still map the status first.
//
//   auto response = co_await platform::perform(*transport, std::move(request), kMaxAnswerBytes);
//   if (response.status == 401) ...

#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "platform/Bytes.h"
#include "platform/Errors.h"
#include "platform/runtime/Task.h"

namespace platform {

using HttpHeaders = std::vector<std::pair<std::string, std::string>>;

// The value of a header, its name compared without regard to case.
std::optional<std::string> findHeader(const HttpHeaders& headers, std::string_view name);
// An HTTP token (RFC 9110): what a method or a field name may be made of.
bool isHttpToken(std::string_view text);

struct HttpRequest {
  std::string method = "GET";
  std::string url;
  HttpHeaders headers;
  std::optional<Bytes> body;  // none: the request has no body
  double timeout = 60;        // idle time-out of this request, seconds

  void setHeader(std::string name, std::string value);
  std::optional<std::string> header(std::string_view name) const;  // case-insensitive
};

struct HttpResponse {
  int status = 0;
  HttpHeaders headers;
  Bytes body;
  bool bodyExceededLimit = false;  // the body was longer than the limit and was dropped

  std::optional<std::string> header(std::string_view name) const;  // case-insensitive
};

using HttpResult = std::variant<HttpResponse, URLError>;

// A started request; cancelling it completes it with URLError cancelled
// (unless it has already completed).
class HttpCall {
 public:
  virtual ~HttpCall() = default;
  virtual void cancel() = 0;
};

struct HttpConfiguration {
  double requestTimeout = 60;  // seconds without progress before URLError timedOut
  double resourceTimeout = 0;  // seconds for the whole exchange; 0 means no limit
};

class HttpTransport {
 public:
  using Completion = std::function<void(HttpResult)>;
  virtual ~HttpTransport() = default;
  // Main thread. `done` runs once, posted to the main executor.
  virtual std::shared_ptr<HttpCall> start(HttpRequest request, std::size_t maxBodyBytes, Completion done) = 0;
};

// The platform's transport (libsoup on Linux); main thread. It trusts the
// system's anchors and, when one is set, the standard extra anchor.
std::shared_ptr<HttpTransport> standardHttpTransport(HttpConfiguration configuration);

// One more certificate (PEM) that the standard transports and WebSocket layer
// trust besides the system's: the demo world's own, set by the application in
// demo mode only, once at its start before any transport is made. Empty: none
// (the default). Verification itself is never turned off.
void setStandardTrustAnchor(std::string pem);
const std::string& standardTrustAnchor();

// Performs a request inside a task; throws the URLError of a failed exchange.
// Cancelling the task cancels the request.
Task<HttpResponse> perform(HttpTransport& transport, HttpRequest request, std::size_t maxBodyBytes);

}  // namespace platform
