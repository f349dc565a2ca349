/*
 * Checks how a USB device is put into its first configuration and how attach and detach are
 * reported, using an in-memory registry, then compares the udev-backed registry with what sysfs
 * shows on the running machine. The in-memory cases script a state or a failure into a device and
 * read back its counts of opens and closes and the values set. The udev tests accept whatever
 * devices are present, and use inotify on the device nodes to notice an open.
 */
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "platform/Usb.h"
#include "platform/linux/UdevUsbRegistry.h"
#include "platform/testing/ManualExecutor.h"
#include "platform/testing/MemoryUsbRegistry.h"

using namespace platform;

namespace {

// ---------------------------------------------------------------------------
// Putting a device into its first configuration, on the in-memory registry

struct ConfigurationCase {
  // Becomes part of the test's name, so it must be unique and hold only letters, digits and
  // underscores.
  std::string name;
  MemoryUsbRegistry::Device device;
  int result;
  int opens;
  // The values tried, in order. A refused attempt counts too: RefusedSet expects {2} although the
  // device stays unconfigured.
  std::vector<int> set;
  bool configuredAfter;
};
// googletest finds this by argument-dependent lookup and prints the name in place of the raw
// bytes.
void PrintTo(const ConfigurationCase& c, std::ostream* os) { *os << c.name; }

MemoryUsbRegistry::Device adapter(int configuration) {
  MemoryUsbRegistry::Device device;
  device.info = {.id = "1-2", .vendorID = 0x2109, .productID = 0x5631, .serialNumber = "ABCDEF123456"};
  device.configuration = configuration;
  // Differs from the usual 1, so a case that expects 2 shows the value came from the device and
  // was not assumed.
  device.firstConfigurationValue = 2;
  return device;
}

// Starts from the plain adapter and lets a case alter one detail, such as openResult, before the
// device is attached.
template <class F>
MemoryUsbRegistry::Device adapter(int configuration, F change) {
  auto device = adapter(configuration);
  change(device);
  return device;
}

struct FirstConfiguration : ::testing::TestWithParam<ConfigurationCase> {};

TEST_P(FirstConfiguration, OnlyAnUnconfiguredDeviceIsOpenedAndSet) {
  const auto& c = GetParam();
  ManualExecutor main;
  MemoryUsbRegistry usb(main);
  usb.attach(c.device);
  EXPECT_EQ(usb.setFirstConfiguration("1-2"), c.result);
  auto* device = usb.device("1-2");
  // A refused open counts as 0 opens, so the same number also serves for the closes expected
  // below.
  EXPECT_EQ(device->opens, c.opens);
  EXPECT_EQ(device->closes, c.opens);  // whatever happened after opening, it was closed
  EXPECT_EQ(device->configurationsSet, c.set);
  EXPECT_EQ(usb.attachedDevices()->at(0).configured, c.configuredAfter);
}

// A failure at one step must keep later ones from happening: an io error in the descriptor gives 1
// open and no set. A device that someone else configures during the open is a success with nothing
// set.
INSTANTIATE_TEST_SUITE_P(
    Cases, FirstConfiguration,
    ::testing::Values(
        ConfigurationCase{"AlreadyConfiguredStaysUnopened", adapter(1), UsbResult::success, 0, {}, true},
        ConfigurationCase{"UnconfiguredTakesItsFirstDescriptorsValue", adapter(0), UsbResult::success, 1, {2}, true},
        ConfigurationCase{"UnreadableStateStopsBeforeOpening",
                          adapter(0, [](auto& d) { d.readResult = UsbResult::io; }), UsbResult::io, 0, {}, false},
        ConfigurationCase{"NoAccessIsTheAnswer", adapter(0, [](auto& d) { d.openResult = UsbResult::access; }),
                          UsbResult::access, 0, {}, false},
        ConfigurationCase{"ConfiguredByAnotherProgramMeanwhile",
                          adapter(0, [](auto& d) { d.configuredByOthersOnOpen = 1; }), UsbResult::success, 1, {}, true},
        ConfigurationCase{"UnreadableDescriptor", adapter(0, [](auto& d) { d.descriptorResult = UsbResult::io; }),
                          UsbResult::io, 1, {}, false},
        ConfigurationCase{"RefusedSet", adapter(0, [](auto& d) { d.setResult = UsbResult::busy; }), UsbResult::busy, 1,
                          {2}, false}),
    [](const auto& info) { return info.param.name; });

TEST(MemoryUsb, AnUnknownDeviceIsNoDevice) {
  ManualExecutor main;
  MemoryUsbRegistry usb(main);
  EXPECT_EQ(usb.setFirstConfiguration("1-2"), UsbResult::noDevice);
}

TEST(MemoryUsb, WatchesHearAttachAndDetachOnTheMainExecutorUntilTheyEnd) {
  ManualExecutor main;
  MemoryUsbRegistry usb(main);
  std::vector<std::string> heard;
  auto watch = usb.watch([&](const UsbDeviceEvent& e) {
    heard.push_back((e.kind == UsbDeviceEvent::Kind::attached ? "+" : "-") + e.device.id +
                    (e.device.configured ? " configured" : ""));
  });
  usb.attach(adapter(1));
  usb.detach("1-2");
  EXPECT_TRUE(heard.empty());  // posted, never inline
  EXPECT_EQ(usb.attachedDevices()->size(), 0u);
  main.runUntilIdle();
  // The detach event still describes the device as it was when attached, including its configured
  // state.
  EXPECT_EQ(heard, (std::vector<std::string>{"+1-2 configured", "-1-2 configured"}));

  usb.attach(adapter(0));
  // The attach event is already posted but not yet delivered. Ending the watch must silence it as
  // well, so the count stays at 2.
  watch.reset();
  main.runUntilIdle();
  EXPECT_EQ(heard.size(), 2u);
  usb.failListing(true);
  // A failed listing has no value, unlike the empty list seen after the detach above.
  EXPECT_FALSE(usb.attachedDevices());
}

// ---------------------------------------------------------------------------
// The udev backend, on this machine's USB devices (there may be none)

std::string readAttribute(const std::filesystem::path& device, const char* name) {
  // A missing attribute leaves the string empty, and getline drops the newline at the end of the
  // sysfs text.
  std::ifstream in(device / name);
  std::string value;
  std::getline(in, value);
  return value;
}

// The USB devices as sysfs shows them, read without libudev.
std::vector<UsbDevice> sysfsDevices() {
  std::vector<UsbDevice> devices;
  std::error_code error;
  // With the error_code overload a missing directory gives an empty range instead of an exception.
  for (auto& entry : std::filesystem::directory_iterator("/sys/bus/usb/devices", error)) {
    auto name = entry.path().filename().string();
    if (name.find(':') != std::string::npos) continue;  // an interface
    // The entries are symbolic links. The resolved path is the id the registry is expected to
    // report.
    auto real = std::filesystem::canonical(entry.path(), error);
    if (error || !std::filesystem::exists(real / "idVendor")) continue;
    UsbDevice device;
    device.id = real.string();
    // sysfs writes these ids as hex digits without a prefix, hence the explicit base 16.
    device.vendorID = static_cast<std::uint16_t>(std::stoul(readAttribute(real, "idVendor"), nullptr, 16));
    device.productID = static_cast<std::uint16_t>(std::stoul(readAttribute(real, "idProduct"), nullptr, 16));
    if (std::filesystem::exists(real / "serial")) device.serialNumber = readAttribute(real, "serial");
    auto configuration = readAttribute(real, "bConfigurationValue");
    // Both an empty value and 0 count as unconfigured.
    device.configured = !configuration.empty() && configuration != "0";
    devices.push_back(device);
  }
  return devices;
}

// Watches the USB device nodes for opens; inert where there are none.
struct DeviceNodeOpens {
  DeviceNodeOpens() {
    fd = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    std::error_code error;
    // A watch on a bus directory also reports opens of the nodes inside it, so one per bus is
    // enough.
    for (auto& bus : std::filesystem::directory_iterator("/dev/bus/usb", error))
      if (inotify_add_watch(fd, bus.path().c_str(), IN_OPEN) >= 0) ++watched;
  }
  ~DeviceNodeOpens() { close(fd); }
  // The descriptor is nonblocking, so with no event queued the read fails at once and the answer
  // is false. Opens by other programs count too.
  bool any() {
    char buffer[4096];
    return read(fd, buffer, sizeof buffer) > 0;
  }
  int fd;
  int watched = 0;
};

TEST(UdevUsb, ListsThisMachinesDevicesAsSysfsHasThemWithoutOpeningAny) {
  // Created before the registry, so that opens made while the registry is constructed are noticed
  // as well.
  DeviceNodeOpens opens;
  UdevUsbRegistry registry;
  auto devices = registry.attachedDevices();
  ASSERT_TRUE(devices) << "the device list could not be read";
  EXPECT_FALSE(opens.any()) << "listing opened a device node";

  auto expected = sysfsDevices();
  auto byId = [](const UsbDevice& a, const UsbDevice& b) { return a.id < b.id; };
  // The order of the two lists is not under test, so both are sorted by id before they are
  // compared.
  std::sort(devices->begin(), devices->end(), byId);
  std::sort(expected.begin(), expected.end(), byId);
  EXPECT_EQ(*devices, expected);
  // Recorded so that a pass on a machine without USB devices can be told from one that compared
  // something.
  RecordProperty("devices", static_cast<int>(devices->size()));
  RecordProperty("watchedBuses", opens.watched);
}

TEST(UdevUsb, AnIdThatIsNoUsbDeviceIsRefusedBeforeAnythingIsOpened) {
  UdevUsbRegistry registry;
  // The first path is the null device, which is not on the USB bus; the second names a USB port
  // expected to be empty.
  EXPECT_EQ(registry.setFirstConfiguration("/sys/devices/virtual/mem/null"), UsbResult::noDevice);
  EXPECT_EQ(registry.setFirstConfiguration("/sys/bus/usb/devices/9-9"), UsbResult::noDevice);
}

TEST(UdevUsb, AWatchStartsAndEndsCleanly) {
  ManualExecutor main;
  ScopedMainExecutor scope(main);
  UdevUsbRegistry registry;
  int heard = 0;
  auto watch = registry.watch([&](const UsbDeviceEvent&) { ++heard; });
  main.runUntilIdle();
  watch.reset();  // joins its thread
  // Runs whatever was posted before the watch ended. The number of events is not checked, since a
  // real device may come or go during the test.
  main.runUntilIdle();
  SUCCEED();
}

}  // namespace
