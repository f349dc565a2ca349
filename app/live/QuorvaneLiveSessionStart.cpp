// Starting a translation: the start input and its checks.

#include "app/live/QuorvaneLiveSession.h"

namespace {
constexpr std::size_t kMaxStartInputBytes = 65536;
}

platform::Json QuorvaneLiveSession::decodeJSONObject(const std::string& text) {
  if (text.size() > kMaxStartInputBytes) throw QuorvaneLiveError("翻译会话数据无效");
  // Malformed text throws the parser's own error (nlohmann::json::parse_error).
  auto value = platform::Json::parse(text);
  if (!value.is_object()) throw QuorvaneLiveError("翻译会话数据无效");
  return value;
}
