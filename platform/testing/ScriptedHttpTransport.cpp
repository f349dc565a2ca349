/*
 * Records each started request in calls and completes it when the test answers or fails it, or its
 * owner cancels it. All three end in Call::finish, which posts the completion to the main executor
 * instead of calling it directly.
 */
#include "platform/testing/ScriptedHttpTransport.h"

#include "platform/runtime/Executor.h"

namespace platform {

void ScriptedHttpTransport::Call::finish(HttpResult result) {
  // The first result wins; a second answer or a late cancel does nothing.
  if (completed) return;
  completed = true;
  mainExecutor().post([fn = std::move(done), result = std::move(result)]() mutable {
    if (fn) fn(std::move(result));
  });
}

void ScriptedHttpTransport::Call::cancel() {
  if (completed) return;
  cancelled = true;
  finish(URLError(URLError::Code::cancelled));
}

std::shared_ptr<HttpCall> ScriptedHttpTransport::start(HttpRequest request, std::size_t maxBodyBytes, Completion done) {
  auto call = std::make_shared<Call>();
  call->request = std::move(request);
  call->maxBodyBytes = maxBodyBytes;
  call->done = std::move(done);
  calls.push_back(call);
  return call;
}

void ScriptedHttpTransport::answer(std::size_t index, int status, std::string body, HttpHeaders headers) {
  auto& call = *calls.at(index);
  HttpResponse response;
  response.status = status;
  response.headers = std::move(headers);
  // A body exactly at the limit passes. With a limit of 10, 11 bytes leave the body empty and set
  // the flag, while status and headers still arrive.
  if (body.size() > call.maxBodyBytes) {
    response.bodyExceededLimit = true;
  } else {
    response.body.assign(body.begin(), body.end());
  }
  call.finish(std::move(response));
}

void ScriptedHttpTransport::fail(std::size_t index, URLError::Code code) { calls.at(index)->finish(URLError(code)); }

std::size_t ScriptedHttpTransport::open() const {
  std::size_t n = 0;
  for (const auto& call : calls) n += call->completed ? 0 : 1;
  return n;
}

}  // namespace platform
