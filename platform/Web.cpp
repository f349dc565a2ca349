/*
 * Writes the script that posts to a top-document handler, lets a page's message be answered once
 * across all copies of its reply, and refuses scheme requests and messages by default.
 */
#include "platform/Web.h"

namespace platform {

std::string topDocumentPost(const std::string& handler, const std::string& value) {
  // `value` is pasted as a script expression: "String(data)" becomes body:String(data), evaluated
  // in the page.
  return std::string("window.postMessage({") + kTopDocumentEnvelopeKey + ":'" + handler + "',body:" + value +
         "},location.origin)";
}

struct WebReply::State {
  std::unique_ptr<Sink> sink;
  bool answered = false;

  ~State() {
    // Runs when the last copy of the reply releases the shared state.
    if (!answered && sink) sink->error(kUnansweredMessage);
  }
};

WebReply::WebReply(std::unique_ptr<Sink> sink) : state_(std::make_shared<State>()) { state_->sink = std::move(sink); }

void WebReply::resolve(const std::string& json) const {
  if (!state_ || state_->answered) return;
  // Set before the sink is called, so an answer made from inside that call is ignored.
  state_->answered = true;
  if (state_->sink) state_->sink->value(json);
}

void WebReply::reject(const std::string& message) const {
  if (!state_ || state_->answered) return;
  state_->answered = true;
  if (state_->sink) state_->sink->error(message);
}

bool WebReply::answered() const { return !state_ || state_->answered; }

SchemeResult WebViewDelegate::handleScheme(const SchemeRequest&) {
  return SchemeFailure{URLError::description(URLError::Code::unsupportedURL)};
}

void WebViewDelegate::didReceiveMessage(const ScriptMessage&, WebReply reply) {
  reply.reject(URLError::description(URLError::Code::unsupportedURL));
}

}  // namespace platform
