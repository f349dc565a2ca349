#include "headset/K7HardwareIdentity.h"

#include "platform/Text.h"

namespace K7MacSDK {

namespace {

constexpr std::size_t kSerialLength = 12;

bool isCapital(char c) { return c >= 'A' && c <= 'Z'; }
bool isCapitalHex(char c) { return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'F'); }

// Whether "[A-Z]{6}[0-9A-F]{6}" matches at `at`.
bool serialAt(std::string_view text, std::size_t at) {
  if (text.size() - at < kSerialLength) return false;
  for (std::size_t i = 0; i < 6; ++i)
    if (!isCapital(text[at + i])) return false;
  for (std::size_t i = 6; i < kSerialLength; ++i)
    if (!isCapitalHex(text[at + i])) return false;
  return true;
}

}  // namespace

std::set<std::string> K7HardwareIdentity::serials(std::string_view text) {
  // Full Unicode upper case, as the platform's text does it; the pattern is
  // ASCII, so the bytes of other characters never match.
  const std::string upper = platform::text::uppercased(text);
  std::set<std::string> found;
  for (std::size_t at = 0; at + kSerialLength <= upper.size();) {
    if (serialAt(upper, at)) {
      found.insert(upper.substr(at, kSerialLength));
      at += kSerialLength;
    } else {
      at += 1;
    }
  }
  return found;
}

std::optional<std::string> K7HardwareIdentity::serial(std::string_view name, const platform::Bytes& manufacturerData) {
  auto found = serials(name);
  // uppercased reads invalid UTF-8 as U+FFFD.
  auto fromData = serials(std::string_view(reinterpret_cast<const char*>(manufacturerData.data()), manufacturerData.size()));
  found.insert(fromData.begin(), fromData.end());
  if (found.size() != 1) return std::nullopt;
  return *found.begin();
}

}  // namespace K7MacSDK
