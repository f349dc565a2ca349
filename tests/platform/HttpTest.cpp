#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "platform/Http.h"
#include "platform/testing/ManualExecutor.h"
#include "platform/testing/ScriptedHttpTransport.h"

using namespace platform;

namespace {

struct Outcome {
  std::optional<HttpResponse> response;
  std::optional<URLError::Code> error;
};

Task<> run(HttpTransport* transport, HttpRequest request, std::size_t limit, Outcome* out) {
  try {
    out->response = co_await perform(*transport, std::move(request), limit);
  } catch (const URLError& e) {
    out->error = e.code();
  }
}

struct Http : ::testing::Test {
  ManualExecutor main;
  ScopedMainExecutor scope{main};
  ScriptedHttpTransport transport;
  Outcome outcome;

  TaskHandle start(std::size_t limit = 16) {
    HttpRequest request;
    request.method = "POST";
    request.url = "https://center.example/api";
    request.setHeader("X-Org-ID", "org");
    auto handle = spawn(run(&transport, request, limit, &outcome));
    main.runUntilIdle();
    return handle;
  }
};

TEST_F(Http, PerformReturnsTheAnswerOnTheMainExecutor) {
  auto handle = start();
  ASSERT_EQ(transport.open(), 1u);
  EXPECT_EQ(transport.calls[0]->request.header("x-org-id"), "org");
  transport.answer(0, 201, "{}", {{"Content-Type", "application/json"}});
  EXPECT_FALSE(outcome.response);  // posted, not run inline
  main.runUntilIdle();
  ASSERT_TRUE(outcome.response);
  EXPECT_EQ(outcome.response->status, 201);
  EXPECT_EQ(outcome.response->header("content-type"), "application/json");
  EXPECT_EQ(std::string(outcome.response->body.begin(), outcome.response->body.end()), "{}");
}

TEST_F(Http, BodyOverTheLimitIsDroppedButTheStatusStays) {
  auto handle = start(4);
  transport.answer(0, 200, "12345");
  main.runUntilIdle();
  ASSERT_TRUE(outcome.response);
  EXPECT_TRUE(outcome.response->bodyExceededLimit);
  EXPECT_TRUE(outcome.response->body.empty());
}

TEST_F(Http, TransportFailureIsThrownAsItsCode) {
  auto handle = start();
  transport.fail(0, URLError::Code::timedOut);
  main.runUntilIdle();
  EXPECT_EQ(outcome.error, URLError::Code::timedOut);
}

TEST_F(Http, CancellingTheTaskCancelsTheRequest) {
  auto handle = start();
  handle.cancel();
  main.runUntilIdle();
  EXPECT_TRUE(transport.calls[0]->cancelled);
  EXPECT_EQ(outcome.error, URLError::Code::cancelled);
  transport.answer(0, 200, "{}");  // too late: ignored
  main.runUntilIdle();
  EXPECT_FALSE(outcome.response);
}

}  // namespace
