/*
 * Lists USB devices, reports their arrival and departure, and can set the first configuration of
 * one. Listing and watching both go through describe, which turns a udev device into a UsbDevice
 * or rejects it, so the two give the same fields and the same id. Setting a configuration runs on
 * a LibusbAccess handed to configureFirst; the bus number and address that readConfiguration
 * stores are what open searches for, so the read has to come first. A watch owns a thread that
 * waits on netlink and posts add and remove events to the main executor, where the handler runs.
 */
#include "platform/linux/UdevUsbRegistry.h"

#include <libudev.h>
#include <libusb.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <thread>

#include "platform/runtime/Executor.h"

namespace platform {

namespace {

// udev objects are reference counted, so each overload drops one reference; UdevPtr picks the
// right one by type.
struct UdevDeleter {
  void operator()(udev* u) const { udev_unref(u); }
  void operator()(udev_device* d) const { udev_device_unref(d); }
  void operator()(udev_enumerate* e) const { udev_enumerate_unref(e); }
  void operator()(udev_monitor* m) const { udev_monitor_unref(m); }
};
template <class T>
using UdevPtr = std::unique_ptr<T, UdevDeleter>;

// Reads one to four hexadecimal digits of either case, so the value cannot exceed 0xffff and the
// final cast loses nothing. For "1a2" it goes 1, 1*16+10 = 26, 26*16+2 = 418 = 0x1a2. Empty,
// longer or non-hex text gives nullopt, not a partial value.
std::optional<std::uint16_t> parseHex16(const char* text, std::size_t length) {
  if (!text || length == 0 || length > 4) return std::nullopt;
  unsigned value = 0;
  for (std::size_t i = 0; i < length; ++i) {
    char c = text[i];
    int digit = c >= '0' && c <= '9' ? c - '0' : c >= 'a' && c <= 'f' ? c - 'a' + 10 : c >= 'A' && c <= 'F' ? c - 'A' + 10 : -1;
    if (digit < 0) return std::nullopt;
    value = value * 16 + static_cast<unsigned>(digit);
  }
  return static_cast<std::uint16_t>(value);
}

std::optional<std::uint16_t> parseHex16(const char* text) { return text ? parseHex16(text, std::strlen(text)) : std::nullopt; }

// A sysfs attribute, or the same value from the device's udev properties (all
// that is left of a device that went away).
const char* attribute(udev_device* device, const char* sysattr, const char* property) {
  const char* value = udev_device_get_sysattr_value(device, sysattr);
  return value ? value : udev_device_get_property_value(device, property);
}

// sysfs leaves the value empty for an unconfigured device, and a removed device may have none, so
// null, empty and "0" all count as not configured.
bool isConfigured(const char* configurationValue) {
  return configurationValue && *configurationValue && std::strcmp(configurationValue, "0") != 0;
}

std::optional<UsbDevice> describe(udev_device* device) {
  const char* devtype = udev_device_get_devtype(device);
  if (!devtype || std::strcmp(devtype, "usb_device") != 0) return std::nullopt;
  UsbDevice info;
  info.id = udev_device_get_syspath(device);
  auto vendor = parseHex16(attribute(device, "idVendor", "ID_VENDOR_ID"));
  auto product = parseHex16(attribute(device, "idProduct", "ID_MODEL_ID"));
  if (!vendor || !product) {
    // PRODUCT=vendor/product/release, hexadecimal without leading zeros.
    const char* triple = udev_device_get_property_value(device, "PRODUCT");
    const char* slash = triple ? std::strchr(triple, '/') : nullptr;
    const char* second = slash ? std::strchr(slash + 1, '/') : nullptr;
    if (!second) return std::nullopt;
    // For "1a2/b3c4/100" the first slash is at index 3 and the second at 8, so the lengths are 3
    // and 8-3-1 = 4, giving 0x01a2 and 0xb3c4. The length form of parseHex16 is needed because
    // neither part ends in a null byte.
    vendor = parseHex16(triple, static_cast<std::size_t>(slash - triple));
    product = parseHex16(slash + 1, static_cast<std::size_t>(second - slash - 1));
    if (!vendor || !product) return std::nullopt;
  }
  info.vendorID = *vendor;
  info.productID = *product;
  if (const char* serial = attribute(device, "serial", "ID_SERIAL_SHORT")) info.serialNumber = serial;
  info.configured = isConfigured(udev_device_get_sysattr_value(device, "bConfigurationValue"));
  return info;
}

// The device behind a sysfs path: bConfigurationValue from sysfs, the rest
// through libusb, found by bus number and address.
class LibusbAccess final : public UsbConfigurationAccess {
 public:
  explicit LibusbAccess(std::string syspath) : syspath_(std::move(syspath)) {}
  // The handle goes first, then the device reference, then the context, since libusb needs handles
  // closed and devices released before libusb_exit. Each is checked because open may have failed
  // part way or not run.
  ~LibusbAccess() override {
    close();
    if (device_) libusb_unref_device(device_);
    if (context_) libusb_exit(context_);
  }

  static int number(const char* text) { return text ? std::atoi(text) : 0; }

  int readConfiguration(int& value) override {
    UdevPtr<udev> u(udev_new());
    if (!u) return UsbResult::other;
    UdevPtr<udev_device> d(udev_device_new_from_syspath(u.get(), syspath_.c_str()));
    if (!d || !describe(d.get())) return UsbResult::noDevice;
    const char* text = udev_device_get_sysattr_value(d.get(), "bConfigurationValue");
    value = isConfigured(text) ? std::atoi(text) : 0;
    bus_ = number(udev_device_get_sysattr_value(d.get(), "busnum"));
    address_ = number(udev_device_get_sysattr_value(d.get(), "devnum"));
    return UsbResult::success;
  }

  // Expects bus_ and address_ from readConfiguration; they start at 0. On failure, a context and
  // device obtained so far stay with the object until the destructor.
  int open() override {
    if (int result = libusb_init(&context_); result != 0) {
      context_ = nullptr;
      return result;
    }
    libusb_device** list = nullptr;
    ssize_t count = libusb_get_device_list(context_, &list);
    if (count < 0) return static_cast<int>(count);
    for (ssize_t i = 0; i < count; ++i)
      if (libusb_get_bus_number(list[i]) == bus_ && libusb_get_device_address(list[i]) == address_)
        device_ = libusb_ref_device(list[i]);
    // The 1 drops the list's reference on each device; the extra reference taken in the loop keeps
    // the match alive.
    libusb_free_device_list(list, 1);
    if (!device_) return UsbResult::noDevice;
    return libusb_open(device_, &handle_);
  }

  int readOpenedConfiguration(int& value) override { return libusb_get_configuration(handle_, &value); }

  int firstConfigurationValue(int& value) override {
    libusb_config_descriptor* descriptor = nullptr;
    if (int result = libusb_get_config_descriptor(device_, 0, &descriptor); result != 0) return result;
    // Setting a configuration takes this value from the descriptor, not the index 0 used to fetch
    // it.
    value = descriptor->bConfigurationValue;
    libusb_free_config_descriptor(descriptor);
    return UsbResult::success;
  }

  int setConfiguration(int value) override { return libusb_set_configuration(handle_, value); }

  void close() override {
    if (handle_) libusb_close(handle_);
    handle_ = nullptr;
  }

 private:
  std::string syspath_;
  int bus_ = 0;
  int address_ = 0;
  libusb_context* context_ = nullptr;
  libusb_device* device_ = nullptr;
  libusb_device_handle* handle_ = nullptr;
};

class UdevWatch final : public UsbWatch {
 public:
  explicit UdevWatch(std::function<void(const UsbDeviceEvent&)> onEvent)
      : handler_(std::make_shared<std::function<void(const UsbDeviceEvent&)>>(std::move(onEvent))),
        executor_(mainExecutor()) {
    udev_.reset(udev_new());
    if (udev_) monitor_.reset(udev_monitor_new_from_netlink(udev_.get(), "udev"));
    // Without a udev daemon's events (a container) the watch reports nothing.
    if (!monitor_ || udev_monitor_filter_add_match_subsystem_devtype(monitor_.get(), "usb", "usb_device") < 0 ||
        udev_monitor_enable_receiving(monitor_.get()) < 0)
      return;
    stop_ = eventfd(0, EFD_CLOEXEC);
    if (stop_ < 0) return;
    thread_ = std::thread([this] { run(); });
  }

  // Writing 1 to the eventfd makes it readable and wakes the poll in run, which waits without a
  // timeout. The descriptor is closed after the join, since the thread polls it until then. A
  // watch that never started has no thread and skips to the close.
  ~UdevWatch() override {
    if (thread_.joinable()) {
      std::uint64_t one = 1;
      [[maybe_unused]] auto written = write(stop_, &one, sizeof one);
      thread_.join();
    }
    if (stop_ >= 0) ::close(stop_);
  }

 private:
  void run() {
    pollfd fds[2] = {{udev_monitor_get_fd(monitor_.get()), POLLIN, 0}, {stop_, POLLIN, 0}};
    std::weak_ptr<std::function<void(const UsbDeviceEvent&)>> handler = handler_;
    for (;;) {
      if (poll(fds, 2, -1) < 0) {
        if (errno == EINTR) continue;
        return;
      }
      if (fds[1].revents) return;
      if (!(fds[0].revents & POLLIN)) continue;
      UdevPtr<udev_device> device(udev_monitor_receive_device(monitor_.get()));
      if (!device) continue;
      const char* action = udev_device_get_action(device.get());
      if (!action) continue;
      UsbDeviceEvent event;
      if (std::strcmp(action, "add") == 0)
        event.kind = UsbDeviceEvent::Kind::attached;
      else if (std::strcmp(action, "remove") == 0)
        event.kind = UsbDeviceEvent::Kind::detached;
      else
        continue;
      auto info = describe(device.get());
      if (!info) continue;
      event.device = *info;
      // Captures the weak handler and a copy of the event but not `this`, because the watch may be
      // destroyed before the main executor gets to the task.
      executor_.post([handler, event] {
        if (auto fn = handler.lock(); fn && *fn) (*fn)(event);
      });
    }
  }

  // Dropped with the watch (on the main thread), so late posts find it gone.
  std::shared_ptr<std::function<void(const UsbDeviceEvent&)>> handler_;
  Executor& executor_;
  UdevPtr<udev> udev_;
  UdevPtr<udev_monitor> monitor_;
  int stop_ = -1;
  std::thread thread_;
};

}  // namespace

// nullopt means udev could not be asked; an empty vector means it answered and no USB device was
// found.
std::optional<std::vector<UsbDevice>> UdevUsbRegistry::attachedDevices() {
  UdevPtr<udev> u(udev_new());
  if (!u) return std::nullopt;
  UdevPtr<udev_enumerate> enumerate(udev_enumerate_new(u.get()));
  if (!enumerate || udev_enumerate_add_match_subsystem(enumerate.get(), "usb") < 0 ||
      udev_enumerate_add_match_property(enumerate.get(), "DEVTYPE", "usb_device") < 0 ||
      udev_enumerate_scan_devices(enumerate.get()) < 0)
    return std::nullopt;
  std::vector<UsbDevice> devices;
  udev_list_entry* entry;
  udev_list_entry_foreach(entry, udev_enumerate_get_list_entry(enumerate.get())) {
    UdevPtr<udev_device> device(udev_device_new_from_syspath(u.get(), udev_list_entry_get_name(entry)));
    if (!device) continue;  // detached meanwhile
    if (auto info = describe(device.get())) devices.push_back(std::move(*info));
  }
  return devices;
}

int UdevUsbRegistry::setFirstConfiguration(const std::string& id) {
  LibusbAccess access(id);
  return configureFirst(access);
}

std::unique_ptr<UsbWatch> UdevUsbRegistry::watch(std::function<void(const UsbDeviceEvent&)> onEvent) {
  return std::make_unique<UdevWatch>(std::move(onEvent));
}

}  // namespace platform
