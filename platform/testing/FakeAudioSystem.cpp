/*
 * Simulates audio devices and streams that a test steps by hand. Device and default changes copy
 * the directory's state, edit the copy and put it back whole with replace(). The streams share
 * that directory, look up their device in it and keep their own state under mutex_. Starting a
 * stream fixes its device in on_; stopping clears it. Hooks, taps and completions run once mutex_
 * is released, since they may call back into the stream; change reports are posted to the
 * executor. The system holds its streams weakly, so whoever asked for a stream owns it.
 */
#include "platform/testing/FakeAudioSystem.h"

#include <algorithm>
#include <stdexcept>
#include <utility>

#include "platform/AudioDirectory.h"
#include "platform/runtime/Executor.h"

namespace platform {

namespace {

AudioScope scopeOf(AudioDefault which) { return which == AudioDefault::input ? AudioScope::input : AudioScope::output; }

template <class T>
T& streamAt(const std::vector<std::weak_ptr<T>>& streams, std::size_t index) {
  // Must come before the lookup: with no streams, size() - 1 would wrap around. An index past the
  // end throws std::out_of_range from at().
  if (streams.empty()) throw std::logic_error("no such fake audio stream was made");
  auto stream = streams.at(index == FakeAudioSystem::npos ? streams.size() - 1 : index).lock();
  if (!stream) throw std::logic_error("the fake audio stream has been destroyed");
  return *stream;  // kept alive by its owner
}

// Skips destroyed streams and holds each live one for the length of its call. Callers name T
// themselves, because it cannot be deduced from a lambda passed as the std::function.
template <class T>
void forEachLive(const std::vector<std::weak_ptr<T>>& streams, const std::function<void(T&)>& fn) {
  for (const auto& weak : streams) {
    if (auto stream = weak.lock()) fn(*stream);
  }
}

}  // namespace

// --- streams ---------------------------------------------------------------

template <class Interface>
std::optional<AudioDevice> FakeAudioStream<Interface>::deviceNow() const {
  // The device in use wins, then the bound one, then the directory's default. Reads on_ and bound_
  // without locking, so the caller must hold mutex_; start() does, and calling currentDevice()
  // there would lock the same mutex twice.
  auto id = on_ ? on_ : bound_ ? bound_ : directory_->defaultDevice(scope_ == AudioScope::input ? AudioDefault::input
                                                                                              : AudioDefault::output);
  return id ? directory_->device(*id) : std::nullopt;
}

template <class Interface>
bool FakeAudioStream<Interface>::setCurrentDevice(AudioDeviceID device) {
  auto d = directory_->device(device);
  if (!d || !d->hasChannels(scope_)) return false;
  bool started;
  {
    // A stopped stream just remembers the binding for its next start; a started one, paused or
    // not, also switches at once.
    std::lock_guard lock(mutex_);
    bound_ = device;
    started = on_.has_value();
    if (started) on_ = device;
  }
  // Called after the lock is released, because the output stream's closed() takes mutex_ again.
  if (started) closed();
  return true;
}

template <class Interface>
std::optional<AudioDeviceID> FakeAudioStream<Interface>::currentDevice() const {
  std::lock_guard lock(mutex_);
  if (on_) return on_;
  if (bound_) return bound_;
  return directory_->defaultDevice(scope_ == AudioScope::input ? AudioDefault::input : AudioDefault::output);
}

template <class Interface>
void FakeAudioStream<Interface>::start() {
  {
    std::lock_guard lock(mutex_);
    // Resuming after pause() ends here: the device stays, opened() is not called, so an input
    // stream keeps its pending samples, and an armed start failure stays armed.
    if (on_) {
      running_ = true;
      return;
    }
    // The exchange disarms the failure before throwing, so it hits one start. on_ is still empty
    // at that point, and the next start() begins afresh.
    if (auto failure = std::exchange(startFailure_, std::nullopt)) throw AudioError(*failure);
    auto d = deviceNow();
    // A bound device that the directory no longer returns fails the start; there is no fallback to
    // the default.
    if (!d || !d->hasChannels(scope_)) throw AudioError("No such entity");
    on_ = d->id;
    running_ = true;
  }
  opened();
}

template <class Interface>
void FakeAudioStream<Interface>::pause() {
  std::lock_guard lock(mutex_);
  running_ = false;
}

template <class Interface>
void FakeAudioStream<Interface>::stop() {
  {
    std::lock_guard lock(mutex_);
    on_.reset();
    running_ = false;
  }
  closed();
}

template <class Interface>
bool FakeAudioStream<Interface>::isRunning() const {
  std::lock_guard lock(mutex_);
  return running_;
}

template <class Interface>
bool FakeAudioStream<Interface>::isStarted() const {
  std::lock_guard lock(mutex_);
  return on_.has_value();
}

template <class Interface>
std::optional<AudioDeviceID> FakeAudioStream<Interface>::boundDevice() const {
  std::lock_guard lock(mutex_);
  return bound_;
}

template <class Interface>
void FakeAudioStream<Interface>::moveTo(AudioDeviceID device) {
  {
    std::lock_guard lock(mutex_);
    on_ = device;
  }
  postChange();
}

template <class Interface>
void FakeAudioStream<Interface>::suspend() {
  postChange();
}

template <class Interface>
void FakeAudioStream<Interface>::kill() {
  // stop() alone reports nothing to the owner; the posted change is what tells it that the stream
  // ended from outside.
  stop();
  postChange();
}

template <class Interface>
void FakeAudioStream<Interface>::postChange() {
  // A weak pointer lets the stream be destroyed before the executor gets to the task, which then
  // does nothing.
  std::weak_ptr<FakeAudioStream> weak = this->weak_from_this();
  executor_.post([weak] {
    auto self = weak.lock();
    if (!self) return;
    // Read when the task runs, so a handler replaced after posting is the one called. The copy
    // keeps it valid if it reassigns onConfigurationChange while running.
    auto handler = self->onConfigurationChange;
    if (handler) handler();
  });
}

// The member templates are defined in this source file, so each interface a fake stream is built
// on needs its instantiation here to link.
template class FakeAudioStream<AudioInputStream>;
template class FakeAudioStream<AudioOutputStream>;
template class FakeAudioStream<AudioStream>;

std::optional<AudioFormat> FakeAudioInputStream::formatOf(std::optional<AudioDeviceID> device) const {
  auto d = device ? directory_->device(*device) : std::nullopt;
  if (!d || !d->nominalSampleRate || *d->nominalSampleRate <= 0 || d->input.channels == 0) return std::nullopt;
  return AudioFormat{*d->nominalSampleRate, d->input.channels};
}

std::optional<AudioFormat> FakeAudioInputStream::format() const {
  {
    std::lock_guard lock(mutex_);
    // While running, the format is the one captured at start, even if the device's rate changes
    // since; stopped or paused, it is looked up afresh.
    if (running_) return runningFormat_;
  }
  return formatOf(currentDevice());
}

void FakeAudioInputStream::opened() {
  // Looked up before locking, since currentDevice() takes mutex_ itself.
  auto format = formatOf(currentDevice());
  std::lock_guard lock(mutex_);
  runningFormat_ = format.value_or(AudioFormat{});
  pending_.clear();
}

bool FakeAudioInputStream::installTap(std::uint32_t frames, AudioTap tap) {
  std::lock_guard lock(mutex_);
  // A second tap is refused until removeTap(). Refusing zero frames also keeps the buffer size in
  // pump() above zero, without which its loop would not end.
  if (tap_ || frames == 0 || !tap) return false;
  tap_ = std::move(tap);
  tapFrames_ = frames;
  return true;
}

void FakeAudioInputStream::removeTap() {
  std::lock_guard lock(mutex_);
  tap_ = nullptr;
  tapFrames_ = 0;
  pending_.clear();
}

bool FakeAudioInputStream::tapInstalled() const {
  std::lock_guard lock(mutex_);
  return static_cast<bool>(tap_);
}

std::uint32_t FakeAudioInputStream::tapFrames() const {
  std::lock_guard lock(mutex_);
  return tapFrames_;
}

// Samples arriving while the stream cannot deliver are dropped, not kept for later. Otherwise they
// join the remainder of the last pump and are cut into whole taps: with 1024 frames and 2 channels
// a tap takes 2048 samples, so 5000 samples make two taps and leave 904 pending.
std::size_t FakeAudioInputStream::pump(const std::vector<float>& interleaved) {
  AudioTap tap;
  AudioFormat format;
  std::vector<std::vector<float>> buffers;
  {
    std::lock_guard lock(mutex_);
    if (!running_ || !tap_ || runningFormat_.channels == 0) return 0;
    // Tap and format are copied so that the calls below need no lock; the tap may remove itself or
    // stop the stream. Buffers already cut are still delivered after that.
    tap = tap_;
    format = runningFormat_;
    pending_.insert(pending_.end(), interleaved.begin(), interleaved.end());
    const std::size_t size = std::size_t{tapFrames_} * format.channels;
    std::size_t used = 0;
    for (; pending_.size() - used >= size; used += size)
      buffers.emplace_back(pending_.begin() + static_cast<std::ptrdiff_t>(used),
                           pending_.begin() + static_cast<std::ptrdiff_t>(used + size));
    pending_.erase(pending_.begin(), pending_.begin() + static_cast<std::ptrdiff_t>(used));
  }
  for (const auto& samples : buffers) {
    tap(AudioTapBuffer{samples.data(), static_cast<std::uint32_t>(samples.size() / format.channels), format});
  }
  return buffers.size();
}

// Makes exactly `taps` calls on a running, tapped stream: a remainder is always shorter than one
// tap, so it goes out ahead of the silence and leaves an equally long one behind. Without a tap
// the size is 0 and pump() returns 0.
std::size_t FakeAudioInputStream::pumpSilence(std::size_t taps) {
  std::size_t size;
  {
    std::lock_guard lock(mutex_);
    size = std::size_t{tapFrames_} * runningFormat_.channels;
  }
  return pump(std::vector<float>(size * taps, 0.0f));
}

void FakeAudioOutputStream::schedule(std::vector<float> samples, std::function<void()> onPlayedBack) {
  std::lock_guard lock(mutex_);
  queue_.push_back({std::move(samples), std::move(onPlayedBack)});
}

void FakeAudioOutputStream::play() {
  std::lock_guard lock(mutex_);
  playing_ = true;
}

void FakeAudioOutputStream::stopPlayer() {
  std::lock_guard lock(mutex_);
  playing_ = false;
  // Completions of the dropped buffers are destroyed without being called.
  queue_.clear();
}

bool FakeAudioOutputStream::isPlaying() const {
  std::lock_guard lock(mutex_);
  return playing_;
}

void FakeAudioOutputStream::closed() { stopPlayer(); }

// Completions run after playBackLate() has released mutex_, so they may schedule more buffers;
// those wait for a later call. Buffers without a completion still count as played.
std::size_t FakeAudioOutputStream::playBack(std::size_t buffers) {
  auto reports = playBackLate(buffers);
  for (auto& report : reports) {
    if (report) report();
  }
  return reports.size();
}

std::vector<std::function<void()>> FakeAudioOutputStream::playBackLate(std::size_t buffers) {
  std::vector<std::function<void()>> reports;
  std::lock_guard lock(mutex_);
  if (!running_ || !playing_) return reports;
  // Asking for more than is queued plays what there is: 3 with 2 queued plays 2.
  auto count = std::min(buffers, queue_.size());
  for (std::size_t i = 0; i < count; ++i) {
    played_.insert(played_.end(), queue_[i].samples.begin(), queue_[i].samples.end());
    reports.push_back(std::move(queue_[i].onPlayedBack));
  }
  queue_.erase(queue_.begin(), queue_.begin() + static_cast<std::ptrdiff_t>(count));
  return reports;
}

std::size_t FakeAudioOutputStream::scheduledBuffers() const {
  std::lock_guard lock(mutex_);
  return queue_.size();
}

std::vector<std::vector<float>> FakeAudioOutputStream::scheduled() const {
  std::lock_guard lock(mutex_);
  std::vector<std::vector<float>> out;
  for (const auto& buffer : queue_) out.push_back(buffer.samples);
  return out;
}

std::vector<float> FakeAudioOutputStream::played() const {
  std::lock_guard lock(mutex_);
  return played_;
}

std::vector<float> FakeAudioRenderStream::render(std::uint32_t frames) {
  if (!isRunning()) return {};
  // Starts as silence, which is what comes back when there is no callback. The buffer holds one
  // float per frame.
  std::vector<float> out(frames, 0.0f);
  if (render_) render_(out.data(), frames);
  return out;
}

// --- the system ------------------------------------------------------------

FakeAudioSystem::FakeAudioSystem(bool hasSystemOutput) : FakeAudioSystem(mainExecutor(), hasSystemOutput) {}

FakeAudioSystem::FakeAudioSystem(Executor& executor, bool hasSystemOutput)
    : AudioSystem(AudioDirectory::create(executor, hasSystemOutput)), executor_(executor) {}

// Each attempt is logged in writes, refused or not. The refusal flags and device checks apply here
// alone; setDefault() skips them, so a test can move a default whose writes are refused.
bool FakeAudioSystem::setDefaultDevice(AudioDefault which, AudioDeviceID device) {
  auto d = directory()->device(device);
  bool accepted = !refused_[static_cast<int>(which)] && d && d->hasChannels(scopeOf(which)) &&
                  (which != AudioDefault::systemOutput || directory()->hasSystemOutput());
  writes.push_back({which, device, accepted});
  if (accepted) setDefault(which, device);
  return accepted;
}

std::shared_ptr<AudioInputStream> FakeAudioSystem::makeInputStream() {
  auto stream = std::make_shared<FakeAudioInputStream>(directory(), executor_, AudioScope::input);
  // The exchange hands the armed failure to this one stream; later streams start normally.
  if (auto failure = std::exchange(nextStartFailure_, std::nullopt)) stream->failNextStart(std::move(*failure));
  inputs_.push_back(stream);
  return stream;
}

std::shared_ptr<AudioOutputStream> FakeAudioSystem::makeOutputStream(double sampleRate) {
  // Returns before the armed failure is taken, so it stays for the next stream that is really
  // made.
  if (!isUsableSampleRate(sampleRate)) return nullptr;
  auto stream = std::make_shared<FakeAudioOutputStream>(directory(), executor_, sampleRate);
  if (auto failure = std::exchange(nextStartFailure_, std::nullopt)) stream->failNextStart(std::move(*failure));
  outputs_.push_back(stream);
  return stream;
}

std::shared_ptr<AudioStream> FakeAudioSystem::makeRenderStream(double sampleRate, AudioRenderCallback render) {
  if (!isUsableSampleRate(sampleRate)) return nullptr;
  auto stream = std::make_shared<FakeAudioRenderStream>(directory(), executor_, sampleRate, std::move(render));
  if (auto failure = std::exchange(nextStartFailure_, std::nullopt)) stream->failNextStart(std::move(*failure));
  renders_.push_back(stream);
  return stream;
}

AudioDeviceID FakeAudioSystem::addDevice(AudioDevice device) {
  auto state = directory()->state();
  if (device.id == kAudioDeviceUnknown) device.id = nextId_;
  if (state.find(device.id)) throw std::logic_error("a fake audio device with this id exists already");
  // Keeps the next free id above every id used so far, including those of removed devices: an
  // explicit 7 makes it 8, and a later explicit 3 leaves it at 8.
  nextId_ = std::max(nextId_, device.id + 1);
  auto id = device.id;
  state.devices.push_back(std::move(device));
  directory()->replace(std::move(state));
  return id;
}

void FakeAudioSystem::removeDevice(AudioDeviceID id) {
  auto state = directory()->state();
  std::erase_if(state.devices, [id](const AudioDevice& d) { return d.id == id; });
  // The device leaves the directory before any stream is killed, so owners handling the posted
  // change already see it gone.
  directory()->replace(std::move(state));
  auto stopIfOn = [id](auto& stream) {
    // For a started stream currentDevice() is on_, so removing the device does not alter the
    // match. A stopped stream bound to it is left alone.
    if (stream.isStarted() && stream.currentDevice() == id) stream.kill();
  };
  forEachLive<FakeAudioInputStream>(inputs_, stopIfOn);
  forEachLive<FakeAudioOutputStream>(outputs_, stopIfOn);
  forEachLive<FakeAudioRenderStream>(renders_, stopIfOn);
}

void FakeAudioSystem::updateDevice(AudioDeviceID id, const std::function<void(AudioDevice&)>& change) {
  auto state = directory()->state();
  for (auto& d : state.devices) {
    if (d.id == id) {
      change(d);
      // Restores the id in case the callback overwrote it, for instance by assigning a whole new
      // AudioDevice.
      d.id = id;
    }
  }
  directory()->replace(std::move(state));
}

void FakeAudioSystem::setDefault(AudioDefault which, std::optional<AudioDeviceID> device) {
  auto state = directory()->state();
  state.defaultDevice(which) = device;
  directory()->replace(std::move(state));
}

void FakeAudioSystem::refuseWrites(AudioDefault which, bool refuse) { refused_[static_cast<int>(which)] = refuse; }

std::size_t FakeAudioSystem::listenerCount() const { return directory()->listenerCount(); }

FakeAudioInputStream& FakeAudioSystem::inputStream(std::size_t index) { return streamAt(inputs_, index); }
FakeAudioOutputStream& FakeAudioSystem::outputStream(std::size_t index) { return streamAt(outputs_, index); }
FakeAudioRenderStream& FakeAudioSystem::renderStream(std::size_t index) { return streamAt(renders_, index); }

}  // namespace platform
