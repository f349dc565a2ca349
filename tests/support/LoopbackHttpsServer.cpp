/*
 * Answers HTTPS requests on loopback with libsoup, driven by a GLib main loop on a thread of its
 * own. The constructor blocks until that thread has a port or a failure to report. Each request is
 * then recorded under a mutex and passed to the test's handler, whose canned response is sent
 * back. The destructor ends the loop from inside and joins the thread.
 */
#include "tests/support/LoopbackHttpsServer.h"

#include <libsoup/soup.h>

#include <condition_variable>
#include <stdexcept>
#include <thread>

#include "tests/support/TestCertificate.h"

namespace testing_support {

// An absent header and an empty one both read as "".
std::string ReceivedRequest::header(const std::string& name) const {
  return platform::findHeader(headers, name).value_or("");
}

struct LoopbackHttpsServer::Impl {
  Handler handler;
  // A private context keeps the server's events off the default main loop, so requests are
  // answered even while the test's thread is blocked.
  GMainContext* context = g_main_context_new();
  GMainLoop* loop = g_main_loop_new(context, FALSE);
  SoupServer* server = nullptr;
  std::thread thread;
  mutable std::mutex mutex;
  std::vector<ReceivedRequest> received;

  // Runs on the server thread for every request, whatever its path; `data` is the Impl given at
  // registration.
  static void handle(SoupServer*, SoupServerMessage* message, const char* path, GHashTable*, gpointer data) {
    auto* impl = static_cast<Impl*>(data);
    ReceivedRequest request;
    request.method = soup_server_message_get_method(message);
    request.path = path;
    if (const char* query = g_uri_get_query(soup_server_message_get_uri(message))) request.query = query;
    SoupMessageHeadersIter it;
    const char* name;
    const char* value;
    soup_message_headers_iter_init(&it, soup_server_message_get_request_headers(message));
    while (soup_message_headers_iter_next(&it, &name, &value)) request.headers.emplace_back(name, value);
    SoupMessageBody* body = soup_server_message_get_request_body(message);
    if (GBytes* bytes = soup_message_body_flatten(body)) {
      gsize size = 0;
      auto* p = static_cast<const char*>(g_bytes_get_data(bytes, &size));
      request.body.assign(p, size);
      g_bytes_unref(bytes);
    }
    {
      // The lock covers only the recording, so the handler may itself call requests() without a
      // deadlock and will find the current request there.
      std::lock_guard lock(impl->mutex);
      impl->received.push_back(request);
    }
    CannedResponse response = impl->handler(request);
    auto* headers = soup_server_message_get_response_headers(message);
    std::string contentType = "application/json";
    for (const auto& [key, v] : response.headers) {
      // The content type is held back because libsoup takes it together with the body below. The
      // comparison ignores case, so "content-type" counts too.
      if (g_ascii_strcasecmp(key.c_str(), "Content-Type") == 0) {
        contentType = v;
      } else {
        soup_message_headers_replace(headers, key.c_str(), v.c_str());
      }
    }
    soup_server_message_set_status(message, static_cast<guint>(response.status), nullptr);
    // The body is copied because `response` is gone when this function returns.
    soup_server_message_set_response(message, contentType.c_str(), SOUP_MEMORY_COPY, response.body.data(),
                                     response.body.size());
  }
};

LoopbackHttpsServer::LoopbackHttpsServer(Handler handler) : impl_(std::make_unique<Impl>()) {
  impl_->handler = std::move(handler);
  const auto& certificate = TestCertificate::localhost();
  GError* error = nullptr;
  // GLib reads the certificate and its key from one PEM text, hence the joining.
  std::string pem = certificate.certificatePem + certificate.privateKeyPem;
  GTlsCertificate* tls = g_tls_certificate_new_from_pem(pem.c_str(), -1, &error);
  if (!tls) {
    std::string message = error ? error->message : "certificate";
    if (error) g_error_free(error);
    throw std::runtime_error(message);
  }

  // These locals are shared with the thread by reference and live only as long as the constructor.
  // Once `ready` is set, the thread may touch nothing but `impl` and its own variables.
  std::mutex m;
  std::condition_variable cv;
  bool ready = false;
  std::string failure;
  auto* impl = impl_.get();
  impl->thread = std::thread([&, impl, tls] {
    // Must come before the server is created and listens, since libsoup attaches its sources to
    // the thread's default context.
    g_main_context_push_thread_default(impl->context);
    impl->server = soup_server_new("tls-certificate", tls, nullptr);
    soup_server_add_handler(impl->server, nullptr, &Impl::handle, impl, nullptr);
    GError* listenError = nullptr;
    bool listening = false;
    if (soup_server_listen_local(impl->server, 0,
                                 static_cast<SoupServerListenOptions>(SOUP_SERVER_LISTEN_IPV4_ONLY | SOUP_SERVER_LISTEN_HTTPS),
                                 &listenError)) {
      GSList* uris = soup_server_get_uris(impl->server);
      // Listening on port 0 gives a free port, which is known only from the server's own URIs.
      if (uris) port_ = static_cast<std::uint16_t>(g_uri_get_port(static_cast<GUri*>(uris->data)));
      g_slist_free_full(uris, reinterpret_cast<GDestroyNotify>(g_uri_unref));
      listening = true;
    } else {
      failure = listenError->message;
      g_error_free(listenError);
    }
    {
      // Notified under the lock: the waiting constructor may return, and its
      // locals go, as soon as it sees `ready`.
      std::lock_guard lock(m);
      ready = true;
      cv.notify_one();
    }
    // Skipped when listening failed: nothing would quit the loop, and the constructor's join would
    // hang.
    if (listening) g_main_loop_run(impl->loop);
    soup_server_disconnect(impl->server);
    g_object_unref(impl->server);
    // Runs whatever is still ready after the disconnect, without blocking, before the context is
    // popped.
    while (g_main_context_iteration(impl->context, FALSE)) {
    }
    g_main_context_pop_thread_default(impl->context);
  });
  {
    std::unique_lock lock(m);
    cv.wait(lock, [&] { return ready; });
  }
  // Released only after `ready`, when the thread has finished creating the server with it.
  g_object_unref(tls);
  if (!failure.empty()) {
    // A constructor that throws never reaches the destructor, and destroying a thread that is
    // still joinable terminates the program.
    impl->thread.join();
    throw std::runtime_error(failure);
  }
}

LoopbackHttpsServer::~LoopbackHttpsServer() {
  auto* impl = impl_.get();
  // The quit is queued as a callback in the server's context, not called directly: the thread may
  // not have entered the loop yet, and a quit made before the run would be lost.
  g_main_context_invoke(
      impl->context,
      [](gpointer loop) -> gboolean {
        g_main_loop_quit(static_cast<GMainLoop*>(loop));
        return G_SOURCE_REMOVE;
      },
      impl->loop);
  // The loop and context are released only after the join, as the thread uses both until it ends.
  impl->thread.join();
  g_main_loop_unref(impl->loop);
  g_main_context_unref(impl->context);
}

std::string LoopbackHttpsServer::origin() const { return "https://127.0.0.1:" + std::to_string(port_); }

std::vector<ReceivedRequest> LoopbackHttpsServer::requests() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->received;
}

}  // namespace testing_support
