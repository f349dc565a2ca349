#pragma once
// HTTP(S) on libsoup 3. The soup session lives on a network thread with a
// main context of its own; results are posted to the main executor, so the
// transport works the same under GTK's loop and under a test's virtual clock.
// TLS is always verified: a test reaches a loopback server by trusting its
// certificate (`extraTrustAnchorPem`), never by turning verification off.

#include <memory>
#include <string>

#include "platform/Http.h"

namespace platform {

class SoupHttpTransport final : public HttpTransport {
 public:
  explicit SoupHttpTransport(HttpConfiguration configuration, std::string extraTrustAnchorPem = {});
  ~SoupHttpTransport() override;  // cancels what is still running

  std::shared_ptr<HttpCall> start(HttpRequest request, std::size_t maxBodyBytes, Completion done) override;

  struct Impl;

 private:
  HttpConfiguration configuration_;
  std::shared_ptr<Impl> impl_;
};

}  // namespace platform
