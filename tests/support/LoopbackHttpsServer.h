#pragma once
// An HTTPS server on 127.0.0.1 for tests of the real HTTP client: it answers
// every request with what the test's handler returns and keeps what it
// received. It runs on a thread of its own with the test certificate.

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "platform/Http.h"

namespace testing_support {

struct ReceivedRequest {
  std::string method;
  std::string path;
  std::string query;
  platform::HttpHeaders headers;
  std::string body;

  std::string header(const std::string& name) const;  // case-insensitive; empty when absent
};

struct CannedResponse {
  int status = 200;
  platform::HttpHeaders headers;
  std::string body;
};

class LoopbackHttpsServer {
 public:
  // `handler` runs on the server's thread.
  using Handler = std::function<CannedResponse(const ReceivedRequest&)>;

  explicit LoopbackHttpsServer(Handler handler);
  ~LoopbackHttpsServer();
  LoopbackHttpsServer(const LoopbackHttpsServer&) = delete;
  LoopbackHttpsServer& operator=(const LoopbackHttpsServer&) = delete;

  // "https://127.0.0.1:<port>"
  std::string origin() const;
  std::uint16_t port() const { return port_; }
  std::vector<ReceivedRequest> requests() const;

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
  std::uint16_t port_ = 0;
};

}  // namespace testing_support
