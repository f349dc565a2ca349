/*
 * Provides shared read-only byte views, a base64 codec and the random source that the UUIDs are
 * built on. A view pairs a pointer and a length with a type-erased owner, so a slice costs one
 * more reference and no copy. Both decode overloads run through the one that writes to a caller's
 * buffer, and decodedSize tells how large that buffer must be. fillRandom either fills the whole
 * range or ends the process, so its callers have no error to check.
 */
#include "platform/Bytes.h"

#include <sys/random.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdio>
#include <exception>

namespace platform {

// The vector moves to the heap first and its address is taken there. owner_ is set last because
// `owned` is null once it has been moved from.
SharedBytes::SharedBytes(Bytes bytes) {
  auto owned = std::make_shared<const Bytes>(std::move(bytes));
  data_ = owned->data();
  size_ = owned->size();
  owner_ = std::move(owned);
}

// An offset at or past the end gives an empty view that still holds the owner. The length is
// clamped by subtraction, so offset + count is never formed and cannot overflow: of 10 bytes,
// slice(8, 5) gives 2.
SharedBytes SharedBytes::slice(std::size_t offset, std::size_t count) const {
  if (offset >= size_) return SharedBytes(owner_, data_ + size_, 0);
  return SharedBytes(owner_, data_ + offset, std::min(count, size_ - offset));
}

namespace base64 {

namespace {
constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

constexpr std::array<int8_t, 256> makeTable() {
  std::array<int8_t, 256> t{};
  // Zero is a real value, that of 'A', so characters outside the alphabet need -1.
  for (auto& v : t) v = -1;
  // Stopping at 64 leaves out the array's closing NUL, which must stay invalid.
  for (int i = 0; i < 64; ++i) t[static_cast<unsigned char>(kAlphabet[i])] = static_cast<int8_t>(i);
  return t;
}
constexpr auto kTable = makeTable();

// The table again, each value already in its place in a group's 24 bits; bit
// 24 marks a character outside the alphabet.
constexpr std::array<std::uint32_t, 256> makeShifted(int shift) {
  std::array<std::uint32_t, 256> t{};
  for (std::size_t c = 0; c < 256; ++c)
    t[c] = kTable[c] < 0 ? 1u << 24 : static_cast<std::uint32_t>(kTable[c]) << shift;
  return t;
}
// A six-bit value shifted by 18 ends at bit 23, so four lookups can be ORed without disturbing
// each other or the mark in bit 24.
constexpr auto kFirst = makeShifted(18);
constexpr auto kSecond = makeShifted(12);
constexpr auto kThird = makeShifted(6);
constexpr auto kFourth = makeShifted(0);
}  // namespace

std::string encode(const std::uint8_t* data, std::size_t size) {
  std::string out;
  out.reserve((size + 2) / 3 * 4);
  std::size_t i = 0;
  for (; i + 3 <= size; i += 3) {
    // Bytes 4D 61 6E join to 0x4D616E, whose six-bit parts 19, 22, 5 and 46 give "TWFu".
    std::uint32_t v = (data[i] << 16) | (data[i + 1] << 8) | data[i + 2];
    out += kAlphabet[(v >> 18) & 63];
    out += kAlphabet[(v >> 12) & 63];
    out += kAlphabet[(v >> 6) & 63];
    out += kAlphabet[v & 63];
  }
  // One byte left fills one character and the top two bits of the next, the rest being zero: 4D
  // gives "TQ==".
  if (size - i == 1) {
    std::uint32_t v = data[i] << 16;
    out += kAlphabet[(v >> 18) & 63];
    out += kAlphabet[(v >> 12) & 63];
    out += "==";
  } else if (size - i == 2) {
    std::uint32_t v = (data[i] << 16) | (data[i + 1] << 8);
    out += kAlphabet[(v >> 18) & 63];
    out += kAlphabet[(v >> 12) & 63];
    out += kAlphabet[(v >> 6) & 63];
    out += '=';
  }
  return out;
}

// Looks only at the length and the last two characters, so a non-zero result does not mean that
// the text is valid. Zero stands for an empty text and for a bad length alike, which is why decode
// checks the length itself.
std::size_t decodedSize(std::string_view text) {
  if (text.empty() || text.size() % 4 != 0) return 0;
  std::size_t padding = text.back() == '=' ? (text[text.size() - 2] == '=' ? 2 : 1) : 0;
  return text.size() / 4 * 3 - padding;
}

// The capacity is checked before the first write. A bad character found later still ends in an
// absent result, with the groups before it already written to `out`.
std::optional<std::size_t> decode(std::string_view text, std::uint8_t* out, std::size_t capacity) {
  if (text.size() % 4 != 0) return std::nullopt;
  const std::size_t size = decodedSize(text);
  if (size > capacity) return std::nullopt;
  const auto* p = reinterpret_cast<const unsigned char*>(text.data());
  const std::size_t groups = text.size() / 4;
  // Whole groups of four characters; the last one may hold the padding.
  for (std::size_t g = 0; g + 1 < groups; ++g, p += 4, out += 3) {
    const std::uint32_t v = kFirst[p[0]] | kSecond[p[1]] | kThird[p[2]] | kFourth[p[3]];
    if (v >> 24) return std::nullopt;  // also a "=" before the end
    out[0] = static_cast<std::uint8_t>(v >> 16);
    out[1] = static_cast<std::uint8_t>(v >> 8);
    out[2] = static_cast<std::uint8_t>(v);
  }
  if (groups == 0) return 0;
  // For "TQ==" the size is 1 and there is one group, so the tail has 1 byte and 2 characters.
  const std::size_t tailBytes = size - (groups - 1) * 3;  // 1 to 3
  const std::size_t tailChars = tailBytes + 1;
  std::uint32_t v = 0;
  for (std::size_t i = 0; i < 4; ++i) {
    // Places past tailChars are the padding already counted and add zero bits. A "=" before them
    // is looked up and refused: "T=Q=" counts one padding, so its second character is still read
    // from the table.
    const int value = i < tailChars ? kTable[p[i]] : 0;
    if (value < 0) return std::nullopt;
    v = v << 6 | static_cast<std::uint32_t>(value);
  }
  for (std::size_t i = 0; i < tailBytes; ++i) out[i] = static_cast<std::uint8_t>(v >> (16 - 8 * i));
  return size;
}

std::optional<Bytes> decode(std::string_view text) {
  Bytes out(decodedSize(text));
  auto size = decode(text, out.data(), out.size());
  if (!size) return std::nullopt;
  return out;
}

}  // namespace base64

void fillRandom(void* data, std::size_t count) {
  auto* p = static_cast<std::uint8_t*>(data);
  while (count > 0) {
    // getrandom may deliver fewer bytes than asked, so the loop moves on by what came.
    ssize_t n = getrandom(p, count, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      std::terminate();  // no secure random source: nothing safe can go on
    }
    p += n;
    count -= static_cast<std::size_t>(n);
  }
}

Bytes randomBytes(std::size_t count) {
  Bytes out(count);
  if (count) fillRandom(out.data(), count);
  return out;
}

std::string uuidString() {
  std::uint8_t b[16];
  fillRandom(b, sizeof b);
  // The high digit of byte 6 becomes the version, so AB turns into 4B. The top two bits of byte 8
  // become 10, so FF turns into BF.
  b[6] = static_cast<std::uint8_t>((b[6] & 0x0F) | 0x40);
  b[8] = static_cast<std::uint8_t>((b[8] & 0x3F) | 0x80);
  // 32 digits, 4 hyphens and the closing NUL.
  char out[37];
  std::snprintf(out, sizeof out, "%02X%02X%02X%02X-%02X%02X-%02X%02X-%02X%02X-%02X%02X%02X%02X%02X%02X", b[0], b[1],
                b[2], b[3], b[4], b[5], b[6], b[7], b[8], b[9], b[10], b[11], b[12], b[13], b[14], b[15]);
  return out;
}

}  // namespace platform
