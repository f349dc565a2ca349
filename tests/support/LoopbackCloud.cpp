/*
 * Plays the cloud's end of lanes as Boost.Asio coroutines on a single background thread. One
 * coroutine accepts sockets and starts another for each, which does the TLS handshake, reads the
 * first HTTP request and then answers a web-centre request, refuses the opening or runs the
 * scripted WebSocket session. The callbacks in the options run on that thread too, so one that
 * blocks holds up the other connections. What arrives is kept in a shared state under a mutex,
 * where the test's thread waits for it or copies it out.
 */
#include "tests/support/LoopbackCloud.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <utility>

#include "tests/support/TestCertificate.h"

namespace testing_support {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
namespace ssl = asio::ssl;
using tcp = asio::ip::tcp;

struct LoopbackCloud::State {
  explicit State(Options o) : options(std::move(o)) {
    const auto& certificate = TestCertificate::localhost();
    tls.use_certificate_chain(asio::buffer(certificate.certificatePem));
    tls.use_private_key(asio::buffer(certificate.privateKeyPem), ssl::context::pem);
  }

  // The predicate runs with the mutex held, so it may read the recorded fields but must not lock
  // again. If it already holds, the call returns at once.
  template <class Pred>
  bool waitFor(double realSeconds, Pred pred) const {
    std::unique_lock lock(mutex);
    return changed.wait_for(lock, std::chrono::duration<double>(realSeconds), pred);
  }
  // Runs `fn` under the mutex, so `fn` must not lock it again. Waiters are woken after the lock is
  // released and then check their own predicates.
  template <class Fn>
  void record(Fn fn) {
    {
      std::lock_guard lock(mutex);
      fn();
    }
    changed.notify_all();
  }

  const Options options;
  asio::io_context io;
  ssl::context tls{ssl::context::tls_server};
  // Port 0 lets the system pick a free port, which `port` reads back. The acceptor listens from
  // here on, so a client may connect before the thread runs. Both depend on the order of these
  // members.
  tcp::acceptor acceptor{io, {asio::ip::make_address(options.address), 0}};
  const std::uint16_t port = acceptor.local_endpoint().port();
  std::thread thread;

  mutable std::mutex mutex;
  mutable std::condition_variable changed;
  // Holds the latest opening: a second connection overwrites the first, while `connections` keeps
  // them all.
  std::optional<Opening> opening;
  std::optional<std::uint16_t> closeCode;
  std::vector<std::pair<std::string, std::string>> received;  // opening target, frame
  std::vector<LoopbackCloud::Connection> connections;
  std::vector<ReceivedRequest> webCentreRequests;
};

namespace {

using Stream = beast::ssl_stream<beast::tcp_stream>;

// One web-centre request, answered on a connection of its own.
asio::awaitable<void> answerWebCentre(LoopbackCloud::State* state, Stream& tls,
                                      const http::request<http::string_body>& request) {
  ReceivedRequest received{std::string(request.method_string()), std::string(request.target()), {}, {}, request.body()};
  // The query is copied before the path is cut: "/a?b=1" becomes path "/a" and query "b=1".
  if (auto query = received.path.find('?'); query != std::string::npos) {
    received.query = received.path.substr(query + 1);
    received.path.resize(query);
  }
  for (const auto& field : request) received.headers.emplace_back(field.name_string(), field.value());
  // Recorded before the handler runs, so a request counts as received even while its answer is
  // still being made.
  if (state->options.record) state->record([&] { state->webCentreRequests.push_back(received); });
  CannedResponse canned = state->options.webCentre(received);
  http::response<http::string_body> response{static_cast<http::status>(canned.status), request.version()};
  response.set(http::field::content_type, "application/json");
  // `set` replaces, so a canned Content-Type wins over the JSON default, and of a repeated name
  // the last value stays.
  for (const auto& [name, value] : canned.headers) response.set(name, value);
  response.body() = canned.body;
  response.keep_alive(false);
  // Derives Content-Length from the body, so it has to follow the body's assignment.
  response.prepare_payload();
  co_await http::async_write(tls, response, asio::use_awaitable);
  // A client may drop the connection without finishing the TLS shutdown; the answer is already
  // written, so that error is swallowed instead of thrown.
  beast::error_code ignored;
  co_await tls.async_shutdown(asio::redirect_error(asio::use_awaitable, ignored));
}

// Serves one connection from handshake to end. A failed handshake, read or write throws out of the
// coroutine, and since it was spawned detached, that ends this connection alone without a report.
asio::awaitable<void> serve(LoopbackCloud::State* state, tcp::socket socket) {
  Stream tls(std::move(socket), state->tls);
  co_await tls.async_handshake(ssl::stream_base::server, asio::use_awaitable);
  beast::flat_buffer buffer;
  http::request<http::string_body> request;
  co_await http::async_read(tls, buffer, request, asio::use_awaitable);
  if (state->options.webCentre && !websocket::is_upgrade(request)) {
    co_await answerWebCentre(state, tls, request);
    co_return;
  }
  std::size_t connection = 0;
  LoopbackCloud::Opening opening{std::string(request.target()), std::string(request[http::field::authorization])};
  if (state->options.record) {
    state->record([&] {
      state->opening = opening;
      // An index is kept, not a reference, because other connections may grow the vector and move
      // its elements while this one is suspended.
      connection = state->connections.size();
      state->connections.push_back({opening, {}});
    });
  }

  // A fixed status comes first and carries a Location header; `admit` is asked only when it is 0,
  // and its refusals carry none. So a fixed 302 redirects, while a 401 from `admit` is a bare
  // answer.
  int status = state->options.refuseWithStatus;
  bool redirect = status != 0;
  if (!status && state->options.admit) status = state->options.admit(opening.target, opening.authorization);
  if (status) {
    http::response<http::string_body> response{static_cast<http::status>(status), request.version()};
    if (redirect) response.set(http::field::location, "wss://127.0.0.1:9/elsewhere");
    response.prepare_payload();
    co_await http::async_write(tls, response, asio::use_awaitable);
    co_return;
  }

  websocket::stream<Stream> ws(std::move(tls));
  // The opening request has already been read from the stream, so it is handed over here instead
  // of being read again.
  co_await ws.async_accept(request, asio::use_awaitable);
  for (const auto& text : state->options.script) {
    ws.text(true);
    co_await ws.async_write(asio::buffer(text), asio::use_awaitable);
  }
  if (state->options.closeAfterScript) {
    // This path returns without reading further frames for the record, so `closeCode` stays as it
    // was.
    co_await ws.async_close(websocket::close_code::normal, asio::use_awaitable);
    co_return;
  }
  if (state->options.stallAfterScript) {
    // Held open until the cloud goes; nothing read means no pong either.
    asio::steady_timer never(state->io, asio::steady_timer::time_point::max());
    beast::error_code ignored;
    co_await never.async_wait(asio::redirect_error(asio::use_awaitable, ignored));
    co_return;
  }
  for (std::size_t index = 0;; ++index) {
    beast::flat_buffer frame;
    beast::error_code ec;
    co_await ws.async_read(frame, asio::redirect_error(asio::use_awaitable, ec));
    // Only a proper close by the client sets the close code, and it does so even with `record`
    // off. A lost connection just ends the coroutine, leaving waitForClose to time out.
    if (ec) {
      auto code = static_cast<std::uint16_t>(ws.reason().code);
      if (ec == websocket::error::closed) state->record([&] { state->closeCode = code; });
      co_return;
    }
    auto text = beast::buffers_to_string(frame.data());
    if (state->options.record) {
      state->record([&] {
        state->received.emplace_back(std::string(request.target()), text);
        state->connections[connection].received.push_back(text);
      });
    }
    if (state->options.dropAtFirstFrame) {
      beast::error_code ignored;
      // Shuts the TCP socket beneath both TLS and WebSocket, so the client gets no close frame.
      // The frame that triggered this has already been recorded.
      beast::get_lowest_layer(ws).socket().shutdown(tcp::socket::shutdown_both, ignored);
      beast::get_lowest_layer(ws).socket().close(ignored);
      co_return;
    }
    std::vector<std::string> replies;
    // `replyTo` replaces `replies` entirely, and an empty result sends nothing. Without it only
    // frame 0 of each connection is answered.
    if (state->options.replyTo) {
      replies = state->options.replyTo(std::string(request.target()), index, text);
    } else if (index == 0) {
      replies = state->options.replies;
    }
    for (const auto& reply : replies) {
      ws.text(true);
      co_await ws.async_write(asio::buffer(reply), asio::use_awaitable);
    }
  }
}

asio::awaitable<void> acceptAll(LoopbackCloud::State* state) {
  for (;;) {
    tcp::socket socket = co_await state->acceptor.async_accept(asio::use_awaitable);
    // Spawned rather than awaited, so accepting goes on while earlier lanes are still open.
    asio::co_spawn(state->io, serve(state, std::move(socket)), asio::detached);
  }
}

}  // namespace

LoopbackCloud::LoopbackCloud(Options options) : state_(std::make_unique<State>(std::move(options))) {
  // The accept loop is queued before the thread starts: run() returns at once when it has no work,
  // and the pending accept is what keeps it going.
  asio::co_spawn(state_->io, acceptAll(state_.get()), asio::detached);
  state_->thread = std::thread([state = state_.get()] { state->io.run(); });
}

LoopbackCloud::~LoopbackCloud() {
  // Stopping does not wait for open lanes; run() returns with their coroutines still suspended.
  // The join must come before the state is destroyed, since the thread works on it through a raw
  // pointer.
  state_->io.stop();
  state_->thread.join();
}

std::string LoopbackCloud::url(const std::string& pathAndQuery) const {
  return "wss://" + state_->options.address + ":" + std::to_string(state_->port) + pathAndQuery;
}

const std::string& LoopbackCloud::certificatePem() const { return TestCertificate::localhost().certificatePem; }

std::optional<LoopbackCloud::Opening> LoopbackCloud::waitForOpening(double realSeconds) const {
  // The result of the wait is ignored: after a timeout the optional is simply still empty. With
  // `record` off no opening is ever stored, so the full time passes.
  state_->waitFor(realSeconds, [&] { return state_->opening.has_value(); });
  std::lock_guard lock(state_->mutex);
  return state_->opening;
}

std::optional<std::uint16_t> LoopbackCloud::waitForClose(double realSeconds) const {
  // The code belongs to whichever connection closed last; if an earlier one has already closed,
  // this returns immediately.
  state_->waitFor(realSeconds, [&] { return state_->closeCode.has_value(); });
  std::lock_guard lock(state_->mutex);
  return state_->closeCode;
}

std::vector<ReceivedRequest> LoopbackCloud::webCentreRequests() const {
  std::lock_guard lock(state_->mutex);
  return state_->webCentreRequests;
}

std::vector<LoopbackCloud::Connection> LoopbackCloud::connections() const {
  std::lock_guard lock(state_->mutex);
  return state_->connections;
}

// Every target begins with the empty prefix, so this yields the frames of all connections in order
// of arrival.
std::vector<std::string> LoopbackCloud::received() const { return receivedOn(""); }

std::vector<std::string> LoopbackCloud::receivedOn(const std::string& path) const {
  std::lock_guard lock(state_->mutex);
  std::vector<std::string> frames;
  // A plain prefix test: "/lane/1" also matches "/lane/10".
  for (const auto& [target, frame] : state_->received)
    if (target.starts_with(path)) frames.push_back(frame);
  return frames;
}

}  // namespace testing_support
