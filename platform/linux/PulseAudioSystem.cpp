/*
 * Mirrors a PulseAudio server's sinks, sources and defaults into an AudioDirectory, and runs
 * capture and playback streams over the same connection. One Core owns the connection and its
 * threaded main loop: server events update the mirror on the loop's thread, while callers take
 * Core::Lock and wait there for answers. Streams share the Core, connect by a device's server name
 * and move audio in callbacks on the loop's thread, which already holds the lock. Their change
 * notices go through the executor instead. A lost connection empties the directory and is tried
 * again after a delay.
 */
#include "platform/linux/PulseAudioSystem.h"

#include <pulse/pulseaudio.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <deque>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "platform/AudioDirectory.h"
#include "platform/linux/PulseAudioDevices.h"
#include "platform/runtime/Executor.h"

namespace platform {

namespace {

constexpr double kAnswerSeconds = 5.0;       // a local server answers well within this
constexpr double kFirstMirrorSeconds = 2.0;  // what the constructor waits for a server
// The pause before another try, so that a missing server costs about two attempts a second instead
// of a busy loop.
constexpr pa_usec_t kReconnectDelay = 500 * PA_USEC_PER_MSEC;
constexpr double kOutputBufferSeconds = 0.04;   // what an output keeps at the server
constexpr double kOutputRequestSeconds = 0.01;  // how much it is asked for at a time
constexpr std::uint32_t kDefaultTapFrames = 1024;
// The properties recordOf() copies. The reading in PulseAudioDevices.cpp sees no others, so a key
// it starts to use must be added here too.
constexpr const char* kProperties[] = {"device.bus", "device.form_factor", "device.serial"};

std::string errorText(int code) {
  const char* text = pa_strerror(code);
  return text ? text : "Unknown error code";
}

AudioDefault defaultOf(AudioScope scope) {
  return scope == AudioScope::input ? AudioDefault::input : AudioDefault::output;
}

// One body serves pa_sink_info and pa_source_info, whose fields used here have the same names.
// libpulse owns the info only for the length of the callback, so texts are copied; null texts
// become empty and missing properties are left out.
template <class Info>
pulse::DeviceRecord recordOf(const Info& info, bool isSink) {
  pulse::DeviceRecord r;
  r.isSink = isSink;
  r.index = info.index;
  r.name = info.name ? info.name : "";
  r.description = info.description ? info.description : "";
  for (const char* key : kProperties) {
    if (const char* value = pa_proplist_gets(info.proplist, key)) r.properties[key] = value;
  }
  r.channels = info.sample_spec.channels;
  r.rate = info.sample_spec.rate;
  r.muted = info.mute != 0;
  // One number stands for all channels: volumes of 30000 and 65536 are kept as 65536.
  r.volume = pa_cvolume_max(&info.volume);
  if (info.active_port) r.activePortType = info.active_port->type;
  return r;
}

}  // namespace

// --- the connection and its mirror -------------------------------------------

class PulseAudioSystem::Core : public std::enable_shared_from_this<Core> {
 public:
  // The loop's lock, held by the main thread around every libpulse call.
  class Lock {
   public:
    // Must not be taken on the loop's thread, so code reached from a libpulse callback works
    // without it.
    explicit Lock(const Core& core) : loop_(core.loop_) { pa_threaded_mainloop_lock(loop_); }
    ~Lock() { pa_threaded_mainloop_unlock(loop_); }
    Lock(const Lock&) = delete;
    Lock& operator=(const Lock&) = delete;

   private:
    pa_threaded_mainloop* loop_;
  };

  // What a request to the server needs to name a device: its direction and its server name.
  struct Target {
    bool isSink;
    std::string name;
  };

  Core(Executor& executor, std::shared_ptr<AudioDirectory> directory)
      : executor(executor), directory(std::move(directory)), loop_(pa_threaded_mainloop_new()) {}

  ~Core() {
    {
      // The timer and the context belong to the loop and are let go under its lock. The lock is
      // dropped before the loop is stopped, because stopping joins a thread that may still need
      // it.
      Lock lock(*this);
      shuttingDown_ = true;
      if (reconnectTimer_) api()->time_free(reconnectTimer_);
      reconnectTimer_ = nullptr;
      releaseContext();
    }
    pa_threaded_mainloop_stop(loop_);
    pa_threaded_mainloop_free(loop_);
  }

  void start() {
    pa_threaded_mainloop_start(loop_);
    Lock lock(*this);
    connect();
    // Ends at the first full mirror, at the first failed attempt or after two seconds. Without a
    // server the constructor therefore returns with an empty directory while the retries go on in
    // the background.
    waitFor([this] { return loaded_ || attempts_ > 0; }, kFirstMirrorSeconds);
  }

  // The rest is called with the lock held (main thread) or on the loop's thread.

  // Waits, releasing the lock meanwhile, until `done` holds or `seconds` pass.
  bool waitFor(const std::function<bool()>& done, double seconds) {
    if (done()) return true;
    // Lives on this stack frame and is handed to the timer below, so the timer has to be freed
    // before returning.
    struct Timeout {
      Core* core;
      bool fired = false;
    } timeout{this};
    timeval due;
    pa_gettimeofday(&due);
    pa_timeval_add(&due, static_cast<pa_usec_t>(seconds * PA_USEC_PER_SEC));
    auto* timer = api()->time_new(
        api(), &due,
        [](pa_mainloop_api*, pa_time_event*, const timeval*, void* userdata) {
          auto* t = static_cast<Timeout*>(userdata);
          t->fired = true;
          t->core->signal();
        },
        &timeout);
    while (!done() && !timeout.fired) pa_threaded_mainloop_wait(loop_);
    api()->time_free(timer);
    return done();
  }

  // Waits for an operation and lets go of it; true when it ran to its end.
  bool waitOperation(pa_operation* op) {
    // libpulse returns null when it could not even issue the request, which counts as failed.
    if (!op) return false;
    pa_operation_set_state_callback(
        op, [](pa_operation*, void* userdata) { static_cast<Core*>(userdata)->signal(); }, this);
    waitFor([op] { return pa_operation_get_state(op) != PA_OPERATION_RUNNING; }, kAnswerSeconds);
    // Cancelling also protects the caller: the operation's userdata may be on the caller's stack
    // and must not be written after this returns.
    if (pa_operation_get_state(op) == PA_OPERATION_RUNNING) pa_operation_cancel(op);  // its callback never runs
    bool done = pa_operation_get_state(op) == PA_OPERATION_DONE;
    pa_operation_set_state_callback(op, nullptr, nullptr);
    pa_operation_unref(op);
    return done;
  }

  void signal() { pa_threaded_mainloop_signal(loop_, 0); }

  // Null unless the server has accepted the connection, which is all that opening a stream asks
  // for; the mirror may still be loading then.
  pa_context* readyContext() const { return ready_ ? context_ : nullptr; }
  bool isMirrored() const { return ready_ && loaded_; }

  // Turns an identifier back into a server name. ids_ remembers devices that have gone, so the
  // name must also be in the current records; an unplugged device gives none.
  std::optional<Target> target(AudioDeviceID id) const {
    for (const auto& [key, value] : ids_) {
      if (value != id) continue;
      const auto& records = key.first ? sinks_ : sources_;
      // A named copy: clang 14 cannot capture a structured binding.
      const auto& name = key.second;
      bool present =
          std::any_of(records.begin(), records.end(), [&](const auto& entry) { return entry.second.name == name; });
      if (present) return Target{key.first, key.second};
    }
    return std::nullopt;
  }

  // Indexes last only as long as the server's object, so the lookup goes through the name to reach
  // the lasting identifier. An index not in the mirror gives kAudioDeviceUnknown.
  AudioDeviceID idOfIndex(bool isSink, std::uint32_t index) {
    const auto& records = isSink ? sinks_ : sources_;
    auto it = records.find(index);
    return it == records.end() ? kAudioDeviceUnknown : idFor(isSink, it->second.name);
  }

  // Asks for the server's state again and waits until the mirror holds it.
  bool refreshServerInfo() {
    // onServerInfo() has updated and published the mirror by the time the operation counts as
    // done.
    if (!context_) return false;
    return waitOperation(pa_context_get_server_info(context_, &Core::onServerInfo, this));
  }

  Executor& executor;
  const std::shared_ptr<AudioDirectory> directory;

 private:
  pa_mainloop_api* api() const { return pa_threaded_mainloop_get_api(loop_); }

  void connect() {
    // context_ is set before the callbacks are installed, because onContextState() ignores a
    // context that is not the current one.
    context_ = pa_context_new(api(), "QuorVane");
    contextFailed_ = false;
    if (!context_) return connectionFailed();
    pa_context_set_state_callback(context_, &Core::onContextState, this);
    pa_context_set_subscribe_callback(context_, &Core::onSubscription, this);
    // NOAUTOSPAWN keeps libpulse from starting a server of its own. A null server name means the
    // user's default server.
    if (pa_context_connect(context_, nullptr, PA_CONTEXT_NOAUTOSPAWN, nullptr) < 0) connectionFailed();
  }

  void releaseContext() {
    if (!context_) return;
    // The callbacks go first: disconnecting changes the context's state, and onContextState()
    // would take that for a lost server.
    pa_context_set_state_callback(context_, nullptr, nullptr);
    pa_context_set_subscribe_callback(context_, nullptr, nullptr);
    pa_context_disconnect(context_);
    pa_context_unref(context_);
    context_ = nullptr;
    ready_ = false;
  }

  // The server went away or could not be reached: every device is gone until it is back.
  void connectionFailed() {
    // One failure can arrive twice, from the state callback and from the result of
    // pa_context_connect(). The flag makes it count once until connect() clears it.
    if (contextFailed_) return;
    contextFailed_ = true;
    ready_ = false;
    loaded_ = false;
    ++attempts_;
    sinks_.clear();
    sources_.clear();
    defaultSink_.clear();
    defaultSource_.clear();
    // Observers see the devices disappear. ids_ is kept, so the same names get the same
    // identifiers after a reconnect.
    directory->replace({});
    // Wakes start(), which waits for attempts_ to rise as well as for a mirror.
    signal();
    // A timer already pending will reconnect anyway, and a second one would overwrite the only
    // pointer to it.
    if (shuttingDown_ || reconnectTimer_) return;
    timeval due;
    pa_gettimeofday(&due);
    pa_timeval_add(&due, kReconnectDelay);
    reconnectTimer_ = api()->time_new(
        api(), &due,
        [](pa_mainloop_api* api, pa_time_event* timer, const timeval*, void* userdata) {
          auto* core = static_cast<Core*>(userdata);
          // The pointer is cleared before connect(), so that an attempt failing at once can set
          // the next timer. The old context is released here, outside its own state callback.
          api->time_free(timer);
          core->reconnectTimer_ = nullptr;
          core->releaseContext();
          core->connect();
        },
        this);
  }

  static void onContextState(pa_context* context, void* userdata) {
    auto* core = static_cast<Core*>(userdata);
    // A replaced context must not change the state of its successor.
    if (context != core->context_) return;
    switch (pa_context_get_state(context)) {
      case PA_CONTEXT_READY: core->ready(); break;
      case PA_CONTEXT_FAILED:
      case PA_CONTEXT_TERMINATED: core->connectionFailed(); break;
      default: break;
    }
    // Wakes waiters on every state change; their conditions decide whether it matters.
    core->signal();
  }

  void ready() {
    ready_ = true;
    auto mask = static_cast<pa_subscription_mask_t>(PA_SUBSCRIPTION_MASK_SINK | PA_SUBSCRIPTION_MASK_SOURCE |
                                                    PA_SUBSCRIPTION_MASK_SERVER);
    // Subscribing comes before the lists are asked for, so a device that appears in between is
    // announced rather than missed.
    releaseOp(pa_context_subscribe(context_, mask, nullptr, nullptr));
    // The first mirror is published once all three answers are in.
    pendingLoads_ = 3;
    releaseOp(pa_context_get_server_info(
        context_,
        [](pa_context* c, const pa_server_info* info, void* userdata) {
          onServerInfo(c, info, userdata);
          static_cast<Core*>(userdata)->loadAnswered();
        },
        this));
    releaseOp(pa_context_get_sink_info_list(
        context_,
        [](pa_context* c, const pa_sink_info* info, int eol, void* userdata) {
          onSinkInfo(c, info, eol, userdata);
          // eol is nonzero both at the end of the list and on an error, so a failed list also
          // counts as answered and cannot hold the mirror back for good.
          if (eol) static_cast<Core*>(userdata)->loadAnswered();
        },
        this));
    releaseOp(pa_context_get_source_info_list(
        context_,
        [](pa_context* c, const pa_source_info* info, int eol, void* userdata) {
          onSourceInfo(c, info, eol, userdata);
          if (eol) static_cast<Core*>(userdata)->loadAnswered();
        },
        this));
  }

  // Counts down the three answers of ready(). Until the last one publish() does nothing, so the
  // directory does not show sinks without sources or devices without their defaults.
  void loadAnswered() {
    if (pendingLoads_ > 0 && --pendingLoads_ == 0) {
      loaded_ = true;
      publish();
      signal();
    }
  }

  // Gives up our reference without cancelling; libpulse keeps the operation going and still calls
  // its callback.
  static void releaseOp(pa_operation* op) {
    if (op) pa_operation_unref(op);
  }

  // Events carry an index and no data. A removal is applied at once; a new or changed device is
  // asked for again, and its answer replaces the whole record. If the device is gone by then, the
  // answer is an error, which the info callbacks skip.
  static void onSubscription(pa_context* context, pa_subscription_event_type_t event, std::uint32_t index,
                             void* userdata) {
    auto* core = static_cast<Core*>(userdata);
    auto facility = event & PA_SUBSCRIPTION_EVENT_FACILITY_MASK;
    bool removed = (event & PA_SUBSCRIPTION_EVENT_TYPE_MASK) == PA_SUBSCRIPTION_EVENT_REMOVE;
    switch (facility) {
      case PA_SUBSCRIPTION_EVENT_SINK:
        if (removed) {
          core->sinks_.erase(index);
          core->publish();
        } else {
          releaseOp(pa_context_get_sink_info_by_index(context, index, &Core::onSinkInfo, core));
        }
        break;
      case PA_SUBSCRIPTION_EVENT_SOURCE:
        if (removed) {
          // Monitors were not recorded, so erasing the index of one changes nothing.
          core->sources_.erase(index);
          core->publish();
        } else {
          releaseOp(pa_context_get_source_info_by_index(context, index, &Core::onSourceInfo, core));
        }
        break;
      case PA_SUBSCRIPTION_EVENT_SERVER:
        releaseOp(pa_context_get_server_info(context, &Core::onServerInfo, core));
        break;
      default: break;
    }
  }

  // Runs for the first load, for server events and for refreshServerInfo(). A null info means the
  // request failed and leaves the known defaults alone.
  static void onServerInfo(pa_context*, const pa_server_info* info, void* userdata) {
    auto* core = static_cast<Core*>(userdata);
    if (info) {
      core->defaultSink_ = info->default_sink_name ? info->default_sink_name : "";
      core->defaultSource_ = info->default_source_name ? info->default_source_name : "";
      core->publish();
    }
    core->signal();
  }

  static void onSinkInfo(pa_context*, const pa_sink_info* info, int eol, void* userdata) {
    auto* core = static_cast<Core*>(userdata);
    // The closing call of a list, and an error, carry no device.
    if (eol || !info) return;
    core->sinks_[info->index] = recordOf(*info, true);
    core->publish();
  }

  static void onSourceInfo(pa_context*, const pa_source_info* info, int eol, void* userdata) {
    auto* core = static_cast<Core*>(userdata);
    if (eol || !info) return;
    if (info->monitor_of_sink != PA_INVALID_INDEX) return;  // a sink's monitor is not an input
    core->sources_[info->index] = recordOf(*info, false);
    core->publish();
  }

  // Finds or gives the identifier for a name. The direction is part of the key, so a sink and a
  // source of the same name stay two devices. Numbers count up from 1 and are not reused.
  AudioDeviceID idFor(bool isSink, const std::string& name) {
    auto [it, added] = ids_.try_emplace({isSink, name}, nextId_);
    if (added) ++nextId_;
    return it->second;
  }

  // Builds the whole state anew from the records rather than patching it. A default whose name
  // matches no record, such as a monitor chosen as default source, leaves that default unset.
  void publish() {
    if (!loaded_) return;
    AudioDirectoryState state;
    for (const auto* records : {&sinks_, &sources_}) {
      for (const auto& [index, record] : *records) {
        auto id = idFor(record.isSink, record.name);
        state.devices.push_back(pulse::toAudioDevice(record, id));
        if (record.isSink && record.name == defaultSink_) state.defaultOutput = id;
        if (!record.isSink && record.name == defaultSource_) state.defaultInput = id;
      }
    }
    directory->replace(std::move(state));
  }

  pa_threaded_mainloop* loop_;
  pa_context* context_ = nullptr;
  // Set once the server accepts the connection; loaded_ follows when the first answers are in.
  bool ready_ = false;
  bool contextFailed_ = false;
  bool loaded_ = false;
  bool shuttingDown_ = false;
  int pendingLoads_ = 0;
  // Failed connections so far; start() only asks whether there was one.
  int attempts_ = 0;
  pa_time_event* reconnectTimer_ = nullptr;
  // Keyed by the server's index, which is what subscription events carry.
  std::map<std::uint32_t, pulse::DeviceRecord> sinks_;
  std::map<std::uint32_t, pulse::DeviceRecord> sources_;  // no monitors
  std::string defaultSink_;
  std::string defaultSource_;
  // Identifiers by (sink, server name): a device that comes back keeps its identifier.
  std::map<std::pair<bool, std::string>, AudioDeviceID> ids_;
  AudioDeviceID nextId_ = 1;
};

using Core = PulseAudioSystem::Core;

// --- streams ------------------------------------------------------------------

namespace {

// Binding, opening and the running state, common to all streams. Every
// libpulse call happens under the loop's lock; the loop's thread holds it
// while it runs the stream's callbacks.
template <class Interface>
class PulseStream : public Interface, public std::enable_shared_from_this<PulseStream<Interface>> {
 public:
  PulseStream(std::shared_ptr<Core> core, AudioScope scope) : core_(std::move(core)), scope_(scope) {}

  // Refuses a device that is unknown or has no channels in this direction. An open stream is
  // closed and opened on the new device, paused again if it was paused; closing also drops what an
  // output had scheduled. With no live stream the choice waits for start().
  bool setCurrentDevice(AudioDeviceID device) override {
    auto d = core_->directory->device(device);
    if (!d || !d->hasChannels(scope_)) return false;
    Core::Lock lock(*core_);
    bound_ = device;
    if (stream_ && !dead_) {
      bool paused = corked_;
      close();
      try {
        open(paused);
      } catch (const AudioError&) {
        // left stopped, as documented
      }
    }
    return true;
  }

  // The device the stream is open on comes first, then the chosen one, then the default that an
  // opening would use now.
  std::optional<AudioDeviceID> currentDevice() const override {
    if (auto on = on_.load()) return on;
    if (bound_) return bound_;
    return core_->directory->defaultDevice(defaultOf(scope_));
  }

  // Resumes a paused stream, leaves a running one alone, and otherwise opens a new one. Failure to
  // resume or open is thrown as AudioError.
  void start() override {
    Core::Lock lock(*core_);
    if (stream_ && !dead_) {
      if (corked_ && !cork(false)) throw AudioError(errorText(pa_context_errno(pa_stream_get_context(stream_))));
      running_ = true;
      return;
    }
    // Not close(): closed() already ran when the stream died, and running it again would drop
    // buffers scheduled since then or before a first start.
    release();  // what the system ended
    open(false);
  }

  // Corking keeps the stream connected and its queue intact, so start() continues where it
  // stopped.
  void pause() override {
    Core::Lock lock(*core_);
    if (stream_ && !dead_ && !corked_) cork(true);
    running_ = false;
  }

  void stop() override {
    Core::Lock lock(*core_);
    close();
  }

  bool isRunning() const override { return running_; }

 protected:
  // With the lock held.
  virtual pa_sample_spec specFor(const AudioDevice& device) const = 0;
  virtual pa_buffer_attr attributesFor(const pa_sample_spec& spec) const = 0;
  virtual pa_stream_flags_t extraFlags() const { return PA_STREAM_NOFLAGS; }
  virtual void attach(pa_stream* stream) = 0;  // the data callbacks
  // Called with the final sample spec while no data callback is installed, so a stream can size
  // its buffers and reset its counters here.
  virtual void opening(const pa_sample_spec&) {}  // before the first callback
  virtual void closed() {}  // stopped by the owner or by the system

  // Lets go of the server's stream, and an output of what it had scheduled.
  void close() {
    release();
    closed();
  }

  const std::shared_ptr<Core> core_;
  pa_stream* stream_ = nullptr;

 private:
  // Lets go of the server's stream; no callback runs after it.
  void release() {
    if (stream_) {
      // Disconnecting ends the stream, and with the callbacks still set onState() would report
      // that as the system's doing.
      pa_stream_set_state_callback(stream_, nullptr, nullptr);
      pa_stream_set_moved_callback(stream_, nullptr, nullptr);
      pa_stream_set_suspended_callback(stream_, nullptr, nullptr);
      pa_stream_set_read_callback(stream_, nullptr, nullptr);
      pa_stream_set_write_callback(stream_, nullptr, nullptr);
      pa_stream_set_latency_update_callback(stream_, nullptr, nullptr);
      // A dead stream has already ended at the server and only needs its reference dropped.
      if (!dead_) pa_stream_disconnect(stream_);
      pa_stream_unref(stream_);
      stream_ = nullptr;
    }
    dead_ = false;
    corked_ = false;
    on_ = kAudioDeviceUnknown;
    running_ = false;
  }

  // Connects a new stream and waits until the server accepts or refuses it. It needs stream_ to be
  // null, as release() leaves it, and either ends with a ready stream or throws AudioError with
  // nothing kept.
  void open(bool corked) {
    pa_context* context = core_->readyContext();
    if (!context) throw AudioError(errorText(PA_ERR_CONNECTIONREFUSED));
    auto id = bound_ ? bound_ : core_->directory->defaultDevice(defaultOf(scope_));
    auto device = id ? core_->directory->device(*id) : std::nullopt;
    auto target = id ? core_->target(*id) : std::nullopt;
    // The directory knows the channels and the Core knows the server name; a device that has just
    // gone can be missing from either.
    if (!device || !target || !device->hasChannels(scope_)) throw AudioError(errorText(PA_ERR_NOENTITY));
    auto spec = specFor(*device);
    // Catches a device without a known rate, for which the input's spec has rate 0.
    if (!pa_sample_spec_valid(&spec)) throw AudioError(errorText(PA_ERR_NOTSUPPORTED));

    const bool input = scope_ == AudioScope::input;
    stream_ = pa_stream_new(context, input ? "QuorVane capture" : "QuorVane playback", &spec, nullptr);
    if (!stream_) throw AudioError(errorText(pa_context_errno(context)));
    pa_stream_set_state_callback(stream_, &PulseStream::onState, this);
    pa_stream_set_moved_callback(stream_, &PulseStream::onMoved, this);
    pa_stream_set_suspended_callback(stream_, &PulseStream::onSuspended, this);
    opening(spec);
    attach(stream_);

    auto attributes = attributesFor(spec);
    // DONT_MOVE stops the server from carrying the stream to another device, so losing the device
    // ends the stream and reaches the owner through onState(). ADJUST_LATENCY lets the server tune
    // the device's latency to the buffer sizes asked for.
    auto flags = static_cast<pa_stream_flags_t>(PA_STREAM_DONT_MOVE | PA_STREAM_ADJUST_LATENCY | extraFlags() |
                                                (corked ? PA_STREAM_START_CORKED : PA_STREAM_NOFLAGS));
    int result = input ? pa_stream_connect_record(stream_, target->name.c_str(), &attributes, flags)
                       : pa_stream_connect_playback(stream_, target->name.c_str(), &attributes, flags, nullptr,
                                                    nullptr);
    auto settled = [this] {
      auto state = pa_stream_get_state(stream_);
      return state != PA_STREAM_UNCONNECTED && state != PA_STREAM_CREATING;
    };
    // waitFor() gives up the lock, so data callbacks may already run before this returns.
    bool answered = result == 0 && core_->waitFor(settled, kAnswerSeconds);
    if (!answered || pa_stream_get_state(stream_) != PA_STREAM_READY) {
      // The text is read before release(), since a failing call there can overwrite the context's
      // last error. A server that did not answer has left no error, so that case is named a
      // timeout.
      auto text = errorText(result == 0 && !answered ? PA_ERR_TIMEOUT : pa_context_errno(context));
      release();
      throw AudioError(text);
    }
    corked_ = corked;
    // From here on onState() treats an end as the system's. While on_ is unknown, a failure
    // belongs to this opening and is thrown instead.
    on_ = *id;
    running_ = !corked;
  }

  // corked_ follows only when the operation ran to its end, so a timeout leaves the last known
  // state.
  bool cork(bool corked) {
    if (!core_->waitOperation(pa_stream_cork(stream_, corked ? 1 : 0, nullptr, nullptr))) return false;
    corked_ = corked;
    return true;
  }

  // Brings a change from the loop's thread to the executor, where the handler may use the stream
  // and take the lock. The weak pointer lets a stream destroyed in the meantime drop the notice,
  // and the copied handler survives being replaced while it runs.
  void postChange() {
    std::weak_ptr<PulseStream> weak = this->weak_from_this();
    core_->executor.post([weak] {
      auto self = weak.lock();
      if (!self) return;
      auto handler = self->onConfigurationChange;
      if (handler) handler();
    });
  }

  static void onState(pa_stream* stream, void* userdata) {
    auto* self = static_cast<PulseStream*>(userdata);
    // Wakes open(), which waits for the state to settle.
    self->core_->signal();
    auto state = pa_stream_get_state(stream);
    if ((state == PA_STREAM_FAILED || state == PA_STREAM_TERMINATED) && self->on_ != kAudioDeviceUnknown) {
      // The system ended it: its device or the server went away.
      self->dead_ = true;
      self->on_ = kAudioDeviceUnknown;
      self->running_ = false;
      self->closed();
      self->postChange();
    }
  }

  static void onMoved(pa_stream* stream, void* userdata) {
    auto* self = static_cast<PulseStream*>(userdata);
    self->on_ = self->core_->idOfIndex(self->scope_ == AudioScope::output, pa_stream_get_device_index(stream));
    self->postChange();
  }

  // libpulse calls this when the device is suspended and also when it resumes.
  static void onSuspended(pa_stream*, void* userdata) { static_cast<PulseStream*>(userdata)->postChange(); }

  const AudioScope scope_;
  std::optional<AudioDeviceID> bound_;  // main thread
  // Atomic because the loop's thread writes it while currentDevice() reads it without the lock;
  // running_ is atomic for the same reason.
  std::atomic<AudioDeviceID> on_{kAudioDeviceUnknown};
  std::atomic<bool> running_{false};
  bool corked_ = false;
  bool dead_ = false;  // the system ended stream_
};

class PulseInputStream final : public PulseStream<AudioInputStream> {
 public:
  explicit PulseInputStream(std::shared_ptr<Core> core) : PulseStream(std::move(core), AudioScope::input) {}
  // Closing happens here and not in the base: the callbacks use this class's members, which are
  // gone once the base destructor runs. The output and render streams do the same.
  ~PulseInputStream() override {
    Core::Lock lock(*core_);
    close();
  }

  // A running stream reports the format it was opened with. Otherwise this is what the current
  // device would give, or none when its rate or channels are unknown.
  std::optional<AudioFormat> format() const override {
    if (isRunning()) return format_;
    auto id = currentDevice();
    auto d = id ? core_->directory->device(*id) : std::nullopt;
    if (!d || !d->nominalSampleRate || *d->nominalSampleRate <= 0 || d->input.channels == 0) return std::nullopt;
    return AudioFormat{*d->nominalSampleRate, d->input.channels};
  }

  // One tap at a time: a second one is refused until removeTap(). It may be installed before
  // start(); opening() then sizes the buffer again for the real channel count.
  bool installTap(std::uint32_t frames, AudioTap tap) override {
    Core::Lock lock(*core_);
    if (tap_ || frames == 0 || !tap) return false;
    tap_ = std::move(tap);
    tapFrames_ = frames;
    resetTapBuffer();
    return true;
  }

  // Callbacks run with the lock held, so once this returns the tap is no longer running. For that
  // same reason the tap itself must not call it.
  void removeTap() override {
    Core::Lock lock(*core_);
    tap_ = nullptr;
    tapFrames_ = 0;
    resetTapBuffer();
  }

 private:
  // Takes the device's own rate and channel count, capped at what libpulse can describe.
  pa_sample_spec specFor(const AudioDevice& device) const override {
    return pa_sample_spec{PA_SAMPLE_FLOAT32NE,
                          static_cast<std::uint32_t>(std::lround(device.nominalSampleRate.value_or(0))),
                          static_cast<std::uint8_t>(std::min<std::uint32_t>(device.input.channels, PA_CHANNELS_MAX))};
  }

  pa_buffer_attr attributesFor(const pa_sample_spec& spec) const override {
    auto frames = tapFrames_ ? tapFrames_ : kDefaultTapFrames;
    pa_buffer_attr a;
    a.maxlength = static_cast<std::uint32_t>(-1);
    a.tlength = a.prebuf = a.minreq = static_cast<std::uint32_t>(-1);
    // Asks for deliveries of one tap buffer: 1024 frames of two float channels are 8192 bytes.
    // This only sets how often data comes; feed() cuts exact sizes whatever arrives, also for a
    // tap installed later.
    a.fragsize = static_cast<std::uint32_t>(frames * pa_frame_size(&spec));
    return a;
  }

  void attach(pa_stream* stream) override { pa_stream_set_read_callback(stream, &PulseInputStream::onRead, this); }

  void opening(const pa_sample_spec& spec) override {
    format_ = AudioFormat{static_cast<double>(spec.rate), spec.channels};
    resetTapBuffer();
  }

  // Discards a partly filled buffer. 512 frames of two channels make 1024 floats; without a tap
  // the size is 0, which feed() takes as nothing to do.
  void resetTapBuffer() {
    buffer_.assign(std::size_t{tapFrames_} * format_.channels, 0.0f);
    filled_ = 0;
  }

  static void onRead(pa_stream* stream, std::size_t, void* userdata) {
    auto* self = static_cast<PulseInputStream*>(userdata);
    while (pa_stream_readable_size(stream) > 0) {
      const void* data = nullptr;
      std::size_t bytes = 0;
      // Zero bytes means the buffer is empty, and then there is nothing to drop.
      if (pa_stream_peek(stream, &data, &bytes) < 0 || bytes == 0) return;
      if (data) self->feed(static_cast<const float*>(data), bytes / sizeof(float));  // a hole has no data
      // A hole must be dropped like data, or the next peek would return it again.
      pa_stream_drop(stream);
    }
  }

  // Cuts what arrives into tap buffers of exactly tapFrames_ frames.
  void feed(const float* samples, std::size_t count) {
    // An empty buffer would also keep the loop below from advancing, as n would stay 0.
    if (!tap_ || buffer_.empty()) return;
    while (count > 0) {
      // With a buffer of 1024 floats, 1500 arriving samples give one full buffer and leave 476
      // waiting for the next delivery.
      auto n = std::min(count, buffer_.size() - filled_);
      std::copy(samples, samples + n, buffer_.begin() + static_cast<std::ptrdiff_t>(filled_));
      filled_ += n;
      samples += n;
      count -= n;
      if (filled_ == buffer_.size()) {
        filled_ = 0;
        // The samples lie in buffer_, which the following ones overwrite, so a tap has to copy
        // what it keeps. It runs on the loop's thread with the lock held.
        tap_(AudioTapBuffer{buffer_.data(), tapFrames_, format_});
      }
    }
  }

  AudioFormat format_;  // while open
  AudioTap tap_;
  std::uint32_t tapFrames_ = 0;
  std::vector<float> buffer_;
  std::size_t filled_ = 0;
};

// Mono float output at a fixed rate, filled on every request of the server.
template <class Interface>
class PulsePlayback : public PulseStream<Interface> {
 public:
  PulsePlayback(std::shared_ptr<Core> core, double sampleRate)
      : PulseStream<Interface>(std::move(core), AudioScope::output), rate_(sampleRate) {}

 protected:
  // Writes `frames` samples to `out`, which holds silence.
  virtual void fill(float* out, std::size_t frames) = 0;
  // Called after each write, once the server has the samples.
  virtual void wrote(pa_stream*) {}

  // The device's own format is ignored: the server resamples and spreads the one channel over the
  // device's.
  pa_sample_spec specFor(const AudioDevice&) const override {
    return pa_sample_spec{PA_SAMPLE_FLOAT32NE, static_cast<std::uint32_t>(std::lround(rate_)), 1};
  }

  pa_buffer_attr attributesFor(const pa_sample_spec& spec) const override {
    pa_buffer_attr a;
    a.maxlength = a.prebuf = a.fragsize = static_cast<std::uint32_t>(-1);
    // At 24000 Hz, 0.04 s is 960 frames or 3840 bytes, and the request size below is 240 frames or
    // 960 bytes. Larger values tolerate more delay on the loop's thread but add latency.
    a.tlength = static_cast<std::uint32_t>(pa_usec_to_bytes(static_cast<pa_usec_t>(kOutputBufferSeconds * PA_USEC_PER_SEC), &spec));
    a.minreq = static_cast<std::uint32_t>(pa_usec_to_bytes(static_cast<pa_usec_t>(kOutputRequestSeconds * PA_USEC_PER_SEC), &spec));
    return a;
  }

  void attach(pa_stream* stream) override { pa_stream_set_write_callback(stream, &PulsePlayback::onWrite, this); }

  const double rate_;

 private:
  static void onWrite(pa_stream* stream, std::size_t bytes, void* userdata) {
    auto* self = static_cast<PulsePlayback*>(userdata);
    void* data = nullptr;
    // begin_write sets bytes to the size of the buffer it hands out, so frames is worked out after
    // it.
    if (pa_stream_begin_write(stream, &data, &bytes) < 0 || !data) return;
    auto frames = bytes / sizeof(float);
    auto* out = static_cast<float*>(data);
    // What fill() leaves untouched plays as silence. The whole buffer is written either way, which
    // keeps the stream supplied when nothing is scheduled.
    std::fill(out, out + frames, 0.0f);
    self->fill(out, frames);
    pa_stream_write(stream, data, frames * sizeof(float), nullptr, 0, PA_SEEK_RELATIVE);
    self->wrote(stream);
  }
};

// Plays scheduled buffers in order and tells when each has been heard. A buffer waits in queue_
// until fill() has copied its last sample, then its callback moves to inFlight_ with the stream
// position where it ends, and reportPlayed() runs it once the server's clock reaches that
// position.
class PulseOutputStream final : public PulsePlayback<AudioOutputStream> {
 public:
  PulseOutputStream(std::shared_ptr<Core> core, double sampleRate) : PulsePlayback(std::move(core), sampleRate) {}
  ~PulseOutputStream() override {
    Core::Lock lock(*core_);
    close();
  }

  double sampleRate() const override { return rate_; }

  // Buffers are accepted before start() and before play(); they wait in queue_ until both have
  // happened.
  void schedule(std::vector<float> samples, std::function<void()> onPlayedBack) override {
    Core::Lock lock(*core_);
    queue_.push_back({std::move(samples), 0, std::move(onPlayedBack)});
  }

  // Only sets the flag; the server's next request picks up the queue.
  void play() override {
    Core::Lock lock(*core_);
    playing_ = true;
  }

  // closed() and not close(): the server's stream stays open and plays silence, so play() can
  // follow without reopening. Samples already written are still heard, but their callbacks are
  // dropped.
  void stopPlayer() override {
    Core::Lock lock(*core_);
    closed();
  }

  bool isPlaying() const override { return playing_; }

 private:
  struct Scheduled {
    std::vector<float> samples;
    // Samples already copied; a buffer longer than one request is spread over several.
    std::size_t offset;
    std::function<void()> onPlayedBack;
  };
  struct Written {
    std::uint64_t end;  // stream position (frames) just after the buffer
    std::function<void()> onPlayedBack;
  };

  // pa_stream_get_time() needs timing data: one flag has the server asked for it regularly, the
  // other estimates the time between the answers.
  pa_stream_flags_t extraFlags() const override {
    return static_cast<pa_stream_flags_t>(PA_STREAM_INTERPOLATE_TIMING | PA_STREAM_AUTO_TIMING_UPDATE);
  }

  void attach(pa_stream* stream) override {
    PulsePlayback::attach(stream);
    // Reports on timing updates as well as after writes, so a finished buffer need not wait for
    // the next request.
    pa_stream_set_latency_update_callback(
        stream, [](pa_stream* s, void* userdata) { static_cast<PulseOutputStream*>(userdata)->reportPlayed(s); },
        this);
  }

  // A new stream's clock starts at zero, and the positions in inFlight_ are compared with it.
  void opening(const pa_sample_spec&) override { written_ = 0; }

  // Callbacks of dropped buffers are not run, so an owner must not count on one for each buffer
  // scheduled.
  void closed() override {
    playing_ = false;
    queue_.clear();
    inFlight_.clear();
  }

  void fill(float* out, std::size_t frames) override {
    std::size_t at = 0;
    // Example: written_ is 960 and 480 frames are asked for, with buffers of 300 and 400 queued.
    // The first ends at 1260 and moves to inFlight_; the second gives 180 and keeps 220 for later.
    // An empty buffer ends at once at the current position.
    while (playing_ && at < frames && !queue_.empty()) {
      auto& front = queue_.front();
      auto n = std::min(front.samples.size() - front.offset, frames - at);
      std::copy_n(front.samples.begin() + static_cast<std::ptrdiff_t>(front.offset), n, out + at);
      front.offset += n;
      at += n;
      if (front.offset == front.samples.size()) {
        inFlight_.push_back({written_ + at, std::move(front.onPlayedBack)});
        queue_.pop_front();
      }
    }
    // Counts silence too, because the server's clock runs on through it.
    written_ += frames;
  }

  void wrote(pa_stream* stream) override { reportPlayed(stream); }

  // Reports every buffer whose end the server has played by now.
  void reportPlayed(pa_stream* stream) {
    pa_usec_t time = 0;
    // Fails while no timing data has arrived; the buffers stay in flight for the next call.
    if (inFlight_.empty() || pa_stream_get_time(stream, &time) < 0) return;
    // At 24000 Hz, 50000 microseconds are 1200 frames, so a buffer ending at 1260 waits until
    // 52500.
    auto played = static_cast<std::uint64_t>(static_cast<double>(time) * rate_ / PA_USEC_PER_SEC);
    while (!inFlight_.empty() && inFlight_.front().end <= played) {
      // The entry is removed before its callback runs. The callback is on the loop's thread with
      // the lock held, so it must not call methods that take the lock, such as schedule().
      auto done = std::move(inFlight_.front().onPlayedBack);
      inFlight_.pop_front();
      if (done) done();
    }
  }

  std::atomic<bool> playing_{false};
  std::deque<Scheduled> queue_;
  // Ends only grow from front to back, so checking the front is enough.
  std::deque<Written> inFlight_;
  std::uint64_t written_ = 0;  // frames handed to the server since opening, silence included
};

class PulseRenderStream final : public PulsePlayback<AudioStream> {
 public:
  PulseRenderStream(std::shared_ptr<Core> core, double sampleRate, AudioRenderCallback render)
      : PulsePlayback(std::move(core), sampleRate), render_(std::move(render)) {}
  ~PulseRenderStream() override {
    Core::Lock lock(*core_);
    close();
  }

 private:
  // Runs the owner's callback on the loop's thread under the lock, so a slow one delays the other
  // streams and the mirror. Without a callback the silence stands.
  void fill(float* out, std::size_t frames) override {
    if (render_) render_(out, static_cast<std::uint32_t>(frames));
  }

  AudioRenderCallback render_;
};

}  // namespace

// --- the system ---------------------------------------------------------------

PulseAudioSystem::PulseAudioSystem(Executor& executor)
    : AudioSystem(AudioDirectory::create(executor, false)), core_(std::make_shared<Core>(executor, directory())) {
  // Blocks the calling thread for up to kFirstMirrorSeconds, so that the directory is usually
  // filled when the constructor returns.
  core_->start();
}

PulseAudioSystem::PulseAudioSystem() : PulseAudioSystem(mainExecutor()) {}

// Streams hold the Core as well, so the connection lasts until the last of them is gone.
PulseAudioSystem::~PulseAudioSystem() = default;

// False during the first load too, when the server has accepted the connection but the directory
// is still empty.
bool PulseAudioSystem::isConnected() const {
  Core::Lock lock(*core_);
  return core_->isMirrored();
}

// Asks the server to change the default and returns true only when the mirror shows it. False
// covers an unknown device, one without channels in that direction, a refusal, a timeout, and
// another client choosing a different default meanwhile.
bool PulseAudioSystem::setDefaultDevice(AudioDefault which, AudioDeviceID device) {
  if (which == AudioDefault::systemOutput) return false;  // no such default on this server
  auto scope = which == AudioDefault::input ? AudioScope::input : AudioScope::output;
  auto d = directory()->device(device);
  if (!d || !d->hasChannels(scope)) return false;

  Core::Lock lock(*core_);
  auto target = core_->target(device);
  pa_context* context = core_->readyContext();
  if (!target || !context) return false;
  // On this stack frame; waitOperation() finishes or cancels the request before it returns, so the
  // callback cannot reach it later.
  struct Answer {
    Core* core;
    bool success = false;
  } answer{core_.get()};
  auto answered = [](pa_context*, int success, void* userdata) {
    auto* a = static_cast<Answer*>(userdata);
    a->success = success != 0;
    a->core->signal();
  };
  pa_operation* op = target->isSink ? pa_context_set_default_sink(context, target->name.c_str(), answered, &answer)
                                    : pa_context_set_default_source(context, target->name.c_str(), answered, &answer);
  // An operation that ran to its end may still carry a refusal, so both are checked.
  if (!core_->waitOperation(op) || !answer.success) return false;
  // The server now reports the new default; read it into the mirror before answering.
  return core_->refreshServerInfo() && directory()->defaultDevice(which) == device;
}

std::shared_ptr<AudioInputStream> PulseAudioSystem::makeInputStream() {
  return std::make_shared<PulseInputStream>(core_);
}

// Null for an unusable rate; no device or server is needed until start().
std::shared_ptr<AudioOutputStream> PulseAudioSystem::makeOutputStream(double sampleRate) {
  if (!isUsableSampleRate(sampleRate)) return nullptr;
  return std::make_shared<PulseOutputStream>(core_, sampleRate);
}

std::shared_ptr<AudioStream> PulseAudioSystem::makeRenderStream(double sampleRate, AudioRenderCallback render) {
  if (!isUsableSampleRate(sampleRate)) return nullptr;
  return std::make_shared<PulseRenderStream>(core_, sampleRate, std::move(render));
}

}  // namespace platform
