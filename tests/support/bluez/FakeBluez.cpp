/*
 * Plays the BlueZ daemon on a D-Bus bus, with simulated headsets in place of radio devices. One
 * connection owns the BlueZ name and its object tree; a second carries a control interface, so a
 * test can still steer the fake while the daemon is gone. Calls pass from ObjectServer through
 * method() or control() to a handler, which drives a K7HeadsetSimulator and answers through a
 * Call, at times much later. Discovery exports devices, connecting exports their services and
 * characteristics, and linkDown takes those back. Late simulator callbacks compare the headset's
 * epoch before they touch anything.
 */
#include "tests/support/bluez/FakeBluez.h"

#include <gio/gunixfdlist.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <deque>
#include <map>
#include <set>
#include <utility>

#include "platform/Bluetooth.h"
#include "platform/linux/BluezObjects.h"
#include "platform/linux/FdWatch.h"
#include "tests/support/headset/K7HeadsetSimulator.h"

namespace fakebluez {

namespace {

using k7sim::K7HeadsetSimulator;
using platform::BluetoothError;
using platform::BluetoothProperty;
using platform::BluetoothUUID;
using platform::BluetoothWriteType;
using platform::Bytes;
using platform::bluez::kAdapter;
using platform::bluez::kDevice;
using platform::bluez::kGattCharacteristic;
using platform::bluez::kGattService;
using platform::bluez::Variant;

// Interface names that ObjectServer itself speaks: the first is answered in methodCall and
// signalled from add and remove, the second carries the PropertiesChanged signals.
constexpr const char* kObjectManager = "org.freedesktop.DBus.ObjectManager";
constexpr const char* kProperties = "org.freedesktop.DBus.Properties";
// The one adapter. Device paths are built under this path, so it is also the prefix of every
// service and characteristic path.
constexpr const char* kAdapterPath = "/org/bluez/hci0";
constexpr const char* kAdapterAddress = "5C:F3:70:4B:37:01";
constexpr double kForgetEvery = 5.0;  // seconds between forgetting records when not recording
// Size of the receive buffer for one packet of an acquired write socket. A packet socket cuts off
// what does not fit, so this has to stay above the longest write a headset takes.
constexpr std::size_t kLargestWrite = 1024;

// What the daemon connection offers. GDBus checks a call's name and argument types against this
// text before a handler runs, so the handlers read their arguments without checking the outer
// types again; what sits inside an a{sv} is still theirs to check. Powered is the one writable
// property, hence the one that reaches setProperty. A property listed here but not stored on an
// object is left out of GetAll.
constexpr const char* kBluezXml = R"(<node>
  <interface name="org.freedesktop.DBus.ObjectManager">
    <method name="GetManagedObjects"><arg name="objects" type="a{oa{sa{sv}}}" direction="out"/></method>
    <signal name="InterfacesAdded"><arg name="object" type="o"/><arg name="interfaces" type="a{sa{sv}}"/></signal>
    <signal name="InterfacesRemoved"><arg name="object" type="o"/><arg name="interfaces" type="as"/></signal>
  </interface>
  <interface name="org.bluez.Adapter1">
    <method name="StartDiscovery"/>
    <method name="StopDiscovery"/>
    <method name="SetDiscoveryFilter"><arg name="filter" type="a{sv}" direction="in"/></method>
    <property name="Address" type="s" access="read"/>
    <property name="AddressType" type="s" access="read"/>
    <property name="Name" type="s" access="read"/>
    <property name="Alias" type="s" access="read"/>
    <property name="Powered" type="b" access="readwrite"/>
    <property name="PowerState" type="s" access="read"/>
    <property name="Discovering" type="b" access="read"/>
    <property name="Discoverable" type="b" access="read"/>
    <property name="UUIDs" type="as" access="read"/>
  </interface>
  <interface name="org.bluez.Device1">
    <method name="Connect"/>
    <method name="Disconnect"/>
    <property name="Address" type="s" access="read"/>
    <property name="AddressType" type="s" access="read"/>
    <property name="Name" type="s" access="read"/>
    <property name="Alias" type="s" access="read"/>
    <property name="Adapter" type="o" access="read"/>
    <property name="RSSI" type="n" access="read"/>
    <property name="ManufacturerData" type="a{qv}" access="read"/>
    <property name="UUIDs" type="as" access="read"/>
    <property name="Paired" type="b" access="read"/>
    <property name="Trusted" type="b" access="read"/>
    <property name="Connected" type="b" access="read"/>
    <property name="ServicesResolved" type="b" access="read"/>
  </interface>
  <interface name="org.bluez.GattService1">
    <property name="UUID" type="s" access="read"/>
    <property name="Primary" type="b" access="read"/>
    <property name="Device" type="o" access="read"/>
    <property name="Handle" type="q" access="read"/>
  </interface>
  <interface name="org.bluez.GattCharacteristic1">
    <method name="WriteValue"><arg name="value" type="ay" direction="in"/><arg name="options" type="a{sv}" direction="in"/></method>
    <method name="AcquireWrite"><arg name="options" type="a{sv}" direction="in"/><arg name="fd" type="h" direction="out"/><arg name="mtu" type="q" direction="out"/></method>
    <method name="AcquireNotify"><arg name="options" type="a{sv}" direction="in"/><arg name="fd" type="h" direction="out"/><arg name="mtu" type="q" direction="out"/></method>
    <method name="StartNotify"/>
    <method name="StopNotify"/>
    <property name="UUID" type="s" access="read"/>
    <property name="Service" type="o" access="read"/>
    <property name="Value" type="ay" access="read"/>
    <property name="Notifying" type="b" access="read"/>
    <property name="Flags" type="as" access="read"/>
    <property name="WriteAcquired" type="b" access="read"/>
    <property name="NotifyAcquired" type="b" access="read"/>
    <property name="MTU" type="q" access="read"/>
    <property name="Handle" type="q" access="read"/>
  </interface>
</node>)";

// The test's side of the fake. Methods that concern one headset take its serial as their first
// argument; control() depends on that when it reads argument 0 as a string for whatever it has not
// handled before that point.
constexpr const char* kControlXml = R"(<node>
  <interface name="org.quorvane.FakeBluez">
    <method name="Reset"><arg name="options" type="a{sv}" direction="in"/></method>
    <method name="Vanish"/>
    <method name="Return"/>
    <method name="SetAdapterPresent"><arg name="present" type="b" direction="in"/></method>
    <method name="DropConnection"><arg name="serial" type="s" direction="in"/></method>
    <method name="Stall"><arg name="serial" type="s" direction="in"/><arg name="stalled" type="b" direction="in"/></method>
    <method name="RefuseWrites"><arg name="serial" type="s" direction="in"/><arg name="count" type="i" direction="in"/></method>
    <method name="Headset"><arg name="serial" type="s" direction="in"/><arg name="state" type="a{sv}" direction="out"/></method>
    <method name="Adapter"><arg name="state" type="a{sv}" direction="out"/></method>
  </interface>
</node>)";

// BlueZ's form: 128 bits, lower case.
std::string uuidText(const BluetoothUUID& uuid) {
  auto& b = uuid.bytes();
  // 32 digits, 4 dashes and the closing zero make 37.
  char text[37];
  std::snprintf(text, sizeof text, "%02x%02x%02x%02x-%02x%02x-%02x%02x-%02x%02x-%02x%02x%02x%02x%02x%02x", b[0], b[1],
                b[2], b[3], b[4], b[5], b[6], b[7], b[8], b[9], b[10], b[11], b[12], b[13], b[14], b[15]);
  return text;
}

// Turns the property bits into BlueZ's flag words, in the order of the table. A characteristic
// with write and notify set gives "write", "notify"; with no bit set the list is empty.
std::vector<std::string> flagsOf(std::uint8_t properties) {
  static constexpr std::pair<std::uint8_t, const char*> kFlags[] = {
      {BluetoothProperty::broadcast, "broadcast"},
      {BluetoothProperty::read, "read"},
      {BluetoothProperty::writeWithoutResponse, "write-without-response"},
      {BluetoothProperty::write, "write"},
      {BluetoothProperty::notify, "notify"},
      {BluetoothProperty::indicate, "indicate"},
      {BluetoothProperty::authenticatedSignedWrites, "authenticated-signed-writes"},
      {BluetoothProperty::extendedProperties, "extended-properties"},
  };
  std::vector<std::string> flags;
  for (auto& [bit, name] : kFlags)
    if (properties & bit) flags.emplace_back(name);
  return flags;
}

// A stable address per serial, so that a headset keeps its identity across restarts.
std::string addressFor(const std::string& serial) {
  // 64-bit FNV-1a over the serial's bytes. The first address byte is fixed and the other five are
  // the low 40 bits of the hash, lowest byte first. Two serials could meet in those 40 bits, so
  // uniqueness is left to addHeadset.
  std::uint64_t hash = 14695981039346656037ull;
  for (unsigned char c : serial) hash = (hash ^ c) * 1099511628211ull;
  // Six pairs of digits, five colons and the closing zero make 18.
  char text[18];
  std::snprintf(text, sizeof text, "C7:%02X:%02X:%02X:%02X:%02X", unsigned(hash & 0xFF), unsigned((hash >> 8) & 0xFF),
                unsigned((hash >> 16) & 0xFF), unsigned((hash >> 24) & 0xFF), unsigned((hash >> 32) & 0xFF));
  return text;
}

// BlueZ's path for a device: an address C7:01:02:03:04:05 becomes
// /org/bluez/hci0/dev_C7_01_02_03_04_05, since a colon is not allowed in an object path. The
// adapter's part of the path has no colon, so replacing over the whole string changes the address
// alone.
std::string devicePathFor(const std::string& address) {
  std::string path = std::string(kAdapterPath) + "/dev_" + address;
  for (auto& c : path)
    if (c == ':') c = '_';
  return path;
}

// Makes a floating "ay" value with a copy of the bytes. An empty vector may have a null data(), so
// the call gets the address of a static byte instead, which a length of zero leaves unread.
GVariant* bytesValue(const Bytes& data) {
  static const std::uint8_t kNone = 0;
  return g_variant_new_fixed_array(G_VARIANT_TYPE_BYTE, data.empty() ? &kNone : data.data(), data.size(), 1);
}

// Returns a floating "as" value, empty for an empty list; whichever call takes it next becomes its
// owner.
GVariant* stringsValue(const std::vector<std::string>& texts) {
  GVariantBuilder builder;
  g_variant_builder_init(&builder, G_VARIANT_TYPE("as"));
  for (auto& text : texts) g_variant_builder_add(&builder, "s", text.c_str());
  return g_variant_builder_end(&builder);
}

// ManufacturerData keyed by company, from the platform's form (company, little-endian, first).
GVariant* manufacturerValue(const Bytes& data) {
  GVariantBuilder builder;
  g_variant_builder_init(&builder, G_VARIANT_TYPE("a{qv}"));
  // The bytes 34 12 AA become key 0x1234 with the value [AA]. With fewer than two bytes there is
  // no company to key by, and the dictionary stays empty.
  if (data.size() >= 2)
    g_variant_builder_add(&builder, "{qv}", static_cast<guint16>(data[0] | (data[1] << 8)),
                          bytesValue(Bytes(data.begin() + 2, data.end())));
  return g_variant_builder_end(&builder);
}

// Maps the simulator's refusal to the D-Bus error name a BlueZ client would match on. Codes
// without a case of their own share the general Failed, so the message text is then the only
// detail left.
const char* errorNameFor(BluetoothError::Code code) {
  switch (code) {
    case BluetoothError::Code::notPermitted:
      return "org.bluez.Error.NotPermitted";
    case BluetoothError::Code::invalidLength:
      return "org.bluez.Error.InvalidValueLength";
    case BluetoothError::Code::notConnected:
      return "org.bluez.Error.NotConnected";
    default:
      return "org.bluez.Error.Failed";
  }
}

// A method call to answer once; one dropped unanswered is answered with a failure,
// as a client would see from a daemon that lost the device meanwhile.
class Call {
 public:
  explicit Call(GDBusMethodInvocation* invocation) : invocation_(invocation) {}
  // Runs when the last CallPtr goes. Handlers rely on this: a callback that finds its connection
  // over simply returns, and releasing its captured pointer sends the answer.
  ~Call() {
    if (invocation_) g_dbus_method_invocation_return_dbus_error(invocation_, "org.bluez.Error.Failed", "Not connected");
  }
  Call(const Call&) = delete;
  Call& operator=(const Call&) = delete;

  // The pointer is swapped for null before GDBus is called, because answering hands the invocation
  // over to GDBus. A second answer, or the destructor after a first one, then finds null and does
  // nothing. A null value stands for a reply without results.
  void reply(GVariant* value = nullptr) {
    if (auto* invocation = std::exchange(invocation_, nullptr)) g_dbus_method_invocation_return_value(invocation, value);
  }
  void replyWithFds(GVariant* value, GUnixFDList* fds) {
    if (auto* invocation = std::exchange(invocation_, nullptr))
      g_dbus_method_invocation_return_value_with_unix_fd_list(invocation, value, fds);
  }
  void fail(const char* name, const std::string& message) {
    if (auto* invocation = std::exchange(invocation_, nullptr))
      g_dbus_method_invocation_return_dbus_error(invocation, name, message.c_str());
  }

 private:
  GDBusMethodInvocation* invocation_;
};
using CallPtr = std::shared_ptr<Call>;

// Objects exported on one connection, with ObjectManager's signals and
// PropertiesChanged. Outlives connections: detach forgets every object.
class ObjectServer {
 public:
  using Properties = std::map<std::string, Variant>;
  using Interfaces = std::map<std::string, Properties>;
  using Methods = std::function<void(const std::string& sender, const std::string& path, const std::string& interface,
                                     const std::string& method, GVariant* parameters, CallPtr call)>;
  using Setter = std::function<bool(const std::string& path, const std::string& interface, const std::string& name,
                                    GVariant* value)>;

  // With objectManager set, attach also serves the root object and add and remove announce
  // themselves; the control server goes without. A server with no setter refuses property writes.
  ObjectServer(const char* xml, bool objectManager, Methods methods, Setter setter = nullptr)
      : info_(g_dbus_node_info_new_for_xml(xml, nullptr)),
        objectManager_(objectManager),
        methods_(std::move(methods)),
        setter_(std::move(setter)) {}
  // The introspection data goes last, since the registrations removed by detach refer to
  // interfaces inside it.
  ~ObjectServer() {
    detach();
    g_dbus_node_info_unref(info_);
  }

  // Starts serving on a connection, which is borrowed: the owner must call detach before letting
  // go of it. Registration hands GDBus a raw this pointer with no release function, so the
  // registrations must not outlive the server either.
  void attach(GDBusConnection* bus) {
    bus_ = bus;
    if (objectManager_)
      root_ = g_dbus_connection_register_object(bus_, "/", g_dbus_node_info_lookup_interface(info_, kObjectManager),
                                                &kVTable, this, nullptr, nullptr);
  }

  // Takes everything off the connection without a single signal. The object map ends up empty, so
  // a second call, or the destructor after a call, has nothing to unregister and does not touch
  // the null connection.
  void detach() {
    for (auto& [path, object] : objects_)
      for (auto id : object.registrations) g_dbus_connection_unregister_object(bus_, id);
    objects_.clear();
    if (root_) g_dbus_connection_unregister_object(bus_, root_);
    root_ = 0;
    bus_ = nullptr;
  }

  bool has(const std::string& path) const { return objects_.count(path) != 0; }

  // Registers one GDBus object per interface and keeps the property values for later reads. The
  // path must not be exported already, because GDBus refuses the same interface twice on one path.
  // InterfacesAdded goes out after the registrations, so a client that answers the signal with a
  // call finds the object there.
  void add(const std::string& path, Interfaces interfaces) {
    auto& object = objects_[path];
    GVariantBuilder added;
    g_variant_builder_init(&added, G_VARIANT_TYPE("a{sa{sv}}"));
    for (auto& [name, properties] : interfaces) {
      object.registrations.push_back(g_dbus_connection_register_object(
          bus_, path.c_str(), g_dbus_node_info_lookup_interface(info_, name.c_str()), &kVTable, this, nullptr,
          nullptr));
      // The dictionary is built before the next line moves the properties into the object; the
      // other way round the signal would carry an empty one.
      g_variant_builder_add(&added, "{s@a{sv}}", name.c_str(), dictionary(properties));
      object.interfaces[name] = std::move(properties);
    }
    if (objectManager_) emit("/", kObjectManager, "InterfacesAdded", g_variant_new("(oa{sa{sv}})", path.c_str(), &added));
    else g_variant_builder_clear(&added);
  }

  // The interface names are copied first, because erasing the object destroys them and the signal
  // still has to list them. An unknown path is ignored without a signal.
  void remove(const std::string& path) {
    auto it = objects_.find(path);
    if (it == objects_.end()) return;
    std::vector<std::string> names;
    for (auto& [name, properties] : it->second.interfaces) names.push_back(name);
    for (auto id : it->second.registrations) g_dbus_connection_unregister_object(bus_, id);
    objects_.erase(it);
    if (objectManager_)
      emit("/", kObjectManager, "InterfacesRemoved", g_variant_new("(o@as)", path.c_str(), stringsValue(names)));
  }

  // Stores the value and announces it when it changed (or always, for notifications).
  void set(const std::string& path, const char* interface, const char* name, GVariant* value, bool always = false) {
    // The value is put in a holder before the lookup, so a floating one is not stranded when the
    // path is not exported and the method returns early.
    auto held = Variant::hold(value);
    auto* properties = find(path, interface);
    if (!properties) return;
    // Indexing creates the entry when the name is new, so set can also bring a property back.
    // After invalidate has dropped RSSI, the next set finds an empty slot, stores the value and
    // announces it.
    auto& slot = (*properties)[name];
    if (!always && slot && g_variant_equal(slot.get(), held.get())) return;
    slot = held;
    GVariantBuilder changed;
    g_variant_builder_init(&changed, G_VARIANT_TYPE("a{sv}"));
    g_variant_builder_add(&changed, "{sv}", name, held.get());
    emit(path, kProperties, "PropertiesChanged",
         g_variant_new("(sa{sv}@as)", interface, &changed, stringsValue({})));
  }

  // Drops a property and names it in the signal's third list, which tells clients that the value
  // is gone without giving a new one. If the property was not there, nothing is sent.
  void invalidate(const std::string& path, const char* interface, const char* name) {
    auto* properties = find(path, interface);
    if (!properties || !properties->erase(name)) return;
    emit(path, kProperties, "PropertiesChanged",
         g_variant_new("(s@a{sv}@as)", interface, g_variant_new_array(G_VARIANT_TYPE("{sv}"), nullptr, 0),
                       stringsValue({name})));
  }

  // Returns a borrowed value, good until the property is set again or its object goes; null when
  // the object, the interface or the property is missing.
  GVariant* get(const std::string& path, const char* interface, const char* name) {
    auto* properties = find(path, interface);
    if (!properties) return nullptr;
    auto it = properties->find(name);
    return it == properties->end() ? nullptr : it->second.get();
  }

 private:
  struct Object {
    Interfaces interfaces;
    std::vector<guint> registrations;
  };

  // The pointer leads into the stored map: changes made through it are changes to the object, and
  // it dangles once the object is removed.
  Properties* find(const std::string& path, const std::string& interface) {
    auto object = objects_.find(path);
    if (object == objects_.end()) return nullptr;
    auto properties = object->second.interfaces.find(interface);
    return properties == object->second.interfaces.end() ? nullptr : &properties->second;
  }

  static GVariant* dictionary(const Properties& properties) {
    GVariantBuilder builder;
    g_variant_builder_init(&builder, G_VARIANT_TYPE("a{sv}"));
    for (auto& [name, value] : properties) g_variant_builder_add(&builder, "{sv}", name.c_str(), value.get());
    return g_variant_builder_end(&builder);
  }

  // Without a connection the floating parameters are claimed and released at once, because no
  // signal call is there to take them over.
  void emit(const std::string& path, const char* interface, const char* member, GVariant* parameters) {
    if (bus_) g_dbus_connection_emit_signal(bus_, nullptr, path.c_str(), interface, member, parameters, nullptr);
    else g_variant_unref(g_variant_ref_sink(parameters));
  }

  // The whole tree in one reply. The map is sorted by path and a parent's path is a prefix of its
  // child's, so an adapter comes before its devices and a device before its services.
  GVariant* managedObjects() const {
    GVariantBuilder builder;
    g_variant_builder_init(&builder, G_VARIANT_TYPE("a{oa{sa{sv}}}"));
    for (auto& [path, object] : objects_) {
      GVariantBuilder interfaces;
      g_variant_builder_init(&interfaces, G_VARIANT_TYPE("a{sa{sv}}"));
      for (auto& [name, properties] : object.interfaces)
        g_variant_builder_add(&interfaces, "{s@a{sv}}", name.c_str(), dictionary(properties));
      g_variant_builder_add(&builder, "{oa{sa{sv}}}", path.c_str(), &interfaces);
    }
    return g_variant_new("(a{oa{sa{sv}}})", &builder);
  }

  static void methodCall(GDBusConnection*, const gchar* sender, const gchar* path, const gchar* interface,
                         const gchar* method, GVariant* parameters, GDBusMethodInvocation* invocation, gpointer data) {
    auto* self = static_cast<ObjectServer*>(data);
    // Wrapped before anything can return, so a handler that forgets or drops the call still leads
    // to an answer.
    auto call = std::make_shared<Call>(invocation);
    // ObjectManager has one method in the XML, so its name needs no check. It is answered here,
    // which is why method() has no case for this interface.
    if (std::string(interface) == kObjectManager) {
      call->reply(self->managedObjects());
      return;
    }
    self->methods_(sender ? sender : "", path, interface, method, parameters, call);
  }

  static GVariant* getProperty(GDBusConnection*, const gchar*, const gchar* path, const gchar* interface,
                               const gchar* name, GError** error, gpointer data) {
    auto* value = static_cast<ObjectServer*>(data)->get(path, interface, name);
    // GDBus releases what this returns, so it gets a reference of its own and the stored value
    // survives the read.
    if (value) return g_variant_ref(value);
    g_set_error(error, G_DBUS_ERROR, G_DBUS_ERROR_INVALID_ARGS, "No such property '%s'", name);
    return nullptr;
  }

  static gboolean setProperty(GDBusConnection*, const gchar*, const gchar* path, const gchar* interface,
                              const gchar* name, GVariant* value, GError** error, gpointer data) {
    auto* self = static_cast<ObjectServer*>(data);
    // A setter that returns true has stored the value itself; GDBus then sends the empty reply.
    // The change signal comes from set(), not from here.
    if (self->setter_ && self->setter_(path, interface, name, value)) return TRUE;
    g_set_error(error, G_DBUS_ERROR, G_DBUS_ERROR_PROPERTY_READ_ONLY, "Property '%s' cannot be set", name);
    return FALSE;
  }

  static constexpr GDBusInterfaceVTable kVTable = {&ObjectServer::methodCall, &ObjectServer::getProperty,
                                                   &ObjectServer::setProperty, {}};

  GDBusNodeInfo* info_;
  bool objectManager_;
  Methods methods_;
  Setter setter_;
  GDBusConnection* bus_ = nullptr;
  guint root_ = 0;
  std::map<std::string, Object> objects_;
};

// Claims a well-known name with a blocking call. Flag 4 asks not to be queued behind a present
// owner, and result 1 means this connection is now the owner. A taken name is therefore a failure
// with its own text, next to the bus errors copied from the GError.
bool requestName(GDBusConnection* bus, const char* name, std::string& error) {
  GError* e = nullptr;
  auto* reply = g_dbus_connection_call_sync(bus, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                            "org.freedesktop.DBus", "RequestName", g_variant_new("(su)", name, 4u),
                                            G_VARIANT_TYPE("(u)"), G_DBUS_CALL_FLAGS_NONE, -1, nullptr, &e);
  if (!reply) {
    error = e->message;
    g_error_free(e);
    return false;
  }
  guint32 result = 0;
  g_variant_get(reply, "(u)", &result);
  g_variant_unref(reply);
  if (result != 1) error = std::string("the name ") + name + " is taken";
  return result == 1;
}

// One exported characteristic while its headset is connected. It lives behind a unique_ptr because
// watches and simulator callbacks keep its address while the vector around it grows. Notifications
// go either to StartNotify sessions or to one acquired socket: each way refuses to start while the
// other is in use.
struct Characteristic {
  Characteristic(std::string path, BluetoothUUID uuid, std::uint8_t properties)
      : path(std::move(path)), uuid(uuid), properties(properties) {}
  ~Characteristic() {
    // The watches go before the descriptors are closed. Otherwise the main loop could go on
    // polling a number that the process has since reused for something else.
    notifyWatch.reset();
    writeWatch.reset();
    if (notifyFd >= 0) close(notifyFd);
    if (writeFd >= 0) close(writeFd);
  }
  std::string path;
  BluetoothUUID uuid;
  std::uint8_t properties;
  std::set<std::string> notifyClients;  // StartNotify sessions, by bus name
  int notifyFd = -1;                     // our end of an AcquireNotify socket
  std::unique_ptr<platform::FdWatch> notifyWatch;
  int writeFd = -1;  // our end of an AcquireWrite socket
  std::unique_ptr<platform::FdWatch> writeWatch;  // absent while the headset has no room
  std::deque<Bytes> commands;  // WriteValue "command" writes the headset had no room for yet
};

// A simulated headset as the daemon sees it. It keeps its serial, address and path when the daemon
// vanishes and returns, while the services and characteristics last for one connection.
struct Headset {
  enum class Link { idle, connecting, connected };
  std::shared_ptr<K7HeadsetSimulator> sim;
  std::string serial, address, path;
  bool exported = false;  // its Device1 object exists
  Link link = Link::idle;
  // Callbacks capture the number and do nothing if it has moved. A first connect captures 1; when
  // the link drops, linkDown makes it 2, and an answer still on its way with 1 is ignored. It
  // moves together with the clearing of the characteristics, so a matching epoch also means that a
  // captured characteristic pointer is still good.
  std::uint64_t epoch = 0;  // moves when a connection starts or ends
  // The Connect call still waiting for the simulator's answer; null in the other states. connect's
  // callback and linkDown both take it out before they answer it.
  CallPtr connectCall;
  std::vector<std::string> services;
  std::vector<std::unique_ptr<Characteristic>> characteristics;
  // Accepted writes by the way they came in: socket packets, WriteValue commands and WriteValue
  // requests. They count over the headset's life and are not set back by a reconnect.
  std::uint64_t socketWrites = 0, commandWrites = 0, requestWrites = 0;
};

}  // namespace

// Everything behind the public class. The control connection and its server last as long as the
// state; the daemon connection comes and goes with comeBack and vanish, while the server object,
// the adapter settings and the headsets stay and are exported anew.
struct FakeBluez::State {
  State(platform::Executor& executor, std::string address, Options options)
      : executor(executor), address(std::move(address)), options(std::move(options)) {}
  ~State();

  bool start(std::string& error);
  bool comeBack(std::string& error);
  void vanish();
  void reset(GVariant* options);
  void makeHeadsets();
  Headset& addHeadset(std::shared_ptr<K7HeadsetSimulator> sim);
  void forgetLater();

  void method(const std::string& sender, const std::string& path, const std::string& interface,
              const std::string& method, GVariant* parameters, CallPtr call);
  void control(const std::string& method, GVariant* parameters, CallPtr call);
  bool setProperty(const std::string& path, const std::string& interface, const std::string& name, GVariant* value);

  // Adapter.
  void addAdapter();
  void setAdapterPresent(bool present);
  void setPowered(bool powered);
  void startDiscovery(const std::string& sender, CallPtr call);
  void stopDiscovery(const std::string& sender, CallPtr call);
  void setDiscoveryFilter(GVariant* parameters, CallPtr call);
  void discoveryEnded();
  void hear(Headset& headset);
  void clientGone(const std::string& name);

  // Devices.
  Headset* headsetAt(const std::string& path);
  Headset* headsetWith(const std::string& serial);
  std::pair<Headset*, Characteristic*> characteristicAt(const std::string& path);
  void connect(Headset& headset, CallPtr call);
  void resolveServices(Headset& headset, std::uint64_t epoch);
  void exportGatt(Headset& headset, const std::vector<BluetoothUUID>& services,
                  const std::vector<std::vector<K7HeadsetSimulator::Characteristic>>& characteristics);
  void linkDown(Headset& headset, bool announce = true);
  void notified(Headset& headset, const BluetoothUUID& uuid, const Bytes& value);

  // Characteristics.
  void characteristicMethod(Headset& headset, Characteristic& c, const std::string& sender, const std::string& method,
                            GVariant* parameters, CallPtr call);
  void startNotify(Headset& headset, Characteristic& c, const std::string& sender, CallPtr call);
  void stopNotify(Headset& headset, Characteristic& c, const std::string& sender, CallPtr call);
  void acquireNotify(Headset& headset, Characteristic& c, CallPtr call);
  void releaseNotify(Headset& headset, Characteristic& c);
  void notifySessionsChanged(Headset& headset, Characteristic& c);
  void acquireWrite(Headset& headset, Characteristic& c, CallPtr call);
  void startReading(Headset& headset, Characteristic& c);
  bool readWrites(Headset& headset, Characteristic& c);
  void releaseWrite(Characteristic& c);
  void pumpCommands(Headset& headset, Characteristic& c);
  void writeValue(Headset& headset, Characteristic& c, GVariant* parameters, CallPtr call);

  GVariant* headsetState(Headset& headset);

  platform::Executor& executor;
  std::string address;
  Options options;
  std::function<void()> closed;

  GDBusConnection* controlBus = nullptr;
  gulong closedHandler = 0;
  std::unique_ptr<ObjectServer> controlServer;
  GDBusConnection* daemonBus = nullptr;
  guint nameSubscription = 0;
  std::unique_ptr<ObjectServer> server;

  bool present = false;  // the daemon is on the bus
  // Adapter settings outlive the daemon connection: comeBack adds the adapter again only if it was
  // present, and with the power state it had.
  bool adapterPresent = true;
  bool powered = true;
  // Bus names with a discovery running. The adapter counts as discovering while this is not empty.
  std::set<std::string> discoveryClients;
  std::uint64_t discoveryStarts = 0;
  std::string transport;
  // Unset when the last accepted filter did not mention it, which the Adapter report shows by
  // leaving the key out.
  std::optional<bool> duplicateData;
  std::vector<std::unique_ptr<Headset>> headsets;
  std::optional<platform::Executor::TimerId> forgetTimer;
};

// Order matters here. The timer holds this and is cancelled first. The headsets go while the
// connections are still open, so a waiting Connect can still be answered by its Call. The servers
// detach before the control connection is closed and released.
FakeBluez::State::~State() {
  if (forgetTimer) executor.cancel(*forgetTimer);
  headsets.clear();
  if (present) vanish();
  server.reset();
  controlServer.reset();
  if (controlBus) {
    if (closedHandler) g_signal_handler_disconnect(controlBus, closedHandler);
    g_dbus_connection_close_sync(controlBus, nullptr, nullptr);
    g_object_unref(controlBus);
  }
}

// Builds both servers, opens the control connection, brings the daemon up, makes the headsets and
// claims the control name. The first step that fails ends it with false and the reason in error.
bool FakeBluez::State::start(std::string& error) {
  powered = options.powered;
  server = std::make_unique<ObjectServer>(
      kBluezXml, true,
      [this](const std::string& sender, const std::string& path, const std::string& interface,
             const std::string& name, GVariant* parameters, CallPtr call) {
        method(sender, path, interface, name, parameters, std::move(call));
      },
      [this](const std::string& path, const std::string& interface, const std::string& name, GVariant* value) {
        return setProperty(path, interface, name, value);
      });
  controlServer = std::make_unique<ObjectServer>(
      kControlXml, false,
      [this](const std::string&, const std::string&, const std::string&, const std::string& name,
             GVariant* parameters, CallPtr call) { control(name, parameters, std::move(call)); });
  controlBus = openBus(address, error);
  if (!controlBus) return false;
  // The unary plus turns the lambda into a plain function pointer, which G_CALLBACK can cast. The
  // handler gets a raw this, so the destructor disconnects it before closing the connection, and a
  // normal shutdown does not report itself as a lost bus.
  closedHandler = g_signal_connect(controlBus, "closed",
                                   G_CALLBACK(+[](GDBusConnection*, gboolean, GError*, gpointer data) {
                                     auto* self = static_cast<State*>(data);
                                     if (self->closed) self->closed();
                                   }),
                                   this);
  controlServer->attach(controlBus);
  controlServer->add(kControlPath, {{kControlInterface, {}}});
  if (!comeBack(error)) return false;
  makeHeadsets();
  if (!options.record) forgetLater();
  // Last: whoever waits for the control name finds org.bluez there already.
  return requestName(controlBus, kControlName, error);
}

void FakeBluez::State::forgetLater() {
  // The timer runs once and arms its successor, so forgetTimer holds the id of the pending one and
  // the destructor can cancel it. Without this the packet records would grow for as long as the
  // fake runs.
  forgetTimer = executor.after(kForgetEvery, [this] {
    for (auto& headset : headsets) headset->sim->clearRecords();
    forgetLater();
  });
}

// Puts the daemon on the bus with a new connection, both at the start and after vanish. The
// headsets are not exported again here; a client has to start a discovery to see them.
bool FakeBluez::State::comeBack(std::string& error) {
  daemonBus = openBus(address, error);
  if (!daemonBus) return false;
  // The bus reports each change of name ownership. An empty new owner means that the name has
  // left, so a client that exits without cleaning up loses its sessions as it would with a real
  // daemon. The sessions are keyed by the sender's unique name, such as ":1.7", which is among the
  // names reported.
  nameSubscription = g_dbus_connection_signal_subscribe(
      daemonBus, "org.freedesktop.DBus", "org.freedesktop.DBus", "NameOwnerChanged", "/org/freedesktop/DBus", nullptr,
      G_DBUS_SIGNAL_FLAGS_NONE,
      +[](GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*, GVariant* parameters,
          gpointer data) {
        // The & forms borrow the strings from the parameters, so they are not freed here.
        const gchar *name = nullptr, *before = nullptr, *after = nullptr;
        g_variant_get(parameters, "(&s&s&s)", &name, &before, &after);
        if (!*after) static_cast<State*>(data)->clientGone(name);
      },
      this, nullptr);
  server->attach(daemonBus);
  if (adapterPresent) addAdapter();
  // The objects are there before the name, as they are when BlueZ starts.
  present = requestName(daemonBus, platform::bluez::kService, error);
  return present;
}

void FakeBluez::State::vanish() {
  // A daemon that dies says nothing: the objects go without signals.
  server->detach();
  g_dbus_connection_signal_unsubscribe(daemonBus, nameSubscription);
  for (auto& headset : headsets) {
    // The simulator has to be told, or it would think itself connected when the daemon returns.
    // linkDown follows without announcing, since detach has already emptied the server.
    if (headset->link != Headset::Link::idle) headset->sim->disconnect();
    linkDown(*headset, false);
    headset->exported = false;
  }
  discoveryClients.clear();
  // Closing the connection makes the bus drop the service name, and that is how clients learn that
  // the daemon has gone.
  g_dbus_connection_close_sync(daemonBus, nullptr, nullptr);
  g_object_unref(daemonBus);
  daemonBus = nullptr;
  present = false;
}

void FakeBluez::State::makeHeadsets() {
  for (auto& serial : options.serials) {
    K7HeadsetSimulator::Options simulated;
    simulated.serial = serial;
    addHeadset(std::make_shared<K7HeadsetSimulator>(executor, std::move(simulated)));
  }
  for (auto& headset : headsets) hear(*headset);
}

// Gives the simulator an address, a path and a place in the list, but does not export it; hear
// does that. The returned reference stays good when more headsets are added, because each one is
// allocated on its own.
Headset& FakeBluez::State::addHeadset(std::shared_ptr<K7HeadsetSimulator> sim) {
  auto headset = std::make_unique<Headset>();
  headset->serial = sim->serial();
  // Headsets that carry one serial are still different devices.
  auto taken = [&](const std::string& address) {
    for (auto& other : headsets)
      if (other->address == address) return true;
    return false;
  };
  headset->address = addressFor(headset->serial);
  // The first headset with serial A hashes "A", the next "A#2", the one after it "A#3". The loop
  // also separates different serials whose hashes meet. The outcome depends on the order of
  // adding, so the same list gives the same addresses again.
  for (int n = 2; taken(headset->address); ++n) headset->address = addressFor(headset->serial + "#" + std::to_string(n));
  headset->path = devicePathFor(headset->address);
  headset->sim = std::move(sim);
  headsets.push_back(std::move(headset));
  return *headsets.back();
}

// Takes everything back to a known start: links down, devices removed, discovery over, filter
// forgotten, then new options and new headsets. Simulators passed in through add() are dropped
// from the list as well. The caller makes sure that the daemon is on the bus first.
void FakeBluez::State::reset(GVariant* parameters) {
  for (auto& headset : headsets) {
    if (headset->link != Headset::Link::idle) headset->sim->disconnect();
    // Called for idle headsets too. It removes the services and characteristics before the device
    // itself goes in the next step.
    linkDown(*headset);
    if (headset->exported) server->remove(headset->path);
  }
  headsets.clear();
  if (!discoveryClients.empty()) {
    discoveryClients.clear();
    discoveryEnded();
  }
  discoveryStarts = 0;
  transport.clear();
  duplicateData.reset();
  Options next;
  // Options not named in the call fall back to their defaults, not to their last values. Two are
  // treated differently: record is carried over, and the serials start empty, so a Reset without
  // "headsets" leaves no headset at all.
  next.record = options.record;
  next.serials.clear();
  GVariantIter it;
  g_variant_iter_init(&it, parameters);
  const char* key = nullptr;
  GVariant* value = nullptr;
  // The key is borrowed from the dictionary and the value is a new reference, released at the end
  // of each round. Unknown keys and values of the wrong type are passed over without an error.
  while (g_variant_iter_next(&it, "{&sv}", &key, &value)) {
    std::string name = key;
    if (name == "headsets" && g_variant_is_of_type(value, G_VARIANT_TYPE("as"))) {
      GVariantIter each;
      g_variant_iter_init(&each, value);
      const char* serial = nullptr;
      while (g_variant_iter_next(&each, "&s", &serial)) next.serials.emplace_back(serial);
    } else if (name == "acquire" && g_variant_is_of_type(value, G_VARIANT_TYPE_BOOLEAN)) {
      next.acquire = g_variant_get_boolean(value);
    } else if (name == "powered" && g_variant_is_of_type(value, G_VARIANT_TYPE_BOOLEAN)) {
      next.powered = g_variant_get_boolean(value);
    }
    g_variant_unref(value);
  }
  options = next;
  // The adapter must exist before its power is set, because set ignores a path that is not
  // exported. An adapter that returns here first shows its old power state, and setPowered then
  // announces the change.
  if (!adapterPresent) setAdapterPresent(true);
  setPowered(options.powered);
  makeHeadsets();
}

// Adapter.

void FakeBluez::State::addAdapter() {
  server->add(kAdapterPath, {{kAdapter,
                              {{"Address", Variant::hold(g_variant_new_string(kAdapterAddress))},
                               {"AddressType", Variant::hold(g_variant_new_string("public"))},
                               {"Name", Variant::hold(g_variant_new_string("quorvane-fake"))},
                               {"Alias", Variant::hold(g_variant_new_string("quorvane-fake"))},
                               {"Powered", Variant::hold(g_variant_new_boolean(powered))},
                               {"PowerState", Variant::hold(g_variant_new_string(powered ? "on" : "off"))},
                               {"Discovering", Variant::hold(g_variant_new_boolean(FALSE))},
                               {"Discoverable", Variant::hold(g_variant_new_boolean(FALSE))},
                               {"UUIDs", Variant::hold(stringsValue({}))}}}});
}

void FakeBluez::State::setAdapterPresent(bool wanted) {
  if (wanted == adapterPresent) return;
  adapterPresent = wanted;
  if (wanted) {
    addAdapter();
    return;
  }
  // As BlueZ takes an unplugged adapter away: its devices first, then itself.
  for (auto& headset : headsets) {
    if (headset->link != Headset::Link::idle) headset->sim->disconnect();
    linkDown(*headset, false);
    if (headset->exported) server->remove(headset->path);
    headset->exported = false;
  }
  // No discoveryEnded here: the adapter object that would carry the Discovering change is removed
  // in the next step.
  discoveryClients.clear();
  server->remove(kAdapterPath);
}

void FakeBluez::State::setPowered(bool on) {
  if (on == powered) return;
  // Changed before the links are taken down. linkDown ends by letting the discovery hear the
  // headset again, and hear returns at once when the power is off.
  powered = on;
  if (on) {
    server->set(kAdapterPath, kAdapter, "Powered", g_variant_new_boolean(TRUE));
    server->set(kAdapterPath, kAdapter, "PowerState", g_variant_new_string("on"));
    return;
  }
  // As BlueZ powers down: it says so first, then the connections end, then the radio is off.
  server->set(kAdapterPath, kAdapter, "PowerState", g_variant_new_string("on-disabling"));
  for (auto& headset : headsets)
    if (headset->link != Headset::Link::idle) {
      headset->sim->disconnect();
      linkDown(*headset);
    }
  // The sessions end with the power. Clients are not called back for this; they see Discovering
  // turn false, and a later StopDiscovery from one of them fails.
  if (!discoveryClients.empty()) {
    discoveryClients.clear();
    discoveryEnded();
  }
  server->set(kAdapterPath, kAdapter, "Powered", g_variant_new_boolean(FALSE));
  server->set(kAdapterPath, kAdapter, "PowerState", g_variant_new_string("off"));
}

// Accepts a boolean Powered on the adapter and nothing else. For the rest false makes ObjectServer
// answer that the property cannot be set.
bool FakeBluez::State::setProperty(const std::string& path, const std::string& interface, const std::string& name,
                                   GVariant* value) {
  if (path != kAdapterPath || interface != kAdapter || name != "Powered" ||
      !g_variant_is_of_type(value, G_VARIANT_TYPE_BOOLEAN))
    return false;
  setPowered(g_variant_get_boolean(value));
  return true;
}

void FakeBluez::State::startDiscovery(const std::string& sender, CallPtr call) {
  if (!powered) return call->fail("org.bluez.Error.NotReady", "Resource Not Ready");
  // A client has at most one discovery, and insert reports whether it was new. Other clients may
  // start theirs meanwhile; the adapter then stays discovering until the last one stops.
  if (!discoveryClients.insert(sender).second) return call->fail("org.bluez.Error.InProgress", "Operation already in progress");
  ++discoveryStarts;
  server->set(kAdapterPath, kAdapter, "Discovering", g_variant_new_boolean(TRUE));
  call->reply();
  // After the reply, so that a client sees its StartDiscovery succeed before the first devices are
  // reported.
  for (auto& headset : headsets) hear(*headset);
}

void FakeBluez::State::stopDiscovery(const std::string& sender, CallPtr call) {
  // erase returns how many it removed, so zero means this client had no discovery, even if another
  // client has one running.
  if (!discoveryClients.erase(sender)) return call->fail("org.bluez.Error.Failed", "No discovery started");
  call->reply();
  if (discoveryClients.empty()) discoveryEnded();
}

// Ends the scan for the last client. The device objects stay, but signal strength is known only
// while scanning, so RSSI is withdrawn and comes back when the headset is heard again.
void FakeBluez::State::discoveryEnded() {
  server->set(kAdapterPath, kAdapter, "Discovering", g_variant_new_boolean(FALSE));
  for (auto& headset : headsets)
    if (headset->exported) server->invalidate(headset->path, kDevice, "RSSI");
}

// Checks the filter and notes it for the Adapter report; hear does not apply it. The whole filter
// is read before anything is stored, so a bad entry leaves the former one in force. An empty
// filter is valid and means transport "auto" with no word on duplicates.
void FakeBluez::State::setDiscoveryFilter(GVariant* parameters, CallPtr call) {
  static const std::map<std::string, const char*> kTypes = {{"UUIDs", "as"},          {"RSSI", "n"},
                                                            {"Pathloss", "q"},        {"Transport", "s"},
                                                            {"DuplicateData", "b"},   {"Discoverable", "b"},
                                                            {"Pattern", "s"}};
  GVariant* filter = g_variant_get_child_value(parameters, 0);
  GVariantIter it;
  g_variant_iter_init(&it, filter);
  const char* key = nullptr;
  GVariant* value = nullptr;
  std::string nextTransport = "auto";
  std::optional<bool> nextDuplicates;
  bool valid = true;
  while (g_variant_iter_next(&it, "{&sv}", &key, &value)) {
    auto type = kTypes.find(key);
    // A bad entry is only noted and the loop goes on, so that the values still to come are read
    // and released like the others.
    if (type == kTypes.end() || !g_variant_is_of_type(value, G_VARIANT_TYPE(type->second))) valid = false;
    else if (type->first == "Transport") nextTransport = g_variant_get_string(value, nullptr);
    else if (type->first == "DuplicateData") nextDuplicates = g_variant_get_boolean(value);
    g_variant_unref(value);
  }
  g_variant_unref(filter);
  if (nextTransport != "auto" && nextTransport != "le" && nextTransport != "bredr") valid = false;
  if (!valid) return call->fail("org.bluez.Error.InvalidArguments", "Invalid arguments in method call");
  transport = nextTransport;
  duplicateData = nextDuplicates;
  call->reply();
}

// A discovery hears the headset's advertisement.
void FakeBluez::State::hear(Headset& headset) {
  // A headset is heard only while somebody is scanning, the adapter is there and on, and the
  // headset advertises. Callers therefore call this freely after any change that might matter.
  if (discoveryClients.empty() || !powered || !adapterPresent || !headset.sim->advertising()) return;
  auto advertisement = headset.sim->advertisement();
  auto name = advertisement.localName.value_or("");
  std::vector<std::string> uuids;
  for (auto& uuid : advertisement.serviceUUIDs.value_or(std::vector<BluetoothUUID>{})) uuids.push_back(uuidText(uuid));
  // The first hearing creates the device object with its full set of properties in one
  // InterfacesAdded. Later ones go to the set calls further down, which send a change signal only
  // when a value differs.
  if (!headset.exported) {
    ObjectServer::Properties properties = {
        {"Address", Variant::hold(g_variant_new_string(headset.address.c_str()))},
        {"AddressType", Variant::hold(g_variant_new_string("public"))},
        {"Adapter", Variant::hold(g_variant_new_object_path(kAdapterPath))},
        {"UUIDs", Variant::hold(stringsValue(uuids))},
        {"Paired", Variant::hold(g_variant_new_boolean(FALSE))},
        {"Trusted", Variant::hold(g_variant_new_boolean(FALSE))},
        {"Connected", Variant::hold(g_variant_new_boolean(FALSE))},
        {"ServicesResolved", Variant::hold(g_variant_new_boolean(FALSE))},
    };
    // A device without a name gets its address with dashes as alias, for example
    // C7-01-02-03-04-05. An advertised name takes its place.
    std::string alias = headset.address;
    for (auto& c : alias)
      if (c == ':') c = '-';
    if (advertisement.localName) {
      properties["Name"] = Variant::hold(g_variant_new_string(name.c_str()));
      alias = name;
    }
    properties["Alias"] = Variant::hold(g_variant_new_string(alias.c_str()));
    if (auto rssi = headset.sim->rssi()) properties["RSSI"] = Variant::hold(g_variant_new_int16(gint16(*rssi)));
    if (advertisement.manufacturerData)
      properties["ManufacturerData"] = Variant::hold(manufacturerValue(*advertisement.manufacturerData));
    server->add(headset.path, {{kDevice, std::move(properties)}});
    headset.exported = true;
    return;
  }
  if (advertisement.manufacturerData)
    server->set(headset.path, kDevice, "ManufacturerData", manufacturerValue(*advertisement.manufacturerData));
  if (advertisement.localName) server->set(headset.path, kDevice, "Name", g_variant_new_string(name.c_str()));
  if (auto rssi = headset.sim->rssi()) server->set(headset.path, kDevice, "RSSI", g_variant_new_int16(gint16(*rssi)));
}

// Ends what a departed client had open: its discovery and its notification sessions. The erase
// comes first in the test, so names that held no discovery, which are most names that leave a bus,
// do not end one that was not running.
void FakeBluez::State::clientGone(const std::string& name) {
  if (discoveryClients.erase(name) && discoveryClients.empty()) discoveryEnded();
  for (auto& headset : headsets)
    for (auto& c : headset->characteristics)
      if (c->notifyClients.erase(name)) notifySessionsChanged(*headset, *c);
}

// Method calls.

void FakeBluez::State::method(const std::string& sender, const std::string& path, const std::string& interface,
                              const std::string& name, GVariant* parameters, CallPtr call) {
  if (interface == kAdapter) {
    if (name == "StartDiscovery") return startDiscovery(sender, call);
    if (name == "StopDiscovery") return stopDiscovery(sender, call);
    if (name == "SetDiscoveryFilter") return setDiscoveryFilter(parameters, call);
  } else if (interface == kDevice) {
    auto* headset = headsetAt(path);
    if (!headset) return call->fail("org.freedesktop.DBus.Error.UnknownObject", "No such device");
    if (name == "Connect") return connect(*headset, call);
    if (name == "Disconnect") {
      // Disconnecting an idle headset succeeds and changes nothing. While a Connect is still
      // waiting, this ends the attempt and linkDown answers that call with a failure.
      if (headset->link != Headset::Link::idle) {
        headset->sim->disconnect();
        linkDown(*headset);
      }
      return call->reply();
    }
  } else if (interface == kGattCharacteristic) {
    auto [headset, c] = characteristicAt(path);
    if (!headset) return call->fail("org.freedesktop.DBus.Error.UnknownObject", "No such characteristic");
    return characteristicMethod(*headset, *c, sender, name, parameters, call);
  }
  call->fail("org.freedesktop.DBus.Error.UnknownMethod", "Unknown method");
}

Headset* FakeBluez::State::headsetAt(const std::string& path) {
  // Looks at exported devices only, so a headset that no discovery has found yet is as unknown to
  // a client as one out of range.
  for (auto& headset : headsets)
    if (headset->exported && headset->path == path) return headset.get();
  return nullptr;
}

// Finds a headset whether or not it has been exported, for the control calls. If several share a
// serial, the one added first is returned.
Headset* FakeBluez::State::headsetWith(const std::string& serial) {
  for (auto& headset : headsets)
    if (headset->serial == serial) return headset.get();
  return nullptr;
}

// Characteristics exist between service resolution and linkDown, so a path from an earlier
// connection finds nothing unless the headset has been resolved again.
std::pair<Headset*, Characteristic*> FakeBluez::State::characteristicAt(const std::string& path) {
  for (auto& headset : headsets)
    for (auto& c : headset->characteristics)
      if (c->path == path) return {headset.get(), c.get()};
  return {nullptr, nullptr};
}

// Connections.

void FakeBluez::State::connect(Headset& headset, CallPtr call) {
  if (!powered) return call->fail("org.bluez.Error.NotReady", "Resource Not Ready");
  if (headset.link == Headset::Link::connected) return call->fail("org.bluez.Error.AlreadyConnected", "Already Connected");
  if (headset.link == Headset::Link::connecting) return call->fail("org.bluez.Error.InProgress", "In Progress");
  // The state, the epoch and the waiting call are all in place before the simulator is asked, so
  // an answer that came from inside connect would still find them.
  headset.link = Headset::Link::connecting;
  auto epoch = ++headset.epoch;
  headset.connectCall = call;
  auto* h = &headset;
  K7HeadsetSimulator::Central central;
  // The callbacks hold a raw headset pointer and this connection's epoch. After linkDown the
  // numbers differ, and what the old connection still reports is dropped.
  central.notify = [this, h, epoch](const BluetoothUUID& uuid, const Bytes& value) {
    if (h->epoch == epoch) notified(*h, uuid, value);
  };
  central.readyForWriteWithoutResponse = [this, h, epoch] {
    if (h->epoch != epoch) return;
    // Room has opened up. Queued WriteValue commands go first, then reading resumes on sockets
    // whose watch readWrites had taken away; a socket that still has its watch needs nothing.
    for (auto& c : h->characteristics) {
      pumpCommands(*h, *c);
      if (c->writeFd >= 0 && !c->writeWatch) startReading(*h, *c);
    }
  };
  central.dropped = [this, h, epoch] {
    if (h->epoch == epoch) linkDown(*h);
  };
  headset.sim->connect(std::move(central), [this, h, epoch](std::optional<BluetoothError> error) {
    if (h->epoch != epoch) return;
    auto pending = std::move(h->connectCall);
    h->connectCall.reset();
    if (error) {
      h->link = Headset::Link::idle;
      // Moves on so that the callbacks given to the simulator for this failed attempt no longer
      // match.
      ++h->epoch;
      if (pending) pending->fail("org.bluez.Error.Failed", error->message);
      return;
    }
    h->link = Headset::Link::connected;
    server->set(h->path, kDevice, "Connected", g_variant_new_boolean(TRUE));
    if (pending) pending->reply();
    // The Connect reply does not wait for the services. Clients have to watch ServicesResolved,
    // which exportGatt sets once the objects are there.
    resolveServices(*h, epoch);
  });
}

// Asks for the services, then for the characteristics of all of them at once, and exports when the
// last answer is in. Each answer goes into the slot of its service, so the result follows the
// service order however the answers arrive.
void FakeBluez::State::resolveServices(Headset& headset, std::uint64_t epoch) {
  auto* h = &headset;
  headset.sim->discoverServices([this, h, epoch](std::vector<BluetoothUUID> uuids) {
    if (h->epoch != epoch) return;
    struct Gathering {
      std::vector<BluetoothUUID> services;
      std::vector<std::vector<K7HeadsetSimulator::Characteristic>> characteristics;
      std::size_t left;
    };
    // The count is set before the first request. With two services it starts at 2: an answer for
    // the second fills slot 1 and leaves 1, the answer for the first fills slot 0, leaves 0 and
    // triggers the export.
    auto gathering = std::make_shared<Gathering>(
        Gathering{uuids, std::vector<std::vector<K7HeadsetSimulator::Characteristic>>(uuids.size()), uuids.size()});
    // With no services there is no answer to count down on, so the export is called directly; it
    // still reports the services as resolved.
    if (uuids.empty()) return exportGatt(*h, {}, {});
    for (std::size_t i = 0; i < uuids.size(); ++i)
      h->sim->discoverCharacteristics(
          uuids[i], [this, h, epoch, gathering, i](std::vector<K7HeadsetSimulator::Characteristic> found) {
            if (h->epoch != epoch) return;
            gathering->characteristics[i] = std::move(found);
            if (--gathering->left == 0) exportGatt(*h, gathering->services, gathering->characteristics);
          });
  });
}

void FakeBluez::State::exportGatt(Headset& headset, const std::vector<BluetoothUUID>& services,
                                  const std::vector<std::vector<K7HeadsetSimulator::Characteristic>>& characteristics) {
  // An ATT write carries three bytes of header, an opcode and a two-byte handle, so the MTU is the
  // longest payload plus 3: 244 bytes of payload would give 247.
  auto mtu = static_cast<guint16>(headset.sim->maximumWriteValueLength(BluetoothWriteType::withoutResponse) + 3);
  for (std::size_t i = 0; i < services.size(); ++i) {
    // Services are numbered in steps of 16: the first is 0x10 and its path ends in /service0010,
    // the second is 0x20.
    auto handle = static_cast<guint16>(0x10 * (i + 1));
    char name[32];
    std::snprintf(name, sizeof name, "/service%04x", unsigned(handle));
    auto servicePath = headset.path + name;
    server->add(servicePath, {{kGattService,
                               {{"UUID", Variant::hold(g_variant_new_string(uuidText(services[i]).c_str()))},
                                {"Primary", Variant::hold(g_variant_new_boolean(TRUE))},
                                {"Device", Variant::hold(g_variant_new_object_path(headset.path.c_str()))},
                                {"Handle", Variant::hold(g_variant_new_uint16(handle))}}}});
    headset.services.push_back(servicePath);
    for (std::size_t j = 0; j < characteristics[i].size(); ++j) {
      auto& c = characteristics[i][j];
      // Characteristics take the odd numbers after their service: under 0x10 they are 0x11, 0x13,
      // 0x15. Eight fit before the numbers reach the next service's block. The paths would stay
      // distinct beyond that, since each one starts with its service's path.
      auto charHandle = static_cast<guint16>(handle + 1 + 2 * j);
      std::snprintf(name, sizeof name, "/char%04x", unsigned(charHandle));
      auto path = servicePath + name;
      ObjectServer::Properties properties = {
          {"UUID", Variant::hold(g_variant_new_string(uuidText(c.uuid).c_str()))},
          {"Service", Variant::hold(g_variant_new_object_path(servicePath.c_str()))},
          {"Notifying", Variant::hold(g_variant_new_boolean(FALSE))},
          {"Flags", Variant::hold(stringsValue(flagsOf(c.properties)))},
          {"MTU", Variant::hold(g_variant_new_uint16(mtu))},
          {"Handle", Variant::hold(g_variant_new_uint16(charHandle))},
      };
      // BlueZ shows these only where the characteristic can be acquired that way.
      if (options.acquire && (c.properties & BluetoothProperty::writeWithoutResponse))
        properties["WriteAcquired"] = Variant::hold(g_variant_new_boolean(FALSE));
      if (options.acquire && (c.properties & BluetoothProperty::notify))
        properties["NotifyAcquired"] = Variant::hold(g_variant_new_boolean(FALSE));
      server->add(path, {{kGattCharacteristic, std::move(properties)}});
      // The exported object answers property reads; this record is what characteristicAt finds for
      // method calls and what holds the sessions and sockets.
      headset.characteristics.push_back(std::make_unique<Characteristic>(path, c.uuid, c.properties));
    }
  }
  // Comes last, because a client takes it as the sign that the services and characteristics are
  // complete and starts looking for them.
  server->set(headset.path, kDevice, "ServicesResolved", g_variant_new_boolean(TRUE));
}

// Takes the headset to idle from whatever state it is in. It does not tell the simulator: callers
// disconnect it first, unless the drop came from the simulator itself. Without announce it sends
// no signals and leaves the object server as it is.
void FakeBluez::State::linkDown(Headset& headset, bool announce) {
  // First, so that simulator callbacks still under way are stale before the characteristics they
  // point to are destroyed.
  ++headset.epoch;
  headset.link = Headset::Link::idle;
  // A Connect that is still waiting ends here with a failure. Taking it out of the headset first
  // leaves the simulator's late answer nothing to reply to.
  if (auto pending = std::move(headset.connectCall)) pending->fail("org.bluez.Error.Failed", "le-connection-abort-by-local");
  headset.connectCall.reset();
  for (auto& c : headset.characteristics)
    if (announce) server->remove(c->path);
  headset.characteristics.clear();  // closes the acquired sockets: the client sees them hang up
  for (auto& path : headset.services)
    if (announce) server->remove(path);
  headset.services.clear();
  if (!announce || !headset.exported) return;
  // Set in the reverse order of connecting: the services are gone first, then the connection.
  server->set(headset.path, kDevice, "ServicesResolved", g_variant_new_boolean(FALSE));
  server->set(headset.path, kDevice, "Connected", g_variant_new_boolean(FALSE));
  hear(headset);  // advertising again
}

void FakeBluez::State::notified(Headset& headset, const BluetoothUUID& uuid, const Bytes& value) {
  for (auto& c : headset.characteristics) {
    if (c->uuid != uuid) continue;
    // A full socket loses the notification, as the air would.
    if (c->notifyFd >= 0) (void)send(c->notifyFd, value.data(), value.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
    // Forced out even when the bytes equal the last ones: two identical notifications are two
    // events, and without the flag the second would vanish as no change.
    if (!c->notifyClients.empty()) server->set(c->path, kGattCharacteristic, "Value", bytesValue(value), true);
  }
}

// Characteristics.

void FakeBluez::State::characteristicMethod(Headset& headset, Characteristic& c, const std::string& sender,
                                            const std::string& name, GVariant* parameters, CallPtr call) {
  if (headset.link != Headset::Link::connected) return call->fail("org.bluez.Error.NotConnected", "Not Connected");
  if (name == "StartNotify") return startNotify(headset, c, sender, call);
  if (name == "StopNotify") return stopNotify(headset, c, sender, call);
  if (name == "WriteValue") return writeValue(headset, c, parameters, call);
  // Anything but AcquireNotify is judged by the write property here. With acquiring switched off
  // in the options both ways are refused, which makes a client fall back to StartNotify and
  // WriteValue.
  bool acquirable = options.acquire && (name == "AcquireNotify" ? (c.properties & BluetoothProperty::notify)
                                                                : (c.properties & BluetoothProperty::writeWithoutResponse));
  if (!acquirable) return call->fail("org.bluez.Error.NotSupported", "Operation is not supported");
  if (name == "AcquireNotify") return acquireNotify(headset, c, call);
  if (name == "AcquireWrite") return acquireWrite(headset, c, call);
  call->fail("org.freedesktop.DBus.Error.UnknownMethod", "Unknown method");
}

void FakeBluez::State::startNotify(Headset& headset, Characteristic& c, const std::string& sender, CallPtr call) {
  if (!(c.properties & (BluetoothProperty::notify | BluetoothProperty::indicate)))
    return call->fail("org.bluez.Error.NotSupported", "Operation is not supported");
  if (c.notifyFd >= 0) return call->fail("org.bluez.Error.NotPermitted", "Notify acquired");
  // The headset is notifying already for another client, so this one just joins; a repeated call
  // from the same client changes nothing, as the sessions are a set.
  if (!c.notifyClients.empty()) {
    c.notifyClients.insert(sender);
    return call->reply();
  }
  auto* h = &headset;
  auto* ch = &c;
  // The session counts once the headset has agreed. Until then the captured call keeps the client
  // waiting, and a refusal leaves no session behind.
  headset.sim->setNotify(c.uuid, true,
                         [this, h, ch, epoch = headset.epoch, sender, call](std::optional<BluetoothError> error) {
                           if (h->epoch != epoch) return;  // dropped: the call is answered with a failure
                           if (error) return call->fail(errorNameFor(error->code), error->message);
                           ch->notifyClients.insert(sender);
                           server->set(ch->path, kGattCharacteristic, "Notifying", g_variant_new_boolean(TRUE));
                           call->reply();
                         });
}

void FakeBluez::State::stopNotify(Headset& headset, Characteristic& c, const std::string& sender, CallPtr call) {
  if (!c.notifyClients.erase(sender)) return call->fail("org.bluez.Error.Failed", "No notify session started");
  // Answered before the headset is told, since the client's session has ended whatever the headset
  // says.
  call->reply();
  notifySessionsChanged(headset, c);
}

// The last session ended: the headset stops notifying.
void FakeBluez::State::notifySessionsChanged(Headset& headset, Characteristic& c) {
  // Does nothing while another session or an acquired socket still needs the notifications.
  // Reached from StopNotify, from a client leaving the bus and from a closed socket.
  if (!c.notifyClients.empty() || c.notifyFd >= 0) return;
  headset.sim->setNotify(c.uuid, false, [](std::optional<BluetoothError>) {});
  server->set(c.path, kGattCharacteristic, "Notifying", g_variant_new_boolean(FALSE));
}

void FakeBluez::State::acquireNotify(Headset& headset, Characteristic& c, CallPtr call) {
  // An acquired socket is exclusive: neither a second acquirer nor a StartNotify session may exist
  // beside it.
  if (c.notifyFd >= 0 || !c.notifyClients.empty())
    return call->fail("org.bluez.Error.NotPermitted", "Notify acquired");
  auto* h = &headset;
  auto* ch = &c;
  headset.sim->setNotify(c.uuid, true, [this, h, ch, epoch = headset.epoch, call](std::optional<BluetoothError> error) {
    if (h->epoch != epoch) return;
    if (error) return call->fail(errorNameFor(error->code), error->message);
    int fds[2];
    if (socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_NONBLOCK | SOCK_CLOEXEC, 0, fds) != 0)
      return call->fail("org.bluez.Error.Failed", "no socket");
    // The first end is kept here and the second goes to the client. Packet sockets keep each value
    // whole, and both ends are non-blocking.
    ch->notifyFd = fds[0];
    // Nothing is read from this socket, so the watch looks for hang-up and error alone; either
    // means that the client is done.
    ch->notifyWatch = std::make_unique<platform::FdWatch>(fds[0], static_cast<GIOCondition>(G_IO_HUP | G_IO_ERR),
                                                          [this, h, ch](GIOCondition) {
                                                            releaseNotify(*h, *ch);
                                                            return false;
                                                          });
    server->set(ch->path, kGattCharacteristic, "NotifyAcquired", g_variant_new_boolean(TRUE));
    server->set(ch->path, kGattCharacteristic, "Notifying", g_variant_new_boolean(TRUE));
    auto mtu = static_cast<guint16>(h->sim->maximumWriteValueLength(BluetoothWriteType::withoutResponse) + 3);
    GUnixFDList* list = g_unix_fd_list_new_from_array(&fds[1], 1);
    // The 0 is a position in the descriptor list, not a descriptor. The list owns the client's
    // end, so nothing here closes it by number.
    call->replyWithFds(g_variant_new("(hq)", 0, mtu), list);
    // Lets go of this process's hold on the client's end. While a copy stayed open here, the
    // client closing its own would not show as a hang-up.
    g_object_unref(list);
  });
}

// The client closed its end: notifications stop.
void FakeBluez::State::releaseNotify(Headset& headset, Characteristic& c) {
  c.notifyWatch.reset();
  close(c.notifyFd);
  // Cleared before the sessions are looked at: notifySessionsChanged takes a descriptor of zero or
  // more as still acquired and would leave the headset notifying.
  c.notifyFd = -1;
  server->set(c.path, kGattCharacteristic, "NotifyAcquired", g_variant_new_boolean(FALSE));
  notifySessionsChanged(headset, c);
}

void FakeBluez::State::acquireWrite(Headset& headset, Characteristic& c, CallPtr call) {
  // One writer at a time. Unlike acquiring notifications, this needs nothing from the headset, so
  // the call is answered before this method returns.
  if (c.writeFd >= 0) return call->fail("org.bluez.Error.NotPermitted", "Write acquired");
  int fds[2];
  if (socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_NONBLOCK | SOCK_CLOEXEC, 0, fds) != 0)
    return call->fail("org.bluez.Error.Failed", "no socket");
  c.writeFd = fds[0];
  // The watch is in place before the client has its end, so the first packet is noticed whenever
  // it comes.
  startReading(headset, c);
  server->set(c.path, kGattCharacteristic, "WriteAcquired", g_variant_new_boolean(TRUE));
  auto mtu = static_cast<guint16>(headset.sim->maximumWriteValueLength(BluetoothWriteType::withoutResponse) + 3);
  GUnixFDList* list = g_unix_fd_list_new_from_array(&fds[1], 1);
  call->replyWithFds(g_variant_new("(hq)", 0, mtu), list);
  g_object_unref(list);
}

// Called when the socket is acquired and again each time the headset has room after readWrites
// paused. The callback's result says whether to go on watching.
void FakeBluez::State::startReading(Headset& headset, Characteristic& c) {
  auto* h = &headset;
  auto* ch = &c;
  c.writeWatch = std::make_unique<platform::FdWatch>(
      c.writeFd, static_cast<GIOCondition>(G_IO_IN | G_IO_HUP | G_IO_ERR),
      [this, h, ch](GIOCondition) { return readWrites(*h, *ch); });
}

// Takes packets from the socket while the headset has room for them, so that a
// headset that falls behind fills the socket and the writer sees no room.
bool FakeBluez::State::readWrites(Headset& headset, Characteristic& c) {
  // Room is asked for before each packet, not once per wake-up, because every write may use up the
  // last of it. A packet is taken from the socket only when it can be passed on at once.
  while (headset.sim->canReceiveWriteWithoutResponse()) {
    std::uint8_t buffer[kLargestWrite];
    ssize_t n = recv(c.writeFd, buffer, sizeof buffer, MSG_DONTWAIT);
    if (n > 0) {
      ++headset.socketWrites;
      headset.sim->write(c.uuid, Bytes(buffer, buffer + n), BluetoothWriteType::withoutResponse, nullptr);
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    // The socket is empty and the client still there: keep the watch for the next packet. An
    // interrupted call has been retried above, and anything else, a zero included, counts as the
    // end.
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return true;
    releaseWrite(c);  // the client closed its end
    return false;
  }
  // Unread packets keep the socket readable, so a watch left in place would fire again and again
  // without being able to take one. readyForWriteWithoutResponse puts it back.
  c.writeWatch.reset();  // until the headset is ready for more
  return false;
}

// Sends queued commands in the order they came until the queue or the headset's room runs out.
// Called right after queueing and again when the headset reports room, so a stalled headset loses
// none of them while connected.
void FakeBluez::State::pumpCommands(Headset& headset, Characteristic& c) {
  while (!c.commands.empty() && headset.sim->canReceiveWriteWithoutResponse()) {
    headset.sim->write(c.uuid, c.commands.front(), BluetoothWriteType::withoutResponse, nullptr);
    c.commands.pop_front();
  }
}

// Closes this end and shows the characteristic as free, after which WriteValue and a new
// AcquireWrite are accepted again.
void FakeBluez::State::releaseWrite(Characteristic& c) {
  c.writeWatch.reset();
  close(c.writeFd);
  c.writeFd = -1;
  server->set(c.path, kGattCharacteristic, "WriteAcquired", g_variant_new_boolean(FALSE));
}

void FakeBluez::State::writeValue(Headset& headset, Characteristic& c, GVariant* parameters, CallPtr call) {
  GVariant* value = g_variant_get_child_value(parameters, 0);
  GVariant* options = g_variant_get_child_value(parameters, 1);
  gsize size = 0;
  auto* data = static_cast<const std::uint8_t*>(g_variant_get_fixed_array(value, &size, 1));
  // Copied at once: data points into the variant, which is released on the next line.
  Bytes bytes(data, data + size);
  g_variant_unref(value);
  // Without a type option the characteristic decides: a request where it supports acknowledged
  // writes, a command where it does not.
  std::string type = (c.properties & BluetoothProperty::write) ? "request" : "command";
  bool valid = true;
  std::uint16_t offset = 0;
  GVariantIter it;
  g_variant_iter_init(&it, options);
  const char* key = nullptr;
  GVariant* option = nullptr;
  // Reads every option before judging, so each value is released. Names other than type and offset
  // are ignored, and a wrong type for one of those two makes the call invalid.
  while (g_variant_iter_next(&it, "{&sv}", &key, &option)) {
    std::string name = key;
    if (name == "type") {
      if (g_variant_is_of_type(option, G_VARIANT_TYPE_STRING)) type = g_variant_get_string(option, nullptr);
      else valid = false;
    } else if (name == "offset") {
      if (g_variant_is_of_type(option, G_VARIANT_TYPE_UINT16)) offset = g_variant_get_uint16(option);
      else valid = false;
    }
    g_variant_unref(option);
  }
  g_variant_unref(options);
  if (!valid || (type != "request" && type != "command" && type != "reliable"))
    return call->fail("org.bluez.Error.InvalidArguments", "Invalid arguments in method call");
  if (offset != 0) return call->fail("org.bluez.Error.InvalidOffset", "Invalid offset");
  if (type == "reliable") return call->fail("org.bluez.Error.NotSupported", "Operation is not supported");
  // While a client holds the write socket, that is the one way in; mixing both would leave the
  // order of the writes open.
  if (c.writeFd >= 0) return call->fail("org.bluez.Error.NotPermitted", "Write acquired");
  // 512 bytes is the longest value ATT allows for an attribute, whatever the MTU.
  if (bytes.size() > 512) return call->fail("org.bluez.Error.InvalidValueLength", "Invalid Length");
  if (type == "command") {
    // BlueZ queues these for the radio and answers at once.
    ++headset.commandWrites;
    // Queued even when there is room, so that it cannot overtake commands already waiting. The
    // reply says it was accepted, not that the headset has it.
    c.commands.push_back(std::move(bytes));
    pumpCommands(headset, c);
    return call->reply();
  }
  ++headset.requestWrites;
  auto* h = &headset;
  // A request is answered when the headset answers, so the client learns of a refusal. If the link
  // ends first, the epoch no longer matches and dropping the call sends the failure.
  headset.sim->write(c.uuid, bytes, BluetoothWriteType::withResponse,
                     [h, epoch = headset.epoch, call](std::optional<BluetoothError> error) {
                       if (h->epoch != epoch) return;
                       if (error) return call->fail(errorNameFor(error->code), error->message);
                       call->reply();
                     });
}

// Control.

GVariant* FakeBluez::State::headsetState(Headset& headset) {
  auto& sim = *headset.sim;
  GVariantBuilder up, down, types, local, peer;
  g_variant_builder_init(&up, G_VARIANT_TYPE("aay"));
  for (auto& packet : sim.upPackets()) g_variant_builder_add_value(&up, bytesValue(packet.data));
  g_variant_builder_init(&down, G_VARIANT_TYPE("aay"));
  g_variant_builder_init(&types, G_VARIANT_TYPE("as"));
  // Both lists are filled in the same loop, so entry n of downTypes tells how packet n of
  // downPackets was written.
  for (auto& packet : sim.downPackets()) {
    g_variant_builder_add_value(&down, bytesValue(packet.data));
    g_variant_builder_add(&types, "s", packet.type == BluetoothWriteType::withResponse ? "request" : "command");
  }
  g_variant_builder_init(&local, G_VARIANT_TYPE("an"));
  for (auto sample : sim.downPCM(0)) g_variant_builder_add(&local, "n", sample);
  g_variant_builder_init(&peer, G_VARIANT_TYPE("an"));
  for (auto sample : sim.downPCM(1)) g_variant_builder_add(&peer, "n", sample);
  bool notifyAcquired = false, writeAcquired = false;
  guint32 sessions = 0;
  // A headset may have several characteristics: either flag is true if one of them is acquired,
  // and the sessions are added up over all of them.
  for (auto& c : headset.characteristics) {
    notifyAcquired = notifyAcquired || c->notifyFd >= 0;
    writeAcquired = writeAcquired || c->writeFd >= 0;
    sessions += static_cast<guint32>(c->notifyClients.size());
  }
  GVariantBuilder state;
  g_variant_builder_init(&state, G_VARIANT_TYPE("a{sv}"));
  g_variant_builder_add(&state, "{sv}", "connected", g_variant_new_boolean(sim.connected()));
  g_variant_builder_add(&state, "{sv}", "subscribed", g_variant_new_boolean(sim.subscribed()));
  g_variant_builder_add(&state, "{sv}", "upPackets", g_variant_builder_end(&up));
  g_variant_builder_add(&state, "{sv}", "downPackets", g_variant_builder_end(&down));
  g_variant_builder_add(&state, "{sv}", "downTypes", g_variant_builder_end(&types));
  g_variant_builder_add(&state, "{sv}", "downLocal", g_variant_builder_end(&local));
  g_variant_builder_add(&state, "{sv}", "downPeer", g_variant_builder_end(&peer));
  g_variant_builder_add(&state, "{sv}", "refusedWrites", g_variant_new_uint64(sim.refusedWrites()));
  g_variant_builder_add(&state, "{sv}", "malformedDownPackets", g_variant_new_uint64(sim.malformedDownPackets()));
  g_variant_builder_add(&state, "{sv}", "routingFlags", g_variant_new_int32(sim.routingFlags()));
  g_variant_builder_add(&state, "{sv}", "notifyAcquired", g_variant_new_boolean(notifyAcquired));
  g_variant_builder_add(&state, "{sv}", "writeAcquired", g_variant_new_boolean(writeAcquired));
  g_variant_builder_add(&state, "{sv}", "notifySessions", g_variant_new_uint32(sessions));
  g_variant_builder_add(&state, "{sv}", "socketWrites", g_variant_new_uint64(headset.socketWrites));
  g_variant_builder_add(&state, "{sv}", "commandWrites", g_variant_new_uint64(headset.commandWrites));
  g_variant_builder_add(&state, "{sv}", "requestWrites", g_variant_new_uint64(headset.requestWrites));
  return g_variant_new("(a{sv})", &state);
}

// Carries out the test's commands. Methods without a serial are handled first and return; whatever
// is left names a headset in its first argument, so a new method of the first kind belongs above
// that read.
void FakeBluez::State::control(const std::string& name, GVariant* parameters, CallPtr call) {
  const char* serial = nullptr;
  if (name == "Reset") {
    std::string error;
    // Reset also undoes a Vanish, so a test can start from it whatever the test before left
    // behind. If the name cannot be claimed again, the call fails with the reason.
    if (!present && !comeBack(error)) return call->fail("org.quorvane.FakeBluez.Error", error);
    GVariant* options = g_variant_get_child_value(parameters, 0);
    reset(options);
    g_variant_unref(options);
    return call->reply();
  }
  if (name == "Vanish") {
    if (!present) return call->fail("org.quorvane.FakeBluez.Error", "the daemon is gone already");
    vanish();
    return call->reply();
  }
  if (name == "Return") {
    std::string error;
    if (present) return call->fail("org.quorvane.FakeBluez.Error", "the daemon is there");
    if (!comeBack(error)) return call->fail("org.quorvane.FakeBluez.Error", error);
    return call->reply();
  }
  if (name == "SetAdapterPresent") {
    gboolean wanted = FALSE;
    g_variant_get(parameters, "(b)", &wanted);
    // While the daemon is gone the call succeeds without effect, as there is no connection to add
    // the adapter to or remove it from.
    if (present) setAdapterPresent(wanted);
    return call->reply();
  }
  if (name == "Adapter") {
    GVariantBuilder state;
    g_variant_builder_init(&state, G_VARIANT_TYPE("a{sv}"));
    g_variant_builder_add(&state, "{sv}", "discovering", g_variant_new_boolean(!discoveryClients.empty()));
    g_variant_builder_add(&state, "{sv}", "discoveryStarts", g_variant_new_uint64(discoveryStarts));
    g_variant_builder_add(&state, "{sv}", "transport", g_variant_new_string(transport.c_str()));
    if (duplicateData) g_variant_builder_add(&state, "{sv}", "duplicateData", g_variant_new_boolean(*duplicateData));
    return call->reply(g_variant_new("(a{sv})", &state));
  }
  // Borrowed from the parameters, so the text is good for the length of this call and is not
  // freed.
  g_variant_get_child(parameters, 0, "&s", &serial);
  auto* headset = headsetWith(serial);
  if (!headset) return call->fail("org.quorvane.FakeBluez.Error", std::string("no headset ") + serial);
  if (name == "DropConnection") {
    if (headset->link == Headset::Link::idle) return call->fail("org.quorvane.FakeBluez.Error", "not connected");
    headset->sim->dropConnection();  // reaches linkDown through the headset's dropped report
    if (headset->link != Headset::Link::idle) linkDown(*headset);  // a connect it had not answered yet
    return call->reply();
  }
  if (name == "Stall") {
    gboolean stalled = FALSE;
    g_variant_get_child(parameters, 1, "b", &stalled);
    headset->sim->stall(stalled);
    return call->reply();
  }
  if (name == "RefuseWrites") {
    gint32 count = 0;
    g_variant_get_child(parameters, 1, "i", &count);
    headset->sim->refuseWrites(count);
    return call->reply();
  }
  if (name == "Headset") return call->reply(headsetState(*headset));
  call->fail("org.freedesktop.DBus.Error.UnknownMethod", "Unknown method");
}

// Opens a connection of its own instead of the process-wide shared one. That lets the daemon and
// the control side have separate names, and closing one leaves the other working. Returns null
// with the reason in error on failure; otherwise the caller owns the connection and has to close
// and release it.
GDBusConnection* openBus(const std::string& address, std::string& error) {
  GError* e = nullptr;
  auto* bus = g_dbus_connection_new_for_address_sync(
      address.c_str(),
      static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                        G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
      nullptr, nullptr, &e);
  if (!bus) {
    error = e->message;
    g_error_free(e);
    return nullptr;
  }
  // Losing the bus must not end the process: the closed handler passes the news on instead.
  g_dbus_connection_set_exit_on_close(bus, FALSE);
  return bus;
}

// Nothing reaches the bus until start(), so building the object cannot fail over a missing one.
FakeBluez::FakeBluez(platform::Executor& executor, std::string busAddress, Options options)
    : state_(std::make_unique<State>(executor, std::move(busAddress), std::move(options))) {}

FakeBluez::~FakeBluez() = default;

// Takes a simulator made by the test, sharing ownership with it. If a discovery is running it
// hears the headset at once; otherwise the next one does. The returned identifier is built from
// the adapter's and the headset's addresses, so the test knows it before any client has seen the
// device.
std::string FakeBluez::add(std::shared_ptr<k7sim::K7HeadsetSimulator> headset) {
  auto& added = state_->addHeadset(std::move(headset));
  state_->hear(added);
  return platform::bluez::peripheralIdentifier(kAdapterAddress, added.address);
}

bool FakeBluez::start(std::string& error) {
  // Set before the state starts, since the handler that uses it is connected there. It looks at
  // closed_ when the bus goes, not now, so a callback given after start() is still honoured.
  state_->closed = [this] {
    if (closed_) closed_();
  };
  return state_->start(error);
}

}  // namespace fakebluez
