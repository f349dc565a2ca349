// The BlueZ backend end to end: the real GDBus client against the stand-in
// org.bluez on the private bus of tests/with-fake-bluez, with simulated K7
// headsets behind it. Everything here waits on real events over a real bus,
// each up to a generous deadline.

#include <gtest/gtest.h>

#include <gio/gio.h>
#include <gio/gunixfdlist.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/linux/BluezBluetooth.h"
#include "platform/linux/BluezObjects.h"
#include "platform/linux/GLibExecutor.h"
#include "tests/platform/BluetoothClient.h"
#include "tests/support/bluez/FakeBluez.h"

using namespace platform;
using bluez::Variant;
using bttest::Client;

namespace {

constexpr double kPatience = 10;  // seconds; real events on a loaded machine
constexpr const char* kSerial = "ABCDEF123456";
constexpr const char* kOtherSerial = "QVTEST654321";
// The headset notifies on kUp and is written to on kDown. The two lie in separate services, which
// is why open() has to discover both services before it asks for the characteristics.
const BluetoothUUID kUpService(0xFFE0), kUp(0xFFE1), kDownService(0xF000), kDown(0xF001);

// What a headset of the stand-in did, as its control tells.
struct HeadsetRecord {
  bool connected = false, subscribed = false, notifyAcquired = false, writeAcquired = false;
  std::uint32_t notifySessions = 0;
  std::vector<Bytes> up, down;
  // Runs parallel to `down`: downTypes[i] tells how down[i] was written. written() indexes both
  // with the same i, so the two lists must have equal length.
  std::vector<std::string> downTypes;
  // Packets sent through an acquired socket and packets sent by a command write both have the type
  // "command" in downTypes. Only these counters tell the two ways apart.
  std::uint64_t socketWrites = 0, commandWrites = 0, requestWrites = 0, refusedWrites = 0;

  // The down packets written one way ("request" or "command"), in order.
  std::vector<Bytes> written(const std::string& type) const {
    std::vector<Bytes> out;
    for (std::size_t i = 0; i < down.size(); ++i)
      if (downTypes[i] == type) out.push_back(down[i]);
    return out;
  }
};

struct AdapterRecord {
  bool discovering = false;
  std::uint64_t discoveryStarts = 0;
  std::string transport;
  std::optional<bool> duplicateData;
};

// What open() hands back. Any member is null where discovery or connecting failed, so tests assert
// the characteristics they need before using them.
struct Gatt {
  std::shared_ptr<BluetoothPeripheral> peripheral;
  std::shared_ptr<BluetoothCharacteristic> up, down;
};

// Copies an "aay" variant into byte vectors, keeping the order.
std::vector<Bytes> byteArrays(GVariant* value) {
  std::vector<Bytes> out;
  GVariantIter it;
  g_variant_iter_init(&it, value);
  GVariant* each = nullptr;
  // Each step returns a new reference that is released at the end of the loop body. `data` points
  // into that child, so the bytes have to be copied before the unref.
  while ((each = g_variant_iter_next_value(&it))) {
    gsize size = 0;
    auto* data = static_cast<const std::uint8_t*>(g_variant_get_fixed_array(each, &size, 1));
    out.emplace_back(data, data + size);
    g_variant_unref(each);
  }
  return out;
}

// A down packet that says which it is.
Bytes packet(int index) {
  // 227 bytes fit into one write without response, whose limit the Streaming test expects to be
  // 244.
  Bytes data(227);
  // Byte i is index * 31 + i modulo 256: packet(1) starts 31, 32, and packet(9) starts at 279 -
  // 256 = 23. As 31 is odd, two packets are equal only if their indexes differ by a multiple of
  // 256, so a lost or swapped packet shows up in a comparison.
  for (std::size_t i = 0; i < data.size(); ++i) data[i] = static_cast<std::uint8_t>(index * 31 + i);
  return data;
}

class OverBluez : public ::testing::Test {
 protected:
  void SetUp() override {
    const char* bus = std::getenv("DBUS_SESSION_BUS_ADDRESS");
    ASSERT_TRUE(bus) << "runs on the private bus of tests/with-fake-bluez";
    address = bus;
    std::string error;
    control = fakebluez::openBus(address, error);
    ASSERT_TRUE(control) << error;
    bool here = false;
    auto watch = g_bus_watch_name_on_connection(
        control, fakebluez::kControlName, G_BUS_NAME_WATCHER_FLAGS_NONE,
        +[](GDBusConnection*, const gchar*, const gchar*, gpointer flag) { *static_cast<bool*>(flag) = true; },
        nullptr, &here, nullptr);
    bool started = waitUntil([&] { return here; });
    // The callback writes to the local `here`, so the watch has to end before the assertion below
    // can return from SetUp. That is why the result is kept in `started` first.
    g_bus_unwatch_name(watch);
    ASSERT_TRUE(started) << "the stand-in org.bluez did not start";
    // Comes before the backend is built, so that the backend's first look at the bus finds one
    // known headset and nothing left from an earlier test.
    reset({kSerial});
    bluetooth = std::make_unique<BluezBluetooth>(address, main);
    layer = std::make_unique<ScopedBluetoothLayer>(*bluetooth);
    client = std::make_shared<Client>(main);
  }

  // Takes the parts down in the reverse order of SetUp. GoogleTest also calls this after a fatal
  // failure in SetUp, when some parts were never made, hence the null checks.
  void TearDown() override {
    // The central goes while the client, the layer and the backend it was made with still exist.
    if (client) client->central.reset();
    client.reset();
    layer.reset();
    bluetooth.reset();
    if (control) {
      g_dbus_connection_close_sync(control, nullptr, nullptr);
      g_object_unref(control);
    }
  }

  // Runs the main context until `done` holds, at most `seconds`; the tick lets
  // conditions on the stand-in's own state be asked again.
  bool waitUntil(const std::function<bool()>& done, double seconds = kPatience) {
    // The monotonic clock counts microseconds, so 10 seconds become 10,000,000. Changes of the
    // wall clock do not move the deadline.
    auto deadline = g_get_monotonic_time() + static_cast<gint64>(seconds * 1e6);
    // The iteration below blocks until some source is ready. On a quiet bus it would sleep past
    // the deadline, so this timer wakes it every 10 ms and otherwise does nothing.
    guint tick = g_timeout_add(10, +[](gpointer) -> gboolean { return G_SOURCE_CONTINUE; }, nullptr);
    while (!done() && g_get_monotonic_time() < deadline) g_main_context_iteration(nullptr, TRUE);
    g_source_remove(tick);
    // Asks once more, so a condition that came true in the last iteration still counts. `done`
    // must therefore give the same answer when it is called again after having returned true.
    return done();
  }

  // Calls synchronously, without dispatching the default main context: what the call sets off
  // there is seen only in a later waitUntil. A floating `parameters` is consumed by the call. With
  // a `replyType`, a reply of another type counts as a failure.
  Variant call(const char* destination, const char* path, const char* interface, const char* method,
               GVariant* parameters = nullptr, const char* replyType = nullptr) {
    GError* e = nullptr;
    auto* reply = g_dbus_connection_call_sync(control, destination, path, interface, method, parameters,
                                              replyType ? G_VARIANT_TYPE(replyType) : nullptr, G_DBUS_CALL_FLAGS_NONE,
                                              -1, nullptr, &e);
    if (!reply) {
      ADD_FAILURE() << method << ": " << e->message;
      g_error_free(e);
    }
    // After a failed call `reply` is null. The failure is already recorded but does not stop the
    // test, so callers that read the reply check it first.
    return Variant::adopt(reply);
  }
  Variant fake(const char* method, GVariant* parameters = nullptr, const char* replyType = nullptr) {
    return call(fakebluez::kControlName, fakebluez::kControlPath, fakebluez::kControlInterface, method, parameters,
                replyType);
  }

  void reset(const std::vector<std::string>& serials, bool acquire = true, bool powered = true) {
    GVariantBuilder list, options;
    g_variant_builder_init(&list, G_VARIANT_TYPE("as"));
    for (auto& serial : serials) g_variant_builder_add(&list, "s", serial.c_str());
    g_variant_builder_init(&options, G_VARIANT_TYPE("a{sv}"));
    g_variant_builder_add(&options, "{sv}", "headsets", g_variant_builder_end(&list));
    g_variant_builder_add(&options, "{sv}", "acquire", g_variant_new_boolean(acquire));
    g_variant_builder_add(&options, "{sv}", "powered", g_variant_new_boolean(powered));
    // The "a{sv}" format takes the builder itself and ends it. `options` must not be ended
    // beforehand, unlike `list`, which is turned into a value above.
    fake("Reset", g_variant_new("(a{sv})", &options));
  }

  void setPowered(bool on) {
    call(bluez::kService, "/org/bluez/hci0", "org.freedesktop.DBus.Properties", "Set",
         g_variant_new("(ssv)", bluez::kAdapter, "Powered", g_variant_new_boolean(on)));
  }

  // Takes a snapshot of the headset's state. If the call fails, the record keeps its defaults, so
  // a polling condition simply sees "nothing yet" while the failure is already noted by call().
  HeadsetRecord headset(const char* serial) {
    HeadsetRecord record;
    auto reply = fake("Headset", g_variant_new("(s)", serial), "(a{sv})");
    if (!reply) return record;
    // A reference of its own, released at the end. Everything taken out of `state` must be copied
    // before then.
    GVariant* state = g_variant_get_child_value(reply.get(), 0);
    g_variant_lookup(state, "connected", "b", &record.connected);
    g_variant_lookup(state, "subscribed", "b", &record.subscribed);
    g_variant_lookup(state, "notifyAcquired", "b", &record.notifyAcquired);
    g_variant_lookup(state, "writeAcquired", "b", &record.writeAcquired);
    g_variant_lookup(state, "notifySessions", "u", &record.notifySessions);
    g_variant_lookup(state, "socketWrites", "t", &record.socketWrites);
    g_variant_lookup(state, "commandWrites", "t", &record.commandWrites);
    g_variant_lookup(state, "requestWrites", "t", &record.requestWrites);
    g_variant_lookup(state, "refusedWrites", "t", &record.refusedWrites);
    // Gives null when the key is missing or has another type; the list then stays empty.
    if (auto* up = g_variant_lookup_value(state, "upPackets", G_VARIANT_TYPE("aay"))) {
      record.up = byteArrays(up);
      g_variant_unref(up);
    }
    if (auto* down = g_variant_lookup_value(state, "downPackets", G_VARIANT_TYPE("aay"))) {
      record.down = byteArrays(down);
      g_variant_unref(down);
    }
    GVariantIter* types = nullptr;
    if (g_variant_lookup(state, "downTypes", "as", &types)) {
      // "&s" lends a pointer into the variant instead of copying, so each string is copied into
      // the record before the iterator is freed.
      const char* type = nullptr;
      while (g_variant_iter_next(types, "&s", &type)) record.downTypes.emplace_back(type);
      g_variant_iter_free(types);
    }
    g_variant_unref(state);
    return record;
  }

  AdapterRecord adapter() {
    AdapterRecord record;
    auto reply = fake("Adapter", nullptr, "(a{sv})");
    if (!reply) return record;
    GVariant* state = g_variant_get_child_value(reply.get(), 0);
    g_variant_lookup(state, "discovering", "b", &record.discovering);
    g_variant_lookup(state, "discoveryStarts", "t", &record.discoveryStarts);
    const char* transport = nullptr;
    // The borrowed string lives inside `state`; the assignment copies it before the unref below.
    if (g_variant_lookup(state, "transport", "&s", &transport)) record.transport = transport;
    gboolean duplicates = FALSE;
    if (g_variant_lookup(state, "duplicateData", "b", &duplicates)) record.duplicateData = duplicates;
    g_variant_unref(state);
    return record;
  }

  // The daemon's objects as another program on the bus sees them.
  bluez::Objects daemonObjects() {
    bluez::Objects objects;
    auto managed = call(bluez::kService, "/", "org.freedesktop.DBus.ObjectManager", "GetManagedObjects", nullptr,
                        "(a{oa{sa{sv}}})");
    if (!managed) return objects;
    GVariant* all = g_variant_get_child_value(managed.get(), 0);
    EXPECT_TRUE(objects.load(all));
    g_variant_unref(all);
    return objects;
  }

  // Makes the central and waits for its first state report. A failed ASSERT leaves only this
  // helper, not the test that called it; the same goes for subscribe() and writeWithoutResponse().
  void startCentral() {
    client->central = bluetoothLayer().makeCentral(client);
    ASSERT_TRUE(waitUntil([&] { return !client->states.empty(); }));
    ASSERT_EQ(client->central->state(), BluetoothState::poweredOn);
  }

  // The first two bytes are the company number and the rest is the serial as text: FF FF 41 42
  // gives "AB". With fewer than two bytes there is no serial; with exactly two it is an empty
  // string.
  static std::optional<std::string> serialOf(const BluetoothAdvertisement& advertisement) {
    auto& data = advertisement.manufacturerData;
    if (!data || data->size() < 2) return std::nullopt;
    return std::string(data->begin() + 2, data->end());
  }

  // Scans until the headset of `serial` is reported.
  std::shared_ptr<BluetoothPeripheral> discover(const char* serial) {
    // Drops older reports, so only what this scan hears can satisfy the wait.
    client->discoveries.clear();
    client->central->scanForPeripherals();
    std::shared_ptr<BluetoothPeripheral> found;
    waitUntil([&] {
      for (auto& d : client->discoveries)
        if (serialOf(d.advertisement) == serial) found = d.peripheral;
      return found != nullptr;
    });
    // Stops the scan whether or not the headset was found. On a timeout the result is null, which
    // open() accepts and reports as a failure.
    client->central->stopScan();
    EXPECT_TRUE(found) << "no headset " << serial << " reported";
    return found;
  }

  // Counts the events whose text starts with `prefix`. Since rfind is limited to position 0,
  // "connected" does not match "disconnected".
  int count(const std::string& prefix) const {
    return static_cast<int>(std::count_if(client->events.begin(), client->events.end(),
                                          [&](const Client::Event& e) { return e.what.rfind(prefix, 0) == 0; }));
  }

  bool connect(const std::shared_ptr<BluetoothPeripheral>& peripheral) {
    // Events pile up over the whole test, so a second connection can be told from the first only
    // by the count rising.
    int before = count("connected");
    peripheral->setDelegate(client);
    client->central->connect(peripheral);
    return waitUntil([&] { return count("connected") > before; }) &&
           peripheral->state() == BluetoothPeripheralState::connected;
  }

  // Connects and walks down to both characteristics. It also serves for reconnecting: the services
  // are discovered again, so characteristics from an earlier Gatt should not be used in place of
  // the new ones.
  Gatt open(const std::shared_ptr<BluetoothPeripheral>& peripheral) {
    Gatt gatt{peripheral, nullptr, nullptr};
    if (!peripheral || !connect(peripheral)) {
      ADD_FAILURE() << "not connected";
      return gatt;
    }
    int services = count("services");
    peripheral->discoverServices({{kUpService, kDownService}});
    EXPECT_TRUE(waitUntil([&] { return count("services") > services; }));
    auto up = bttest::service(*peripheral, kUpService);
    auto down = bttest::service(*peripheral, kDownService);
    if (!up || !down) {
      ADD_FAILURE() << "services missing";
      return gatt;
    }
    peripheral->discoverCharacteristics({{kUp}}, up);
    peripheral->discoverCharacteristics({{kDown}}, down);
    // characteristics() tests false until its discovery has finished, so one wait covers both
    // requests whichever is answered first.
    EXPECT_TRUE(waitUntil([&] { return up->characteristics() && down->characteristics(); }));
    gatt.up = bttest::characteristic(*up, kUp);
    gatt.down = bttest::characteristic(*down, kDown);
    EXPECT_TRUE(gatt.up && gatt.down);
    return gatt;
  }

  void subscribe(const Gatt& gatt) {
    ASSERT_TRUE(gatt.up);
    gatt.peripheral->setNotifyValue(true, gatt.up);
    ASSERT_TRUE(waitUntil([&] { return gatt.up->isNotifying(); }));
    // Taken only once notifying is confirmed, so three further packets prove that the stream is
    // running and not just that the first values got through.
    auto before = client->values.size();
    ASSERT_TRUE(waitUntil([&] { return client->values.size() >= before + 3; })) << "no up packets";
  }

  // Writes without response, each when the peripheral can take it.
  void writeWithoutResponse(const Gatt& gatt, const std::vector<Bytes>& packets) {
    for (auto& data : packets) {
      // After a write that has to acquire the socket first, the peripheral takes no more until it
      // has it. Waiting before every packet carries the sequence over that gap and over a full
      // socket.
      ASSERT_TRUE(waitUntil([&] { return gatt.peripheral->canSendWriteWithoutResponse(); }));
      gatt.peripheral->writeValue(data, gatt.down, BluetoothWriteType::withoutResponse);
    }
  }

  // Declared ahead of the backend and the client, so it is destroyed after them; both are built
  // with a reference to it.
  GLibExecutor main;
  ScopedMainExecutor scope{main};
  std::string address;
  // Owned by the fixture: closed and unreferenced in TearDown.
  GDBusConnection* control = nullptr;
  std::unique_ptr<BluezBluetooth> bluetooth;
  std::unique_ptr<ScopedBluetoothLayer> layer;
  std::shared_ptr<Client> client;
};

// ---------------------------------------------------------------------------
// The central's state

TEST_F(OverBluez, TheStateFollowsTheAdapter) {
  client->central = bluetoothLayer().makeCentral(client);
  EXPECT_TRUE(client->states.empty());  // reported later, never inside makeCentral
  EXPECT_EQ(client->central->state(), BluetoothState::unknown);
  ASSERT_TRUE(waitUntil([&] { return !client->states.empty(); }));
  EXPECT_EQ(client->states, std::vector<BluetoothState>{BluetoothState::poweredOn});
  EXPECT_EQ(bluetoothLayer().authorization(), BluetoothAuthorization::allowedAlways);

  struct Step {
    const char* what;
    std::function<void()> act;
    BluetoothState state;
  };
  // The order matters. Each step starts from the state the one before left behind and must change
  // it, because the loop waits for a new report after every step.
  Step steps[] = {
      {"switched off", [&] { setPowered(false); }, BluetoothState::poweredOff},
      {"switched on", [&] { setPowered(true); }, BluetoothState::poweredOn},
      {"unplugged", [&] { fake("SetAdapterPresent", g_variant_new("(b)", FALSE)); }, BluetoothState::unsupported},
      {"plugged in", [&] { fake("SetAdapterPresent", g_variant_new("(b)", TRUE)); }, BluetoothState::poweredOn},
      {"daemon gone", [&] { fake("Vanish"); }, BluetoothState::resetting},
      {"daemon back", [&] { fake("Return"); }, BluetoothState::poweredOn},
  };
  for (auto& step : steps) {
    // Counted before acting, so the wait cannot be satisfied by a report from an earlier step.
    auto reports = client->states.size();
    step.act();
    ASSERT_TRUE(waitUntil([&] { return client->states.size() > reports; })) << step.what;
    EXPECT_EQ(client->states.back(), step.state) << step.what;
    EXPECT_EQ(client->central->state(), step.state) << step.what;
  }
}

TEST_F(OverBluez, WithoutADaemonBluetoothIsUnsupportedUntilOneComes) {
  // The control interface has a bus name of its own and still answers after org.bluez has gone, so
  // "Return" can be called later.
  fake("Vanish");
  client->central = bluetoothLayer().makeCentral(client);
  ASSERT_TRUE(waitUntil([&] { return !client->states.empty(); }));
  // A central that starts without the daemon reports unsupported. Resetting is what one reports
  // that had the daemon and lost it, as the test above shows.
  EXPECT_EQ(client->states.back(), BluetoothState::unsupported);
  fake("Return");
  ASSERT_TRUE(waitUntil([&] { return client->states.size() == 2; }));
  EXPECT_EQ(client->states.back(), BluetoothState::poweredOn);
}

TEST_F(OverBluez, ARadioSwitchedOffAtTheStartIsReportedSo) {
  reset({kSerial}, true, false);
  client->central = bluetoothLayer().makeCentral(client);
  ASSERT_TRUE(waitUntil([&] { return !client->states.empty(); }));
  EXPECT_EQ(client->states.back(), BluetoothState::poweredOff);
  client->central->scanForPeripherals();  // ignored while off
  EXPECT_FALSE(client->central->isScanning());
}

// ---------------------------------------------------------------------------
// Scanning

TEST_F(OverBluez, AScanReportsEveryHeadsetWithItsAdvertisementUnderAStableIdentifier) {
  reset({kSerial, kOtherSerial});
  startCentral();
  client->central->scanForPeripherals();
  EXPECT_TRUE(client->central->isScanning());
  ASSERT_TRUE(waitUntil([&] { return client->discoveries.size() >= 2; }));
  auto seen = adapter();
  EXPECT_TRUE(seen.discovering);
  EXPECT_EQ(seen.transport, "le");
  // The filter has to carry an explicit false: an empty optional, meaning nothing was sent, would
  // fail this comparison.
  EXPECT_EQ(seen.duplicateData, false);

  std::map<std::string, Client::Discovery> bySerial;
  for (auto& d : client->discoveries) {
    auto serial = serialOf(d.advertisement);
    ASSERT_TRUE(serial);
    // Keyed by serial, so a headset reported twice still counts once and the size checked below is
    // the number of headsets, not of reports.
    bySerial[*serial] = d;
    EXPECT_EQ(d.advertisement.manufacturerData->at(0), 0xFF);  // the company, low byte first
    EXPECT_EQ(d.advertisement.manufacturerData->at(1), 0xFF);
    EXPECT_EQ(d.advertisement.localName, "K7 Headset");
    EXPECT_EQ(d.rssi, -55);
    // The identifier must already be in canonical form, so putting it into that form changes
    // nothing.
    EXPECT_EQ(canonicalUUIDText(d.peripheral->identifier()), d.peripheral->identifier());
    EXPECT_EQ(d.peripheral->name(), "K7 Headset");
  }
  ASSERT_EQ(bySerial.size(), 2u);
  auto first = bySerial[kSerial].peripheral, second = bySerial[kOtherSerial].peripheral;
  EXPECT_NE(first->identifier(), second->identifier());

  // The system knows them by their identifiers, in any letter case.
  std::string lower = first->identifier();
  for (auto& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  // The unknown identifier in the middle is left out without a gap, and the others come back in
  // the order they were asked for.
  auto known = client->central->retrievePeripherals({lower, "00000000-0000-4000-8000-000000000000", second->identifier()});
  ASSERT_EQ(known.size(), 2u);
  EXPECT_EQ(known[0], first);
  EXPECT_EQ(known[1], second);

  client->central->stopScan();
  EXPECT_FALSE(client->central->isScanning());
  // isScanning() turns false at once, but the daemon hears of the stop later, so its side has to
  // be polled.
  ASSERT_TRUE(waitUntil([&] { return !adapter().discovering; }));

  // A new scan hears them afresh (their signal strength shows again) and
  // reports each once more, on the same objects.
  client->discoveries.clear();
  client->central->scanForPeripherals();
  ASSERT_TRUE(waitUntil([&] { return client->discoveries.size() >= 2; }));
  for (auto& d : client->discoveries) EXPECT_TRUE(d.peripheral == first || d.peripheral == second);
  client->central->stopScan();

  // Another central knows them under the same identifiers.
  auto other = std::make_shared<Client>(main);
  other->central = bluetoothLayer().makeCentral(other);
  ASSERT_TRUE(waitUntil([&] { return !other->states.empty(); }));
  auto again = other->central->retrievePeripherals({first->identifier()});
  ASSERT_EQ(again.size(), 1u);
  EXPECT_EQ(again[0]->identifier(), first->identifier());
}

TEST_F(OverBluez, AScanWhileAnotherProgramDiscoversReportsWhatThatDiscoveryHears) {
  startCentral();
  // Another program's discovery finds the headset before we scan: BlueZ will
  // not signal it again, it only keeps its signal strength fresh.
  call(bluez::kService, "/org/bluez/hci0", bluez::kAdapter, "StartDiscovery");
  auto objects = daemonObjects();
  auto devices = objects.paths(bluez::kDevice);
  ASSERT_EQ(devices.size(), 1u);
  // Computed with the backend's own function from the adapter's and the device's addresses, so the
  // test can ask for the device before any scan has reported it.
  auto id = bluez::peripheralIdentifier(objects.string("/org/bluez/hci0", bluez::kAdapter, "Address").value_or(""),
                                        objects.string(devices[0], bluez::kDevice, "Address").value_or(""));
  // Makes sure the backend already knows the device before the scan starts. Otherwise its arrival
  // during the scan could produce the report and the case would not be tested.
  ASSERT_TRUE(waitUntil([&] { return client->central->retrievePeripherals({id}).size() == 1; }));
  // Knowing a device is not reporting it: without a scan of our own nothing reaches the client.
  EXPECT_TRUE(client->discoveries.empty());

  client->central->scanForPeripherals();
  ASSERT_TRUE(waitUntil([&] { return client->discoveries.size() == 1; }));
  EXPECT_EQ(client->discoveries[0].peripheral->identifier(), id);
  EXPECT_EQ(serialOf(client->discoveries[0].advertisement), kSerial);
}

TEST_F(OverBluez, SignalsFromAnyoneButTheDaemonAreIgnored) {
  startCentral();
  // Whoever else is on the bus tells every other connection that the adapter went.
  auto names = call("org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "ListNames", nullptr,
                    "(as)");
  auto owner = [&](const char* name) {
    auto reply = call("org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "GetNameOwner",
                      g_variant_new("(s)", name), "(s)");
    const char* unique = "";
    if (reply) g_variant_get(reply.get(), "(&s)", &unique);
    return std::string(unique);
  };
  std::vector<std::string> skip = {g_dbus_connection_get_unique_name(control), owner(bluez::kService),
                                   owner(fakebluez::kControlName)};
  GVariantIter* it = nullptr;
  g_variant_get(names.get(), "(as)", &it);
  const char* name = nullptr;
  int forged = 0;
  while (g_variant_iter_next(it, "&s", &name)) {
    // Unique names start with a colon. Well-known names are passed over, since they belong to
    // connections that are listed by their unique names too.
    if (name[0] != ':' || std::find(skip.begin(), skip.end(), name) != skip.end()) continue;
    g_dbus_connection_emit_signal(control, name, "/", "org.freedesktop.DBus.ObjectManager", "InterfacesRemoved",
                                  g_variant_new("(o@as)", "/org/bluez/hci0", g_variant_new_strv(&bluez::kAdapter, 1)),
                                  nullptr);
    ++forged;
  }
  g_variant_iter_free(it);
  // If no connection had been addressed, the rest of the test would prove nothing.
  ASSERT_GT(forged, 0);
  // The daemon's own word, sent after the forgeries, is the next report.
  setPowered(false);
  ASSERT_TRUE(waitUntil([&] { return client->states.size() >= 2; }));
  // A forgery taken at its word would have put unsupported between these two, as unplugging the
  // adapter does in TheStateFollowsTheAdapter.
  EXPECT_EQ(client->states, (std::vector<BluetoothState>{BluetoothState::poweredOn, BluetoothState::poweredOff}));
}

// ---------------------------------------------------------------------------
// A connection: notifications and writes, through sockets or without them

struct Streaming : OverBluez, ::testing::WithParamInterface<bool> {};

TEST_P(Streaming, UpPacketsArriveInOrderAndBothKindsOfWriteReachTheHeadset) {
  bool acquire = GetParam();
  reset({kSerial}, acquire);
  startCentral();
  auto gatt = open(discover(kSerial));
  ASSERT_TRUE(gatt.up && gatt.down);
  EXPECT_EQ(gatt.up->properties(), BluetoothProperty::notify);
  EXPECT_EQ(gatt.down->properties(), BluetoothProperty::writeWithoutResponse | BluetoothProperty::write);
  // A write command spends 3 bytes of the MTU on its opcode and attribute handle: 247 - 3 = 244.
  EXPECT_EQ(gatt.peripheral->maximumWriteValueLength(BluetoothWriteType::withoutResponse), 244);  // MTU 247
  EXPECT_EQ(gatt.peripheral->maximumWriteValueLength(BluetoothWriteType::withResponse), 512);

  subscribe(gatt);
  ASSERT_TRUE(waitUntil([&] { return client->values.size() >= 8; }));
  // Taken after the client's values, which cannot grow while this call blocks. The headset may
  // have sent more by then, so its list is at least as long as the client's.
  auto record = headset(kSerial);
  EXPECT_EQ(record.notifyAcquired, acquire);
  EXPECT_EQ(record.notifySessions, acquire ? 0u : 1u);
  // Every packet the headset sent so far, in order, unchanged.
  ASSERT_LE(client->values.size(), record.up.size());
  for (std::size_t i = 0; i < client->values.size(); ++i) {
    EXPECT_EQ(client->values[i].bytes, record.up[i]) << "packet " << i;
    EXPECT_EQ(client->values[i].bytes.size(), 226u);
  }

  std::vector<Bytes> without = {packet(0), packet(1), packet(2), packet(3), packet(4)};
  // The indexes do not overlap with those above, so a packet sent the wrong way would be noticed.
  std::vector<Bytes> with = {packet(10), packet(11), packet(12)};
  writeWithoutResponse(gatt, without);
  // Issued without waiting in between: the backend has to queue them and answer each one.
  for (auto& data : with) gatt.peripheral->writeValue(data, gatt.down, BluetoothWriteType::withResponse);
  ASSERT_TRUE(waitUntil([&] { return client->writeAnswers.size() == with.size(); }));
  for (auto& answer : client->writeAnswers) EXPECT_FALSE(answer) << answer->message;
  // Writes without response are never answered, so their arrival can only be seen by asking the
  // headset.
  ASSERT_TRUE(waitUntil([&] { return headset(kSerial).down.size() == without.size() + with.size(); }));
  record = headset(kSerial);
  // Order is checked within each kind of write, not between the two.
  EXPECT_EQ(record.written("command"), without);
  EXPECT_EQ(record.written("request"), with);
  EXPECT_EQ(record.socketWrites, acquire ? without.size() : 0u);
  EXPECT_EQ(record.commandWrites, acquire ? 0u : without.size());
  EXPECT_EQ(record.requestWrites, with.size());
  EXPECT_EQ(record.refusedWrites, 0u);

  gatt.peripheral->setNotifyValue(false, gatt.up);
  ASSERT_TRUE(waitUntil([&] { return !gatt.up->isNotifying(); }));
  EXPECT_FALSE(client->find("notifying FFE1 off")->error);
  EXPECT_TRUE(waitUntil([&] { return !headset(kSerial).subscribed; }));
}

INSTANTIATE_TEST_SUITE_P(Ways, Streaming, ::testing::Values(true, false),
                         [](const ::testing::TestParamInfo<bool>& info) {
                           // GoogleTest allows only letters, digits and underscores in these
                           // names.
                           return info.param ? "AcquiredSockets" : "PropertiesAndWriteValue";
                         });

TEST_F(OverBluez, WritesWithoutResponseWaitForRoomInTheSocketAndNoneTakenIsLost) {
  startCentral();
  auto gatt = open(discover(kSerial));
  ASSERT_TRUE(gatt.down);
  // The first write acquires the socket; the peripheral is ready once it has.
  gatt.peripheral->writeValue(packet(0), gatt.down, BluetoothWriteType::withoutResponse);
  EXPECT_FALSE(gatt.peripheral->canSendWriteWithoutResponse());
  ASSERT_TRUE(waitUntil([&] { return client->readySignals == 1; }));
  EXPECT_TRUE(gatt.peripheral->canSendWriteWithoutResponse());

  // From here the headset takes nothing from the socket, so what is written piles up in it.
  fake("Stall", g_variant_new("(sb)", kSerial, TRUE));
  std::vector<Bytes> written = {packet(0)};
  // The loop does not run the main context, so nothing can drain meanwhile. The cap of 1000 ends
  // it if the socket never fills.
  while (gatt.peripheral->canSendWriteWithoutResponse() && written.size() < 1000) {
    written.push_back(packet(static_cast<int>(written.size())));
    gatt.peripheral->writeValue(written.back(), gatt.down, BluetoothWriteType::withoutResponse);
  }
  ASSERT_FALSE(gatt.peripheral->canSendWriteWithoutResponse()) << "the socket never filled";
  // At most 63 packets of 227 bytes, about 14 kB, may be waiting, and packet(0) is counted among
  // them.
  EXPECT_LT(written.size(), 64u) << "far more speech queued than a stalled radio should take";

  auto readies = client->readySignals;
  fake("Stall", g_variant_new("(sb)", kSerial, FALSE));
  ASSERT_TRUE(waitUntil([&] { return client->readySignals > readies; }));
  EXPECT_TRUE(gatt.peripheral->canSendWriteWithoutResponse());
  ASSERT_TRUE(waitUntil([&] { return headset(kSerial).down.size() == written.size(); }))
      << headset(kSerial).down.size() << " of " << written.size() << " refused " << headset(kSerial).refusedWrites;
  auto record = headset(kSerial);
  // Every packet accepted before the peripheral said stop, including the one that filled the
  // socket, arrives once and in order.
  EXPECT_EQ(record.down, written);
  EXPECT_EQ(record.refusedWrites, 0u);
}

TEST_F(OverBluez, AWriteTheHeadsetRefusesIsAnsweredWithItsErrorInTurn) {
  startCentral();
  auto gatt = open(discover(kSerial));
  ASSERT_TRUE(gatt.down);
  fake("RefuseWrites", g_variant_new("(si)", kSerial, 1));
  gatt.peripheral->writeValue(packet(1), gatt.down, BluetoothWriteType::withResponse);
  // Sent before the first is answered, so the test also shows that a refusal does not hold up or
  // fail the write queued behind it.
  gatt.peripheral->writeValue(packet(2), gatt.down, BluetoothWriteType::withResponse);
  ASSERT_TRUE(waitUntil([&] { return client->writeAnswers.size() == 2; }));
  ASSERT_TRUE(client->writeAnswers[0]);
  EXPECT_EQ(client->writeAnswers[0]->code, BluetoothError::Code::rejected);
  EXPECT_FALSE(client->writeAnswers[1]);
  // The refused packet does not appear in the headset's record.
  EXPECT_EQ(headset(kSerial).written("request"), std::vector<Bytes>{packet(2)});
}

TEST_F(OverBluez, NotificationsAnotherProgramSubscribedToComeAsValueChanges) {
  startCentral();
  auto gatt = open(discover(kSerial));
  ASSERT_TRUE(gatt.up);
  // Another program subscribed first, so BlueZ hands out no notification socket.
  auto objects = daemonObjects();
  // The characteristic is found by its UUID, as the object paths are the daemon's to choose.
  std::string upPath;
  for (auto& path : objects.paths(bluez::kGattCharacteristic))
    if (BluetoothUUID::parse(objects.string(path, bluez::kGattCharacteristic, "UUID").value_or("")) == kUp)
      upPath = path;
  ASSERT_FALSE(upPath.empty());
  call(bluez::kService, upPath.c_str(), bluez::kGattCharacteristic, "StartNotify");

  subscribe(gatt);
  auto record = headset(kSerial);
  EXPECT_FALSE(record.notifyAcquired);
  EXPECT_EQ(record.notifySessions, 2u);
  // Ours end; the other program's go on.
  gatt.peripheral->setNotifyValue(false, gatt.up);
  ASSERT_TRUE(waitUntil([&] { return !gatt.up->isNotifying(); }));
  EXPECT_TRUE(waitUntil([&] { return headset(kSerial).notifySessions == 1; }));
  EXPECT_TRUE(headset(kSerial).subscribed);
}

TEST_F(OverBluez, AWriteWithResponseWaitsForTheWriteSocketToBeLetGo) {
  startCentral();
  auto gatt = open(discover(kSerial));
  ASSERT_TRUE(gatt.down);
  writeWithoutResponse(gatt, {packet(0), packet(1)});
  ASSERT_TRUE(waitUntil([&] { return headset(kSerial).writeAcquired; }));
  // Issued while the write socket is still held. The answer may come only after the backend has
  // let go of it, which the last check confirms.
  gatt.peripheral->writeValue(packet(2), gatt.down, BluetoothWriteType::withResponse);
  ASSERT_TRUE(waitUntil([&] { return client->writeAnswers.size() == 1; }));
  EXPECT_FALSE(client->writeAnswers[0]);
  ASSERT_TRUE(waitUntil([&] { return headset(kSerial).down.size() == 3; }));
  auto record = headset(kSerial);
  // Giving up the socket must not drop the packets already written to it.
  EXPECT_EQ(record.written("command"), (std::vector<Bytes>{packet(0), packet(1)}));
  EXPECT_EQ(record.written("request"), std::vector<Bytes>{packet(2)});
  EXPECT_FALSE(record.writeAcquired);
}

// ---------------------------------------------------------------------------
// How connections end

TEST_F(OverBluez, ConnectionsEndWithTheirReports) {
  startCentral();
  auto gatt = open(discover(kSerial));
  ASSERT_TRUE(gatt.up);
  auto& p = gatt.peripheral;

  // Ended by us: reported without an error, at once silent.
  client->central->cancelPeripheralConnection(p);
  // The state and the services change inside the cancel call itself; the report to the client
  // follows later.
  EXPECT_EQ(p->state(), BluetoothPeripheralState::disconnected);
  EXPECT_FALSE(p->services());
  ASSERT_TRUE(waitUntil([&] { return count("disconnected") == 1; }));
  EXPECT_FALSE(client->find("disconnected")->error);
  EXPECT_TRUE(waitUntil([&] { return !headset(kSerial).connected; }));
  // Uses a characteristic from the ended connection. The write must still be answered, with an
  // error, so that a caller waiting for the answer is not left hanging.
  p->writeValue(packet(0), gatt.down, BluetoothWriteType::withResponse);
  ASSERT_TRUE(waitUntil([&] { return client->writeAnswers.size() == 1; }));
  EXPECT_EQ(client->writeAnswers[0]->code, BluetoothError::Code::notConnected);

  // Ended by the headset: reported with an error.
  ASSERT_TRUE(connect(p));
  fake("DropConnection", g_variant_new("(s)", kSerial));
  // The first disconnection is already in the list, so this one is the second.
  ASSERT_TRUE(waitUntil([&] { return count("disconnected") == 2; }));
  ASSERT_TRUE(client->events.back().error);
  EXPECT_EQ(client->events.back().error->code, BluetoothError::Code::peripheralDisconnected);
  EXPECT_EQ(p->state(), BluetoothPeripheralState::disconnected);

  EXPECT_TRUE(connect(p));
}

// One way to lose the adapter: what takes it away, what brings it back, and the state the central
// shows in between.
struct RadioLoss {
  const char* name;
  const char* off;  // the stand-in's control method, or "" for switching the adapter
  const char* on;
  BluetoothState state;
};
// GoogleTest finds this overload by argument type and prints the case by name instead of dumping
// its bytes.
void PrintTo(const RadioLoss& c, std::ostream* os) { *os << c.name; }

struct LosingTheRadio : OverBluez, ::testing::WithParamInterface<RadioLoss> {
  void act(const char* method, bool on) {
    if (*method) fake(method);
    else setPowered(on);
  }
};

TEST_P(LosingTheRadio, EndsTheConnectionWithTheStateAloneAndANewOneSucceedsAfter) {
  startCentral();
  auto gatt = open(discover(kSerial));
  subscribe(gatt);
  auto id = gatt.peripheral->identifier();
  auto events = client->events.size();

  act(GetParam().off, false);
  ASSERT_TRUE(waitUntil([&] { return client->central->state() == GetParam().state; }));
  // Checked without another wait: by the time the central shows the new state, the connection must
  // already be gone.
  EXPECT_EQ(gatt.peripheral->state(), BluetoothPeripheralState::disconnected);
  EXPECT_FALSE(gatt.up->isNotifying());
  // Exactly one event more, the state report. The lost connection is not announced separately,
  // unlike one the headset drops.
  ASSERT_EQ(client->events.size(), events + 1);
  EXPECT_EQ(client->events.back().what, "state");

  act(GetParam().on, true);
  ASSERT_TRUE(waitUntil([&] { return client->central->state() == BluetoothState::poweredOn; }));
  // A daemon that came back knows no devices: the connect searches for the
  // headset by itself. The identifier and the object stay the same.
  auto again = open(gatt.peripheral);
  ASSERT_TRUE(again.up);
  subscribe(again);
  EXPECT_EQ(again.peripheral->identifier(), id);
  auto known = client->central->retrievePeripherals({id});
  ASSERT_EQ(known.size(), 1u);
  EXPECT_EQ(known[0], gatt.peripheral);
  EXPECT_TRUE(waitUntil([&] { return !adapter().discovering; }));  // the connect's search ended
  // Covers the whole test, so a late report during the recovery would fail here as well.
  EXPECT_EQ(count("disconnected"), 0);
}

INSTANTIATE_TEST_SUITE_P(Losses, LosingTheRadio,
                         ::testing::Values(RadioLoss{"DaemonRestarts", "Vanish", "Return", BluetoothState::resetting},
                                           RadioLoss{"SwitchedOff", "", "", BluetoothState::poweredOff}),
                         [](const ::testing::TestParamInfo<RadioLoss>& info) { return info.param.name; });

TEST_F(OverBluez, ADestroyedCentralLeavesNoConnectionOrDiscoveryBehind) {
  startCentral();
  auto gatt = open(discover(kSerial));
  ASSERT_TRUE(gatt.up);
  // Leaves a connection and a discovery running together, so destroying the central has both to
  // end.
  client->central->scanForPeripherals();
  ASSERT_TRUE(waitUntil([&] { return adapter().discovering; }));
  auto events = client->events.size();
  client->central.reset();
  EXPECT_TRUE(waitUntil([&] {
    auto record = headset(kSerial);
    return !record.connected && !adapter().discovering;
  }));
  // The wait above kept running the main context, so an event delivered after the central's end
  // would have been recorded by now.
  EXPECT_EQ(client->events.size(), events);
}

}  // namespace
