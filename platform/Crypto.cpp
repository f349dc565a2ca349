/*
 * Encrypts and decrypts byte strings with AES-256-GCM, and offers random bytes, hashing and wiping
 * beside it. seal draws its nonce through secureRandom and lays out the box; open takes it apart
 * by the same fixed offsets. A failed cipher step gives an absent result, and the context is freed
 * on every way out.
 */
#include "platform/Crypto.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <openssl/sha.h>

#include <climits>
#include <memory>

namespace platform::crypto {

namespace {

struct CipherContextFree {
  void operator()(EVP_CIPHER_CTX* context) const { EVP_CIPHER_CTX_free(context); }
};
using CipherContext = std::unique_ptr<EVP_CIPHER_CTX, CipherContextFree>;

}  // namespace

std::optional<Bytes> secureRandom(std::size_t count) {
  Bytes bytes(count);
  // RAND_bytes takes an int, so larger counts are refused before the cast. A count of zero
  // succeeds without asking the generator.
  if (count > INT_MAX || (count > 0 && RAND_bytes(bytes.data(), static_cast<int>(count)) != 1)) return std::nullopt;
  return bytes;
}

std::optional<Bytes> seal(const Bytes& key, std::string_view plaintext) {
  // Leaving room for nonce and tag keeps the whole box within INT_MAX, the limit that open also
  // sets.
  if (key.size() != kKeyBytes || plaintext.size() > INT_MAX - kNonceBytes - kTagBytes) return std::nullopt;
  auto nonce = secureRandom(kNonceBytes);
  CipherContext context(EVP_CIPHER_CTX_new());
  if (!nonce || !context) return std::nullopt;
  Bytes box(kNonceBytes + plaintext.size() + kTagBytes);
  std::copy(nonce->begin(), nonce->end(), box.begin());
  int written = 0;
  int final = 0;
  std::uint8_t* out = box.data() + kNonceBytes;
  // The tag can be read only after the final step. GCM ciphertext is as long as its plaintext, so
  // the tag's place follows from plaintext.size().
  if (EVP_EncryptInit_ex(context.get(), EVP_aes_256_gcm(), nullptr, key.data(), nonce->data()) != 1 ||
      EVP_EncryptUpdate(context.get(), out, &written, reinterpret_cast<const std::uint8_t*>(plaintext.data()),
                        static_cast<int>(plaintext.size())) != 1 ||
      EVP_EncryptFinal_ex(context.get(), out + written, &final) != 1 ||
      EVP_CIPHER_CTX_ctrl(context.get(), EVP_CTRL_GCM_GET_TAG, kTagBytes, out + plaintext.size()) != 1)
    return std::nullopt;
  return box;
}

std::optional<Bytes> open(const Bytes& key, const Bytes& box) {
  // The lower bound keeps the subtraction for `length` from wrapping. A box of exactly 28 bytes
  // passes and holds an empty plaintext.
  if (key.size() != kKeyBytes || box.size() < kNonceBytes + kTagBytes || box.size() > INT_MAX) return std::nullopt;
  CipherContext context(EVP_CIPHER_CTX_new());
  if (!context) return std::nullopt;
  std::size_t length = box.size() - kNonceBytes - kTagBytes;
  Bytes plaintext(length);
  Bytes tag(box.end() - kTagBytes, box.end());
  int written = 0;
  int final = 0;
  // The update step yields text that is not yet authenticated; the final step compares the tag,
  // which must be set before it. The plaintext is therefore returned only after all four calls
  // succeed.
  if (EVP_DecryptInit_ex(context.get(), EVP_aes_256_gcm(), nullptr, key.data(), box.data()) != 1 ||
      EVP_DecryptUpdate(context.get(), plaintext.data(), &written, box.data() + kNonceBytes,
                        static_cast<int>(length)) != 1 ||
      EVP_CIPHER_CTX_ctrl(context.get(), EVP_CTRL_GCM_SET_TAG, kTagBytes, tag.data()) != 1 ||
      EVP_DecryptFinal_ex(context.get(), plaintext.data() + written, &final) != 1)
    return std::nullopt;
  return plaintext;
}

Digest sha256(std::string_view data) {
  Digest digest{};
  SHA256(reinterpret_cast<const unsigned char*>(data.data()), data.size(), digest.data());
  return digest;
}

void wipe(void* data, std::size_t size) {
  if (data && size > 0) OPENSSL_cleanse(data, size);
}

void wipe(Bytes& bytes) {
  // Must come before clear(), which sets the size to zero and would leave nothing to wipe.
  wipe(bytes.data(), bytes.size());
  bytes.clear();
}

}  // namespace platform::crypto
