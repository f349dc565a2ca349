// Values from the BlueZ daemon, which is another process: the answers and
// signals the object cache takes in (GetManagedObjects, InterfacesAdded,
// InterfacesRemoved, PropertiesChanged), with variants of every type in
// them, serialised as D-Bus carries them or written as text. A value of
// another shape changes nothing; a taken value reads back as it came; a
// typed read gives a value only for its own D-Bus type; the helpers that
// turn values into the Bluetooth layer's take any variant.
//
// Input: records of one byte that picks the signal and how its value is
// given (serialised bytes or text), then for PropertiesChanged the object
// path on a line, then the value: a length byte and that many bytes, or a
// line of text. A record may also give a type of its own on a line, to feed
// a value of the wrong shape.

#include <glib.h>

#include <array>
#include <cstdint>
#include <map>
#include <set>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "fuzz/FuzzInput.h"
#include "platform/linux/BluezObjects.h"

namespace {

using platform::bluez::Objects;
using platform::bluez::Variant;

constexpr std::array<const char*, 4> kTypes = {"a{oa{sa{sv}}}", "(oa{sa{sv}})", "(oas)", "(sa{sv}as)"};
constexpr std::array<const char*, 5> kInterfaces = {platform::bluez::kAdapter, platform::bluez::kDevice,
                                                    platform::bluez::kGattService,
                                                    platform::bluez::kGattCharacteristic, "org.freedesktop.DBus.Properties"};

using Key = std::tuple<std::string, std::string, std::string>;  // path, interface, property

// A value of `type` from the input, or none when the input does not make one.
Variant valueOf(FuzzInput& in, bool text, const std::string& type) {
  // Values only come in definite types: "*", "?" and "r" match many.
  if (!g_variant_type_string_is_valid(type.c_str())) return {};
  const GVariantType* wanted = G_VARIANT_TYPE(type.c_str());
  if (!g_variant_type_is_definite(wanted)) return {};
  if (text) {
    std::string source(in.line());
    // The text reader itself complains about text that is not UTF-8.
    if (!g_utf8_validate(source.data(), static_cast<gssize>(source.size()), nullptr)) return {};
    GError* error = nullptr;
    GVariant* parsed = g_variant_parse(wanted, source.c_str(), nullptr, nullptr, &error);
    if (error) g_error_free(error);
    return Variant::hold(parsed);
  }
  auto bytes = in.bytes(in.u16() % 2048);
  GBytes* owned = g_bytes_new(bytes.data(), bytes.size());
  // Untrusted, as the bus hands a peer's message over.
  GVariant* value = g_variant_new_from_bytes(wanted, owned, FALSE);
  g_bytes_unref(owned);
  return Variant::hold(value);
}

// Every read of one property: each typed read answers only for its own type.
void checkReads(const Objects& objects, const std::string& path, const char* interface, const std::string& name) {
  GVariant* raw = objects.raw(path, interface, name.c_str());
  auto is = [raw](const char* type) { return raw && g_variant_is_of_type(raw, G_VARIANT_TYPE(type)); };
  FUZZ_CHECK(objects.boolean(path, interface, name.c_str()).has_value() == is("b"));
  FUZZ_CHECK(objects.string(path, interface, name.c_str()).has_value() == is("s"));
  FUZZ_CHECK(objects.objectPath(path, interface, name.c_str()).has_value() == is("o"));
  FUZZ_CHECK(objects.int16(path, interface, name.c_str()).has_value() == is("n"));
  FUZZ_CHECK(objects.uint16(path, interface, name.c_str()).has_value() == is("q"));
  auto bytes = objects.bytes(path, interface, name.c_str());
  FUZZ_CHECK(bytes.has_value() == is("ay"));
  if (bytes) FUZZ_CHECK(bytes->size() == g_variant_n_children(raw));
  auto strings = objects.strings(path, interface, name.c_str());
  FUZZ_CHECK(strings.has_value() == is("as"));
  if (strings) {
    FUZZ_CHECK(strings->size() == g_variant_n_children(raw));
    for (const auto& uuid : platform::bluez::uuids(*strings)) FUZZ_CHECK(!uuid.text().empty());
    platform::bluez::characteristicProperties(*strings);
  }
  if (auto data = platform::bluez::manufacturerData(raw)) FUZZ_CHECK(data->size() >= 2);
  if (auto rssi = platform::bluez::signalStrength(objects.int16(path, interface, name.c_str())))
    FUZZ_CHECK(*rssi != 127);
}

// The properties a dictionary a{sv} names, in order; later ones win.
void collect(GVariant* properties, const std::string& path, const std::string& interface, std::map<Key, Variant>& out) {
  GVariantIter it;
  g_variant_iter_init(&it, properties);
  const char* name = nullptr;
  GVariant* value = nullptr;
  while (g_variant_iter_next(&it, "{&sv}", &name, &value)) out[{path, interface, name}] = Variant::adopt(value);
}

void collectInterfaces(GVariant* interfaces, const std::string& path, std::map<Key, Variant>& out) {
  GVariantIter it;
  g_variant_iter_init(&it, interfaces);
  const char* interface = nullptr;
  GVariant* properties = nullptr;
  while (g_variant_iter_next(&it, "{&s@a{sv}}", &interface, &properties)) {
    collect(properties, path, interface, out);
    g_variant_unref(properties);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  FuzzInput in(data, size);
  Objects objects;
  std::map<Key, Variant> latest;  // what each property must read as: the newest value given
  std::set<std::string> paths;
  while (!in.empty()) {
    std::uint8_t how = in.byte();
    std::size_t signal = how % kTypes.size();
    bool text = how & 4;
    std::string type = kTypes[signal];
    if (how & 8) type = std::string(in.line());  // perhaps the wrong shape
    std::string path = signal == 3 ? std::string(in.line()) : std::string();
    Variant value = valueOf(in, text, type);
    if (!value) continue;
    GVariant* v = value.get();
    const bool shaped = g_variant_is_of_type(v, G_VARIANT_TYPE(kTypes[signal]));
    auto before = objects.paths(platform::bluez::kDevice);

    switch (signal) {
      case 0: {
        bool loaded = objects.load(v);
        FUZZ_CHECK(loaded == shaped);
        latest.clear();
        paths.clear();
        if (!loaded) {
          for (const char* interface : kInterfaces) FUZZ_CHECK(objects.paths(interface).empty());
          break;
        }
        GVariantIter it;
        g_variant_iter_init(&it, v);
        const char* object = nullptr;
        GVariant* interfaces = nullptr;
        while (g_variant_iter_next(&it, "{&o@a{sa{sv}}}", &object, &interfaces)) {
          paths.insert(object);
          collectInterfaces(interfaces, object, latest);
          g_variant_unref(interfaces);
        }
        break;
      }
      case 1: {
        auto change = objects.interfacesAdded(v);
        FUZZ_CHECK(change.has_value() == shaped);
        if (!change) {
          FUZZ_CHECK(objects.paths(platform::bluez::kDevice) == before);
          break;
        }
        const char* object = nullptr;
        GVariant* interfaces = nullptr;
        g_variant_get(v, "(&o@a{sa{sv}})", &object, &interfaces);
        FUZZ_CHECK(change->path == object);
        paths.insert(object);
        collectInterfaces(interfaces, object, latest);
        g_variant_unref(interfaces);
        break;
      }
      case 2: {
        auto change = objects.interfacesRemoved(v);
        FUZZ_CHECK(change.has_value() == shaped);
        if (!change) break;
        for (const auto& interface : change->interfaces) {
          FUZZ_CHECK(!objects.has(change->path, interface.c_str()));
          std::erase_if(latest, [&](const auto& entry) {
            return std::get<0>(entry.first) == change->path && std::get<1>(entry.first) == interface;
          });
        }
        break;
      }
      case 3: {
        std::string interface;
        if (shaped) {
          const char* name = nullptr;
          g_variant_get_child(v, 0, "&s", &name);
          interface = name;
        }
        bool known = shaped && objects.has(path, interface.c_str());
        auto change = objects.propertiesChanged(path, v);
        FUZZ_CHECK(change.has_value() == known);
        if (!change) break;
        GVariant* changed = g_variant_get_child_value(v, 1);
        collect(changed, path, interface, latest);
        g_variant_unref(changed);
        GVariantIter* invalidated = nullptr;
        g_variant_get_child(v, 2, "as", &invalidated);
        const char* name = nullptr;
        while (g_variant_iter_next(invalidated, "&s", &name)) latest.erase({path, interface, name});
        g_variant_iter_free(invalidated);
        break;
      }
    }

    // Everything taken reads back as it came, through every typed read.
    for (const auto& [key, expected] : latest) {
      const auto& [object, interface, name] = key;
      GVariant* raw = objects.raw(object, interface.c_str(), name.c_str());
      FUZZ_CHECK(raw != nullptr);
      FUZZ_CHECK(g_variant_equal(raw, expected.get()));
      checkReads(objects, object, interface.c_str(), name);
    }
  }
  return 0;
}
