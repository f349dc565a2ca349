/*
 * Keeps a list of simulated devices behind mutex_ and tells watchers when one comes or goes.
 * attach and detach build an event, change devices_ under the lock and then call report, which
 * posts one closure per remaining watcher to the executor. setFirstConfiguration wraps the device
 * in a MemoryAccess for configureFirst, so each step answers from the device's scripted results
 * and leaves its trace in the device's counters.
 */
#include "platform/testing/MemoryUsbRegistry.h"

#include <algorithm>

namespace platform {

namespace {

class MemoryAccess final : public UsbConfigurationAccess {
 public:
  explicit MemoryAccess(MemoryUsbRegistry::Device& device) : device_(device) {}
  int readConfiguration(int& value) override {
    // Filled in even when readResult scripts a failure.
    value = device_.configuration;
    return device_.readResult;
  }
  int open() override {
    // A scripted failure returns before the count, so opens holds successful opens only.
    if (device_.openResult != UsbResult::success) return device_.openResult;
    ++device_.opens;
    // Zero leaves the configuration alone. With 2 here, a device that read 0 before the open reads
    // 2 after it.
    if (device_.configuredByOthersOnOpen) device_.configuration = device_.configuredByOthersOnOpen;
    return UsbResult::success;
  }
  int readOpenedConfiguration(int& value) override {
    value = device_.configuration;
    return UsbResult::success;
  }
  int firstConfigurationValue(int& value) override {
    value = device_.firstConfigurationValue;
    return device_.descriptorResult;
  }
  int setConfiguration(int value) override {
    // Recorded before the result is looked at, so refused attempts are listed too, while the
    // active configuration changes only on success.
    device_.configurationsSet.push_back(value);
    if (device_.setResult == UsbResult::success) device_.configuration = value;
    return device_.setResult;
  }
  void close() override { ++device_.closes; }

 private:
  MemoryUsbRegistry::Device& device_;
};

UsbDevice describe(const MemoryUsbRegistry::Device& device) {
  UsbDevice info = device.info;
  // Overwrites whatever the test put in info.configured, so it cannot disagree with configuration.
  info.configured = device.configuration != 0;
  return info;
}

}  // namespace

struct MemoryUsbRegistry::Watcher {
  explicit Watcher(std::function<void(const UsbDeviceEvent&)> onEvent) : onEvent(std::move(onEvent)) {}
  std::function<void(const UsbDeviceEvent&)> onEvent;
};

MemoryUsbRegistry::MemoryUsbRegistry(Executor& executor) : executor_(executor) {}

MemoryUsbRegistry::~MemoryUsbRegistry() = default;

void MemoryUsbRegistry::attach(Device device) {
  // Built first, because device is moved from below.
  UsbDeviceEvent event{UsbDeviceEvent::Kind::attached, describe(device)};
  {
    std::lock_guard lock(mutex_);
    // Each device has its own allocation, so pointers given out by device() survive growth of the
    // vector.
    devices_.push_back(std::make_unique<Device>(std::move(device)));
  }
  report(event);
}

void MemoryUsbRegistry::detach(const std::string& id) {
  std::optional<UsbDeviceEvent> event;
  {
    std::lock_guard lock(mutex_);
    auto it = std::find_if(devices_.begin(), devices_.end(), [&](auto& d) { return d->info.id == id; });
    if (it == devices_.end()) return;
    // Described before the erase, which destroys the device.
    event = UsbDeviceEvent{UsbDeviceEvent::Kind::detached, describe(**it)};
    devices_.erase(it);
  }
  report(*event);
}

MemoryUsbRegistry::Device* MemoryUsbRegistry::device(const std::string& id) {
  std::lock_guard lock(mutex_);
  for (auto& d : devices_)
    if (d->info.id == id) return d.get();
  return nullptr;
}

void MemoryUsbRegistry::failListing(bool fail) {
  std::lock_guard lock(mutex_);
  failListing_ = fail;
}

std::optional<std::vector<UsbDevice>> MemoryUsbRegistry::attachedDevices() {
  std::lock_guard lock(mutex_);
  if (failListing_) return std::nullopt;
  std::vector<UsbDevice> list;
  for (auto& d : devices_) list.push_back(describe(*d));
  return list;
}

int MemoryUsbRegistry::setFirstConfiguration(const std::string& id) {
  std::lock_guard lock(mutex_);
  for (auto& d : devices_)
    if (d->info.id == id) {
      // access refers to the device itself, so the lock stays held through configureFirst to keep
      // detach from destroying it midway.
      MemoryAccess access(*d);
      return configureFirst(access);
    }
  return UsbResult::noDevice;
}

std::unique_ptr<UsbWatch> MemoryUsbRegistry::watch(std::function<void(const UsbDeviceEvent&)> onEvent) {
  auto watcher = std::make_shared<Watcher>(std::move(onEvent));
  std::lock_guard lock(mutex_);
  watchers_.push_back(watcher);
  // The caller owns the watch; the registry only ever holds it weakly.
  struct Handle final : UsbWatch {
    explicit Handle(std::shared_ptr<Watcher> watcher) : watcher(std::move(watcher)) {}
    std::shared_ptr<Watcher> watcher;
  };
  return std::make_unique<Handle>(std::move(watcher));
}

void MemoryUsbRegistry::report(const UsbDeviceEvent& event) {
  std::vector<std::weak_ptr<Watcher>> watchers;
  {
    std::lock_guard lock(mutex_);
    std::erase_if(watchers_, [](auto& w) { return w.expired(); });
    // Copied so that the executor is called without mutex_ held.
    watchers = watchers_;
  }
  for (auto& weak : watchers)
    executor_.post([weak, event] {
      // Checked when the post runs, not when it was queued: a watch dropped in between gets no
      // event. The locked pointer also keeps the watcher alive if its own callback drops the
      // watch.
      if (auto watcher = weak.lock(); watcher && watcher->onEvent) watcher->onEvent(event);
    });
}

}  // namespace platform
