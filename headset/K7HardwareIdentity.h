#pragma once
// The headset serial number: six capital letters and six capital hexadecimal
// digits ("ABCDEF12AB34"). It ties the K7 adapter's USB serial, the headset's
// advertisement (its name or manufacturer data) and the adapter's audio
// output together; serials are always compared and returned in capitals.
//
//   K7HardwareIdentity::serials("k7 abcdef12ab34");        // {"ABCDEF12AB34"}
//   K7HardwareIdentity::serial(name, manufacturerData);      // the one serial, or none

#include <optional>
#include <set>
#include <string>
#include <string_view>

#include "platform/Bytes.h"

namespace K7MacSDK {

struct K7HardwareIdentity {
  // Every serial in the text, upper-cased first: the leftmost non-overlapping
  // fits of the pattern, anywhere in the text.
  static std::set<std::string> serials(std::string_view text);
  // The one serial that the name and the manufacturer data (read as UTF-8)
  // carry between them; none when they carry none or two different ones.
  static std::optional<std::string> serial(std::string_view name, const platform::Bytes& manufacturerData);
};

}  // namespace K7MacSDK
