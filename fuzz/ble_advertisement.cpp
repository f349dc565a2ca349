// Bluetooth LE advertisements as the headset link's scan hears them: names,
// manufacturer data, service lists and signal strengths of any nearby
// device, new ones and changed ones. Serials found in text are 12-character
// fits of the pattern taken from the upper-cased text; the scan's table never
// holds more than 40 entries; every record says what its device's newest
// advertisement shows (name, signal, serial, whether it is likely the
// headset); the list comes ordered likely first, then by signal; and all of
// it is writable as the page's JSON.
//
// Input: records of one byte of flags, then the pieces the flags announce:
// a local name line, a device name line, manufacturer data (a length byte
// and that many bytes), service UUIDs (a count byte and two bytes each), a
// signal byte. A flag says whether the record is a new device or a new
// advertisement of the one named by the next byte.

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "fuzz/FuzzInput.h"
#include "headset/K7HardwareIdentity.h"
#include "headset/K7HardwareLink.h"
#include "platform/Json.h"
#include "platform/Text.h"
#include "platform/testing/ManualExecutor.h"
#include "platform/testing/ManualSerialQueue.h"
#include "platform/testing/SimulatedBluetooth.h"

namespace {

using K7MacSDK::K7HardwareIdentity;
using K7MacSDK::K7HardwareLink;
using platform::BluetoothAdvertisement;
using platform::Json;

constexpr std::size_t kMaxDevices = 96;
constexpr std::size_t kTableSize = 40;
constexpr const char* kUnnamed = "未命名蓝牙设备";

bool isSerial(std::string_view s) { return platform::text::matchesWhole(std::string(s), "[A-Z]{6}[0-9A-F]{6}"); }

void checkSerials(std::string_view text) {
  const auto upper = platform::text::uppercased(text);
  for (const auto& serial : K7HardwareIdentity::serials(text)) {
    FUZZ_CHECK(isSerial(serial));
    FUZZ_CHECK(upper.find(serial) != std::string::npos);
  }
}

struct Device {
  std::string id;
  std::shared_ptr<platform::SimulatedBluetoothAdvertiser> advertiser;
  std::optional<std::string> systemName;
};

bool advertisesHeadset(const Device& device) {
  const auto ad = device.advertiser->advertisement();
  const auto& services = ad->serviceUUIDs;
  return services && (std::count(services->begin(), services->end(), platform::BluetoothUUID(0xFFE0)) ||
                      std::count(services->begin(), services->end(), platform::BluetoothUUID(0xF000)));
}

bool likelyOf(const Json& record) { return record.contains("likelyK7") && record["likelyK7"] == true; }
std::int64_t rssiOf(const Json& record) {
  return record.contains("rssi") && record["rssi"].is_number_integer() ? record["rssi"].get<std::int64_t>() : -150;
}

// The record the newest advertisement of a device must give.
void checkRecord(const Json& record, const Device& device) {
  const auto& ad = device.advertiser->advertisement();
  FUZZ_CHECK(ad.has_value());
  const std::string name = record.at("name").get<std::string>();
  FUZZ_CHECK(platform::text::isValidUTF8(name));
  if (!ad->localName && !device.systemName) FUZZ_CHECK(name == kUnnamed);
  if (ad->localName && platform::text::isValidUTF8(*ad->localName) && ad->localName->size() <= 248)
    FUZZ_CHECK(name == *ad->localName);
  FUZZ_CHECK(name.size() <= 3 * 248);

  auto rssi = device.advertiser->rssi();
  if (rssi && *rssi != 127) {
    FUZZ_CHECK(record.at("rssi") == *rssi);
  } else {
    FUZZ_CHECK(!record.contains("rssi"));
  }
  platform::Bytes data = ad->manufacturerData.value_or(platform::Bytes{});
  data.resize(std::min<std::size_t>(data.size(), 255));
  auto serial = K7HardwareIdentity::serial(name, data);
  if (serial) {
    FUZZ_CHECK(record.at("serial") == *serial);
    FUZZ_CHECK(isSerial(*serial));
  } else {
    FUZZ_CHECK(!record.contains("serial"));
  }
  std::string lower = name;
  for (auto& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  bool keyword = false;
  for (const char* word : {"k7", "pellicord", "doruna", "ambrelle", "tessavo"})
    keyword = keyword || lower.find(word) != std::string::npos;
  FUZZ_CHECK(record.at("likelyK7") == (advertisesHeadset(device) || serial.has_value() || keyword));
}

platform::Task<> scan(std::shared_ptr<K7HardwareLink> link, std::optional<std::vector<Json>>* out) {
  *out = co_await link->discover();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  FuzzInput in(data, size);
  platform::ManualExecutor main;
  platform::ScopedMainExecutor scope(main);
  platform::SimulatedBluetooth bluetooth(main);
  platform::ScopedBluetoothLayer layer(bluetooth);
  std::vector<Device> devices;
  std::optional<std::vector<Json>> found;
  std::string lastId;
  {
    auto link = std::make_shared<K7HardwareLink>(K7HardwareLink::Services{
        .makeCodecQueue = [] { return std::make_shared<platform::ManualSerialQueue>("com.quorvane.k7.codec"); }});
    platform::spawn(scan(link, &found));
    main.runUntilIdle();

    while (!in.empty()) {
      std::uint8_t flags = in.byte();
      BluetoothAdvertisement ad;
      std::optional<std::string> systemName;
      if (flags & 1) ad.localName = std::string(in.line());
      if (flags & 2) systemName = std::string(in.line());
      if (flags & 4) {
        auto bytes = in.bytes(in.byte());
        ad.manufacturerData = platform::Bytes(bytes.begin(), bytes.end());
      }
      if (flags & 8) {
        std::vector<platform::BluetoothUUID> uuids;
        for (int n = in.byte() % 8; n > 0; --n) uuids.emplace_back(in.u16());
        ad.serviceUUIDs = std::move(uuids);
      }
      std::optional<int> rssi;
      if (flags & 16) rssi = static_cast<std::int8_t>(in.byte());
      if (ad.localName) checkSerials(*ad.localName);

      if ((flags & 32) && !devices.empty()) {
        // The same device advertises anew; the device name stays the system's.
        auto& device = devices[in.byte() % devices.size()];
        device.advertiser->setAdvertisement(ad);
        device.advertiser->setRSSI(rssi);
        bluetooth.advertisementChanged(device.id);
        lastId = device.id;
      } else if (devices.size() < kMaxDevices) {
        char id[37];
        std::snprintf(id, sizeof id, "00000000-0000-4000-8000-%012zX", devices.size() + 1);
        auto advertiser = std::make_shared<platform::SimulatedBluetoothAdvertiser>(ad, rssi, systemName);
        devices.push_back({bluetooth.addDevice(advertiser, std::string(id)), advertiser, systemName});
        lastId = devices.back().id;
      }
      main.runUntilIdle();
    }
    main.advance(8);
    main.runUntilIdle();
    FUZZ_CHECK(found.has_value());
    FUZZ_CHECK(!link->scanning);
    FUZZ_CHECK(link->candidates.size() <= kTableSize);
    FUZZ_CHECK(found->size() == link->candidates.size());
    if (devices.size() <= kTableSize) FUZZ_CHECK(found->size() == devices.size());
    FUZZ_CHECK(link->metadata()["hardwareDevices"] == Json(*found));
    FUZZ_CHECK(!platform::json::dump(Json(*found)).empty());

    std::map<std::string, const Device*> byId;
    for (const auto& device : devices) byId[device.id] = &device;
    bool lastSeen = false;
    for (std::size_t i = 0; i < found->size(); ++i) {
      const Json& record = (*found)[i];
      auto id = record.at("id").get<std::string>();
      FUZZ_CHECK(byId.count(id) == 1);
      checkRecord(record, *byId[id]);
      lastSeen = lastSeen || id == lastId;
      if (i > 0) {
        const Json& before = (*found)[i - 1];
        FUZZ_CHECK(likelyOf(before) >= likelyOf(record));
        if (likelyOf(before) == likelyOf(record)) FUZZ_CHECK(rssiOf(before) >= rssiOf(record));
      }
    }
    // A headset's advertisement always finds a place, the table full or not.
    if (!lastId.empty() && advertisesHeadset(*byId[lastId])) FUZZ_CHECK(lastSeen);
  }
  main.runUntilIdle();
  return 0;
}
