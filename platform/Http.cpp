#include "platform/Http.h"

#include <strings.h>

namespace platform {

namespace {

std::optional<std::string> find(const HttpHeaders& headers, std::string_view name) {
  for (const auto& [key, value] : headers) {
    if (key.size() == name.size() && ::strncasecmp(key.data(), name.data(), name.size()) == 0) return value;
  }
  return std::nullopt;
}

}  // namespace

void HttpRequest::setHeader(std::string name, std::string value) {
  for (auto& [key, v] : headers) {
    if (key.size() == name.size() && ::strncasecmp(key.data(), name.data(), name.size()) == 0) {
      v = std::move(value);
      return;
    }
  }
  headers.emplace_back(std::move(name), std::move(value));
}

std::optional<std::string> HttpRequest::header(std::string_view name) const { return find(headers, name); }

std::optional<std::string> HttpResponse::header(std::string_view name) const { return find(headers, name); }

Task<HttpResponse> perform(HttpTransport& transport, HttpRequest request, std::size_t maxBodyBytes) {
  std::shared_ptr<HttpCall> call;
  auto start = [&](Continuation<HttpResult> continuation) {
    call = transport.start(std::move(request), maxBodyBytes,
                           [continuation](HttpResult result) { continuation.resume(std::move(result)); });
  };
  auto onCancel = [&call] {
    if (call) call->cancel();
  };
  HttpResult result = co_await withContinuation<HttpResult>(start, onCancel);
  if (auto* error = std::get_if<URLError>(&result)) throw *error;
  co_return std::move(std::get<HttpResponse>(result));
}

}  // namespace platform
