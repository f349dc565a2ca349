#pragma once
// The cryptography of stored secrets: AES-256-GCM sealed boxes, SHA-256 and
// secure random bytes, on OpenSSL's libcrypto.
//
// A sealed box is stored in its combined form, nonce ‖ ciphertext ‖ tag, with
// a fresh random 12-byte nonce per seal, a 16-byte tag and no additional data:
//
//   auto box = platform::crypto::seal(key, text);   // absent: sealing failed
//   auto text = platform::crypto::open(key, *box);  // absent: not authentic

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>

#include "platform/Bytes.h"

namespace platform::crypto {

constexpr std::size_t kKeyBytes = 32;
constexpr std::size_t kNonceBytes = 12;
constexpr std::size_t kTagBytes = 16;

using Digest = std::array<std::uint8_t, 32>;

// Absent when the random generator fails.
std::optional<Bytes> secureRandom(std::size_t count);

// Absent when the key is not 32 bytes or the cipher fails.
std::optional<Bytes> seal(const Bytes& key, std::string_view plaintext);
// Absent when the key is not 32 bytes, the box is shorter than nonce and tag,
// or it does not authenticate under the key.
std::optional<Bytes> open(const Bytes& key, const Bytes& box);

Digest sha256(std::string_view data);

// Overwrites the bytes with zeros in a way the compiler cannot leave out
// (OPENSSL_cleanse), for secrets and voice data that are about to be released.
void wipe(void* data, std::size_t size);
// Wipes the bytes, then empties the buffer.
void wipe(Bytes& bytes);

}  // namespace platform::crypto
