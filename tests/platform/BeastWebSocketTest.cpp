/*
 * Runs the WebSocket backend against a loopback server over real sockets, checking a full
 * conversation and the error each kind of failed opening gives. Small adapters turn completion
 * callbacks into futures, which the test thread waits on, and errors into short strings that
 * compare and print well. A task is created and resumed by open, and failures to connect are then
 * read through receive, since open itself returns no error.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <ostream>
#include <string>
#include <utility>

#include "platform/Errors.h"
#include "platform/WebSocket.h"
#include "platform/linux/BeastWebSocket.h"
#include "tests/support/LoopbackCloud.h"

using namespace platform;
using testing_support::LoopbackCloud;

namespace {

// The backend's completions run on its network thread; these tests wait for
// them there, with a real-time bound.
template <class T>
T await(std::future<T> future) {
  // A completion that never comes fails the test by exception after ten seconds; a plain get()
  // would hang the run.
  if (future.wait_for(std::chrono::seconds(10)) != std::future_status::ready) throw std::runtime_error("no completion");
  return future.get();
}

// The promise is shared because the callback outlives this call, and because std::promise cannot
// be copied while a callback kept in a std::function must be.
std::future<std::pair<std::exception_ptr, WebSocketMessage>> receive(WebSocketTask& task) {
  auto promise = std::make_shared<std::promise<std::pair<std::exception_ptr, WebSocketMessage>>>();
  task.receive([promise](std::exception_ptr error, WebSocketMessage message) {
    promise->set_value({std::move(error), std::move(message)});
  });
  return promise->get_future();
}

// The caller passes a function that starts the operation, so one helper serves both send and
// sendPing.
std::future<std::exception_ptr> completion(const std::function<void(WebSocketTask::Completion)>& start) {
  auto promise = std::make_shared<std::promise<std::exception_ptr>>();
  start([promise](std::exception_ptr error) { promise->set_value(std::move(error)); });
  return promise->get_future();
}

// A null error becomes "ok" and a URLError its numeric code, the same text urlError builds for the
// expected side.
std::string describe(std::exception_ptr error) {
  if (!error) return "ok";
  try {
    std::rethrow_exception(error);
  } catch (const URLError& e) {
    return "URLError " + std::to_string(static_cast<int>(e.code()));
  } catch (...) {
    return "other error";
  }
}

std::string urlError(URLError::Code code) { return "URLError " + std::to_string(static_cast<int>(code)); }

// Only the task is returned; the session is a temporary that the test does not hold on to. The
// header given here is what the cloud later reports as its authorization.
std::shared_ptr<WebSocketTask> open(WebSocketLayer& layer, const std::string& url) {
  auto task = layer.makeSession({20, 0})->webSocketTask({url, {{"Authorization", "Bearer t-1"}}, 20});
  task->resume();
  return task;
}

TEST(BeastWebSocket, TalksToTheLoopbackCloudAndClosesWithItsCode) {
  LoopbackCloud cloud({.script = {"down"}});
  BeastWebSocket network(cloud.certificatePem());
  auto task = open(network, cloud.url("/lane/a?protocol=2&x=%20"));

  auto [error, message] = await(receive(*task));
  EXPECT_EQ(describe(error), "ok");
  EXPECT_EQ(message.kind, WebSocketMessage::Kind::text);
  EXPECT_EQ(message.data, "down");
  EXPECT_EQ(describe(await(completion([&](auto done) { task->send("up", done); }))), "ok");
  EXPECT_EQ(describe(await(completion([&](auto done) { task->sendPing(done); }))), "ok");  // the pong

  task->cancel(1001);
  // Waiting for the close first means the server has finished with the connection before its
  // opening and received messages are examined.
  EXPECT_EQ(cloud.waitForClose(), 1001);
  auto opening = cloud.waitForOpening();
  ASSERT_TRUE(opening);
  // Path, query and the escaped space must arrive exactly as written, with no decoding or second
  // escaping.
  EXPECT_EQ(opening->target, "/lane/a?protocol=2&x=%20");
  EXPECT_EQ(opening->authorization, "Bearer t-1");
  EXPECT_EQ(cloud.received(), std::vector<std::string>{"up"});
  // A send on a cancelled task still gets its completion, with an error.
  EXPECT_EQ(describe(await(completion([&](auto done) { task->send("late", done); }))),
            urlError(URLError::Code::cancelled));
}

// One way for an opening or connection to fail. The name becomes the test's suffix, and
// trustTheCloud decides whether the backend is given the server's certificate.
struct OpeningCase {
  std::string name;
  LoopbackCloud::Options cloud;
  bool trustTheCloud = true;
  URLError::Code expected;
};

// Lets GoogleTest print the case's name instead of its raw bytes.
void PrintTo(const OpeningCase& c, std::ostream* os) { *os << c.name; }

struct BeastWebSocketFailures : ::testing::TestWithParam<OpeningCase> {};

TEST_P(BeastWebSocketFailures, ReachTheReceiverAsURLErrors) {
  const auto& c = GetParam();
  LoopbackCloud cloud(c.cloud);
  BeastWebSocket network(c.trustTheCloud ? cloud.certificatePem() : std::string());
  auto task = open(network, cloud.url("/lane"));
  auto result = await(receive(*task));
  // The message sent before the close must be delivered first; only the second receive reports the
  // lost connection.
  if (c.cloud.closeAfterScript) {
    EXPECT_EQ(result.second.data, "bye");
    result = await(receive(*task));
  }
  EXPECT_EQ(describe(result.first), urlError(c.expected));
}

// CertificateForAnotherHost does trust the certificate, so it fails on the address alone, apart
// from the untrusted case. Both refusals, 302 and 403, give the same error.
INSTANTIATE_TEST_SUITE_P(
    Opening, BeastWebSocketFailures,
    ::testing::Values(OpeningCase{"UntrustedCertificate", {}, false, URLError::Code::secureConnectionFailed},
                      OpeningCase{"CertificateForAnotherHost",
                                  {.address = "127.0.0.2"},
                                  true,
                                  URLError::Code::secureConnectionFailed},
                      OpeningCase{"RedirectIsNotFollowed", {.refuseWithStatus = 302}, true,
                                  URLError::Code::badServerResponse},
                      OpeningCase{"RefusedHandshake", {.refuseWithStatus = 403}, true,
                                  URLError::Code::badServerResponse},
                      OpeningCase{"CloseFromTheServer", {.script = {"bye"}, .closeAfterScript = true}, true,
                                  URLError::Code::networkConnectionLost}),
    [](const auto& info) { return info.param.name; });

TEST(BeastWebSocket, OnlySecureWebSocketsAreOpened) {
  BeastWebSocket network;
  // No server is started: the scheme alone has to be refused, and the refusal still arrives
  // through receive.
  auto task = open(network, "ws://127.0.0.1:9/lane");
  EXPECT_EQ(describe(await(receive(*task)).first), urlError(URLError::Code::unsupportedURL));
}

}  // namespace
