// Web-centre control requests: one authorised request frame and one answer
// mapping, shared by the stop report and the live language change.

#include "app/live/QuorvaneLiveControlFailure.h"
#include "app/live/QuorvaneLiveSession.h"
#include "platform/Url.h"

namespace {

constexpr std::size_t kMaxAnswerBytes = 1024 * 1024;  // larger answers are refused as they stream in
constexpr double kRequestTimeoutSeconds = 60;         // the session's 10 s resource time-out comes first

}  // namespace

platform::HttpRequest QuorvaneLiveSession::makeRequest(const std::string& path, const std::string& method,
                                                       const std::optional<platform::Json>& body) const {
  const char* const kNotSignedIn = "请先登录当前企业";
  if (!configured) throw QuorvaneLiveError(kNotSignedIn);
  std::string url = center + path;
  if (!platform::Url::parse(url)) throw QuorvaneLiveError(kNotSignedIn);

  platform::HttpRequest request;
  request.method = method;
  request.url = std::move(url);
  request.timeout = kRequestTimeoutSeconds;
  request.setHeader("Authorization", "Bearer " + bearer);
  request.setHeader("X-Org-ID", org);
  request.setHeader("X-AI-Consent", "1");
  if (body) {
    // Strict: text that is not UTF-8 fails here rather than being altered.
    std::string text = body->dump();
    request.body = platform::Bytes(text.begin(), text.end());
    request.setHeader("Content-Type", "application/json");
  }
  return request;
}

platform::Task<platform::HttpResponse> QuorvaneLiveSession::exchange(std::weak_ptr<QuorvaneLiveSession> weak,
                                                                     platform::HttpRequest request) {
  std::shared_ptr<platform::HttpTransport> transport;
  if (auto self = weak.lock()) transport = self->http;
  if (!transport) throw QuorvaneLiveControlFailure::unavailable();
  auto response = co_await platform::perform(*transport, std::move(request), kMaxAnswerBytes);

  int status = response.status;
  if (status == 401) throw QuorvaneLiveControlFailure::denied("auth_expired");
  if (status == 403) throw QuorvaneLiveControlFailure::denied("admin_disabled");
  if (status >= 400 && status <= 499 && status != 429) throw QuorvaneLiveControlFailure::denied("cloud_error");
  if (status < 200 || status > 299 || response.bodyExceededLimit) throw QuorvaneLiveControlFailure::unavailable();
  co_return response;
}

platform::Json QuorvaneLiveSession::answerObject(const platform::Bytes& body) {
  // A malformed (or empty) body, whatever is wrong with it, throws the parser's own error.
  auto answer = platform::json::read(std::string_view(reinterpret_cast<const char*>(body.data()), body.size()));
  if (!answer.is_object()) throw QuorvaneLiveControlFailure::unavailable();
  return answer;
}

platform::Task<platform::Json> QuorvaneLiveSession::send(std::weak_ptr<QuorvaneLiveSession> weak,
                                                         platform::HttpRequest request) {
  auto response = co_await exchange(std::move(weak), std::move(request));
  co_return answerObject(response.body);
}
