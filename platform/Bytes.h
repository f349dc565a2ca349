#pragma once
// Byte buffers, base64, UUIDs and secure random bytes.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace platform {

using Bytes = std::vector<std::uint8_t>;

// Read-only bytes that another object keeps alive (a buffer, a mapped file).
// Copies and slices share that owner; nothing is copied.
//
//   auto file = platform::files::map(path);       // the whole file, mapped
//   auto part = file.slice(first, last - first + 1);
class SharedBytes {
 public:
  SharedBytes() = default;
  explicit SharedBytes(Bytes bytes);
  SharedBytes(std::shared_ptr<const void> owner, const std::uint8_t* data, std::size_t size)
      : owner_(std::move(owner)), data_(data), size_(size) {}

  const std::uint8_t* data() const { return data_; }
  std::size_t size() const { return size_; }
  bool empty() const { return size_ == 0; }
  const std::shared_ptr<const void>& owner() const { return owner_; }
  // `count` bytes from `offset`, clamped to what there is.
  SharedBytes slice(std::size_t offset, std::size_t count) const;

 private:
  std::shared_ptr<const void> owner_;
  const std::uint8_t* data_ = nullptr;
  std::size_t size_ = 0;
};

namespace base64 {
// Standard alphabet with "=" padding.
std::string encode(const std::uint8_t* data, std::size_t size);
inline std::string encode(const Bytes& bytes) { return encode(bytes.data(), bytes.size()); }
// Strict: refuses any character outside the standard alphabet (line breaks and
// spaces included), a length that is not a multiple of four, and padding
// anywhere but the last one or two places.
std::optional<Bytes> decode(std::string_view text);
// The bytes of `text` decoded as above into `out`; their count, or absent when
// the text is not valid or decodes to more than `capacity` bytes.
std::optional<std::size_t> decode(std::string_view text, std::uint8_t* out, std::size_t capacity);
// How many bytes a valid text of this length and padding decodes to.
std::size_t decodedSize(std::string_view text);
}  // namespace base64

// Secure random bytes from the system's random source.
Bytes randomBytes(std::size_t count);
void fillRandom(void* data, std::size_t count);
// A random (version 4) UUID in canonical upper-case form.
std::string uuidString();

}  // namespace platform
