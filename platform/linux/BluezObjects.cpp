/*
 * Keeps a local copy of the daemon's object tree, filed by object path, interface and property
 * name, and turns its values into the layer's own types. A full listing replaces the copy through
 * load; after that the three signal handlers edit it in place and return a Change naming what was
 * touched, or nullopt when there is nothing to act on. The typed getters read only this copy and
 * make no bus calls, so they are as current as the last signal applied. The free functions at the
 * end hold no state and convert values, flags, addresses and error names.
 */
#include "platform/linux/BluezObjects.h"

#include <openssl/evp.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <cstdio>
#include <utility>

namespace platform::bluez {

namespace {

// Guards each unpacking below, because GVariant's accessors require the exact type. Null gives
// false, so a getter can pass the result of a failed lookup straight in.
bool shaped(GVariant* value, const char* type) {
  return value && g_variant_is_of_type(value, G_VARIANT_TYPE(type));
}

// The cast to unsigned char matters: toupper is undefined for negative values other than EOF,
// which a plain char can hold.
std::string upper(std::string_view text) {
  std::string out(text);
  for (auto& c : out) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return out;
}

// Chosen once for this application; names its device identifiers.
constexpr std::array<std::uint8_t, 16> kIdentifierNamespace = {0x51, 0x82, 0xDC, 0x9A, 0xB2, 0x8C, 0x41, 0x6F,
                                                               0x8F, 0x4F, 0xE4, 0x7E, 0x9C, 0xFB, 0x74, 0xDD};

}  // namespace

// The old tree is dropped before the shape check, so a false return leaves the copy empty rather
// than stale.
bool Objects::load(GVariant* managed) {
  objects_.clear();
  if (!shaped(managed, "a{oa{sa{sv}}}")) return false;
  GVariantIter it;
  g_variant_iter_init(&it, managed);
  const char* path = nullptr;
  GVariant* interfaces = nullptr;
  // The & formats borrow strings from the container, while @ hands out a new reference, which is
  // why each dictionary is unreferenced after use.
  while (g_variant_iter_next(&it, "{&o@a{sa{sv}}}", &path, &interfaces)) {
    GVariantIter each;
    g_variant_iter_init(&each, interfaces);
    const char* interface = nullptr;
    GVariant* properties = nullptr;
    while (g_variant_iter_next(&each, "{&s@a{sv}}", &interface, &properties)) {
      merge(path, interface, properties);
      g_variant_unref(properties);
    }
    g_variant_unref(interfaces);
  }
  return true;
}

// Properties missing from the argument keep their stored values. The interface entry is created
// even when the dictionary is empty, so has() and paths() still see an interface without
// properties. Each value's reference passes to the stored Variant, hence no unref here.
void Objects::merge(const std::string& path, const std::string& interface, GVariant* properties) {
  auto& stored = objects_[path][interface];
  GVariantIter it;
  g_variant_iter_init(&it, properties);
  const char* name = nullptr;
  GVariant* value = nullptr;
  while (g_variant_iter_next(&it, "{&sv}", &name, &value)) stored[name] = Variant::adopt(value);
}

// The Change lists the interfaces but leaves its property list empty, even though their properties
// were stored.
std::optional<Objects::Change> Objects::interfacesAdded(GVariant* parameters) {
  if (!shaped(parameters, "(oa{sa{sv}})")) return std::nullopt;
  const char* path = nullptr;
  GVariant* interfaces = nullptr;
  g_variant_get(parameters, "(&o@a{sa{sv}})", &path, &interfaces);
  Change change{path, {}, {}};
  GVariantIter it;
  g_variant_iter_init(&it, interfaces);
  const char* interface = nullptr;
  GVariant* properties = nullptr;
  while (g_variant_iter_next(&it, "{&s@a{sv}}", &interface, &properties)) {
    merge(change.path, interface, properties);
    change.interfaces.emplace_back(interface);
    g_variant_unref(properties);
  }
  g_variant_unref(interfaces);
  return change;
}

// The Change names every interface in the signal, including ones the copy never held, so a caller
// may hear of a removal that altered nothing here.
std::optional<Objects::Change> Objects::interfacesRemoved(GVariant* parameters) {
  if (!shaped(parameters, "(oas)")) return std::nullopt;
  const char* path = nullptr;
  GVariantIter* names = nullptr;
  g_variant_get(parameters, "(&oas)", &path, &names);
  Change change{path, {}, {}};
  const char* interface = nullptr;
  auto object = objects_.find(change.path);
  while (g_variant_iter_next(names, "&s", &interface)) {
    change.interfaces.emplace_back(interface);
    if (object != objects_.end()) object->second.erase(interface);
  }
  g_variant_iter_free(names);
  // An object that has lost its last interface goes too, so no empty path stays behind. Erasing
  // inside the inner map left this iterator valid.
  if (object != objects_.end() && object->second.empty()) objects_.erase(object);
  return change;
}

// A signal for an interface not yet in the copy is ignored and gives nullopt; storing it would
// make has() report an object from a partial set of properties.
std::optional<Objects::Change> Objects::propertiesChanged(const std::string& path, GVariant* parameters) {
  if (!shaped(parameters, "(sa{sv}as)")) return std::nullopt;
  const char* interface = nullptr;
  GVariant* changed = nullptr;
  GVariantIter* invalidated = nullptr;
  g_variant_get(parameters, "(&s@a{sv}as)", &interface, &changed, &invalidated);
  std::optional<Change> change;
  auto object = objects_.find(path);
  auto stored = object == objects_.end() ? nullptr : &object->second;
  if (stored && stored->count(interface)) {
    change = Change{path, {interface}, {}};
    auto& properties = (*stored)[interface];
    GVariantIter it;
    g_variant_iter_init(&it, changed);
    const char* name = nullptr;
    GVariant* value = nullptr;
    while (g_variant_iter_next(&it, "{&sv}", &name, &value)) {
      properties[name] = Variant::adopt(value);
      change->properties.emplace_back(name);
    }
    // Invalidated properties come without a value, so the old one is erased and getters return
    // nullopt until a new one arrives. The name is still reported as changed.
    while (g_variant_iter_next(invalidated, "&s", &name)) {
      properties.erase(name);
      change->properties.emplace_back(name);
    }
  }
  g_variant_unref(changed);
  g_variant_iter_free(invalidated);
  return change;
}

bool Objects::has(const std::string& path, const char* interface) const {
  auto object = objects_.find(path);
  return object != objects_.end() && object->second.count(interface);
}

std::vector<std::string> Objects::paths(const char* interface) const {
  std::vector<std::string> found;
  for (auto& [path, interfaces] : objects_)
    if (interfaces.count(interface)) found.push_back(path);
  return found;
}

// The pointer is borrowed from the copy: callers must not unref it or keep it across an update.
GVariant* Objects::raw(const std::string& path, const char* interface, const char* name) const {
  auto object = objects_.find(path);
  if (object == objects_.end()) return nullptr;
  auto properties = object->second.find(interface);
  if (properties == object->second.end()) return nullptr;
  auto value = properties->second.find(name);
  return value == properties->second.end() ? nullptr : value->second.get();
}

std::optional<bool> Objects::boolean(const std::string& path, const char* interface, const char* name) const {
  auto* value = raw(path, interface, name);
  if (!shaped(value, "b")) return std::nullopt;
  return g_variant_get_boolean(value) != FALSE;
}

// Object paths are a separate D-Bus type, so a property of type "o" gives nullopt here and has to
// be read with objectPath().
std::optional<std::string> Objects::string(const std::string& path, const char* interface, const char* name) const {
  auto* value = raw(path, interface, name);
  if (!shaped(value, "s")) return std::nullopt;
  return std::string(g_variant_get_string(value, nullptr));
}

std::optional<std::string> Objects::objectPath(const std::string& path, const char* interface,
                                               const char* name) const {
  auto* value = raw(path, interface, name);
  if (!shaped(value, "o")) return std::nullopt;
  return std::string(g_variant_get_string(value, nullptr));
}

// No conversion between integer types takes place: a value stored as unsigned "q" gives nullopt
// here, not a cast number.
std::optional<std::int16_t> Objects::int16(const std::string& path, const char* interface, const char* name) const {
  auto* value = raw(path, interface, name);
  if (!shaped(value, "n")) return std::nullopt;
  return g_variant_get_int16(value);
}

std::optional<std::uint16_t> Objects::uint16(const std::string& path, const char* interface, const char* name) const {
  auto* value = raw(path, interface, name);
  if (!shaped(value, "q")) return std::nullopt;
  return g_variant_get_uint16(value);
}

// An empty array gives an empty Bytes, which is distinct from nullopt for a missing or differently
// typed property.
std::optional<Bytes> Objects::bytes(const std::string& path, const char* interface, const char* name) const {
  auto* value = raw(path, interface, name);
  if (!shaped(value, "ay")) return std::nullopt;
  gsize size = 0;
  auto* data = static_cast<const std::uint8_t*>(g_variant_get_fixed_array(value, &size, 1));
  return Bytes(data, data + size);
}

std::optional<std::vector<std::string>> Objects::strings(const std::string& path, const char* interface,
                                                         const char* name) const {
  auto* value = raw(path, interface, name);
  if (!shaped(value, "as")) return std::nullopt;
  std::vector<std::string> out;
  GVariantIter it;
  g_variant_iter_init(&it, value);
  const char* text = nullptr;
  while (g_variant_iter_next(&it, "&s", &text)) out.emplace_back(text);
  return out;
}

// Returns the first entry that holds a byte array, with its company number in front, low byte
// first: 0x1234 with data AA BB becomes 34 12 AA BB. Further entries are ignored.
std::optional<Bytes> manufacturerData(GVariant* value) {
  if (!shaped(value, "a{qv}")) return std::nullopt;
  GVariantIter it;
  g_variant_iter_init(&it, value);
  guint16 company = 0;
  GVariant* data = nullptr;
  std::optional<Bytes> found;
  // found is tested first, so the iterator does not hand out another reference once the loop is
  // done; that one would never be released.
  while (!found && g_variant_iter_next(&it, "{qv}", &company, &data)) {
    if (shaped(data, "ay")) {
      gsize size = 0;
      auto* bytes = static_cast<const std::uint8_t*>(g_variant_get_fixed_array(data, &size, 1));
      Bytes out = {static_cast<std::uint8_t>(company & 0xFF), static_cast<std::uint8_t>(company >> 8)};
      out.insert(out.end(), bytes, bytes + size);
      found = std::move(out);
    }
    g_variant_unref(data);
  }
  return found;
}

// A reading of 127 is treated like a missing one, while -60 passes through as -60.
std::optional<int> signalStrength(std::optional<std::int16_t> rssi) {
  if (!rssi || *rssi == 127) return std::nullopt;
  return *rssi;
}

// Texts that do not parse are skipped, so the result can be shorter than the input and positions
// need not match.
std::vector<BluetoothUUID> uuids(const std::vector<std::string>& texts) {
  std::vector<BluetoothUUID> out;
  for (auto& text : texts)
    if (auto uuid = BluetoothUUID::parse(text)) out.push_back(*uuid);
  return out;
}

// Names are compared whole, so "write-without-response" does not also set the write bit. Unknown
// flags add nothing, and repeated ones change nothing.
std::uint8_t characteristicProperties(const std::vector<std::string>& flags) {
  static constexpr std::pair<std::string_view, std::uint8_t> kFlags[] = {
      {"broadcast", BluetoothProperty::broadcast},
      {"read", BluetoothProperty::read},
      {"write-without-response", BluetoothProperty::writeWithoutResponse},
      {"write", BluetoothProperty::write},
      {"notify", BluetoothProperty::notify},
      {"indicate", BluetoothProperty::indicate},
      {"authenticated-signed-writes", BluetoothProperty::authenticatedSignedWrites},
      {"extended-properties", BluetoothProperty::extendedProperties},
  };
  std::uint8_t bits = 0;
  for (auto& flag : flags)
    for (auto& [name, bit] : kFlags)
      if (flag == name) bits |= bit;
  return bits;
}

// Both addresses are upper-cased first, so their letter case cannot change the identifier.
// Altering the namespace bytes, the separator or the order would give every known device a new
// one.
std::string peripheralIdentifier(std::string_view adapterAddress, std::string_view deviceAddress) {
  std::string name = upper(adapterAddress) + "/" + upper(deviceAddress);
  std::array<std::uint8_t, EVP_MAX_MD_SIZE> digest{};
  unsigned int length = 0;
  auto* context = EVP_MD_CTX_new();
  EVP_DigestInit_ex(context, EVP_sha1(), nullptr);
  EVP_DigestUpdate(context, kIdentifierNamespace.data(), kIdentifierNamespace.size());
  EVP_DigestUpdate(context, name.data(), name.size());
  EVP_DigestFinal_ex(context, digest.data(), &length);
  EVP_MD_CTX_free(context);
  // Only the top bits are replaced: 0xAB becomes 0x5B here, and 0xFF becomes 0xBF on the next
  // line. SHA-1 yields 20 bytes, of which the first 16 are used.
  digest[6] = static_cast<std::uint8_t>((digest[6] & 0x0F) | 0x50);  // version 5
  digest[8] = static_cast<std::uint8_t>((digest[8] & 0x3F) | 0x80);  // RFC 4122 variant
  // Room for 32 hex digits, 4 hyphens and the terminating zero.
  char text[37];
  std::snprintf(text, sizeof text, "%02X%02X%02X%02X-%02X%02X-%02X%02X-%02X%02X-%02X%02X%02X%02X%02X%02X", digest[0],
                digest[1], digest[2], digest[3], digest[4], digest[5], digest[6], digest[7], digest[8], digest[9],
                digest[10], digest[11], digest[12], digest[13], digest[14], digest[15]);
  return text;
}

// Needs the full error name, matched exactly. Names outside the table give failed, whereas BlueZ's
// own Failed gives rejected, so the two must not be confused.
BluetoothError::Code errorCode(std::string_view name) {
  using Code = BluetoothError::Code;
  static constexpr std::pair<std::string_view, Code> kErrors[] = {
      {"org.bluez.Error.NotConnected", Code::notConnected},
      {"org.bluez.Error.NotPermitted", Code::notPermitted},
      {"org.bluez.Error.NotAuthorized", Code::notPermitted},
      {"org.bluez.Error.NotSupported", Code::notPermitted},
      {"org.bluez.Error.InvalidValueLength", Code::invalidLength},
      // The attribute protocol's error answers ("0x80" and the like) come as Failed.
      {"org.bluez.Error.Failed", Code::rejected},
  };
  for (auto& [known, code] : kErrors)
    if (name == known) return code;
  return Code::failed;
}

}  // namespace platform::bluez
