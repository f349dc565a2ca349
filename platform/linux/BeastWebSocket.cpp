/*
 * Runs WebSocket connections over TLS on one network thread and hands them out as sessions and
 * tasks. A task call becomes a handler on the thread's io_context, where the connection moves from
 * idle through connecting, open and closing to ended. Opening is a chain of resolve, connect, TLS
 * and upgrade, in which each step starts the next while the phase is still connecting. Once open,
 * queues of receivers, messages and outgoing frames are drained by two pumps. Whatever is still
 * queued when a connection closes is failed in failPending(), reached through cancel() or end().
 */
#include "platform/linux/BeastWebSocket.h"

#include <openssl/ssl.h>

#include <algorithm>
#include <atomic>
#include <boost/asio/connect.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <chrono>
#include <deque>
#include <optional>
#include <thread>
#include <utility>
#include <vector>

#include "platform/Errors.h"
#include "platform/Url.h"

namespace platform {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
namespace ssl = asio::ssl;
using tcp = asio::ip::tcp;

namespace beast_websocket {
class Connection;
}

// Shared by the layer, its sessions and its tasks. `work` keeps io.run() from returning while
// there is nothing to do; `stopped` is read on the callers' threads, hence atomic.
struct BeastWebSocket::Core {
  ssl::context tls{ssl::context::tls_client};
  asio::io_context io;
  asio::executor_work_guard<asio::io_context::executor_type> work{io.get_executor()};
  std::atomic<bool> stopped{false};
  std::vector<std::weak_ptr<beast_websocket::Connection>> connections;  // network thread
  std::thread thread;
};

namespace beast_websocket {

using Core = BeastWebSocket::Core;
using Code = URLError::Code;

std::exception_ptr urlError(Code code) { return std::make_exception_ptr(URLError(code)); }

std::chrono::steady_clock::duration seconds(double s) {
  return std::chrono::duration_cast<std::chrono::steady_clock::duration>(std::chrono::duration<double>(s));
}

bool isAddress(const std::string& host) {
  boost::system::error_code ec;
  asio::ip::make_address(host, ec);
  return !ec;
}

// One connection; every member function runs on the network thread.
class Connection : public std::enable_shared_from_this<Connection> {
 public:
  Connection(Core& core, WebSocketRequest request, const WebSocketSessionConfiguration& configuration)
      : request_(std::move(request)),
        configuration_(configuration),
        resolver_(core.io),
        ws_(core.io, core.tls),
        openTimer_(core.io),
        lifeTimer_(core.io) {}

  // Leaves the idle phase once: a second resume, or one after a cancel, finds another phase and
  // does nothing. A bad URL or a scheme other than wss ends the connection before any timer or
  // lookup starts.
  void start() {
    if (phase_ != Phase::idle) return;
    auto url = Url::parse(request_.url);
    if (!url || !url->hasHost || url->host.empty() || url->hasUserInfo()) return end(urlError(Code::badURL));
    if (url->scheme != "wss") return end(urlError(Code::unsupportedURL));
    host_ = url->host;
    hostHeader_ = url->authority();
    target_ = (url->path.empty() ? "/" : url->path) + (url->query ? "?" + *url->query : "");
    phase_ = Phase::connecting;

    auto self = shared_from_this();
    openTimer_.expires_after(seconds(stageTimeout()));
    openTimer_.async_wait([self](beast::error_code ec) {
      // The phase is checked besides the error code because a timer that has already fired can no
      // longer be cancelled: its handler may run after opened() and must then leave the connection
      // alone.
      if (!ec && self->phase_ == Phase::connecting) self->end(urlError(Code::timedOut));
    });
    if (configuration_.resourceTimeout > 0) {
      lifeTimer_.expires_after(seconds(configuration_.resourceTimeout));
      lifeTimer_.async_wait([self](beast::error_code ec) {
        if (!ec) self->end(urlError(Code::timedOut));
      });
    }
    resolver_.async_resolve(host_, std::to_string(url->port.value_or(443)),
                            [self](beast::error_code ec, tcp::resolver::results_type results) {
                              if (self->phase_ != Phase::connecting) return;
                              if (ec) return self->end(urlError(Code::cannotFindHost));
                              self->connect(results);
                            });
  }

  // Takes the message read ahead if there is one, otherwise queues the completion. Before the
  // connection is open the queue just grows, since pumpReads() does nothing until opened() calls
  // it. Once closing or ended, the completion fails at once with the reason kept in error_.
  void receive(WebSocketTask::ReceiveCompletion completion) {
    if (phase_ == Phase::closing || phase_ == Phase::ended) return completion(error_, {});
    if (!inbox_.empty()) {
      auto message = std::move(inbox_.front());
      inbox_.pop_front();
      completion(nullptr, std::move(message));
    } else {
      receivers_.push_back(std::move(completion));
    }
    pumpReads();
  }

  void send(std::string text, WebSocketTask::Completion completion) {
    if (phase_ == Phase::closing || phase_ == Phase::ended) return completion(error_);
    outbox_.push_back({false, std::move(text), std::move(completion)});
    pumpWrites();
  }

  void ping(WebSocketTask::Completion completion) {
    if (phase_ == Phase::closing || phase_ == Phase::ended) return completion(error_);
    outbox_.push_back({true, {}, std::move(completion)});
    pumpWrites();
  }

  // What happens depends on the phase. Before the WebSocket handshake is complete no close frame
  // can be sent, so the connection just ends. An open one fails its pending operations first and
  // then runs the closing handshake, which carries the code.
  void cancel(std::uint16_t code) {
    switch (phase_) {
      case Phase::closing:
      case Phase::ended:
        return;
      case Phase::idle:
      case Phase::connecting:
        return end(urlError(Code::cancelled));
      case Phase::open:
        phase_ = Phase::closing;
        error_ = urlError(Code::cancelled);
        failPending();
        openTimer_.cancel();
        closeCode_ = code;
        if (!writing_) startClose();  // else once the frame being written is out
        return;
    }
  }

  // The session was invalidated: a connection not already closing ends at once.
  void abort() {
    if (phase_ != Phase::closing) end(urlError(Code::cancelled));
  }

  // The layer is going away: everything ends now.
  void shutdown() { end(urlError(Code::cancelled)); }

 private:
  enum class Phase { idle, connecting, open, closing, ended };
  struct Outgoing {
    bool ping = false;
    std::string text;
    WebSocketTask::Completion completion;
  };

  // The shorter of the two limits, where a value of 0 or less counts as not set: request 60 and
  // session 20 give 20, request 0 and session 20 give 20, request 10 and session 0 give 10.
  double stageTimeout() const {
    double request = request_.timeout > 0 ? request_.timeout : configuration_.requestTimeout;
    return configuration_.requestTimeout > 0 ? std::min(request, configuration_.requestTimeout) : request;
  }

  void connect(const tcp::resolver::results_type& results) {
    auto self = shared_from_this();
    beast::get_lowest_layer(ws_).async_connect(results, [self](beast::error_code ec, const tcp::endpoint&) {
      if (self->phase_ != Phase::connecting) return;
      if (ec) return self->end(urlError(Code::cannotConnectToHost));
      self->secure();
    });
  }

  void secure() {
    auto& stream = ws_.next_layer();
    // SNI carries names only, never addresses.
    if (!isAddress(host_) && !SSL_set_tlsext_host_name(stream.native_handle(), host_.c_str())) {
      return end(urlError(Code::secureConnectionFailed));
    }
    stream.set_verify_mode(ssl::verify_peer);
    stream.set_verify_callback(ssl::host_name_verification(host_));
    auto self = shared_from_this();
    stream.async_handshake(ssl::stream_base::client, [self](beast::error_code ec) {
      if (self->phase_ != Phase::connecting) return;
      if (ec) return self->end(urlError(Code::secureConnectionFailed));
      self->upgrade();
    });
  }

  // openTimer_ started earlier with the same limit, so it ends a slow opening first. The value
  // given to Beast here is what later bounds the closing handshake, when openTimer_ no longer
  // runs.
  void upgrade() {
    // No idle limit once open: a reader that holds frames back for a while
    // leaves them unread in the socket, which must not count as a silent peer.
    ws_.set_option(websocket::stream_base::timeout{seconds(stageTimeout()), websocket::stream_base::none(), false});
    ws_.set_option(websocket::stream_base::decorator([headers = request_.headers](websocket::request_type& request) {
      for (const auto& [name, value] : headers) request.set(name, value);
    }));
    auto self = shared_from_this();
    // Beast follows no redirect: anything but 101 fails here.
    ws_.async_handshake(response_, hostHeader_, target_, [self](beast::error_code ec) {
      if (self->phase_ != Phase::connecting) return;
      if (ec) return self->end(urlError(ec == beast::error::timeout ? Code::timedOut : Code::badServerResponse));
      self->opened();
    });
  }

  void opened() {
    phase_ = Phase::open;
    openTimer_.cancel();
    // Beast invokes this from within a read, so pongs are seen while a read is under way. It
    // captures `this`, because a shared pointer stored inside the member ws_ would keep the
    // connection alive for good. Pongs are matched to pings by order; one that no ping waits for
    // is ignored.
    ws_.control_callback([this](websocket::frame_type kind, beast::string_view) {
      if (kind != websocket::frame_type::pong || pongs_.empty()) return;
      auto handler = std::move(pongs_.front());
      pongs_.pop_front();
      handler(nullptr);
    });
    pumpReads();
    pumpWrites();
  }

  // Reads ahead by at most one message: a slow reader leaves the peer's stream
  // waiting in the socket, and while it handles one message the next read,
  // which also sees pongs, is already under way.
  void pumpReads() {
    // With nobody waiting and an empty inbox one read still starts; once its message is in the
    // inbox the next pump stops here. Two waiting receivers keep the reads going until both are
    // served and a third message is held.
    if (phase_ != Phase::open || reading_ || (receivers_.empty() && !inbox_.empty())) return;
    reading_ = true;
    auto self = shared_from_this();
    ws_.async_read(buffer_, [self](beast::error_code ec, std::size_t) {
      self->reading_ = false;
      if (self->phase_ != Phase::open) return;
      if (ec) return self->end(urlError(ec == beast::error::timeout ? Code::timedOut : Code::networkConnectionLost));
      WebSocketMessage message{self->ws_.got_text() ? WebSocketMessage::Kind::text : WebSocketMessage::Kind::binary,
                               beast::buffers_to_string(self->buffer_.data())};
      self->buffer_.consume(self->buffer_.size());
      if (self->receivers_.empty()) {
        self->inbox_.push_back(std::move(message));
      } else {
        auto completion = std::move(self->receivers_.front());
        self->receivers_.pop_front();
        completion(nullptr, std::move(message));
      }
      self->pumpReads();
    });
  }

  // One frame is in flight at a time, text or ping, so frames leave in the order of the calls.
  // current_ holds the text until the write completes, because Beast reads from that memory while
  // it writes.
  void pumpWrites() {
    if (phase_ != Phase::open || writing_ || outbox_.empty()) return;
    writing_ = true;
    current_ = std::move(outbox_.front());
    outbox_.pop_front();
    auto self = shared_from_this();
    auto done = [self](beast::error_code ec, auto&&...) { self->wrote(ec); };
    if (current_.ping) {
      ws_.async_ping({}, done);
    } else {
      ws_.text(true);
      ws_.async_write(asio::buffer(current_.text), done);
    }
  }

  void wrote(beast::error_code ec) {
    writing_ = false;
    if (phase_ == Phase::closing) return startClose();
    if (phase_ != Phase::open) return;
    // Taken out of current_ first, so that end(error) below, which fails current_ as well, does
    // not run this completion a second time.
    auto op = std::exchange(current_, {});
    if (ec) {
      auto error = urlError(Code::networkConnectionLost);
      op.completion(error);
      return end(error);
    }
    if (op.ping) {
      pongs_.push_back(std::move(op.completion));
    } else {
      op.completion(nullptr);
    }
    pumpWrites();
  }

  void startClose() {
    auto self = shared_from_this();
    ws_.async_close(websocket::close_reason(closeCode_), [self](beast::error_code) { self->end(self->error_); });
  }

  // Moves each queue into a local before running completions, so the queues are already clear when
  // the callbacks run. The caller must have set error_ and left the open phase first.
  void failPending() {
    auto receivers = std::exchange(receivers_, {});
    auto outbox = std::exchange(outbox_, {});
    auto pongs = std::exchange(pongs_, {});
    inbox_.clear();
    // The completion alone is taken from current_: its text must stay in place, as a write of it
    // may still be in progress.
    if (current_.completion) std::exchange(current_.completion, {})(error_);
    for (auto& completion : receivers) completion(error_, {});
    for (auto& op : outbox) op.completion(error_);
    for (auto& handler : pongs) handler(error_);
  }

  // Can be called repeatedly, and the first error wins: after cancel() the phase is closing and
  // error_ is set, so a later time-out or the result of the close does not replace it.
  void end(std::exception_ptr error) {
    if (phase_ == Phase::ended) return;
    bool wasClosing = phase_ == Phase::closing;
    phase_ = Phase::ended;
    if (!wasClosing) {
      error_ = std::move(error);
      failPending();
    }
    openTimer_.cancel();
    lifeTimer_.cancel();
    resolver_.cancel();
    beast::get_lowest_layer(ws_).close();
  }

  const WebSocketRequest request_;
  const WebSocketSessionConfiguration configuration_;
  tcp::resolver resolver_;
  websocket::stream<beast::ssl_stream<beast::tcp_stream>> ws_;
  asio::steady_timer openTimer_;
  asio::steady_timer lifeTimer_;
  websocket::response_type response_;
  beast::flat_buffer buffer_;
  std::string host_, hostHeader_, target_;
  Phase phase_ = Phase::idle;
  std::exception_ptr error_;
  std::uint16_t closeCode_ = websocket::close_code::normal;
  bool reading_ = false;
  bool writing_ = false;
  std::deque<WebSocketTask::ReceiveCompletion> receivers_;
  std::deque<WebSocketMessage> inbox_;
  std::deque<Outgoing> outbox_;
  Outgoing current_;
  std::deque<WebSocketTask::Completion> pongs_;
};

// The handle the client holds; it hands every call to the network thread.
class Task final : public WebSocketTask {
 public:
  Task(std::shared_ptr<Core> core, std::shared_ptr<Connection> connection)
      : core_(std::move(core)), connection_(std::move(connection)) {}
  ~Task() override {
    // Nobody can reach the connection any more: do not leave it open.
    onNetwork([](Connection& c) { c.abort(); });
  }

  void resume() override {
    onNetwork([](Connection& c) { c.start(); });
  }
  void receive(ReceiveCompletion completion) override {
    // Once the layer is stopped the network thread runs no more handlers, so a posted completion
    // would never be called; it fails here, on the caller's thread.
    if (core_->stopped) return completion(urlError(Code::cancelled), {});
    onNetwork([completion = std::move(completion)](Connection& c) mutable { c.receive(std::move(completion)); });
  }
  void send(std::string text, Completion completion) override {
    if (core_->stopped) return completion(urlError(Code::cancelled));
    onNetwork([text = std::move(text), completion = std::move(completion)](Connection& c) mutable {
      c.send(std::move(text), std::move(completion));
    });
  }
  void sendPing(Completion pongReceiveHandler) override {
    if (core_->stopped) return pongReceiveHandler(urlError(Code::cancelled));
    onNetwork([completion = std::move(pongReceiveHandler)](Connection& c) mutable { c.ping(std::move(completion)); });
  }
  void cancel(std::uint16_t closeCode) override {
    onNetwork([closeCode](Connection& c) { c.cancel(closeCode); });
  }

 private:
  template <class F>
  void onNetwork(F fn) {
    asio::post(core_->io, [connection = connection_, fn = std::move(fn)]() mutable { fn(*connection); });
  }

  std::shared_ptr<Core> core_;
  std::shared_ptr<Connection> connection_;
};

class Session final : public WebSocketSession {
 public:
  Session(std::shared_ptr<Core> core, const WebSocketSessionConfiguration& configuration)
      : core_(std::move(core)), configuration_(configuration) {}

  std::shared_ptr<WebSocketTask> webSocketTask(const WebSocketRequest& request) override {
    auto connection = std::make_shared<Connection>(*core_, request, configuration_);
    // The list of connections belongs to the network thread, hence the post. `invalid` is copied
    // now because invalidated_ belongs to the caller's thread: a task made after invalidation gets
    // a connection that is ended at once, so its operations fail as cancelled.
    asio::post(core_->io, [core = core_.get(), weak = std::weak_ptr<Connection>(connection), invalid = invalidated_] {
      std::erase_if(core->connections, [](const auto& c) { return c.expired(); });
      core->connections.push_back(weak);
      if (auto c = weak.lock(); c && invalid) c->abort();
    });
    tasks_.push_back(connection);
    return std::make_shared<Task>(core_, std::move(connection));
  }

  void invalidateAndCancel() override {
    invalidated_ = true;
    for (auto& weak : std::exchange(tasks_, {})) {
      asio::post(core_->io, [weak] {
        if (auto c = weak.lock()) c->abort();
      });
    }
  }

 private:
  std::shared_ptr<Core> core_;
  const WebSocketSessionConfiguration configuration_;
  bool invalidated_ = false;
  std::vector<std::weak_ptr<Connection>> tasks_;  // main thread
};

}  // namespace beast_websocket

BeastWebSocket::BeastWebSocket(const std::string& extraTrustAnchorsPem) : core_(std::make_shared<Core>()) {
  core_->tls.set_default_verify_paths();
  if (!extraTrustAnchorsPem.empty()) core_->tls.add_certificate_authority(asio::buffer(extraTrustAnchorsPem));
  SSL_CTX_set_min_proto_version(core_->tls.native_handle(), TLS1_2_VERSION);
  // Started last, once the TLS context is set up. A raw pointer is enough, as the destructor joins
  // the thread before it lets go of core_.
  core_->thread = std::thread([core = core_.get()] { core->io.run(); });
}

BeastWebSocket::~BeastWebSocket() {
  // Set first, so that new calls fail on their own thread. Then the remaining connections are shut
  // down on the network thread, which runs their pending completions before io.stop(); by the time
  // join() returns those completions have run.
  core_->stopped = true;
  asio::post(core_->io, [core = core_.get()] {
    for (auto& weak : std::exchange(core->connections, {})) {
      if (auto connection = weak.lock()) connection->shutdown();
    }
    // Handlers of the ended operations have nothing left to report.
    core->io.stop();
  });
  core_->work.reset();
  core_->thread.join();
}

std::shared_ptr<WebSocketSession> BeastWebSocket::makeSession(const WebSocketSessionConfiguration& configuration) {
  return std::make_shared<beast_websocket::Session>(core_, configuration);
}

}  // namespace platform
