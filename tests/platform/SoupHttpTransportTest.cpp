/*
 * Sends requests through SoupHttpTransport to a loopback HTTPS server and checks both ends of the
 * exchange. A test calls send, which spawns run as a coroutine and drives the main executor until
 * the Outcome is marked done. The path picks the canned answer, and the server's list of received
 * requests shows what actually reached it.
 */
#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "platform/Http.h"
#include "platform/linux/SoupHttpTransport.h"
#include "platform/testing/ManualExecutor.h"
#include "tests/support/LoopbackHttpsServer.h"
#include "tests/support/TestCertificate.h"

using namespace platform;
using testing_support::CannedResponse;
using testing_support::LoopbackHttpsServer;
using testing_support::ReceivedRequest;

namespace {

// done is set last, so once it is true either response or error has been filled in.
struct Outcome {
  std::optional<HttpResponse> response;
  std::optional<URLError::Code> error;
  bool done = false;
};

// Turns a URLError into data the test can compare. Other exceptions are not caught and would skip
// the line that sets done. transport and out are plain pointers, so both must outlive the
// coroutine.
Task<> run(HttpTransport* transport, HttpRequest request, std::size_t limit, Outcome* out) {
  try {
    out->response = co_await perform(*transport, std::move(request), limit);
  } catch (const URLError& e) {
    out->error = e.code();
  }
  out->done = true;
}

// Requests through the real libsoup client to a loopback HTTPS server.
struct SoupHttp : ::testing::Test {
  // Declared before scope, which refers to it, so it is built first and destroyed last.
  ManualExecutor main;
  ScopedMainExecutor scope{main};
  LoopbackHttpsServer server{[](const ReceivedRequest& r) { return answer(r); }};

  static CannedResponse answer(const ReceivedRequest& r) {
    // Following this redirect would show up twice: /elsewhere falls through to the 200 answer
    // below, and the server would record a second request.
    if (r.path == "/redirect") return {302, {{"Location", "/elsewhere"}}, ""};
    if (r.path == "/big") return {200, {}, std::string(1024, 'x')};
    return {200, {{"X-Echo-Method", r.method}}, R"({"ok":true})"};
  }

  Outcome send(const std::string& path, bool trustServer = true, std::size_t limit = 4096) {
    SoupHttpTransport transport({8, 10}, trustServer ? testing_support::TestCertificate::localhost().certificatePem : "");
    HttpRequest request;
    request.method = "POST";
    request.url = server.origin() + path;
    request.setHeader("Authorization", "Bearer token");
    request.setHeader("Content-Type", "application/json");
    request.body = Bytes{'{', '}'};
    Outcome outcome;
    auto handle = spawn(run(&transport, request, limit, &outcome));
    // The coroutine points at the locals transport and outcome, so it has to finish before they go
    // out of scope.
    EXPECT_TRUE(main.runUntil([&] { return outcome.done; }));
    return outcome;
  }
};

TEST_F(SoupHttp, SendsMethodHeadersAndBodyAndReadsTheAnswer) {
  auto outcome = send("/api/x");
  ASSERT_TRUE(outcome.response) << static_cast<int>(outcome.error.value_or(URLError::Code::cancelled));
  EXPECT_EQ(outcome.response->status, 200);
  EXPECT_EQ(outcome.response->header("x-echo-method"), "POST");
  EXPECT_EQ(std::string(outcome.response->body.begin(), outcome.response->body.end()), R"({"ok":true})");
  auto received = server.requests();
  ASSERT_EQ(received.size(), 1u);
  EXPECT_EQ(received[0].header("Authorization"), "Bearer token");
  EXPECT_EQ(received[0].header("Content-Type"), "application/json");
  EXPECT_EQ(received[0].body, "{}");
}

TEST_F(SoupHttp, RedirectIsTheAnswerAndIsNotFollowed) {
  auto outcome = send("/redirect");
  ASSERT_TRUE(outcome.response);
  EXPECT_EQ(outcome.response->status, 302);
  EXPECT_EQ(server.requests().size(), 1u);
}

TEST_F(SoupHttp, BodyBeyondTheLimitIsDropped) {
  // The body is 1024 bytes. A limit of 1024 lets it through whole, while 1023 is one byte short
  // and drops all of it instead of cutting it, with the response itself still delivered.
  auto exact = send("/big", true, 1024);
  ASSERT_TRUE(exact.response);
  EXPECT_FALSE(exact.response->bodyExceededLimit);
  EXPECT_EQ(exact.response->body.size(), 1024u);
  auto over = send("/big", true, 1023);
  ASSERT_TRUE(over.response);
  EXPECT_TRUE(over.response->bodyExceededLimit);
  EXPECT_TRUE(over.response->body.empty());
}

TEST_F(SoupHttp, UntrustedCertificateFails) {
  auto outcome = send("/api/x", /*trustServer=*/false);
  EXPECT_EQ(outcome.error, URLError::Code::secureConnectionFailed);
  EXPECT_TRUE(server.requests().empty());
}

TEST_F(SoupHttp, MalformedUrlIsBadURL) {
  SoupHttpTransport transport({8, 10});
  HttpRequest request;
  request.url = "not a url";
  Outcome outcome;
  auto handle = spawn(run(&transport, request, 16, &outcome));
  ASSERT_TRUE(main.runUntil([&] { return outcome.done; }));
  EXPECT_EQ(outcome.error, URLError::Code::badURL);
}

}  // namespace
