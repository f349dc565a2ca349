/*
 * Runs HTTP exchanges through libsoup on one dedicated network thread and posts each result to the
 * main executor. The constructor starts that thread with its own GLib context, loop and session,
 * and returns once the session exists. Starting a request queues a call object onto the thread,
 * where it builds the message, sends it and reads the body chunk by chunk until the end, an error
 * or the size limit. Every outcome meets in one completion function that lets only the first
 * through. Callers share with the network thread little more than a GCancellable, and destruction
 * aborts the session, stops the loop and joins the thread before the context is released.
 */
#include "platform/linux/SoupHttpTransport.h"

#include <libsoup/soup.h>

#include <atomic>
#include <cmath>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "platform/Crypto.h"
#include "platform/runtime/Executor.h"

namespace platform {

namespace {

constexpr gsize kReadChunk = 64 * 1024;

// Maps by error domain first, because GLib codes are only unique within a domain. An I/O code
// without a case leaves the switch, matches no later domain and ends as networkConnectionLost.
URLError::Code codeFor(const GError* error) {
  if (error->domain == G_IO_ERROR) {
    switch (error->code) {
      case G_IO_ERROR_CANCELLED: return URLError::Code::cancelled;
      case G_IO_ERROR_TIMED_OUT: return URLError::Code::timedOut;
      case G_IO_ERROR_CONNECTION_REFUSED:
      case G_IO_ERROR_HOST_UNREACHABLE:
      case G_IO_ERROR_NETWORK_UNREACHABLE: return URLError::Code::cannotConnectToHost;
      case G_IO_ERROR_CONNECTION_CLOSED: return URLError::Code::networkConnectionLost;
      default: break;
    }
  }
  if (error->domain == G_RESOLVER_ERROR) return URLError::Code::cannotFindHost;
  if (error->domain == G_TLS_ERROR) return URLError::Code::secureConnectionFailed;
  if (error->domain == SOUP_SESSION_ERROR) return URLError::Code::badServerResponse;
  return URLError::Code::networkConnectionLost;
}

}  // namespace

struct SoupHttpTransport::Impl : std::enable_shared_from_this<Impl> {
  GMainContext* context = g_main_context_new();
  GMainLoop* loop = g_main_loop_new(context, FALSE);
  SoupSession* session = nullptr;
  GTlsCertificate* anchor = nullptr;  // tests only: a certificate trusted besides the system's
  std::thread thread;
  Executor* main = &mainExecutor();

  // Runs `fn` on the network thread.
  void invoke(std::function<void()> fn) {
    // The function moves to the heap because GLib carries only a plain pointer; the destroy notify
    // frees it after the run. Calls from other threads are queued at equal priority, so they run
    // in the order they were made.
    auto* boxed = new std::function<void()>(std::move(fn));
    g_main_context_invoke_full(
        context, G_PRIORITY_DEFAULT,
        [](gpointer data) -> gboolean {
          (*static_cast<std::function<void()>*>(data))();
          return G_SOURCE_REMOVE;
        },
        boxed, [](gpointer data) { delete static_cast<std::function<void()>*>(data); });
  }
};

namespace {

// One exchange. Lives on the network thread after `begin`; `cancel` may come
// from the main thread and only touches the GCancellable, which is thread-safe.
struct SoupCall final : HttpCall, std::enable_shared_from_this<SoupCall> {
  Executor* main = nullptr;
  HttpRequest request;
  std::size_t maxBodyBytes = 0;
  HttpTransport::Completion done;
  double resourceTimeout = 0;

  // Created with the call rather than in begin(), so a cancel() that arrives before the network
  // thread picks the call up still takes effect: the send then fails as cancelled.
  GCancellable* cancellable = g_cancellable_new();
  std::atomic<bool> finished{false};
  std::atomic<bool> timedOut{false};
  SoupMessage* message = nullptr;
  GInputStream* stream = nullptr;
  GSource* timer = nullptr;
  HttpResponse response;
  std::shared_ptr<SoupCall> self;  // keeps the call alive while libsoup holds it

  // The soup objects are released in complete(), on the network thread; the
  // last reference to the call may be dropped on the main thread.
  ~SoupCall() override {
    if (request.body) crypto::wipe(*request.body);  // a body that never reached libsoup
    g_object_unref(cancellable);
  }

  void cancel() override { g_cancellable_cancel(cancellable); }

  void complete(HttpResult result) {
    // Only the first outcome gets through, so the completion is posted at most once.
    if (finished.exchange(true)) return;
    // The timer holds a bare pointer to this call, so it must be destroyed before `self` is
    // released below.
    if (timer) {
      g_source_destroy(timer);
      g_source_unref(timer);
      timer = nullptr;
    }
    g_clear_object(&stream);
    g_clear_object(&message);
    auto fn = std::move(done);
    main->post([fn = std::move(fn), result = std::move(result)]() mutable {
      if (fn) fn(std::move(result));
    });
    self.reset();  // may destroy this object: nothing after it
  }

  void fail(const GError* error) {
    // The timer stops the exchange through the same cancellable as cancel(), so libsoup reports
    // "cancelled" in both cases. The flag is checked first to tell a timeout apart.
    auto code = timedOut ? URLError::Code::timedOut : codeFor(error);
    complete(URLError(code));
  }

  static void wipeBody(gpointer data) {
    auto* body = static_cast<Bytes*>(data);
    crypto::wipe(*body);
    delete body;
  }

  // Called only when the system's anchors refused the peer: accept it if it
  // verifies, host name included, against the extra anchor.
  static gboolean acceptCertificate(SoupMessage* message, GTlsCertificate* peer, GTlsCertificateFlags, gpointer anchor) {
    GUri* uri = soup_message_get_uri(message);
    GSocketConnectable* identity = g_network_address_new(g_uri_get_host(uri), static_cast<guint16>(g_uri_get_port(uri)));
    auto flags = g_tls_certificate_verify(peer, identity, static_cast<GTlsCertificate*>(anchor));
    g_object_unref(identity);
    // Zero means no check failed. A single flag, such as an expired certificate or a wrong host
    // name, keeps the refusal.
    return flags == 0;
  }

  void begin(SoupSession* session, GMainContext* context, GTlsCertificate* anchor) {
    // The callbacks below receive a bare `this`; this reference keeps it valid until complete()
    // drops it, even if the caller lets go of the call.
    self = shared_from_this();
    message = soup_message_new(request.method.c_str(), request.url.c_str());
    if (!message) return complete(URLError(URLError::Code::badURL));
    auto* scheme = g_uri_get_scheme(soup_message_get_uri(message));
    if (g_ascii_strcasecmp(scheme, "https") != 0 && g_ascii_strcasecmp(scheme, "http") != 0)
      return complete(URLError(URLError::Code::unsupportedURL));
    // A 3xx answer is delivered to the caller like any other response instead of being followed.
    soup_message_add_flags(message, SOUP_MESSAGE_NO_REDIRECT);
    if (anchor) g_signal_connect(message, "accept-certificate", G_CALLBACK(&SoupCall::acceptCertificate), anchor);
    auto* headers = soup_message_get_request_headers(message);
    std::string contentType;
    for (const auto& [name, value] : request.headers) {
      if (g_ascii_strcasecmp(name.c_str(), "Content-Type") == 0) contentType = value;
      // Replaces rather than appends: if the request lists a name twice, the last value is sent.
      soup_message_headers_replace(headers, name.c_str(), value.c_str());
    }
    if (request.body) {
      // The body moves into libsoup without a copy and is wiped when libsoup
      // lets go of it: bodies may carry voice samples and other secrets.
      auto* owned = new Bytes(std::move(*request.body));
      GBytes* bytes = g_bytes_new_with_free_func(owned->data(), owned->size(), &SoupCall::wipeBody, owned);
      soup_message_set_request_body_from_bytes(message, contentType.empty() ? nullptr : contentType.c_str(), bytes);
      // Drops only the local reference; the message holds its own, so wipeBody runs when the last
      // one goes.
      g_bytes_unref(bytes);
    }
    if (resourceTimeout > 0) {
      // Seconds become milliseconds, rounded up so that a tiny positive limit does not become
      // zero: 0.0004 s gives 1 ms, 2.5 s gives 2500 ms.
      timer = g_timeout_source_new(static_cast<guint>(std::ceil(resourceTimeout * 1000)));
      g_source_set_callback(
          timer,
          [](gpointer data) -> gboolean {
            auto* call = static_cast<SoupCall*>(data);
            call->timedOut = true;
            g_cancellable_cancel(call->cancellable);
            return G_SOURCE_CONTINUE;  // destroyed by complete()
          },
          this, nullptr);
      // Attached to the network thread's context, so the timer callback never runs in parallel
      // with sent() or read().
      g_source_attach(timer, context);
    }
    soup_session_send_async(session, message, G_PRIORITY_DEFAULT, cancellable, &SoupCall::sent, this);
  }

  static void sent(GObject* source, GAsyncResult* result, gpointer data) {
    auto* call = static_cast<SoupCall*>(data);
    GError* error = nullptr;
    call->stream = soup_session_send_finish(SOUP_SESSION(source), result, &error);
    if (!call->stream) {
      call->fail(error);
      // fail() may have destroyed the call, so only the local error is touched from here on.
      g_error_free(error);
      return;
    }
    call->response.status = static_cast<int>(soup_message_get_status(call->message));
    SoupMessageHeadersIter it;
    const char* name;
    const char* value;
    soup_message_headers_iter_init(&it, soup_message_get_response_headers(call->message));
    while (soup_message_headers_iter_next(&it, &name, &value)) call->response.headers.emplace_back(name, value);
    call->readMore();
  }

  void readMore() {
    g_input_stream_read_bytes_async(stream, kReadChunk, G_PRIORITY_DEFAULT, cancellable, &SoupCall::read, this);
  }

  static void read(GObject* source, GAsyncResult* result, gpointer data) {
    auto* call = static_cast<SoupCall*>(data);
    GError* error = nullptr;
    GBytes* bytes = g_input_stream_read_bytes_finish(G_INPUT_STREAM(source), result, &error);
    if (!bytes) {
      call->fail(error);
      g_error_free(error);
      return;
    }
    gsize size = 0;
    auto* p = static_cast<const std::uint8_t*>(g_bytes_get_data(bytes, &size));
    // An empty chunk without an error marks the end of the body, so the response is complete.
    if (size == 0) {
      g_bytes_unref(bytes);
      return call->complete(std::move(call->response));
    }
    // A body of exactly the limit passes. With a limit of 100000, a chunk of 65536 is kept, and a
    // further 40000 would make 105536, so the exchange ends there. It still counts as a response,
    // with status and headers but an empty body and the flag set.
    if (call->response.body.size() + size > call->maxBodyBytes) {
      // Stop reading: what the caller cannot take is never kept.
      g_bytes_unref(bytes);
      call->response.body.clear();
      call->response.bodyExceededLimit = true;
      return call->complete(std::move(call->response));
    }
    call->response.body.insert(call->response.body.end(), p, p + size);
    g_bytes_unref(bytes);
    call->readMore();
  }
};

}  // namespace

SoupHttpTransport::SoupHttpTransport(HttpConfiguration configuration, std::string extraTrustAnchorPem)
    : configuration_(configuration), impl_(std::make_shared<Impl>()) {
  std::mutex m;
  std::condition_variable cv;
  bool ready = false;
  auto* impl = impl_.get();
  if (!extraTrustAnchorPem.empty()) {
    GError* error = nullptr;
    impl->anchor = g_tls_certificate_new_from_pem(extraTrustAnchorPem.c_str(), -1, &error);
    // Text that cannot be parsed leaves the anchor null, and begin() then connects no certificate
    // handler.
    if (error) g_error_free(error);
  }
  impl->thread = std::thread([impl, configuration, &m, &cv, &ready] {
    // Asynchronous operations deliver their callbacks to the thread's default context, so this
    // must precede the session and every send.
    g_main_context_push_thread_default(impl->context);
    // libsoup takes whole seconds and reads 0 as no timeout. Rounding up keeps 0.5 s as 1 s
    // instead of switching the timeout off.
    auto idle = configuration.requestTimeout > 0 ? static_cast<guint>(std::ceil(configuration.requestTimeout)) : 0u;
    impl->session = soup_session_new_with_options("timeout", idle, "idle-timeout", 60u, nullptr);
    {
      // Notified under the lock: the waiting constructor may return, and its
      // locals go, as soon as it sees `ready`.
      std::lock_guard lock(m);
      ready = true;
      cv.notify_one();
    }
    g_main_loop_run(impl->loop);
    g_object_unref(impl->session);
    impl->session = nullptr;
    // Let cancelled operations deliver their callbacks before the context goes.
    while (g_main_context_iteration(impl->context, FALSE)) {
    }
    g_main_context_pop_thread_default(impl->context);
  });
  std::unique_lock lock(m);
  // The thread's lambda refers to this constructor's locals, and start() needs the session, so
  // neither may go ahead before `ready`.
  cv.wait(lock, [&] { return ready; });
}

SoupHttpTransport::~SoupHttpTransport() {
  auto* impl = impl_.get();
  // Abort and quit run on the network thread, behind any start already queued. The bare pointer is
  // valid because the join below comes before the release of impl_.
  impl->invoke([impl] {
    soup_session_abort(impl->session);
    g_main_loop_quit(impl->loop);
  });
  impl->thread.join();
  if (impl->anchor) g_object_unref(impl->anchor);
  g_main_loop_unref(impl->loop);
  g_main_context_unref(impl->context);
}

std::shared_ptr<HttpCall> SoupHttpTransport::start(HttpRequest request, std::size_t maxBodyBytes, Completion done) {
  auto call = std::make_shared<SoupCall>();
  call->main = impl_->main;
  call->request = std::move(request);
  call->maxBodyBytes = maxBodyBytes;
  call->done = std::move(done);
  call->resourceTimeout = configuration_.resourceTimeout;
  std::weak_ptr<Impl> weak = impl_;
  // The queued function holds the call strongly, so it survives until begin() even if the caller
  // drops it, but holds the shared state only weakly.
  impl_->invoke([weak, call] {
    if (auto impl = weak.lock()) call->begin(impl->session, impl->context, impl->anchor);
  });
  return call;
}

std::shared_ptr<HttpTransport> standardHttpTransport(HttpConfiguration configuration) {
  return std::make_shared<SoupHttpTransport>(configuration, standardTrustAnchor());
}

}  // namespace platform
