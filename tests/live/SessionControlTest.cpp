/*
 * Checks how a session builds its web-centre requests and turns what comes back into JSON or a
 * failure. On the scripted transport a test spawns the send, runs the executor until idle so that
 * the request is waiting, answers or fails it by index, and runs the executor again so that the
 * coroutine can record its outcome. The last group sends through libsoup to a loopback HTTPS
 * server, where size limits and redirects meet a real client.
 */
#include <gtest/gtest.h>

#include "app/live/QuorvaneLiveControlFailure.h"
#include "platform/linux/SoupHttpTransport.h"
#include "tests/live/SessionFixture.h"
#include "tests/support/LoopbackHttpsServer.h"
#include "tests/support/TestCertificate.h"

using platform::Json;

namespace {

// Expected both when no account is configured and when the path cannot form a valid address.
const std::string kNotSignedIn = "请先登录当前企业";
// Shared by both kinds of control failure, so only the kind and code tell a denial from an
// unavailable centre.
const std::string kUnconfirmed = "企业翻译状态未能确认，请检查网络或登录状态";

// What `send` ended with, as short text: the answer's JSON, or the failure.
struct Outcome {
  bool done = false;
  std::string text;
};

// Runs one send to its end and flattens the result to text, so that a table can compare it. The
// coroutine writes through `out` after it resumes, so the Outcome must outlive the task.
platform::Task<> sendOnce(std::weak_ptr<QuorvaneLiveSession> session, platform::HttpRequest request, Outcome* out) {
  try {
    auto answer = co_await QuorvaneLiveSession::send(session, std::move(request));
    out->text = platform::json::dump(answer);
  } catch (const QuorvaneLiveControlFailure& failure) {
    EXPECT_EQ(std::string(failure.what()), kUnconfirmed);
    out->text = failure.kind() == QuorvaneLiveControlFailure::Kind::denied ? "denied " + failure.code() : "unavailable";
  } catch (const Json::parse_error&) {
    out->text = "parse error";
  } catch (const platform::URLError& error) {
    out->text = "url error " + std::to_string(static_cast<int>(error.code()));
  }
  // Reached after an answer and after each failure caught above. An exception of another type
  // skips it, and the caller's check of `done` then fails.
  out->done = true;
}

class SessionControl : public SessionFixture {};

TEST_F(SessionControl, RequestsCarryTheIdentityAndABodyOnlyWhenGiven) {
  configure();
  auto plain = session->makeRequest("/api/live-translation/sessions/live_ab12/stop", "POST");
  EXPECT_EQ(plain.method, "POST");
  EXPECT_EQ(plain.url, "https://center.example/api/live-translation/sessions/live_ab12/stop");
  EXPECT_EQ(plain.timeout, 60);
  EXPECT_EQ(plain.headers, (platform::HttpHeaders{
                               {"Authorization", "Bearer token-1"}, {"X-Org-ID", "org-1"}, {"X-AI-Consent", "1"}}));
  EXPECT_FALSE(plain.body);

  auto withBody = session->makeRequest("/api/x", "PATCH", Json{{"local", "zh"}, {"peer", "en/us"}});
  EXPECT_EQ(withBody.method, "PATCH");
  EXPECT_EQ(withBody.header("Content-Type"), "application/json");
  ASSERT_TRUE(withBody.body);
  // The exact bytes are compared: compact JSON, with the slash in "en/us" left unescaped.
  EXPECT_EQ(std::string(withBody.body->begin(), withBody.body->end()), R"({"local":"zh","peer":"en/us"})");
}

TEST_F(SessionControl, NoRequestIsMadeWithoutAnAccountOrAValidAddress) {
  // The first pass fails for want of an account. The other two run with one, so there the space
  // and the control character are what is refused.
  for (const char* path : {"/api/stop", "/api/has space", "/api/\x01"}) {
    try {
      session->makeRequest(path, "POST");
      FAIL() << "made a request for " << path;
    } catch (const QuorvaneLiveError& error) {
      EXPECT_EQ(error.message(), kNotSignedIn);
    }
    // Signs in after the first pass only; from then on `configured` is true.
    if (!session->configured) configure();
  }
  EXPECT_TRUE(http->calls.empty());
}

TEST_F(SessionControl, ABodyThatIsNotTextFailsWithTheSerialisersError) {
  configure();
  // A lone 0xff byte is not valid UTF-8. The error leaves makeRequest itself, before there is a
  // request to send.
  EXPECT_THROW(session->makeRequest("/api/x", "POST", Json{{"reason", "\xff"}}), Json::type_error);
}

// One scripted answer and the text sendOnce should make of it. `name` becomes part of the test's
// name, so it must be unique and hold only letters, digits and underscores.
struct StatusCase {
  std::string name;
  int status;
  std::string body;
  std::string outcome;
};
QUORVANE_PRINT_BY_NAME(StatusCase)

class ControlAnswer : public SessionControl, public ::testing::WithParamInterface<StatusCase> {};

TEST_P(ControlAnswer, MapsStatusAndBody) {
  const auto& c = GetParam();
  configure();
  Outcome outcome;
  platform::spawn(sendOnce(session, session->makeRequest("/api/x", "POST"), &outcome));
  // Lets the coroutine run up to its wait for the transport; without this there is no request 0 to
  // answer.
  main.runUntilIdle();
  http->answer(0, c.status, c.body);
  main.runUntilIdle();
  ASSERT_TRUE(outcome.done);
  EXPECT_EQ(outcome.text, c.outcome);
}

// With 200 or 201 the body decides: an object is returned, other valid JSON is unavailable, and
// text that does not parse throws. The remaining statuses decide alone, even with "{}" as the
// body; 429 is the 4xx row that counts as unavailable and not as denied. The oversized body is
// 1048577 spaces, which would be a parse error if it were parsed, so "unavailable" shows that size
// is judged first.
INSTANTIATE_TEST_SUITE_P(
    Statuses, ControlAnswer,
    ::testing::Values(StatusCase{"ok_object", 200, R"({"stop_reason":"call_ended"})", R"({"stop_reason":"call_ended"})"},
                      StatusCase{"ok_empty_object", 200, "{}", "{}"},
                      StatusCase{"created", 201, "{}", "{}"},
                      StatusCase{"ok_array", 200, "[]", "unavailable"},
                      StatusCase{"ok_string", 200, R"("done")", "unavailable"},
                      StatusCase{"ok_empty_body", 200, "", "parse error"},
                      StatusCase{"ok_malformed", 200, "{", "parse error"},
                      StatusCase{"ok_object_then_nul", 200, std::string(R"({"stop_reason":"x"})") + '\0' + "\xff",
                                 "parse error"},
                      StatusCase{"ok_number_beyond_a_double", 200, R"({"remaining_seconds":1e400})", "parse error"},
                      StatusCase{"ok_nested_too_deep", 200,
                                 "{\"a\":" + std::string(100000, '[') + std::string(100000, ']') + "}", "parse error"},
                      StatusCase{"unauthorised", 401, "{}", "denied auth_expired"},
                      StatusCase{"forbidden", 403, "", "denied admin_disabled"},
                      StatusCase{"bad_request", 400, "", "denied cloud_error"},
                      StatusCase{"not_found", 404, "", "denied cloud_error"},
                      StatusCase{"unprocessable", 422, "{}", "denied cloud_error"},
                      StatusCase{"client_error_499", 499, "", "denied cloud_error"},
                      StatusCase{"rate_limited", 429, "", "unavailable"},
                      StatusCase{"redirect", 302, "", "unavailable"},
                      StatusCase{"not_modified", 304, "", "unavailable"},
                      StatusCase{"server_error", 500, "{}", "unavailable"},
                      StatusCase{"unavailable", 503, "", "unavailable"},
                      StatusCase{"ok_just_over_1_MiB", 200, std::string(1048577, ' '), "unavailable"}),
    [](const auto& info) { return info.param.name; });

TEST_F(SessionControl, ATransportFailureIsThrownAsItCame) {
  configure();
  Outcome out;
  platform::spawn(sendOnce(session, session->makeRequest("/api/x", "POST"), &out));
  main.runUntilIdle();
  // The limit of 1 MiB travels with the request, so the transport knows it before a body arrives.
  EXPECT_EQ(http->calls.at(0)->maxBodyBytes, 1048576u);
  http->fail(0, platform::URLError::Code::timedOut);
  main.runUntilIdle();
  EXPECT_EQ(out.text, "url error -1001");
}

// The real libsoup client against a loopback web centre.
class SessionControlOverHttps : public SessionControl {
 protected:
  void SetUp() override {
    SessionControl::SetUp();
    // This session talks to the loopback server through the platform's client.
    session = std::make_shared<QuorvaneLiveSession>(
        services(dspQueue, std::make_shared<platform::SoupHttpTransport>(
                               platform::HttpConfiguration{8, 10}, testing_support::TestCertificate::localhost().certificatePem)));
    session->configure("u-1", "org-1", server.origin(), "token-1");
  }

  // The answer comes over a real socket, so this waits for `done`; an idle executor would not mean
  // that the answer is in.
  Outcome sendReal(const std::string& path) {
    Outcome outcome;
    platform::spawn(sendOnce(session, session->makeRequest(path, "POST", Json{{"reason", "user_stop"}}), &outcome));
    EXPECT_TRUE(main.runUntil([&] { return outcome.done; }));
    return outcome;
  }

  // Builds a valid object of exactly `bytes` bytes. The opening text takes 35 and the closing
  // quote and brace 2, so 1048576 needs 1048539 of padding. `bytes` must be at least 37, or the
  // unsigned subtraction wraps.
  static std::string objectOfSize(std::size_t bytes) {
    std::string text = R"({"stop_reason":"call_ended","pad":")";
    text += std::string(bytes - text.size() - 2, 'x');
    return text + "\"}";
  }

  testing_support::LoopbackHttpsServer server{[](const testing_support::ReceivedRequest& r) {
    // The target would get the default 200 object below, so a followed redirect would show up as
    // JSON and as a second request.
    if (r.path == "/redirect") return testing_support::CannedResponse{302, {{"Location", "/api/answer"}}, ""};
    if (r.path == "/exactly-1-MiB") return testing_support::CannedResponse{200, {}, objectOfSize(1048576)};
    if (r.path == "/over-1-MiB") return testing_support::CannedResponse{200, {}, objectOfSize(1048577)};
    return testing_support::CannedResponse{200, {}, R"({"stop_reason":"call_ended"})"};
  }};
};

TEST_F(SessionControlOverHttps, AnswersUpTo1MiBAreReadAndLargerOnesRefused) {
  auto exact = sendReal("/exactly-1-MiB");
  // The size survives parsing and writing back because the object was compact to begin with.
  EXPECT_EQ(exact.text.size(), 1048576u);
  EXPECT_EQ(exact.text.rfind(R"({"pad":")", 0), 0u);  // written back with its keys in order
  EXPECT_EQ(sendReal("/over-1-MiB").text, "unavailable");
}

TEST_F(SessionControlOverHttps, ARedirectIsTheAnswerAndIsNeverFollowed) {
  EXPECT_EQ(sendReal("/redirect").text, "unavailable");
  auto received = server.requests();
  ASSERT_EQ(received.size(), 1u);
  EXPECT_EQ(received[0].path, "/redirect");
  EXPECT_EQ(received[0].method, "POST");
  EXPECT_EQ(received[0].header("Authorization"), "Bearer token-1");
  EXPECT_EQ(received[0].header("X-Org-ID"), "org-1");
  EXPECT_EQ(received[0].header("X-AI-Consent"), "1");
  EXPECT_EQ(received[0].header("Content-Type"), "application/json");
  EXPECT_EQ(received[0].body, R"({"reason":"user_stop"})");
}

}  // namespace
