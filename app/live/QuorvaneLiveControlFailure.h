#pragma once
// The failure of a web-centre control request (the stop report, a live
// language or voice change): the web centre refused it, with a code, or gave
// no usable answer. The user reads the same text for both; callers decide on
// the case (a refusal is never retried).
//
//   catch (const QuorvaneLiveControlFailure& failure) {
//     if (failure.kind() == QuorvaneLiveControlFailure::Kind::denied) return;  // "auth_expired", ...
//   }

#include <stdexcept>
#include <string>
#include <utility>

class QuorvaneLiveControlFailure : public std::runtime_error {
 public:
  enum class Kind { denied, unavailable };

  // `code`: "auth_expired", "admin_disabled" or "cloud_error".
  static QuorvaneLiveControlFailure denied(std::string code) {
    return QuorvaneLiveControlFailure(Kind::denied, std::move(code));
  }
  static QuorvaneLiveControlFailure unavailable() { return QuorvaneLiveControlFailure(Kind::unavailable, {}); }

  Kind kind() const noexcept { return kind_; }
  const std::string& code() const noexcept { return code_; }  // empty unless denied

 private:
  QuorvaneLiveControlFailure(Kind kind, std::string code)
      : std::runtime_error("企业翻译状态未能确认，请检查网络或登录状态"), kind_(kind), code_(std::move(code)) {}

  Kind kind_;
  std::string code_;
};
