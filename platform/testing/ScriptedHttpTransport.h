#pragma once
// An HTTP transport whose answers the test gives: every started request waits
// in `calls` until the test answers it. Completions are posted to the main
// executor like the real transport's.
//
//   transport.answer(0, 200, R"({"stop_reason":"user_stop"})");
//   main.runUntilIdle();

#include <memory>
#include <string>
#include <vector>

#include "platform/Http.h"

namespace platform {

class ScriptedHttpTransport final : public HttpTransport {
 public:
  struct Call final : HttpCall {
    HttpRequest request;
    std::size_t maxBodyBytes = 0;
    Completion done;
    bool completed = false;
    bool cancelled = false;
    void cancel() override;
    void finish(HttpResult result);
  };

  std::shared_ptr<HttpCall> start(HttpRequest request, std::size_t maxBodyBytes, Completion done) override;

  // Answers the `index`-th request ever started (body over its limit is dropped as the real one does).
  void answer(std::size_t index, int status, std::string body = {}, HttpHeaders headers = {});
  void fail(std::size_t index, URLError::Code code);
  // Requests not yet answered or cancelled.
  std::size_t open() const;

  std::vector<std::shared_ptr<Call>> calls;
};

}  // namespace platform
