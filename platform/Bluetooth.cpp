/*
 * Converts Bluetooth UUIDs between text and sixteen bytes, and supplies the empty delegate
 * methods, the interface destructors and access to the installed layer. Short identifiers are
 * written over the first four bytes of the base UUID, so different spellings of one UUID end up as
 * equal bytes. Reading goes through hexBytes, directly for short text and by way of parseLongForm
 * for dashed text; longFormText is the way back to the 36-character form.
 */
#include "platform/Bluetooth.h"

#include <algorithm>
#include <cstdio>
#include <exception>

namespace platform {

namespace {

// 0000xxxx-0000-1000-8000-00805F9B34FB
constexpr std::array<std::uint8_t, 16> kBaseUUID = {0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x10, 0x00,
                                                    0x80, 0x00, 0x00, 0x80, 0x5F, 0x9B, 0x34, 0xFB};

// A negative result marks a character that is not a hex digit; valid digits give 0 to 15.
int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Hex digits into bytes, two digits a byte; false on any other character.
bool hexBytes(std::string_view digits, std::uint8_t* out) {
  // The length must be even, since each step reads two characters, and `out` needs room for half
  // as many bytes. Callers pass 4, 8 or 32 digits. "A1" becomes 10 * 16 + 1 = 161. On failure the
  // bytes before the bad pair are already written, so callers discard the whole result.
  for (std::size_t i = 0; i < digits.size(); i += 2) {
    int high = hexValue(digits[i]), low = hexValue(digits[i + 1]);
    if (high < 0 || low < 0) return false;
    out[i / 2] = static_cast<std::uint8_t>(high * 16 + low);
  }
  return true;
}

std::optional<std::array<std::uint8_t, 16>> parseLongForm(std::string_view text) {
  if (text.size() != 36) return std::nullopt;
  std::string digits;
  for (std::size_t i = 0; i < text.size(); ++i) {
    bool dash = i == 8 || i == 13 || i == 18 || i == 23;
    // Refuses both a missing dash and a misplaced one. Text that passes the loop has therefore
    // left exactly 36 - 4 = 32 characters in `digits`, enough for the sixteen bytes below.
    if (dash != (text[i] == '-')) return std::nullopt;
    if (!dash) digits.push_back(text[i]);
  }
  std::array<std::uint8_t, 16> bytes{};
  if (!hexBytes(digits, bytes.data())) return std::nullopt;
  return bytes;
}

std::string longFormText(const std::array<std::uint8_t, 16>& bytes) {
  // 32 digits, 4 dashes and the terminating null make 37.
  char text[37];
  std::snprintf(text, sizeof text, "%02X%02X%02X%02X-%02X%02X-%02X%02X-%02X%02X-%02X%02X%02X%02X%02X%02X", bytes[0],
                bytes[1], bytes[2], bytes[3], bytes[4], bytes[5], bytes[6], bytes[7], bytes[8], bytes[9], bytes[10],
                bytes[11], bytes[12], bytes[13], bytes[14], bytes[15]);
  return text;
}

}  // namespace

BluetoothUUID::BluetoothUUID(std::uint16_t shortForm) : bytes_(kBaseUUID) {
  // High byte first: 0xFFE0 puts FF in byte 2 and E0 in byte 3, while bytes 0 and 1 keep the
  // base's zeros.
  bytes_[2] = static_cast<std::uint8_t>(shortForm >> 8);
  bytes_[3] = static_cast<std::uint8_t>(shortForm & 0xFF);
}

std::optional<BluetoothUUID> BluetoothUUID::parse(std::string_view text) {
  BluetoothUUID uuid;
  if (text.size() == 4 || text.size() == 8) {
    uuid.bytes_ = kBaseUUID;
    // Aligns the digits to the end of the first four bytes. Four digits start at 4 - 2 = 2, so
    // "180F" fills bytes 2 and 3; eight digits start at 0 and fill all four.
    if (!hexBytes(text, uuid.bytes_.data() + 4 - text.size() / 2)) return std::nullopt;
    return uuid;
  }
  // Text of any other length ends up here, and parseLongForm turns down everything but 36
  // characters, empty text included.
  auto bytes = parseLongForm(text);
  if (!bytes) return std::nullopt;
  uuid.bytes_ = *bytes;
  return uuid;
}

std::string BluetoothUUID::text() const {
  // The first four bytes are left out because they carry the short value; a match in the other
  // twelve means the UUID can be written in short form.
  bool onBase = std::equal(bytes_.begin() + 4, bytes_.end(), kBaseUUID.begin() + 4);
  if (!onBase) return longFormText(bytes_);
  char digits[9];
  // The shortest form wins whatever was parsed: "0000180F" comes back as "180F", while "00012345"
  // keeps its eight digits.
  if (bytes_[0] == 0 && bytes_[1] == 0)
    std::snprintf(digits, sizeof digits, "%02X%02X", bytes_[2], bytes_[3]);
  else
    std::snprintf(digits, sizeof digits, "%02X%02X%02X%02X", bytes_[0], bytes_[1], bytes_[2], bytes_[3]);
  return digits;
}

// Unlike BluetoothUUID::text(), this keeps the long form even for a UUID on the base, and it
// refuses short input: "180F" gives none.
std::optional<std::string> canonicalUUIDText(std::string_view text) {
  auto bytes = parseLongForm(text);
  if (!bytes) return std::nullopt;
  return longFormText(*bytes);
}

BluetoothPeripheralDelegate::~BluetoothPeripheralDelegate() = default;
// These bodies run for events that a delegate does not override. A method whose parameters differ
// from the header's does not replace them and its event is silently dropped, so mark overrides
// with `override`.
void BluetoothPeripheralDelegate::peripheralDidDiscoverServices(const std::shared_ptr<BluetoothPeripheral>&,
                                                                const std::optional<BluetoothError>&) {}
void BluetoothPeripheralDelegate::peripheralDidDiscoverCharacteristics(const std::shared_ptr<BluetoothPeripheral>&,
                                                                       const std::shared_ptr<BluetoothService>&,
                                                                       const std::optional<BluetoothError>&) {}
void BluetoothPeripheralDelegate::peripheralDidUpdateNotificationState(
    const std::shared_ptr<BluetoothPeripheral>&, const std::shared_ptr<BluetoothCharacteristic>&,
    const std::optional<BluetoothError>&) {}
void BluetoothPeripheralDelegate::peripheralDidUpdateValue(const std::shared_ptr<BluetoothPeripheral>&,
                                                           const std::shared_ptr<BluetoothCharacteristic>&,
                                                           const std::optional<Bytes>&,
                                                           const std::optional<BluetoothError>&) {}
void BluetoothPeripheralDelegate::peripheralDidWriteValue(const std::shared_ptr<BluetoothPeripheral>&,
                                                          const std::shared_ptr<BluetoothCharacteristic>&,
                                                          const std::optional<BluetoothError>&) {}
void BluetoothPeripheralDelegate::peripheralIsReadyToSendWriteWithoutResponse(
    const std::shared_ptr<BluetoothPeripheral>&) {}

BluetoothCentralDelegate::~BluetoothCentralDelegate() = default;
void BluetoothCentralDelegate::centralManagerDidDiscover(BluetoothCentral&, const std::shared_ptr<BluetoothPeripheral>&,
                                                         const BluetoothAdvertisement&, std::optional<int>) {}
void BluetoothCentralDelegate::centralManagerDidConnect(BluetoothCentral&, const std::shared_ptr<BluetoothPeripheral>&) {}
void BluetoothCentralDelegate::centralManagerDidFailToConnect(BluetoothCentral&,
                                                              const std::shared_ptr<BluetoothPeripheral>&,
                                                              const std::optional<BluetoothError>&) {}
void BluetoothCentralDelegate::centralManagerDidDisconnectPeripheral(BluetoothCentral&,
                                                                     const std::shared_ptr<BluetoothPeripheral>&,
                                                                     const std::optional<BluetoothError>&) {}

// The destructors of derived backends call these, so the bodies must exist even though the classes
// are abstract.
BluetoothPeripheral::~BluetoothPeripheral() = default;
BluetoothCentral::~BluetoothCentral() = default;
BluetoothLayer::~BluetoothLayer() = default;

BluetoothLayer& bluetoothLayer() {
  // Looked up on every call rather than remembered, so a layer installed later is picked up by the
  // next call. The caller gets a plain reference and no ownership, and must not use it after the
  // layer is destroyed.
  BluetoothLayer* layer = Installed<BluetoothLayer>::get();
  if (!layer) std::terminate();  // Bluetooth used before the application installed its layer
  return *layer;
}

}  // namespace platform
