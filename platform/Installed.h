#pragma once
// The one installed implementation of a platform layer: the application's
// backend, or a test double for the length of a scope.
//
//   platform::SimulatedBluetooth bluetooth;
//   platform::ScopedInstall<platform::BluetoothLayer> installed(bluetooth);
//   auto central = platform::bluetoothLayer().makeCentral(delegate);

#include <atomic>

namespace platform {

template <class Layer>
class Installed {
 public:
  static Layer* get() { return slot().load(std::memory_order_acquire); }
  static void set(Layer* layer) { slot().store(layer, std::memory_order_release); }

 private:
  static std::atomic<Layer*>& slot() {
    static std::atomic<Layer*> layer{nullptr};
    return layer;
  }
};

template <class Layer>
class ScopedInstall {
 public:
  explicit ScopedInstall(Layer& layer) : previous_(Installed<Layer>::get()) { Installed<Layer>::set(&layer); }
  ~ScopedInstall() { Installed<Layer>::set(previous_); }
  ScopedInstall(const ScopedInstall&) = delete;
  ScopedInstall& operator=(const ScopedInstall&) = delete;

 private:
  Layer* previous_;
};

}  // namespace platform
