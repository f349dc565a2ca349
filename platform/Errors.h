#pragma once
// The system's error types. `what()` is always the user-facing UTF-8 text.

#include <stdexcept>
#include <string>

namespace platform {

// The task was cancelled; thrown by sleeps and by cancelled waits.
class CancellationError : public std::exception {
 public:
  const char* what() const noexcept override { return "cancelled"; }
};

// An error of the URL-loading domain: a code with one fixed description.
class URLError : public std::exception {
 public:
  enum class Code : int {
    cancelled = -999,
    badURL = -1000,
    timedOut = -1001,
    unsupportedURL = -1002,
    cannotFindHost = -1003,
    cannotConnectToHost = -1004,
    networkConnectionLost = -1005,
    badServerResponse = -1011,
    userAuthenticationRequired = -1013,
    cannotDecodeRawData = -1015,
    cannotDecodeContentData = -1016,
    notConnectedToInternet = -1009,
    secureConnectionFailed = -1200,
    dataLengthExceedsMaximum = -1103,
  };

  explicit URLError(Code code) : code_(code) {}
  Code code() const noexcept { return code_; }
  const char* what() const noexcept override { return description(code_); }
  static const char* description(Code code) noexcept;

 private:
  Code code_;
};

}  // namespace platform

// A message error of live translation, the desktop audio and the bridge commands.
class QuorvaneLiveError : public std::runtime_error {
 public:
  explicit QuorvaneLiveError(const std::string& message) : std::runtime_error(message) {}
  std::string message() const { return what(); }
};

// The desktop shell's error.
class DesktopFailure : public std::runtime_error {
 public:
  explicit DesktopFailure(const std::string& message) : std::runtime_error(message) {}
  std::string message() const { return what(); }
};

namespace K7MacSDK {
// The headset module's error.
class K7HardwareError : public std::runtime_error {
 public:
  explicit K7HardwareError(const std::string& message) : std::runtime_error(message) {}
  std::string message() const { return what(); }
};
}  // namespace K7MacSDK
