/*
 * Implements a Bluetooth central and its peripherals on top of the BlueZ daemon, over a private
 * D-Bus connection per central. The central mirrors the daemon's object tree: one
 * GetManagedObjects answer fills it, signals keep it current, and a change may update the radio
 * state, rebind peripherals to device paths or yield a scan report. Peripherals send their calls
 * through the central and read its mirror. Delegate calls are posted to the executor, never made
 * from within a D-Bus callback. Late answers are recognised by an epoch per connection and a
 * serial per channel, and dropped.
 */
#include "platform/linux/BluezBluetooth.h"

#include <fcntl.h>
#include <gio/gio.h>
#include <gio/gunixfdlist.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <deque>
#include <functional>
#include <map>
#include <utility>

#include "platform/linux/BluezObjects.h"
#include "platform/linux/FdWatch.h"

namespace platform {

using bluez::kAdapter;
using bluez::kDevice;
using bluez::kGattCharacteristic;
using bluez::kGattService;
using bluez::Objects;

// Owned jointly by the layer and its centrals. `denied` is set by a central whose object listing
// is refused and read by authorization(); nothing here clears it. The executor is held by
// reference and must outlive the centrals.
struct BluezBluetooth::Shared {
  Shared(std::string address, Executor& executor) : address(std::move(address)), executor(executor) {}
  std::string address;
  Executor& executor;
  bool denied = false;
};

namespace {

constexpr const char* kObjectManager = "org.freedesktop.DBus.ObjectManager";
constexpr const char* kProperties = "org.freedesktop.DBus.Properties";
constexpr int kLongWriteLength = 512;  // BlueZ splits longer writes with response itself
constexpr int kDefaultMtu = 23;        // the attribute protocol's minimum
// Kept small so that a stalled radio shows as back-pressure after a few
// packets, instead of seconds of speech waiting in the socket.
constexpr int kWriteSocketBuffer = 8192;
constexpr std::size_t kHeldWrites = 16;  // taken while the write socket is being acquired
constexpr int kCommandWindow = 4;        // WriteValue "command" calls awaiting their reply
// A notification packet that does not fit this many bytes is dropped whole, not delivered cut
// short.
constexpr std::size_t kLargestValue = 1024;

BluetoothError error(BluetoothError::Code code, std::string message) { return {code, std::move(message)}; }

std::string errorName(const GError* e) {
  if (!e) return {};
  gchar* name = g_dbus_error_get_remote_error(e);
  std::string out = name ? name : "";
  g_free(name);
  return out;
}

// Works on a copy because stripping edits the message in place and the error belongs to the
// caller. "GDBus.Error:org.bluez.Error.Failed: busy" becomes "busy"; the code is derived from the
// name in the untouched original.
BluetoothError fromDBus(const GError* e) {
  GError* copy = g_error_copy(e);
  g_dbus_error_strip_remote_error(copy);
  BluetoothError out{bluez::errorCode(errorName(e)), copy->message ? copy->message : ""};
  g_error_free(copy);
  return out;
}

// An empty vector may have a null data pointer, so a static byte stands in; with size 0 it is not
// read. The result is a floating reference that the enclosing g_variant_new takes over.
GVariant* byteArray(const Bytes& data) {
  static const std::uint8_t kNone = 0;
  return g_variant_new_fixed_array(G_VARIANT_TYPE_BYTE, data.empty() ? &kNone : data.data(), data.size(), 1);
}

GVariant* noOptions() { return g_variant_new("(@a{sv})", g_variant_new_array(G_VARIANT_TYPE("{sv}"), nullptr, 0)); }

// `type` is "request" for a write with response and "command" for one without. g_variant_new
// consumes both the byte array and the builder, so neither is released here.
GVariant* writeParameters(const Bytes& data, const char* type) {
  GVariantBuilder options;
  g_variant_builder_init(&options, G_VARIANT_TYPE("a{sv}"));
  g_variant_builder_add(&options, "{sv}", "type", g_variant_new_string(type));
  return g_variant_new("(@aya{sv})", byteArray(data), &options);
}

// Strict: a text equal to the prefix does not match. Callers end the prefix with "/", so that
// "/dev_A/" takes in "/dev_A/service1" but not "/dev_AB/service1".
bool startsWith(const std::string& text, const std::string& prefix) {
  return text.size() > prefix.size() && text.compare(0, prefix.size(), prefix) == 0;
}

bool contains(const std::vector<std::string>& names, const char* name) {
  return std::find(names.begin(), names.end(), name) != names.end();
}

// No list means that everything is wanted; a list that is present but empty matches nothing.
bool wanted(const std::optional<std::vector<BluetoothUUID>>& uuids, const BluetoothUUID& uuid) {
  return !uuids || std::find(uuids->begin(), uuids->end(), uuid) != uuids->end();
}

// Signal strength is not part of the comparison: a device that merely comes nearer is not reported
// again within a scan.
bool sameAdvertisement(const BluetoothAdvertisement& a, const BluetoothAdvertisement& b) {
  return a.localName == b.localName && a.manufacturerData == b.manufacturerData && a.serviceUUIDs == b.serviceUUIDs;
}

// The descriptor of an Acquire* answer (hq) and its MTU; -1 when the answer carries none.
std::pair<int, int> acquiredSocket(GVariant* reply, GUnixFDList* fds) {
  gint32 handle = -1;
  guint16 mtu = 0;
  g_variant_get(reply, "(hq)", &handle, &mtu);
  // The answer carries an index into the descriptor list, not a descriptor, so it is checked
  // against the list's length before use. The descriptor returned belongs to the caller, who must
  // close it.
  if (!fds || handle < 0 || handle >= g_unix_fd_list_get_length(fds)) return {-1, 0};
  int fd = g_unix_fd_list_get(fds, handle, nullptr);  // our own duplicate
  if (fd < 0) return {-1, 0};
  int flags = fcntl(fd, F_GETFL);
  fcntl(fd, F_SETFL, flags | O_NONBLOCK);
  fcntl(fd, F_SETFD, FD_CLOEXEC);
  return {fd, mtu};
}

// A poll without waiting. A socket in error or hung up counts as not writable, so sent() puts a
// watch on it and the watch then discovers the end.
bool writable(int fd) {
  pollfd p{fd, POLLOUT, 0};
  return poll(&p, 1, 0) == 1 && (p.revents & POLLOUT) && !(p.revents & (POLLERR | POLLHUP));
}

enum class Sent { sent, full, broken };

// Each value travels as one packet, so a short count cannot be resumed and counts as broken. An
// interrupted call is repeated; a lack of buffers means full, to be tried later. MSG_NOSIGNAL
// turns a closed peer into an error instead of a SIGPIPE.
Sent sendPacket(int fd, const Bytes& data) {
  for (;;) {
    ssize_t n = send(fd, data.data(), data.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
    if (n == static_cast<ssize_t>(data.size())) return Sent::sent;
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == ENOBUFS)) return Sent::full;
    return Sent::broken;
  }
}

template <class T>
void freeBox(gpointer data) {
  delete static_cast<T*>(data);
}

}  // namespace

class BluezPeripheral;

// Holds the bus connection, the mirror of the daemon's objects and one peripheral object per
// identifier. GLib callbacks carry a boxed weak pointer, so one that fires after the central is
// gone finds nothing to call. The peripherals are held strongly here and point back weakly, which
// avoids a cycle.
class BluezCentral final : public BluetoothCentral, public std::enable_shared_from_this<BluezCentral> {
 public:
  using Reply = std::function<void(GVariant* reply, GUnixFDList* fds, const GError* error)>;

  BluezCentral(std::shared_ptr<BluezBluetooth::Shared> shared, std::weak_ptr<BluetoothCentralDelegate> delegate)
      : BluetoothCentral(std::move(delegate)), shared_(std::move(shared)), cancel_(g_cancellable_new()) {}
  ~BluezCentral() override;
  // Separate from the constructor because box() uses weak_from_this(), which is empty until a
  // shared_ptr owns the object.
  void start();

  BluetoothState state() const override { return state_; }
  void scanForPeripherals() override;
  void stopScan() override;
  bool isScanning() const override { return scanning_; }
  std::vector<std::shared_ptr<BluetoothPeripheral>> retrievePeripherals(
      const std::vector<std::string>& identifiers) override;
  void connect(const std::shared_ptr<BluetoothPeripheral>& peripheral) override;
  void cancelPeripheralConnection(const std::shared_ptr<BluetoothPeripheral>& peripheral) override;

  // Peripheral side. `reply` runs on a later turn of the main loop, only while
  // this central lives; `replyType` is checked by GDBus.
  void call(const std::string& path, const char* interface, const char* method, GVariant* parameters,
            const char* replyType, Reply reply, int timeout = -1);
  void send(const std::string& path, const char* interface, const char* method, GVariant* parameters = nullptr);
  const Objects& objects() const { return objects_; }
  Executor& executor() const { return shared_->executor; }
  std::shared_ptr<BluetoothCentralDelegate> currentDelegate() const { return delegate(); }
  // Both states must agree: between the posting of a state change and its delivery they differ,
  // and work asked for in that gap is refused. When the radio goes off this turns false at once,
  // before the delegate hears of it.
  bool usable() const { return computed_ == BluetoothState::poweredOn && state_ == BluetoothState::poweredOn; }
  void syncDiscovery();

 private:
  static void busReady(GObject* source, GAsyncResult* result, gpointer data);
  static void answered(GObject* source, GAsyncResult* result, gpointer data);
  static void appeared(GDBusConnection*, const gchar*, const gchar* owner, gpointer data);
  static void vanished(GDBusConnection*, const gchar*, gpointer data);
  static void signalled(GDBusConnection*, const gchar* sender, const gchar* path, const gchar* interface,
                        const gchar* member, GVariant* parameters, gpointer data);
  static void closed(GDBusConnection*, gboolean, GError*, gpointer data);

  // Each registration gets a box of its own. Registrations that fire repeatedly read it with
  // unbox() and free it through freeBox when they end; busReady() fires once and frees it itself.
  gpointer box() { return new std::weak_ptr<BluezCentral>(weak_from_this()); }
  static std::shared_ptr<BluezCentral> unbox(gpointer data) {
    return static_cast<std::weak_ptr<BluezCentral>*>(data)->lock();
  }

  void busOpened(GDBusConnection* bus);
  void daemonAppeared(const std::string& owner);
  void daemonGone();
  void loaded(const std::string& owner, GVariant* reply, const GError* e);
  void signal(const std::string& sender, const std::string& path, const std::string& interface,
              const std::string& member, GVariant* parameters);
  void interfacesAdded(GVariant* parameters);
  void interfacesRemoved(GVariant* parameters);
  void propertiesChanged(const std::string& path, GVariant* parameters);

  BluetoothState computeState() const;
  void updateState();
  void chooseAdapter();
  void rebind();
  bool onAdapter(const std::string& devicePath) const;
  std::optional<std::string> identifierOf(const std::string& devicePath);
  std::optional<std::string> devicePathFor(const std::string& identifier);
  std::shared_ptr<BluezPeripheral> own(const std::shared_ptr<BluetoothPeripheral>& peripheral) const;
  std::shared_ptr<BluezPeripheral> peripheralFor(const std::string& identifier);
  std::shared_ptr<BluezPeripheral> boundTo(const std::string& devicePath) const;
  BluetoothAdvertisement advertisementOf(const std::string& devicePath) const;
  void considerReport(const std::string& devicePath, bool sighting);

  std::shared_ptr<BluezBluetooth::Shared> shared_;
  // Cancels the opening of the bus and the calls made by call(). send() does not use it, so the
  // destructor's last calls still go out after it is cancelled.
  GCancellable* cancel_;
  GDBusConnection* bus_ = nullptr;
  bool busFailed_ = false;
  guint watch_ = 0;
  guint subscriptions_[2] = {0, 0};
  gulong closedHandler_ = 0;

  std::string owner_;  // unique name of the daemon we listen to; empty while there is none
  bool everSeen_ = false;
  bool loaded_ = false;
  bool loadFailed_ = false;
  bool accessDenied_ = false;
  Objects objects_;
  std::string adapter_;
  // A cache that holds for the present adapter, because the adapter's address goes into each
  // identifier; it is cleared when the adapter or the daemon changes.
  std::map<std::string, std::string> identifiers_;  // device path to peripheral identifier

  BluetoothState state_ = BluetoothState::unknown;     // as of the latest report delivered
  BluetoothState computed_ = BluetoothState::unknown;  // as of the latest report posted
  bool scanning_ = false;
  std::uint64_t scan_ = 0;  // moves at every scan start
  std::map<std::string, BluetoothAdvertisement> reported_;  // this scan's, by identifier
  bool discovering_ = false;  // we hold a discovery session of the daemon
  std::vector<std::shared_ptr<BluezPeripheral>> peripherals_;
};

// A device known by its identifier, whatever path the daemon gives it at the moment. While path_
// is empty it can still be connecting and waits for the device to appear. Channels for
// notifications and writes hang on characteristic paths, not on objects, and live until end() at
// the latest.
class BluezPeripheral final : public BluetoothPeripheral, public std::enable_shared_from_this<BluezPeripheral> {
 public:
  BluezPeripheral(std::weak_ptr<BluezCentral> central, Executor& executor, std::string identifier)
      : central_(std::move(central)), executor_(executor), identifier_(std::move(identifier)) {}

  const std::string& identifier() const override { return identifier_; }
  std::optional<std::string> name() const override;
  BluetoothPeripheralState state() const override { return state_; }

  const std::optional<std::vector<std::shared_ptr<BluetoothService>>>& services() const override { return services_; }
  void discoverServices(const std::optional<std::vector<BluetoothUUID>>& uuids) override;
  void discoverCharacteristics(const std::optional<std::vector<BluetoothUUID>>& uuids,
                               const std::shared_ptr<BluetoothService>& service) override;
  void setNotifyValue(bool enabled, const std::shared_ptr<BluetoothCharacteristic>& characteristic) override;
  void writeValue(const Bytes& data, const std::shared_ptr<BluetoothCharacteristic>& characteristic,
                  BluetoothWriteType type) override;
  bool canSendWriteWithoutResponse() const override;
  int maximumWriteValueLength(BluetoothWriteType type) const override;

  // Central side.
  const std::string& path() const { return path_; }
  bool waitingForDevice() const { return state_ == BluetoothPeripheralState::connecting && path_.empty(); }
  void bind(const std::string& path);
  void startConnect();
  void cancel();
  void radioLost() {
    if (state_ != BluetoothPeripheralState::disconnected) end();
  }
  void deviceChanged(const Objects::Change& change);
  void characteristicChanged(const std::string& path, const Objects::Change& change);

 private:
  struct Notify {
    // A channel starts as acquiring and becomes socket, or falls back to starting and then
    // properties, where values come as PropertiesChanged signals. stopping covers the wait for
    // StopNotify.
    enum class Mode { acquiring, socket, starting, properties, stopping };
    Notify(Mode mode, std::uint64_t serial) : mode(mode), serial(serial) {}
    Mode mode;
    std::uint64_t serial;
    int fd = -1;
    std::unique_ptr<FdWatch> watch;
    // The watch goes before the descriptor is closed, or the main loop would go on polling a
    // number that another open could take over.
    ~Notify() {
      watch.reset();
      if (fd >= 0) close(fd);
    }
  };
  struct Write {
    // acquiring waits for a socket and keeps packets in `held`; socket sends them directly;
    // command makes a WriteValue call of each and counts the calls in inFlight.
    enum class Mode { acquiring, socket, command };
    Write(Mode mode, std::uint64_t serial) : mode(mode), serial(serial) {}
    Mode mode;
    std::uint64_t serial;
    int fd = -1;
    bool blocked = false;  // the socket has no room: ready follows when it has
    bool release = false;  // a write with response waits for this socket to go
    std::unique_ptr<FdWatch> watch;
    std::deque<Bytes> held;  // taken before the socket could carry them
    int inFlight = 0;        // WriteValue "command" calls without their reply yet
    ~Write() {
      watch.reset();
      if (fd >= 0) close(fd);
    }
  };
  struct Answer {
    std::uint64_t id;
    std::shared_ptr<BluetoothCharacteristic> characteristic;
    bool done = false;
    std::optional<BluetoothError> error = {};
  };
  struct Attribute {
    std::string path;
    std::weak_ptr<void> object;
  };

  // Posts a call to the peripheral's delegate, bound to the connection of this moment. If that
  // connection has ended by the time it runs, or the central has gone, it is dropped, so results
  // of an old connection do not turn up in a new one.
  template <class F>
  void deliver(F fn);
  template <class F>
  void deliverToCentral(F fn);

  void attempt();
  void connectAnswered(std::uint64_t epoch, const std::string& path, const GError* e);
  void end();
  void drop();
  void answerServices();
  bool owns(const std::shared_ptr<BluetoothService>& service) const;
  bool owns(const std::shared_ptr<BluetoothCharacteristic>& characteristic) const;
  std::string pathOf(const void* object) const;
  std::shared_ptr<BluetoothCharacteristic> characteristicAt(const std::string& path) const;
  void notificationState(const std::shared_ptr<BluetoothCharacteristic>& characteristic, bool enabled,
                         std::optional<BluetoothError> error);
  void acquireNotify(const std::string& path, const std::shared_ptr<BluetoothCharacteristic>& characteristic);
  void startNotify(const std::string& path, const std::shared_ptr<BluetoothCharacteristic>& characteristic);
  bool notificationsReadable(const std::string& path, std::uint64_t serial, GIOCondition condition);
  void value(const std::string& path, Bytes value);
  void writeWithResponse(const std::string& path, const std::shared_ptr<BluetoothCharacteristic>& characteristic,
                         const Bytes& data);
  void request(const std::string& path, std::uint64_t id, const Bytes& data);
  void released(const std::string& path);
  void writeAnswered(std::uint64_t epoch, std::uint64_t id, const GError* e);
  void writeWithoutResponse(const std::string& path, const Bytes& data);
  void writeAcquired(const std::string& path, std::uint64_t serial, GVariant* reply, GUnixFDList* fds,
                     const GError* e);
  void command(Write& write, const std::string& path, const Bytes& data);
  void sent(Write& write, const std::string& path);
  void flush(Write& write, const std::string& path);
  bool writableAgain(const std::string& path, std::uint64_t serial, GIOCondition condition);
  void ready();
  // Null unless the channel now on the path is the very one that was given this serial. An answer
  // for a channel since closed or replaced therefore finds nothing to act on; the same holds for
  // notifyChannel().
  Write* writeChannel(const std::string& path, std::uint64_t serial);
  Notify* notifyChannel(const std::string& path, std::uint64_t serial);

  std::weak_ptr<BluezCentral> central_;
  Executor& executor_;
  std::string identifier_;
  std::string path_;  // the device's object; empty while the daemon lists none
  BluetoothPeripheralState state_ = BluetoothPeripheralState::disconnected;
  std::uint64_t epoch_ = 0;  // moves at every connect and every end
  std::optional<std::string> connecting_;  // the device path a Connect call is out for
  std::optional<std::vector<std::shared_ptr<BluetoothService>>> services_;
  std::vector<std::optional<std::vector<BluetoothUUID>>> serviceRequests_;  // waiting for ServicesResolved
  std::vector<Attribute> attributes_;  // services and characteristics made, with their paths
  std::map<std::string, std::weak_ptr<BluetoothCharacteristic>> current_;  // characteristic of a path
  std::uint64_t serial_ = 0;
  std::map<std::string, std::unique_ptr<Notify>> notifies_;
  std::map<std::string, std::unique_ptr<Write>> writes_;
  std::string lastWritten_;  // path of the newest write without response
  std::optional<int> acquiredMtu_;
  std::deque<Answer> answers_;  // writes with response, in the order made
  // Writes with response waiting for BlueZ to let go of the write socket we closed.
  std::map<std::string, std::vector<std::pair<std::uint64_t, Bytes>>> releasing_;
};

// ---------------------------------------------------------------------------
// Peripheral

template <class F>
void BluezPeripheral::deliver(F fn) {
  executor_.post([weak = weak_from_this(), epoch = epoch_, fn = std::move(fn)]() mutable {
    auto self = weak.lock();
    if (!self || self->epoch_ != epoch || self->central_.expired()) return;
    if (auto delegate = self->delegate()) fn(*self, *delegate);
  });
}

// No epoch check here, unlike deliver(): the report that a connection ended must arrive even if a
// new connect has begun meanwhile. The connect report makes the check itself.
template <class F>
void BluezPeripheral::deliverToCentral(F fn) {
  executor_.post([weak = weak_from_this(), central = central_, fn = std::move(fn)]() mutable {
    auto self = weak.lock();
    auto owner = central.lock();
    if (!self || !owner) return;
    if (auto delegate = owner->currentDelegate()) fn(*self, *owner, *delegate);
  });
}

std::optional<std::string> BluezPeripheral::name() const {
  auto central = central_.lock();
  if (!central || path_.empty()) return std::nullopt;
  auto& objects = central->objects();
  auto alias = objects.string(path_, kDevice, "Alias");
  // The alias that BlueZ makes has dashes where the address has colons, so "0A:0B" is turned into
  // "0A-0B" before the comparison. If the two are equal, Name decides, and without one there is no
  // name.
  auto address = objects.string(path_, kDevice, "Address").value_or("");
  std::replace(address.begin(), address.end(), ':', '-');
  // Without a name, BlueZ makes the alias from the address: that is no name.
  if (alias && *alias != address) return alias;
  return objects.string(path_, kDevice, "Name");
}

// The central calls this when the device's object appears, goes or moves; an empty path means it
// is gone. A connected peripheral whose path changes has lost its connection and reports that
// through drop(). A connecting one tries again, with the new path or by waiting for one.
void BluezPeripheral::bind(const std::string& path) {
  if (path == path_) return;
  if (!path_.empty() && state_ == BluetoothPeripheralState::connected) {
    path_ = path;
    drop();
    return;
  }
  path_ = path;
  if (state_ == BluetoothPeripheralState::connecting) attempt();
}

// Does nothing while connecting or connected. The new epoch cuts off answers still on their way
// from an earlier attempt.
void BluezPeripheral::startConnect() {
  if (state_ != BluetoothPeripheralState::disconnected) return;
  state_ = BluetoothPeripheralState::connecting;
  ++epoch_;
  connecting_.reset();
  attempt();
}

void BluezPeripheral::attempt() {
  auto central = central_.lock();
  // One Connect call at a time: while connecting_ is set its answer is awaited, even if the path
  // has changed since, and connectAnswered() then calls here again. Without a path the state stays
  // connecting, discovery is started, and bind() comes back here when the device turns up.
  if (!central || state_ != BluetoothPeripheralState::connecting || connecting_) return;
  if (!path_.empty()) {
    connecting_ = path_;
    central->call(
        path_, kDevice, "Connect", nullptr, "()",
        [weak = weak_from_this(), epoch = epoch_, path = path_](GVariant*, GUnixFDList*, const GError* e) {
          if (auto self = weak.lock()) self->connectAnswered(epoch, path, e);
        },
        G_MAXINT);  // a connect waits as long as it takes
  }
  central->syncDiscovery();  // searches while the daemon lists no such device
}

// Settles an attempt unless it was given up meanwhile, which the epoch or the state shows. A
// device that BlueZ already holds connected counts as success. A failure for a path that is no
// longer ours is not reported: the attempt goes on with the present path.
void BluezPeripheral::connectAnswered(std::uint64_t epoch, const std::string& path, const GError* e) {
  if (epoch != epoch_ || state_ != BluetoothPeripheralState::connecting) return;
  connecting_.reset();
  if (!e || errorName(e) == "org.bluez.Error.AlreadyConnected") {
    state_ = BluetoothPeripheralState::connected;
    deliverToCentral([epoch = epoch_](BluezPeripheral& p, BluezCentral& central, BluetoothCentralDelegate& delegate) {
      // Checked again at delivery: a cancel or a loss in between has moved the epoch, and a
      // connect report after it would come out of order.
      if (p.epoch_ == epoch) delegate.centralManagerDidConnect(central, p.shared_from_this());
    });
    if (auto central = central_.lock()) central->syncDiscovery();
    return;
  }
  if (path != path_) {  // the device went away meanwhile: wait for it
    attempt();
    return;
  }
  auto report = error(BluetoothError::Code::connectionFailed, fromDBus(e).message);
  end();
  deliverToCentral([report](BluezPeripheral& p, BluezCentral& central, BluetoothCentralDelegate& delegate) {
    delegate.centralManagerDidFailToConnect(central, p.shared_from_this(), report);
  });
  if (auto central = central_.lock()) central->syncDiscovery();
}

// Resets what belongs to one connection and closes its sockets, without telling anyone; callers
// report as fits their case. Moving the epoch voids replies and deliveries under way. Writes with
// response that are still unanswered get no answer of their own.
void BluezPeripheral::end() {
  state_ = BluetoothPeripheralState::disconnected;
  ++epoch_;
  connecting_.reset();
  notifies_.clear();
  writes_.clear();
  answers_.clear();
  releasing_.clear();
  serviceRequests_.clear();
  lastWritten_.clear();
  acquiredMtu_.reset();
  // Objects the client still holds must not go on claiming to notify; this walks services_, so it
  // comes before the reset.
  if (services_)
    for (auto& service : *services_)
      if (service->characteristics())
        for (auto& characteristic : *service->characteristics()) characteristic->setNotifying(false);
  services_.reset();
  attributes_.clear();
  current_.clear();
}

void BluezPeripheral::drop() {
  end();
  auto report = error(BluetoothError::Code::peripheralDisconnected, "the peripheral ended the connection");
  deliverToCentral([report](BluezPeripheral& p, BluezCentral& central, BluetoothCentralDelegate& delegate) {
    delegate.centralManagerDidDisconnectPeripheral(central, p.shared_from_this(), report);
  });
  if (auto central = central_.lock()) central->syncDiscovery();
}

// Ends at once without waiting for BlueZ's reply, and reports no error since the client asked for
// it. A cancel during connecting gives the same report, and Disconnect is sent then too if the
// device has a path.
void BluezPeripheral::cancel() {
  if (state_ == BluetoothPeripheralState::disconnected) return;
  auto central = central_.lock();
  if (central && !path_.empty()) central->send(path_, kDevice, "Disconnect");
  end();
  deliverToCentral([](BluezPeripheral& p, BluezCentral& central, BluetoothCentralDelegate& delegate) {
    delegate.centralManagerDidDisconnectPeripheral(central, p.shared_from_this(), std::nullopt);
  });
  if (central) central->syncDiscovery();
}

// Called after the mirror has been updated, so it reads the new values there. A Connected that is
// false or no longer present ends the connection; while connecting it is ignored, because the
// answer to Connect decides.
void BluezPeripheral::deviceChanged(const Objects::Change& change) {
  auto central = central_.lock();
  if (!central) return;
  auto& objects = central->objects();
  if (contains(change.properties, "Connected") && state_ == BluetoothPeripheralState::connected &&
      objects.boolean(path_, kDevice, "Connected") != true) {
    drop();
    return;
  }
  if (contains(change.properties, "ServicesResolved") && state_ == BluetoothPeripheralState::connected &&
      objects.boolean(path_, kDevice, "ServicesResolved") == true)
    answerServices();
}

// Services and characteristics.

bool BluezPeripheral::owns(const std::shared_ptr<BluetoothService>& service) const {
  // Compares objects, not UUIDs: each discovery makes new ones, so a service from before the
  // latest delivered discovery is no longer owned and requests on it are refused.
  return service && services_ && std::find(services_->begin(), services_->end(), service) != services_->end();
}

bool BluezPeripheral::owns(const std::shared_ptr<BluetoothCharacteristic>& characteristic) const {
  if (!characteristic || !owns(characteristic->service())) return false;
  auto& list = characteristic->service()->characteristics();
  return list && std::find(list->begin(), list->end(), characteristic) != list->end();
}

std::string BluezPeripheral::pathOf(const void* object) const {
  for (auto& attribute : attributes_)
    if (attribute.object.lock().get() == object) return attribute.path;
  return {};
}

std::shared_ptr<BluetoothCharacteristic> BluezPeripheral::characteristicAt(const std::string& path) const {
  auto it = current_.find(path);
  auto characteristic = it == current_.end() ? nullptr : it->second.lock();
  return owns(characteristic) ? characteristic : nullptr;
}

void BluezPeripheral::discoverServices(const std::optional<std::vector<BluetoothUUID>>& uuids) {
  auto central = central_.lock();
  if (!central || state_ != BluetoothPeripheralState::connected) return;
  // Requests queue up until BlueZ has resolved the services. If it has, they are answered from the
  // mirror at once, otherwise when deviceChanged() sees ServicesResolved turn true.
  serviceRequests_.push_back(uuids);
  if (central->objects().boolean(path_, kDevice, "ServicesResolved") == true) answerServices();
}

void BluezPeripheral::answerServices() {
  auto central = central_.lock();
  if (!central) return;
  auto& objects = central->objects();
  std::vector<std::pair<std::string, BluetoothUUID>> found;
  for (auto& path : objects.paths(kGattService)) {
    auto device = objects.objectPath(path, kGattService, "Device");
    // The Device property decides where the object has one; without it the path tells, a service
    // lying below its device.
    if (device ? *device != path_ : !startsWith(path, path_ + "/")) continue;
    auto text = objects.string(path, kGattService, "UUID");
    if (auto uuid = text ? BluetoothUUID::parse(*text) : std::nullopt) found.emplace_back(path, *uuid);
  }
  std::erase_if(attributes_, [](const Attribute& a) { return a.object.expired(); });
  // Each waiting request gets its own filtered list with new service objects. With two requests
  // waiting, the second delivery replaces the services of the first.
  auto requests = std::move(serviceRequests_);
  serviceRequests_.clear();
  for (auto& uuids : requests) {
    std::vector<std::shared_ptr<BluetoothService>> services;
    for (auto& [path, uuid] : found)
      if (wanted(uuids, uuid)) {
        services.push_back(std::make_shared<BluetoothService>(uuid));
        attributes_.push_back({path, services.back()});
      }
    deliver([services](BluezPeripheral& p, BluetoothPeripheralDelegate& delegate) {
      // services_ changes on the turn of the delegate call and not earlier, so the client does not
      // see services appear before it is told.
      p.services_ = services;
      delegate.peripheralDidDiscoverServices(p.shared_from_this(), std::nullopt);
    });
  }
}

void BluezPeripheral::discoverCharacteristics(const std::optional<std::vector<BluetoothUUID>>& uuids,
                                              const std::shared_ptr<BluetoothService>& service) {
  auto central = central_.lock();
  if (!central || state_ != BluetoothPeripheralState::connected || !owns(service)) return;
  auto servicePath = pathOf(service.get());
  auto& objects = central->objects();
  std::erase_if(attributes_, [](const Attribute& a) { return a.object.expired(); });
  std::vector<std::pair<std::string, std::shared_ptr<BluetoothCharacteristic>>> found;
  // The characteristics come from the mirror, without a call to the daemon. One whose UUID does
  // not parse, or is not wanted, is left out; one without Flags is kept with an empty list of
  // them.
  for (auto& path : objects.paths(kGattCharacteristic)) {
    auto owner = objects.objectPath(path, kGattCharacteristic, "Service");
    if (owner ? *owner != servicePath : !startsWith(path, servicePath + "/")) continue;
    auto text = objects.string(path, kGattCharacteristic, "UUID");
    auto uuid = text ? BluetoothUUID::parse(*text) : std::nullopt;
    if (!uuid || !wanted(uuids, *uuid)) continue;
    auto flags = objects.strings(path, kGattCharacteristic, "Flags").value_or(std::vector<std::string>{});
    found.emplace_back(path, std::make_shared<BluetoothCharacteristic>(
                                 *uuid, bluez::characteristicProperties(flags), service));
    attributes_.push_back({path, found.back().second});
  }
  deliver([found, service](BluezPeripheral& p, BluetoothPeripheralDelegate& delegate) {
    if (!p.owns(service)) return;  // rediscovered meanwhile
    std::vector<std::shared_ptr<BluetoothCharacteristic>> list;
    for (auto& [path, characteristic] : found) {
      list.push_back(characteristic);
      p.current_[path] = characteristic;
    }
    service->setCharacteristics(std::move(list));
    delegate.peripheralDidDiscoverCharacteristics(p.shared_from_this(), service, std::nullopt);
  });
}

// Notifications.

BluezPeripheral::Notify* BluezPeripheral::notifyChannel(const std::string& path, std::uint64_t serial) {
  auto it = notifies_.find(path);
  return it != notifies_.end() && it->second->serial == serial ? it->second.get() : nullptr;
}

void BluezPeripheral::notificationState(const std::shared_ptr<BluetoothCharacteristic>& characteristic, bool enabled,
                                        std::optional<BluetoothError> error) {
  deliver([characteristic, enabled, error](BluezPeripheral& p, BluetoothPeripheralDelegate& delegate) {
    // On an error the flag stays as it was: a failed start leaves it off, a failed stop leaves it
    // on.
    if (!error) characteristic->setNotifying(enabled);
    delegate.peripheralDidUpdateNotificationState(p.shared_from_this(), characteristic, error);
  });
}

// Channels are kept per path, so after a rediscovery turning notifications on again just marks the
// new object. Turning on tries a socket first where the daemon has the property for it, and
// StartNotify otherwise.
void BluezPeripheral::setNotifyValue(bool enabled, const std::shared_ptr<BluetoothCharacteristic>& characteristic) {
  auto central = central_.lock();
  if (!central || state_ != BluetoothPeripheralState::connected || !owns(characteristic)) return;
  auto path = pathOf(characteristic.get());
  auto it = notifies_.find(path);
  using Mode = Notify::Mode;
  if (enabled) {
    if (it != notifies_.end()) {
      // On already, or its answer is on the way.
      if (it->second->mode == Mode::socket || it->second->mode == Mode::properties)
        notificationState(characteristic, true, std::nullopt);
      return;
    }
    // AcquireNotify where the daemon offers it (NotifyAcquired is its sign).
    if (central->objects().boolean(path, kGattCharacteristic, "NotifyAcquired"))
      acquireNotify(path, characteristic);
    else
      startNotify(path, characteristic);
    return;
  }
  // StopNotify is called from here in properties mode alone. In the other cases the channel is
  // dropped and the client told at once: a late socket answer is discarded, and a late StartNotify
  // answer is undone when it comes.
  if (it == notifies_.end() || it->second->mode != Mode::properties) {
    // Closing the socket ends notifications; an answer still on its way finds no channel.
    if (it != notifies_.end()) notifies_.erase(it);
    notificationState(characteristic, false, std::nullopt);
    return;
  }
  it->second->mode = Mode::stopping;
  central->call(path, kGattCharacteristic, "StopNotify", nullptr, "()",
                [weak = weak_from_this(), epoch = epoch_, path, serial = it->second->serial, characteristic](
                    GVariant*, GUnixFDList*, const GError* e) {
                  auto self = weak.lock();
                  if (!self || self->epoch_ != epoch) return;
                  auto* channel = self->notifyChannel(path, serial);
                  if (!channel) return;
                  if (e) {
                    // The daemon goes on notifying, so values are taken again; while stopping they
                    // were ignored.
                    channel->mode = Mode::properties;
                    self->notificationState(characteristic, false, fromDBus(e));
                    return;
                  }
                  self->notifies_.erase(path);
                  self->notificationState(characteristic, false, std::nullopt);
                });
}

void BluezPeripheral::acquireNotify(const std::string& path,
                                    const std::shared_ptr<BluetoothCharacteristic>& characteristic) {
  auto central = central_.lock();
  auto serial = ++serial_;
  notifies_[path] = std::make_unique<Notify>(Notify::Mode::acquiring, serial);
  central->call(
      path, kGattCharacteristic, "AcquireNotify", noOptions(), "(hq)",
      [weak = weak_from_this(), epoch = epoch_, path, serial, characteristic](GVariant* reply, GUnixFDList* fds,
                                                                              const GError* e) {
        auto self = weak.lock();
        if (!self || self->epoch_ != epoch) return;
        auto* channel = self->notifyChannel(path, serial);
        // Nobody wants the socket any more. It stays in `fds`, which call() releases after this
        // reply, and that closes it.
        if (!channel) return;
        auto [fd, mtu] = e ? std::pair{-1, 0} : acquiredSocket(reply, fds);
        if (fd < 0) {
          // Replaces this channel with a new one under a new serial, so `channel` is gone after
          // the call.
          self->startNotify(path, characteristic);  // the daemon would not hand out a socket
          return;
        }
        channel->fd = fd;
        channel->mode = Notify::Mode::socket;
        if (mtu > 0) self->acquiredMtu_ = mtu;
        channel->watch = std::make_unique<FdWatch>(
            fd, static_cast<GIOCondition>(G_IO_IN | G_IO_HUP | G_IO_ERR),
            [raw = self.get(), path, serial](GIOCondition condition) {
              return raw->notificationsReadable(path, serial, condition);
            });
        self->notificationState(characteristic, true, std::nullopt);
      });
}

void BluezPeripheral::startNotify(const std::string& path,
                                  const std::shared_ptr<BluetoothCharacteristic>& characteristic) {
  auto central = central_.lock();
  if (!central) return;
  auto serial = ++serial_;
  notifies_[path] = std::make_unique<Notify>(Notify::Mode::starting, serial);
  central->call(path, kGattCharacteristic, "StartNotify", nullptr, "()",
                [weak = weak_from_this(), epoch = epoch_, path, serial, characteristic](GVariant*, GUnixFDList*,
                                                                                        const GError* e) {
                  auto self = weak.lock();
                  if (!self || self->epoch_ != epoch) return;
                  auto* channel = self->notifyChannel(path, serial);
                  if (!channel) {
                    // Turned off while it was starting (and not on again since): undo it.
                    auto central = self->central_.lock();
                    if (!e && central && !self->notifies_.count(path))
                      central->send(path, kGattCharacteristic, "StopNotify");
                    return;
                  }
                  if (e) {
                    self->notifies_.erase(path);
                    self->notificationState(characteristic, true, fromDBus(e));
                    return;
                  }
                  channel->mode = Notify::Mode::properties;
                  self->notificationState(characteristic, true, std::nullopt);
                });
}

// Drains the socket, one packet per notification, until it would block; returning true keeps the
// watch. A read of 0 bytes, another error or a hang-up without data closes the channel and ends
// the watch. Values already queued are read before a hang-up is acted on.
bool BluezPeripheral::notificationsReadable(const std::string& path, std::uint64_t serial, GIOCondition condition) {
  auto keep = shared_from_this();
  auto* channel = notifyChannel(path, serial);
  if (!channel) return false;
  if (condition & G_IO_IN) {
    for (;;) {
      std::uint8_t buffer[kLargestValue];
      iovec part{buffer, sizeof buffer};
      msghdr message{};
      message.msg_iov = &part;
      message.msg_iovlen = 1;
      ssize_t n = recvmsg(channel->fd, &message, MSG_DONTWAIT);
      if (n > 0) {
        if (!(message.msg_flags & MSG_TRUNC)) value(path, Bytes(buffer, buffer + n));
        continue;
      }
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return true;
      break;  // the daemon closed it: the connection is going
    }
  }
  notifies_.erase(path);
  return false;
}

// Whether the characteristic notifies is asked at delivery, not at arrival: a value still queued
// when the client has been told that notifications are off is dropped.
void BluezPeripheral::value(const std::string& path, Bytes bytes) {
  deliver([path, bytes = std::move(bytes)](BluezPeripheral& p, BluetoothPeripheralDelegate& delegate) {
    auto characteristic = p.characteristicAt(path);
    if (!characteristic || !characteristic->isNotifying()) return;
    characteristic->setValue(bytes);
    delegate.peripheralDidUpdateValue(p.shared_from_this(), characteristic, bytes, std::nullopt);
  });
}

void BluezPeripheral::characteristicChanged(const std::string& path, const Objects::Change& change) {
  auto central = central_.lock();
  if (!central) return;
  if (contains(change.properties, "WriteAcquired") &&
      central->objects().boolean(path, kGattCharacteristic, "WriteAcquired") != true)
    released(path);
  auto it = notifies_.find(path);
  if (it == notifies_.end() || it->second->mode != Notify::Mode::properties || !contains(change.properties, "Value"))
    return;
  if (auto bytes = central->objects().bytes(path, kGattCharacteristic, "Value")) value(path, std::move(*bytes));
}

// Writes.

void BluezPeripheral::writeValue(const Bytes& data, const std::shared_ptr<BluetoothCharacteristic>& characteristic,
                                 BluetoothWriteType type) {
  bool withResponse = type == BluetoothWriteType::withResponse;
  auto central = central_.lock();
  bool connected = central && state_ == BluetoothPeripheralState::connected;
  // While the central lives, a write with response is answered even when it cannot be made. The
  // report is posted directly, as deliver() would drop it if a connect or an end moved the epoch
  // first. A write without response just disappears.
  if (!connected || !owns(characteristic)) {
    if (!withResponse) return;
    auto report = connected ? error(BluetoothError::Code::failed, "not a characteristic of this peripheral")
                            : error(BluetoothError::Code::notConnected, "the peripheral is not connected");
    executor_.post([weak = weak_from_this(), characteristic, report] {
      auto self = weak.lock();
      if (!self || self->central_.expired()) return;
      if (auto delegate = self->delegate()) delegate->peripheralDidWriteValue(self, characteristic, report);
    });
    return;
  }
  auto path = pathOf(characteristic.get());
  if (withResponse)
    writeWithResponse(path, characteristic, data);
  else
    writeWithoutResponse(path, data);
}

void BluezPeripheral::writeWithResponse(const std::string& path,
                                        const std::shared_ptr<BluetoothCharacteristic>& characteristic,
                                        const Bytes& data) {
  auto id = ++serial_;
  answers_.push_back({id, characteristic});
  // BlueZ refuses WriteValue while a write socket of the characteristic is
  // held: close ours, and write once BlueZ says it let go (WriteAcquired false).
  if (auto it = writes_.find(path); it != writes_.end() && it->second->mode != Write::Mode::command) {
    // Opens the waiting list for the path. Say packet A is held while the socket is being acquired
    // and B wants a response: B waits here; when the socket arrives A is sent and the socket
    // closed; BlueZ then reports WriteAcquired false, and released() sends B.
    releasing_[path];
    if (it->second->mode == Write::Mode::socket) {
      flush(*it->second, path);  // what it took goes first
      writes_.erase(path);
    } else {
      it->second->release = true;  // closed as soon as it arrives
    }
  }
  // While a list exists, further writes with response join it, so none overtakes the ones already
  // waiting.
  if (auto waiting = releasing_.find(path); waiting != releasing_.end()) {
    waiting->second.emplace_back(id, data);
    return;
  }
  request(path, id, data);
}

// The central must be alive, as the pointer is not tested: callers hold it or run inside one of
// its callbacks.
void BluezPeripheral::request(const std::string& path, std::uint64_t id, const Bytes& data) {
  central_.lock()->call(path, kGattCharacteristic, "WriteValue", writeParameters(data, "request"), "()",
                        [weak = weak_from_this(), epoch = epoch_, id](GVariant*, GUnixFDList*, const GError* e) {
                          if (auto self = weak.lock()) self->writeAnswered(epoch, id, e);
                        });
}

void BluezPeripheral::released(const std::string& path) {
  auto waiting = releasing_.find(path);
  if (waiting == releasing_.end() || writes_.count(path)) return;
  auto writes = std::move(waiting->second);
  releasing_.erase(waiting);
  for (auto& [id, data] : writes) request(path, id, data);
}

// With writes 1, 2 and 3 out, an answer to 2 is merely noted; the answer to 1 then delivers 1 and
// 2 together, and 3 waits for its own. An answer from an earlier connection is ignored.
void BluezPeripheral::writeAnswered(std::uint64_t epoch, std::uint64_t id, const GError* e) {
  if (epoch != epoch_) return;
  for (auto& answer : answers_)
    if (answer.id == id) {
      answer.done = true;
      if (e) answer.error = fromDBus(e);
    }
  // Answered in the order of the writes, whatever order the replies take.
  while (!answers_.empty() && answers_.front().done) {
    auto answer = std::move(answers_.front());
    answers_.pop_front();
    deliver([answer](BluezPeripheral& p, BluetoothPeripheralDelegate& delegate) {
      delegate.peripheralDidWriteValue(p.shared_from_this(), answer.characteristic, answer.error);
    });
  }
}

BluezPeripheral::Write* BluezPeripheral::writeChannel(const std::string& path, std::uint64_t serial) {
  auto it = writes_.find(path);
  return it != writes_.end() && it->second->serial == serial ? it->second.get() : nullptr;
}

// The first write on a path opens the channel that later writes use. The outcome of these writes
// is not reported to the client, which has to pace itself by canSend and the ready call.
void BluezPeripheral::writeWithoutResponse(const std::string& path, const Bytes& data) {
  lastWritten_ = path;
  auto it = writes_.find(path);
  if (it == writes_.end()) {
    auto central = central_.lock();
    auto serial = ++serial_;
    // AcquireWrite where the daemon offers it (WriteAcquired is its sign).
    bool acquire = central->objects().boolean(path, kGattCharacteristic, "WriteAcquired").has_value();
    auto& write = *(writes_[path] = std::make_unique<Write>(acquire ? Write::Mode::acquiring : Write::Mode::command, serial));
    if (!acquire) {
      command(write, path, data);
      return;
    }
    write.held.push_back(data);
    central->call(
        path, kGattCharacteristic, "AcquireWrite", noOptions(), "(hq)",
        [weak = weak_from_this(), epoch = epoch_, path, serial](GVariant* reply, GUnixFDList* fds, const GError* e) {
          auto self = weak.lock();
          if (self && self->epoch_ == epoch) self->writeAcquired(path, serial, reply, fds, e);
        });
    return;
  }
  auto& write = *it->second;
  switch (write.mode) {
    case Write::Mode::acquiring:
      // Up to 16 packets are kept; a 17th that comes before the answer is dropped.
      if (write.held.size() < kHeldWrites) write.held.push_back(data);
      return;
    case Write::Mode::socket:
      if (write.blocked || !write.held.empty()) return;  // no room: lost, as canSend said
      switch (sendPacket(write.fd, data)) {
        case Sent::sent:
          sent(write, path);
          return;
        case Sent::full:
          write.blocked = true;
          sent(write, path);
          return;
        case Sent::broken:
          writes_.erase(it);  // the next write acquires a new socket
          return;
      }
      return;
    case Write::Mode::command:
      command(write, path, data);
      return;
  }
}

// Decides what the channel becomes once AcquireWrite is answered: closed if a write with response
// waits for it, command mode if there is no socket, socket mode otherwise. If the channel was
// dropped meanwhile, the descriptor stays in `fds` and is closed with it.
void BluezPeripheral::writeAcquired(const std::string& path, std::uint64_t serial, GVariant* reply, GUnixFDList* fds,
                                    const GError* e) {
  auto* write = writeChannel(path, serial);
  if (!write) return;
  auto [fd, mtu] = e ? std::pair{-1, 0} : acquiredSocket(reply, fds);
  if (write->release) {
    if (fd >= 0) {
      write->fd = fd;
      flush(*write, path);  // what it took goes first
      writes_.erase(path);
      return;  // the writes with response follow BlueZ's letting go
    }
    // The order counts: released() does nothing while the path still has a channel.
    writes_.erase(path);
    released(path);  // BlueZ never held it
    return;
  }
  if (fd < 0) {
    // No socket: WriteValue "command" carries them.
    write->mode = Write::Mode::command;
    auto held = std::move(write->held);
    write->held.clear();
    for (auto& data : held) command(*write, path, data);
    ready();
    return;
  }
  int size = kWriteSocketBuffer;
  setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &size, sizeof size);
  write->fd = fd;
  write->mode = Write::Mode::socket;
  if (mtu > 0) acquiredMtu_ = mtu;
  flush(*write, path);
}

// Counts a call that awaits its reply. The ready call comes when the count falls from 4 to 3: with
// 6 calls out, after held packets were turned into calls, two replies bring it to 4 and the third
// reports ready. Errors in the replies are ignored.
void BluezPeripheral::command(Write& write, const std::string& path, const Bytes& data) {
  ++write.inFlight;
  central_.lock()->call(path, kGattCharacteristic, "WriteValue", writeParameters(data, "command"), "()",
                        [weak = weak_from_this(), epoch = epoch_, path, serial = write.serial](
                            GVariant*, GUnixFDList*, const GError*) {
                          auto self = weak.lock();
                          if (!self || self->epoch_ != epoch) return;
                          auto* write = self->writeChannel(path, serial);
                          if (!write) return;
                          // Writes without response are never answered; only the pace changes.
                          if (write->inFlight-- == kCommandWindow) self->ready();
                        });
}

// After a packet went into the socket: when the socket has no more room,
// canSend turns false until it has.
void BluezPeripheral::sent(Write& write, const std::string& path) {
  // Nothing to do while there is room. Otherwise the channel gets one watch, and writableAgain()
  // lifts the block when it fires; a watch that is already set serves for later packets too.
  if (!write.blocked && writable(write.fd)) return;
  write.blocked = true;
  if (write.watch) return;
  write.watch = std::make_unique<FdWatch>(write.fd, static_cast<GIOCondition>(G_IO_OUT | G_IO_HUP | G_IO_ERR),
                                          [raw = this, path, serial = write.serial](GIOCondition condition) {
                                            return raw->writableAgain(path, serial, condition);
                                          });
}

// Sends held packets in order and removes each after it went out. A broken socket erases the
// channel, so after this call the caller must not touch `write` again. Ready is reported when
// everything fitted and room is left.
void BluezPeripheral::flush(Write& write, const std::string& path) {
  while (!write.held.empty()) {
    switch (sendPacket(write.fd, write.held.front())) {
      case Sent::sent:
        write.held.pop_front();
        break;
      case Sent::full:
        write.blocked = true;
        sent(write, path);
        return;
      case Sent::broken:
        writes_.erase(path);
        return;
    }
  }
  sent(write, path);
  if (!write.blocked) ready();
}

// Runs once per watch: it returns false, and sent() sets a new watch if the socket is still or
// again full. For that the old watch must be reset first, as sent() keeps one that exists. A
// hang-up drops the channel, and the next write opens another.
bool BluezPeripheral::writableAgain(const std::string& path, std::uint64_t serial, GIOCondition condition) {
  auto keep = shared_from_this();
  auto* write = writeChannel(path, serial);
  if (!write) return false;
  write->watch.reset();  // this watch: dispatch keeps the source alive until we return
  if (condition & (G_IO_HUP | G_IO_ERR)) {
    writes_.erase(path);
    return false;
  }
  write->blocked = false;
  flush(*write, path);
  return false;
}

void BluezPeripheral::ready() {
  deliver([](BluezPeripheral& p, BluetoothPeripheralDelegate& delegate) {
    delegate.peripheralIsReadyToSendWriteWithoutResponse(p.shared_from_this());
  });
}

// Judges by the path written last, because the question names no characteristic. With no channel
// there the answer is yes, as a first write has to be let through to open one. During acquiring it
// is no, since the packet that opened the channel is still held.
bool BluezPeripheral::canSendWriteWithoutResponse() const {
  if (state_ != BluetoothPeripheralState::connected) return false;
  auto it = writes_.find(lastWritten_);
  if (it == writes_.end()) return true;
  auto& write = *it->second;
  switch (write.mode) {
    case Write::Mode::acquiring:
      return write.held.empty();
    case Write::Mode::socket:
      return !write.blocked && write.held.empty();
    case Write::Mode::command:
      return write.inFlight < kCommandWindow;
  }
  return false;
}

// Without response a value must fit one packet: the MTU less 3 bytes for the attribute protocol's
// opcode and handle. An MTU of 247 gives 244, the minimum of 23 gives 20, and a smaller reported
// value is raised to 23 first. The MTU of an acquired socket is preferred to the one in the
// mirror.
int BluezPeripheral::maximumWriteValueLength(BluetoothWriteType type) const {
  if (type == BluetoothWriteType::withResponse) return kLongWriteLength;
  auto mtu = acquiredMtu_;
  auto central = central_.lock();
  if (!mtu && central && !path_.empty()) {
    // The connection's MTU, which each characteristic of the device reports.
    auto& objects = central->objects();
    for (auto& path : objects.paths(kGattCharacteristic))
      if (startsWith(path, path_ + "/"))
        if (auto value = objects.uint16(path, kGattCharacteristic, "MTU")) {
          mtu = *value;
          break;
        }
  }
  return std::max(mtu.value_or(kDefaultMtu), kDefaultMtu) - 3;
}

// ---------------------------------------------------------------------------
// Central

void BluezCentral::start() {
  std::string address = shared_->address;
  if (address.empty()) {
    gchar* system = g_dbus_address_get_for_bus_sync(G_BUS_TYPE_SYSTEM, nullptr, nullptr);
    address = system ? system : "";
    g_free(system);
  }
  if (address.empty()) {
    busFailed_ = true;
    updateState();
    return;
  }
  // A connection of its own, not the process-wide shared one, so the destructor can close it
  // without touching other users of the bus.
  g_dbus_connection_new_for_address(
      address.c_str(),
      static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                        G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
      nullptr, cancel_, &BluezCentral::busReady, box());
}

void BluezCentral::busReady(GObject*, GAsyncResult* result, gpointer data) {
  std::unique_ptr<std::weak_ptr<BluezCentral>> weak(static_cast<std::weak_ptr<BluezCentral>*>(data));
  GError* e = nullptr;
  GDBusConnection* bus = g_dbus_connection_new_for_address_finish(result, &e);
  auto self = weak->lock();
  if (e) g_error_free(e);
  if (!self) {
    if (bus) g_object_unref(bus);
    return;
  }
  if (!bus) {
    self->busFailed_ = true;
    self->updateState();
    return;
  }
  self->busOpened(bus);
}

void BluezCentral::busOpened(GDBusConnection* bus) {
  bus_ = bus;
  g_dbus_connection_set_exit_on_close(bus_, FALSE);
  closedHandler_ = g_signal_connect_data(
      bus_, "closed", G_CALLBACK(&BluezCentral::closed), box(),
      [](gpointer data, GClosure*) { freeBox<std::weak_ptr<BluezCentral>>(data); }, static_cast<GConnectFlags>(0));
  // Subscribed before the name watch, whose callback asks for the objects: a change made between
  // the answer to that request and a later subscription would be missed.
  subscriptions_[0] =
      g_dbus_connection_signal_subscribe(bus_, bluez::kService, kObjectManager, nullptr, "/", nullptr,
                                         G_DBUS_SIGNAL_FLAGS_NONE, &BluezCentral::signalled, box(),
                                         &freeBox<std::weak_ptr<BluezCentral>>);
  subscriptions_[1] =
      g_dbus_connection_signal_subscribe(bus_, bluez::kService, kProperties, "PropertiesChanged", nullptr, nullptr,
                                         G_DBUS_SIGNAL_FLAGS_NONE, &BluezCentral::signalled, box(),
                                         &freeBox<std::weak_ptr<BluezCentral>>);
  watch_ = g_bus_watch_name_on_connection(bus_, bluez::kService, G_BUS_NAME_WATCHER_FLAGS_NONE,
                                          &BluezCentral::appeared, &BluezCentral::vanished, box(),
                                          &freeBox<std::weak_ptr<BluezCentral>>);
}

BluezCentral::~BluezCentral() {
  // Connections and discovery are given up at the daemon first, while the bus still serves.
  // radioLost() then ends each peripheral without a report, as the central that would pass it on
  // is going.
  for (auto& peripheral : peripherals_) {
    if (peripheral->state() != BluetoothPeripheralState::disconnected && !peripheral->path().empty())
      send(peripheral->path(), kDevice, "Disconnect");
    peripheral->radioLost();
  }
  if (discovering_) send(adapter_, kAdapter, "StopDiscovery");
  g_cancellable_cancel(cancel_);
  g_object_unref(cancel_);
  if (!bus_) return;
  if (watch_) g_bus_unwatch_name(watch_);
  for (auto id : subscriptions_)
    if (id) g_dbus_connection_signal_unsubscribe(bus_, id);
  if (closedHandler_) g_signal_handler_disconnect(bus_, closedHandler_);
  // The calls above must leave before the connection closes.
  g_dbus_connection_flush(
      bus_, nullptr,
      [](GObject* source, GAsyncResult* result, gpointer) {
        // The central is gone by now, so the callback works from the source alone. It gives up the
        // reference that busOpened() took.
        auto* bus = G_DBUS_CONNECTION(source);
        g_dbus_connection_flush_finish(bus, result, nullptr);
        g_dbus_connection_close(bus, nullptr, nullptr, nullptr);
        g_object_unref(bus);
      },
      nullptr);
}

// The reply comes on a later turn in both branches, so a caller can finish its own changes before
// it runs. Its arguments belong to this function and are released when it returns: what it wants
// to keep, it must copy or reference.
void BluezCentral::call(const std::string& path, const char* interface, const char* method, GVariant* parameters,
                        const char* replyType, Reply reply, int timeout) {
  if (!bus_ || owner_.empty()) {
    if (parameters) g_variant_unref(g_variant_ref_sink(parameters));
    executor().post([weak = weak_from_this(), reply = std::move(reply)] {
      if (!weak.lock()) return;
      GError* e = g_error_new_literal(G_DBUS_ERROR, G_DBUS_ERROR_SERVICE_UNKNOWN, "org.bluez is not running");
      reply(nullptr, nullptr, e);
      g_error_free(e);
    });
    return;
  }
  struct Pending {
    std::weak_ptr<BluezCentral> owner;
    Reply reply;
  };
  auto* pending = new Pending{weak_from_this(), std::move(reply)};
  auto done = [](GObject* source, GAsyncResult* result, gpointer data) {
    std::unique_ptr<Pending> pending(static_cast<Pending*>(data));
    GUnixFDList* fds = nullptr;
    GError* e = nullptr;
    GVariant* answer = g_dbus_connection_call_with_unix_fd_list_finish(G_DBUS_CONNECTION(source), &fds, result, &e);
    bool cancelled = e && g_error_matches(e, G_IO_ERROR, G_IO_ERROR_CANCELLED);
    if (auto owner = pending->owner.lock(); owner && !cancelled) pending->reply(answer, fds, e);
    if (answer) g_variant_unref(answer);
    if (fds) g_object_unref(fds);
    if (e) g_error_free(e);
  };
  // Addressed to the daemon we listen to, never to whoever owns the name next.
  g_dbus_connection_call_with_unix_fd_list(bus_, owner_.c_str(), path.c_str(), interface, method, parameters,
                                           replyType ? G_VARIANT_TYPE(replyType) : nullptr, G_DBUS_CALL_FLAGS_NONE,
                                           timeout, nullptr, cancel_, done, pending);
}

// For calls whose outcome does not matter: errors are not seen, and with no daemon or no path
// nothing is sent.
void BluezCentral::send(const std::string& path, const char* interface, const char* method, GVariant* parameters) {
  if (!bus_ || owner_.empty() || path.empty()) {
    if (parameters) g_variant_unref(g_variant_ref_sink(parameters));
    return;
  }
  g_dbus_connection_call(bus_, owner_.c_str(), path.c_str(), interface, method, parameters, nullptr,
                         G_DBUS_CALL_FLAGS_NONE, -1, nullptr, nullptr, nullptr);
}

// The daemon.

void BluezCentral::appeared(GDBusConnection*, const gchar*, const gchar* owner, gpointer data) {
  if (auto self = unbox(data)) self->daemonAppeared(owner);
}

void BluezCentral::vanished(GDBusConnection*, const gchar*, gpointer data) {
  if (auto self = unbox(data)) self->daemonGone();
}

void BluezCentral::closed(GDBusConnection*, gboolean, GError*, gpointer data) {
  if (auto self = unbox(data)) self->daemonGone();
}

// A daemon that was replaced without a gap is first treated as gone, so old paths and connections
// do not carry over. owner_ is set before the call, because call() addresses it. Until the answer
// is in, loaded_ is false and signals are ignored.
void BluezCentral::daemonAppeared(const std::string& owner) {
  if (owner == owner_) return;
  if (!owner_.empty()) daemonGone();
  owner_ = owner;
  everSeen_ = true;
  loaded_ = loadFailed_ = false;
  objects_.clear();
  call("/", kObjectManager, "GetManagedObjects", nullptr, "(a{oa{sa{sv}}})",
       [weak = weak_from_this(), owner](GVariant* reply, GUnixFDList*, const GError* e) {
         if (auto self = weak.lock()) self->loaded(owner, reply, e);
       });
}

void BluezCentral::loaded(const std::string& owner, GVariant* reply, const GError* e) {
  if (owner != owner_) return;  // an answer of a daemon that has gone since
  if (e) {
    if (errorName(e) == "org.freedesktop.DBus.Error.AccessDenied") accessDenied_ = shared_->denied = true;
    loadFailed_ = true;
    updateState();
    return;
  }
  GVariant* managed = g_variant_get_child_value(reply, 0);
  loadFailed_ = !objects_.load(managed);
  g_variant_unref(managed);
  loaded_ = !loadFailed_;
  identifiers_.clear();
  // The order counts. Identifiers and paths depend on the adapter, so it is chosen first; the
  // state is computed next, because rebind() ends in syncDiscovery(), which asks for it.
  chooseAdapter();
  updateState();
  rebind();
}

void BluezCentral::daemonGone() {
  owner_.clear();
  loaded_ = false;
  objects_.clear();
  identifiers_.clear();
  adapter_.clear();
  discovering_ = false;  // the daemon's sessions went with it
  // Comes before the paths are cleared: if the radio was on, this ends the connections without a
  // report for each, and bind() below then just empties the paths. The other way round each would
  // report a disconnect through drop().
  updateState();
  for (auto& peripheral : peripherals_) peripheral->bind("");
}

// The checks go from the most basic cause to the radio itself. A daemon that was never seen gives
// unsupported, one that has gone gives resetting. While a new one loads the last result stands, so
// a restart shows as resetting and then directly as the new state.
BluetoothState BluezCentral::computeState() const {
  if (accessDenied_) return BluetoothState::unauthorized;
  if (busFailed_) return BluetoothState::unsupported;
  if (owner_.empty()) return everSeen_ ? BluetoothState::resetting : BluetoothState::unsupported;
  if (loadFailed_) return BluetoothState::unsupported;
  if (!loaded_) return computed_;  // the daemon's objects are on their way
  if (adapter_.empty()) return BluetoothState::unsupported;
  // PowerState turns "on-disabling" before the connections go down, Powered only after.
  if (auto power = objects_.string(adapter_, kAdapter, "PowerState"))
    return *power == "on" ? BluetoothState::poweredOn : BluetoothState::poweredOff;
  return objects_.boolean(adapter_, kAdapter, "Powered") == true ? BluetoothState::poweredOn
                                                                  : BluetoothState::poweredOff;
}

void BluezCentral::updateState() {
  auto state = computeState();
  // Compared with the latest state posted, not the one delivered, so a change is posted once and
  // quick changes each reach the delegate in order.
  if (state == computed_) return;
  bool wasOn = computed_ == BluetoothState::poweredOn;
  computed_ = state;
  if (wasOn) {
    // Connections end with the radio, reported by the state alone.
    if (discovering_) send(adapter_, kAdapter, "StopDiscovery");
    discovering_ = false;
    for (auto& peripheral : peripherals_) peripheral->radioLost();
  }
  // state_ changes on the turn in which the delegate hears of it, while computed_ has already
  // changed. Scanning ends with the radio and does not resume on its own.
  executor().post([weak = weak_from_this(), state] {
    auto self = weak.lock();
    if (!self) return;
    self->state_ = state;
    if (state != BluetoothState::poweredOn) self->scanning_ = false;
    if (auto delegate = self->delegate()) delegate->centralManagerDidUpdateState(*self);
  });
}

// Takes the first adapter listed. With another adapter the cached identifiers no longer hold, and
// the discovery session that was held belonged to the old one.
void BluezCentral::chooseAdapter() {
  auto adapters = objects_.paths(kAdapter);
  std::string chosen = adapters.empty() ? std::string() : adapters.front();
  if (chosen == adapter_) return;
  adapter_ = chosen;
  identifiers_.clear();
  discovering_ = false;
}

// Gives each peripheral the path its identifier has now, or none. It walks a copy, so the loop
// does not depend on what bind() sets off.
void BluezCentral::rebind() {
  auto peripherals = peripherals_;
  for (auto& peripheral : peripherals) peripheral->bind(devicePathFor(peripheral->identifier()).value_or(""));
  syncDiscovery();
}

// Signals.

void BluezCentral::signalled(GDBusConnection*, const gchar* sender, const gchar* path, const gchar* interface,
                             const gchar* member, GVariant* parameters, gpointer data) {
  if (auto self = unbox(data)) self->signal(sender ? sender : "", path, interface, member, parameters);
}

void BluezCentral::signal(const std::string& sender, const std::string& path, const std::string& interface,
                          const std::string& member, GVariant* parameters) {
  // Only the daemon we listen to, and only once its objects are here: the
  // GetManagedObjects answer already holds what came before it.
  if (!loaded_ || sender != owner_) return;
  if (interface == kObjectManager && member == "InterfacesAdded")
    interfacesAdded(parameters);
  else if (interface == kObjectManager && member == "InterfacesRemoved")
    interfacesRemoved(parameters);
  else if (interface == kProperties && member == "PropertiesChanged")
    propertiesChanged(path, parameters);
}

void BluezCentral::interfacesAdded(GVariant* parameters) {
  auto change = objects_.interfacesAdded(parameters);
  if (!change) return;
  if (contains(change->interfaces, kAdapter)) {
    chooseAdapter();
    updateState();
    rebind();
  }
  if (contains(change->interfaces, kDevice) && onAdapter(change->path)) {
    // A peripheral that is connecting and waits for this device gets its path here and sends its
    // Connect call from within bind().
    if (auto identifier = identifierOf(change->path))
      for (auto& peripheral : peripherals_)
        if (peripheral->identifier() == *identifier) peripheral->bind(change->path);
    considerReport(change->path, true);
  }
}

void BluezCentral::interfacesRemoved(GVariant* parameters) {
  auto change = objects_.interfacesRemoved(parameters);
  if (!change) return;
  if (contains(change->interfaces, kDevice)) {
    if (auto peripheral = boundTo(change->path)) {
      // A connected peripheral reports its loss here, a connecting one goes back to waiting. A
      // count of 2 below means that the list and this local variable hold it and no client does.
      peripheral->bind("");
      // Nobody holds it and the daemon forgot the device: no one can tell it
      // went, and a day of scans in a busy place does not pile up.
      if (peripheral->state() == BluetoothPeripheralState::disconnected && peripheral.use_count() == 2)
        std::erase(peripherals_, peripheral);
    }
    identifiers_.erase(change->path);
  }
  if (contains(change->interfaces, kAdapter) && change->path == adapter_) {
    chooseAdapter();
    updateState();
    rebind();
  }
}

void BluezCentral::propertiesChanged(const std::string& path, GVariant* parameters) {
  auto change = objects_.propertiesChanged(path, parameters);
  if (!change) return;
  const auto& interface = change->interfaces.front();
  if (interface == kAdapter && path == adapter_) {
    if (contains(change->properties, "Powered") || contains(change->properties, "PowerState")) updateState();
  } else if (interface == kDevice) {
    if (auto peripheral = boundTo(path)) peripheral->deviceChanged(*change);
    // A fresh signal strength or advertising data: the device was just heard.
    bool sighting = contains(change->properties, "RSSI") || contains(change->properties, "ManufacturerData") ||
                    contains(change->properties, "ServiceData");
    if (onAdapter(path)) considerReport(path, sighting);
  } else if (interface == kGattCharacteristic) {
    for (auto& peripheral : peripherals_)
      if (!peripheral->path().empty() && startsWith(path, peripheral->path() + "/"))
        peripheral->characteristicChanged(path, *change);
  }
}

// Devices and peripherals.

bool BluezCentral::onAdapter(const std::string& devicePath) const {
  if (adapter_.empty()) return false;
  auto adapter = objects_.objectPath(devicePath, kDevice, "Adapter");
  return adapter ? *adapter == adapter_ : startsWith(devicePath, adapter_ + "/");
}

// Derived from the addresses of adapter and device, not from the device's path. A device without
// an address has no identifier and is neither reported nor found. That outcome is not cached, so a
// later call tries again.
std::optional<std::string> BluezCentral::identifierOf(const std::string& devicePath) {
  if (auto it = identifiers_.find(devicePath); it != identifiers_.end()) return it->second;
  auto address = objects_.string(devicePath, kDevice, "Address");
  if (!address || address->empty()) return std::nullopt;
  auto adapterAddress = objects_.string(adapter_, kAdapter, "Address").value_or(adapter_);
  return identifiers_[devicePath] = bluez::peripheralIdentifier(adapterAddress, *address);
}

std::optional<std::string> BluezCentral::devicePathFor(const std::string& identifier) {
  for (auto& path : objects_.paths(kDevice))
    if (onAdapter(path) && identifierOf(path) == identifier) return path;
  return std::nullopt;
}

// Turns a peripheral from the client into ours; one of another central, or one that was let go,
// gives null and the request is ignored.
std::shared_ptr<BluezPeripheral> BluezCentral::own(const std::shared_ptr<BluetoothPeripheral>& peripheral) const {
  for (auto& p : peripherals_)
    if (p == peripheral) return p;
  return nullptr;
}

// One object per identifier for as long as the list holds it, so scans, retrievals and connections
// meet the same one. bind() on a new, disconnected peripheral just stores the path.
std::shared_ptr<BluezPeripheral> BluezCentral::peripheralFor(const std::string& identifier) {
  for (auto& p : peripherals_)
    if (p->identifier() == identifier) return p;
  auto peripheral = std::make_shared<BluezPeripheral>(weak_from_this(), executor(), identifier);
  peripherals_.push_back(peripheral);
  peripheral->bind(devicePathFor(identifier).value_or(""));
  return peripheral;
}

std::shared_ptr<BluezPeripheral> BluezCentral::boundTo(const std::string& devicePath) const {
  for (auto& p : peripherals_)
    if (p->path() == devicePath) return p;
  return nullptr;
}

std::vector<std::shared_ptr<BluetoothPeripheral>> BluezCentral::retrievePeripherals(
    const std::vector<std::string>& identifiers) {
  std::vector<std::shared_ptr<BluetoothPeripheral>> found;
  for (auto& text : identifiers) {
    // Texts that are no UUID and devices the daemon does not list are skipped, so the result can
    // be shorter than the request.
    auto identifier = canonicalUUIDText(text);
    if (identifier && devicePathFor(*identifier)) found.push_back(peripheralFor(*identifier));
  }
  return found;
}

// Ignored without a report when the radio is not usable or the peripheral is not ours. Cancelling
// below does not ask for the radio.
void BluezCentral::connect(const std::shared_ptr<BluetoothPeripheral>& peripheral) {
  if (auto p = own(peripheral); p && usable()) p->startConnect();
}

void BluezCentral::cancelPeripheralConnection(const std::shared_ptr<BluetoothPeripheral>& peripheral) {
  if (auto p = own(peripheral)) p->cancel();
}

// Scanning.

BluetoothAdvertisement BluezCentral::advertisementOf(const std::string& devicePath) const {
  BluetoothAdvertisement advertisement;
  advertisement.localName = objects_.string(devicePath, kDevice, "Name");
  advertisement.manufacturerData = bluez::manufacturerData(objects_.raw(devicePath, kDevice, "ManufacturerData"));
  if (auto texts = objects_.strings(devicePath, kDevice, "UUIDs")) advertisement.serviceUUIDs = bluez::uuids(*texts);
  return advertisement;
}

void BluezCentral::considerReport(const std::string& devicePath, bool sighting) {
  if (!scanning_ || !usable()) return;
  auto identifier = identifierOf(devicePath);
  if (!identifier) return;
  auto advertisement = advertisementOf(devicePath);
  auto last = reported_.find(*identifier);
  // The first report in a scan needs a sighting, so a device the daemon merely remembers is not
  // reported. After that a change in the advertisement is enough: a first RSSI reports, a second
  // with the same data does not, a name that arrives later does.
  if (last == reported_.end() ? !sighting : sameAdvertisement(last->second, advertisement)) return;
  reported_[*identifier] = advertisement;
  // Weak in the posted report, so that it does not add to the owners that interfacesRemoved()
  // counts.
  std::weak_ptr<BluezPeripheral> peripheral = peripheralFor(*identifier);
  auto rssi = bluez::signalStrength(objects_.int16(devicePath, kDevice, "RSSI"));
  executor().post([weak = weak_from_this(), scan = scan_, peripheral, advertisement, rssi] {
    auto self = weak.lock();
    auto p = peripheral.lock();
    if (!self || !p || !self->scanning_ || self->scan_ != scan) return;  // never after stopScan
    if (auto delegate = self->delegate()) delegate->centralManagerDidDiscover(*self, p, advertisement, rssi);
  });
}

void BluezCentral::scanForPeripherals() {
  if (!usable()) return;
  scanning_ = true;
  // A new number voids reports still posted from an earlier scan, and with reported_ empty each
  // device can be reported afresh.
  ++scan_;
  reported_.clear();
  bool running = objects_.boolean(adapter_, kAdapter, "Discovering") == true;
  syncDiscovery();
  // A discovery that runs already (another program's, or a connect's) keeps
  // the signal strength of what it heard fresh: those devices are in range.
  if (running)
    for (auto& path : objects_.paths(kDevice))
      if (onAdapter(path) && objects_.int16(path, kDevice, "RSSI")) considerReport(path, true);
}

void BluezCentral::stopScan() {
  scanning_ = false;
  // The daemon's discovery goes on if a peripheral is still waiting for its device.
  syncDiscovery();
}

// Keeps one discovery session for two needs, a scan and a connect to a device the daemon does not
// list. A change in either must be followed by a call here; it acts when the need differs from
// what is held, so starts and stops stay paired.
void BluezCentral::syncDiscovery() {
  bool want = scanning_ && usable();
  for (auto& peripheral : peripherals_) want = want || (usable() && peripheral->waitingForDevice());
  if (want == discovering_) return;
  discovering_ = want;
  if (!want) {
    send(adapter_, kAdapter, "StopDiscovery");
    return;
  }
  GVariantBuilder filter;
  g_variant_builder_init(&filter, G_VARIANT_TYPE("a{sv}"));
  g_variant_builder_add(&filter, "{sv}", "Transport", g_variant_new_string("le"));
  g_variant_builder_add(&filter, "{sv}", "DuplicateData", g_variant_new_boolean(FALSE));
  // Sent back to back: the daemon takes them in this order.
  send(adapter_, kAdapter, "SetDiscoveryFilter", g_variant_new("(a{sv})", &filter));
  send(adapter_, kAdapter, "StartDiscovery");
}

// ---------------------------------------------------------------------------
// Layer

BluezBluetooth::BluezBluetooth(std::string busAddress, Executor& executor)
    : shared_(std::make_shared<Shared>(std::move(busAddress), executor)) {}

BluezBluetooth::~BluezBluetooth() = default;

std::shared_ptr<BluetoothCentral> BluezBluetooth::makeCentral(std::weak_ptr<BluetoothCentralDelegate> delegate) {
  auto central = std::make_shared<BluezCentral>(shared_, std::move(delegate));
  central->start();
  return central;
}

BluetoothAuthorization BluezBluetooth::authorization() const {
  return shared_->denied ? BluetoothAuthorization::denied : BluetoothAuthorization::allowedAlways;
}

}  // namespace platform
