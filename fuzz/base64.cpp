// Strict base64: any bytes survive encoding and decoding unchanged, and the
// decoder takes nothing but the standard alphabet with end padding.

#include <cstdint>
#include <string_view>

#include "fuzz/FuzzInput.h"
#include "platform/Bytes.h"

namespace base64 = platform::base64;

namespace {

bool inAlphabet(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' || c == '/';
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  platform::Bytes bytes(data, data + size);
  std::string encoded = base64::encode(bytes);
  FUZZ_CHECK(encoded.size() == (size + 2) / 3 * 4);
  FUZZ_CHECK(base64::decode(encoded) == bytes);

  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto decoded = base64::decode(text);
  if (!decoded) return 0;
  FUZZ_CHECK(text.size() % 4 == 0);
  std::size_t padding = 0;
  while (padding < text.size() && text[text.size() - 1 - padding] == '=') ++padding;
  FUZZ_CHECK(padding <= 2);
  for (std::size_t i = 0; i + padding < text.size(); ++i) FUZZ_CHECK(inAlphabet(text[i]));
  FUZZ_CHECK(decoded->size() == text.size() / 4 * 3 - padding);
  // Unused low bits of the last character may differ; the bytes may not.
  std::string again = base64::encode(*decoded);
  FUZZ_CHECK(again.size() == text.size());
  FUZZ_CHECK(base64::decode(again) == decoded);
  return 0;
}
