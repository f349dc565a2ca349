#include "tests/support/bluez/K7BluezLinkWorld.h"

#include <algorithm>
#include <stdexcept>

namespace k7sim {

namespace {

constexpr double kControlPatience = 10;  // seconds; the stand-in answers in milliseconds

}  // namespace

K7BluezLinkWorld::K7BluezLinkWorld(const std::string& busAddress) {
  if (busAddress.empty()) throw std::runtime_error("no private bus to run the stand-in org.bluez on");
  // Starts with no headsets, because the world adds its own, and with recording on, so that what
  // they sent and received is kept.
  fake_ = std::make_unique<fakebluez::FakeBluez>(main_, busAddress, fakebluez::Options{.serials = {}, .record = true});
  std::string error;
  if (!fake_->start(error)) throw std::runtime_error("the stand-in org.bluez did not start: " + error);
  bus_ = fakebluez::openBus(busAddress, error);
  if (!bus_) throw std::runtime_error("no connection to the private bus: " + error);
  bluetooth_ = std::make_unique<platform::BluezBluetooth>(busAddress, main_);
  layer_ = std::make_unique<platform::ScopedBluetoothLayer>(*bluetooth_);
}

K7BluezLinkWorld::~K7BluezLinkWorld() {
  layer_.reset();
  bluetooth_.reset();
  if (bus_) {
    g_dbus_connection_close_sync(bus_, nullptr, nullptr);
    g_object_unref(bus_);
  }
  fake_.reset();
}

std::string K7BluezLinkWorld::add(std::shared_ptr<K7HeadsetSimulator> headset) { return fake_->add(std::move(headset)); }

bool K7BluezLinkWorld::runUntil(const std::function<bool()>& done, double seconds) {
  // Everything that can make `done` hold runs on this context, so it is asked
  // again after each dispatch; the deadline's own source ends the last wait.
  bool late = false;
  // Negative times count as zero; 0.25 seconds becomes 250 ms.
  GSource* deadline = g_timeout_source_new(static_cast<guint>(std::max(0.0, seconds) * 1000));
  g_source_set_callback(
      deadline,
      +[](gpointer flag) -> gboolean {
        *static_cast<bool*>(flag) = true;
        return G_SOURCE_REMOVE;
      },
      &late, nullptr);
  g_source_attach(deadline, main_.context());
  while (!done() && !late) g_main_context_iteration(main_.context(), TRUE);
  // The source holds a pointer to the local flag, so it must be destroyed before this function
  // returns.
  g_source_destroy(deadline);
  g_source_unref(deadline);
  return done();
}

bool K7BluezLinkWorld::control(const char* method, GVariant* parameters) {
  struct Answer {
    bool done = false, ok = false;
  };
  // Shared with the callback, because the wait can give up before the reply comes. The callback
  // then still writes to a live Answer and frees its own heap-allocated reference.
  auto answer = std::make_shared<Answer>();
  // Asynchronously: the stand-in answers on this very context.
  g_dbus_connection_call(
      bus_, fakebluez::kControlName, fakebluez::kControlPath, fakebluez::kControlInterface, method, parameters, nullptr,
      G_DBUS_CALL_FLAGS_NONE, -1, nullptr,
      +[](GObject* source, GAsyncResult* result, gpointer data) {
        auto* answer = static_cast<std::shared_ptr<Answer>*>(data);
        GError* e = nullptr;
        if (auto* reply = g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), result, &e)) {
          (*answer)->ok = true;
          g_variant_unref(reply);
        } else {
          g_error_free(e);
        }
        (*answer)->done = true;
        delete answer;
      },
      new std::shared_ptr<Answer>(answer));
  runUntil([&] { return answer->done; }, kControlPatience);
  // False for an error reply and also when the patience ran out.
  return answer->ok;
}

}  // namespace k7sim
