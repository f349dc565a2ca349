// The voice sample's upload to the web centre's voices.

#include <exception>
#include <utility>
#include <variant>

#include "app/audio/QuorvaneVoiceSample.h"
#include "platform/ApplicationActivity.h"
#include "platform/Crypto.h"
#include "platform/Errors.h"
#include "platform/Json.h"
#include "platform/Text.h"
#include "platform/Url.h"

namespace {

// Sends the graded sample to the web centre as one POST and turns the answer into the returned
// text or a thrown failure. The request is built once the checks on application, consent, sample
// and account pass; a coroutine then marks the object as uploading and waits for the transport.
// During the wait it holds the object weakly, and afterwards it compares generations so that a
// reset in between is respected. Object and coroutine share the upload session, so either can
// cancel the transfer.
constexpr std::size_t kMaxNameCharacters = 40;
constexpr std::size_t kMaxOrgCharacters = 256;
constexpr std::size_t kMaxTokenCharacters = 16384;
constexpr std::size_t kMaxMessageCharacters = 240;

constexpr const char* kConsentFirst = "请先确认声音授权，再明确上传";
constexpr const char* kRecordFirst = "请先录制合格的10–20秒音色样本";
constexpr const char* kInvalidAccount = "请登录并使用有效的企业与 HTTPS Center";
constexpr const char* kInvalidAddress = "音色上传地址无效";
constexpr const char* kAnswerTooLargeOrInvalid = "音色回执过大或格式无效，请刷新列表核对";
constexpr const char* kAnswerTooLarge = "音色回执过大，请刷新列表核对";
constexpr const char* kAnswerUnusable = "音色回执无法处理，请刷新列表核对";
constexpr const char* kUploadRefused = "音色上传未完成，请刷新列表核对权限和额度";
constexpr const char* kUploadCancelled = "上传已取消，请刷新音色列表核对云端结果";
constexpr const char* kUploadUnfinished = "上传未完成，请刷新音色列表后再重试";

// The org and token travel in headers: a line break in them would add headers.
bool validHeaderText(const std::string& text, std::size_t maxCharacters) {
  return !text.empty() && platform::text::characterCount(text) <= maxCharacters &&
         !platform::text::hasControlCharacter(text);
}

// An answer that says it is longer than the limit; an unknown length passes.
bool announcesMoreThan(const platform::HttpResponse& response, std::size_t limit) {
  auto length = response.header("Content-Length");
  if (!length || length->empty() || length->find_first_not_of("0123456789") != std::string::npos) return false;
  // Eighteen digits fit in 64 bits, so the conversion cannot overflow; a longer text counts as too
  // much without being converted. With a limit of 65536, "65536" passes and "65537" does not.
  return length->size() > 18 || std::stoull(*length) > limit;
}

// The web centre's own reason, or the general text.
std::string refusalText(const platform::Json& answer) {
  if (const auto* detail = platform::json::object(answer, "detail")) {
    if (auto message = platform::json::string(*detail, "message"))
      return platform::text::characterPrefix(*message, kMaxMessageCharacters);
  }
  return kUploadRefused;
}

// Rethrows the stored error to sort it by type: a cancellation arrives either as the task's own
// error or as a network error with the cancelled code.
bool isCancellation(const std::exception_ptr& error) {
  try {
    std::rethrow_exception(error);
  } catch (const platform::CancellationError&) {
    return true;
  } catch (const platform::URLError& failure) {
    return failure.code() == platform::URLError::Code::cancelled;
  } catch (...) {
    return false;
  }
}

}  // namespace

void QuorvaneVoiceSample::UploadSession::invalidate() {
  // A second call finds both pointers empty and does nothing, so the coroutine can invalidate a
  // session that a reset has already ended.
  if (call) call->cancel();
  call.reset();
  transport.reset();
}

// Changes nothing in the object, so a refusal leaves the sample as it was. The first failing check
// decides the text the user sees.
platform::HttpRequest QuorvaneVoiceSample::uploadRequest(const std::string& centerURL, const std::string& orgID,
                                                         const std::string& token, const std::string& name,
                                                         bool consent) const {
  if (!platform::applicationActivity().isActive()) throw QuorvaneLiveError(kReturnToAppMessage);
  if (!consent) throw QuorvaneLiveError(kConsentFirst);
  const bool qualified = quality_ && platform::json::boolean(*quality_, "acceptable") == true &&
                         platform::json::boolean(*quality_, "recommendedLength") == true;
  if (preparing_ || state_ != "ready" || !sample_ || !qualified) throw QuorvaneLiveError(kRecordFirst);

  // Counted after trimming, so surrounding spaces do not use up the 40 characters.
  const std::string voiceName = platform::text::trimmed(name);
  if (voiceName.empty() || platform::text::characterCount(voiceName) > kMaxNameCharacters ||
      !validHeaderText(orgID, kMaxOrgCharacters) || !validHeaderText(token, kMaxTokenCharacters) ||
      requestID_.empty())
    throw QuorvaneLiveError(kInvalidAccount);
  const auto center = platform::Url::parse(centerURL);
  // Accepts https with a host and perhaps a port. A lone "/" passes, while a path such as "/app",
  // a query, a fragment or user info is refused, because the address below is built from the
  // authority alone.
  if (!center || center->scheme != "https" || !center->hasHost || center->host.empty() || center->hasUserInfo() ||
      center->query || center->fragment || !(center->path.empty() || center->path == "/"))
    throw QuorvaneLiveError(kInvalidAccount);

  // Every piece is percent-encoded outside the unreserved characters, so a
  // name with "&", "=", "+" or "#" stays one value. A host with escapes makes
  // no address: decoded, it could name another host.
  const std::string url = platform::buildUrl("https", center->authority(), {"api", "live-translation", "voices"},
                                             {{"name", voiceName}});
  // Parsing the finished address again confirms that it still names the host and port the caller
  // gave.
  const auto built = platform::Url::parse(url);
  if (center->host.find('%') != std::string::npos || !built || built->host != center->host ||
      built->port != center->port)
    throw QuorvaneLiveError(kInvalidAddress);

  platform::HttpRequest request;
  request.method = "POST";
  request.url = url;
  request.timeout = kUploadTimeoutSeconds;
  request.setHeader("Authorization", "Bearer " + token);
  request.setHeader("X-Org-ID", orgID);
  request.setHeader("X-AI-Consent", "1");
  request.setHeader("X-Voice-Consent", "1");
  request.setHeader("X-Voice-Sample-Origin", origin_);
  request.setHeader("Idempotency-Key", requestID_);
  request.setHeader("Content-Type", "audio/wav");
  request.body = wavFile(*sample_);  // moved into the transport, which wipes it when the transfer ends
  return request;
}

platform::Task<std::string> QuorvaneVoiceSample::upload(std::string centerURL, std::string orgID, std::string token,
                                                        std::string name, bool consent) {
  // The weak reference keeps a waiting upload from prolonging the object's life; the strings are
  // moved so that the coroutine owns them after the caller returns.
  return uploading(weak_from_this(), std::move(centerURL), std::move(orgID), std::move(token), std::move(name),
                   consent);
}

platform::Task<std::string> QuorvaneVoiceSample::uploading(std::weak_ptr<QuorvaneVoiceSample> weak,
                                                           std::string centerURL, std::string orgID,
                                                           std::string token, std::string name, bool consent) {
  std::uint64_t generation = 0;
  auto session = std::make_shared<UploadSession>();
  platform::HttpRequest request;
  {
    auto self = weak.lock();
    if (!self) throw platform::CancellationError();
    // A refusal here, or a failing transport factory, throws before the state is touched and
    // outside the try below, so nothing has to be restored.
    request = self->uploadRequest(centerURL, orgID, token, name, consent);
    session->transport =
        self->makeUploadTransport_(platform::HttpConfiguration{kUploadTimeoutSeconds, kUploadTimeoutSeconds});
    generation = self->generation_;
    // Session and generation are in place before publishing, because the callback may call reset,
    // which has to find the session to cancel it.
    self->uploadSession_ = session;
    self->state_ = "uploading";
    self->message_.clear();
    self->publish();
  }

  // A reset from inside that publish has already invalidated the session.
  auto start = [&](platform::Continuation<platform::HttpResult> continuation) {
    if (!session->transport) return continuation.resume(platform::URLError(platform::URLError::Code::cancelled));
    session->call = session->transport->start(
        std::move(request), kMaxAnswerBytes,
        [continuation](platform::HttpResult result) { continuation.resume(std::move(result)); });
    // A cancellation that came before the call existed found nothing to cancel, so it is passed on
    // here.
    if (platform::isCancelled()) session->call->cancel();
  };
  auto cancel = [session] {
    if (session->call) session->call->cancel();
  };
  platform::HttpResult result = co_await platform::withContinuation<platform::HttpResult>(start, cancel);
  if (request.body) platform::crypto::wipe(*request.body);  // never handed to a session

  auto self = weak.lock();
  try {
    if (const auto* failure = std::get_if<platform::URLError>(&result)) throw *failure;
    const auto& response = std::get<platform::HttpResponse>(result);
    if (announcesMoreThan(response, kMaxAnswerBytes)) throw QuorvaneLiveError(kAnswerTooLargeOrInvalid);
    // Past this test self is not null and still holds the sample that was sent, which the rest of
    // the block relies on.
    if (!self || self->generation_ != generation) throw platform::CancellationError();
    if (response.bodyExceededLimit) throw QuorvaneLiveError(kAnswerTooLarge);
    // Even when the web centre took the sample: the same idempotency key makes a retry safe.
    if (!platform::applicationActivity().isActive()) throw QuorvaneLiveError(kReturnToAppMessage);
    std::string text(response.body.begin(), response.body.end());
    const auto answer = platform::json::read(text);  // a refused answer throws the reader's own error
    if (!answer.is_object() || !platform::text::isValidUTF8(text)) throw QuorvaneLiveError(kAnswerUnusable);
    // Tested after parsing, so that the refusal can quote the centre's own message; a refusal
    // whose body is not JSON ends in the reader's error instead.
    if (response.status < 200 || response.status > 299) throw QuorvaneLiveError(refusalText(answer));
    // Released first so that reset finds no running upload. Since reset moves the generation, a
    // later failure would not bring back "ready" for a sample that is gone.
    self->uploadSession_.reset();
    self->reset();  // wipes the sample the web centre now holds
    session->invalidate();
    co_return text;
  } catch (...) {
    // After a reset the generation differs and the newer state is left alone. Otherwise the sample
    // and its request key stay for another attempt.
    if (self && self->generation_ == generation) {
      self->uploadSession_.reset();
      self->state_ = "ready";
      // The published state carries one of two general texts; the precise error reaches the caller
      // through the rethrow.
      self->message_ = isCancellation(std::current_exception()) ? kUploadCancelled : kUploadUnfinished;
      self->publish();
    }
    session->invalidate();
    throw;
  }
}
