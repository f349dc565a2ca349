/*
 * Simulates a headset as a state machine driven by timers on one executor: a central connects,
 * discovers services, subscribes and writes, and each answer comes after a configured delay. A
 * subscription starts a periodic tick that encodes two lanes of PCM into up packets. Writes pass
 * through a queue of pending answers or a bounded buffer, and both end in one receive step that
 * records and decodes them. Stalls, refusals and dropped packets act on these same paths. Ending
 * the connection cancels the timers and empties the queues, while the records stay readable.
 */
#include "tests/support/headset/K7HeadsetSimulator.h"

#include <algorithm>
#include <utility>

namespace k7sim {

using platform::BluetoothError;
using platform::BluetoothProperty;
using platform::BluetoothWriteType;
using platform::Bytes;

PcmSource tone(double hz, double amplitude) {
  return [hz, amplitude](std::int64_t first, std::int16_t* out, std::size_t count) {
    auto samples = k7test::tone(hz, amplitude, count, static_cast<std::size_t>(first));
    std::copy(samples.begin(), samples.end(), out);
  };
}

PcmSource silence() {
  return [](std::int64_t, std::int16_t* out, std::size_t count) { std::fill(out, out + count, 0); };
}

// Plays the samples once, then silence: with three samples, a request for four from position 2
// gives the last sample and three zeros.
PcmSource recording(Samples samples) {
  return [samples = std::move(samples)](std::int64_t first, std::int16_t* out, std::size_t count) {
    for (std::size_t i = 0; i < count; ++i) {
      auto at = static_cast<std::size_t>(first) + i;
      out[i] = at < samples.size() ? samples[at] : 0;
    }
  };
}

std::vector<K7HeadsetSimulator::Service> K7HeadsetSimulator::standardServices() {
  return {
      {upService(), {{upCharacteristic(), BluetoothProperty::notify}}},
      {downService(), {{downCharacteristic(), BluetoothProperty::writeWithoutResponse | BluetoothProperty::write}}},
  };
}

K7HeadsetSimulator::K7HeadsetSimulator(platform::Executor& executor) : K7HeadsetSimulator(executor, Options{}) {}

K7HeadsetSimulator::K7HeadsetSimulator(platform::Executor& executor, Options options)
    : executor_(executor), options_(std::move(options)) {}

// Pending timers capture this, so none may outlive the object.
K7HeadsetSimulator::~K7HeadsetSimulator() { cancelTimers(); }

// The map is keyed by a token of its own because the executor's id is not known until after() has
// returned, too late for the lambda to capture it. The entry is erased before fn runs, so an fn
// that disconnects does not cancel the timer it is running in.
void K7HeadsetSimulator::later(double seconds, std::function<void()> fn) {
  auto token = nextTimer_++;
  timers_[token] = executor_.after(seconds, [this, token, fn = std::move(fn)] {
    timers_.erase(token);
    fn();
  });
}

void K7HeadsetSimulator::cancelTimers() {
  for (auto& [token, id] : timers_) executor_.cancel(id);
  timers_.clear();
}

// Advertising.

bool K7HeadsetSimulator::advertising() const { return !central_; }

platform::BluetoothAdvertisement K7HeadsetSimulator::advertisement() const {
  platform::BluetoothAdvertisement advertisement;
  advertisement.localName = options_.name;
  if (options_.serialInManufacturerData) {
    // The company identifier goes first, low byte first, then the serial's characters: 0x1234 is
    // sent as 34 12.
    Bytes data = {static_cast<std::uint8_t>(options_.companyId & 0xFF), static_cast<std::uint8_t>(options_.companyId >> 8)};
    data.insert(data.end(), options_.serial.begin(), options_.serial.end());
    advertisement.manufacturerData = std::move(data);
  }
  advertisement.serviceUUIDs = options_.advertisedServices;
  return advertisement;
}

// Connection.

void K7HeadsetSimulator::connect(Central central, Answer answer) {
  if (central_) {
    answer(BluetoothError{BluetoothError::Code::connectionFailed, "the headset is connected to another central"});
    return;
  }
  // The central is claimed at once, before the delay, so a second connect during the wait is
  // refused and advertising stops. connected_ turns true only when the delay has passed.
  central_ = std::move(central);
  later(options_.timing.connect, [this, answer = std::move(answer)] {
    if (refuseConnections_) {
      // Released before the answer, so that the handler can try to connect again straight away.
      central_.reset();
      answer(BluetoothError{BluetoothError::Code::connectionFailed, "the headset refused the connection"});
      return;
    }
    connected_ = true;
    answer(std::nullopt);
  });
}

// Answers still pending are discarded without being called, and the central's dropped callback is
// not called either. A stall, the remaining refusals and the packet index carry over to the next
// connection.
void K7HeadsetSimulator::disconnect() {
  cancelTimers();  // every timer belongs to the connection
  central_.reset();
  connected_ = subscribed_ = ticking_ = draining_ = false;
  answers_.clear();
  buffer_.clear();
}

void K7HeadsetSimulator::dropConnection() {
  if (!central_) return;
  // Moved out first because disconnect clears central_. The callback runs last, when the headset
  // is already free for a new connection.
  auto central = std::move(*central_);
  disconnect();
  if (central.dropped) central.dropped();
}

// GATT.

const K7HeadsetSimulator::Characteristic* K7HeadsetSimulator::characteristic(const platform::BluetoothUUID& uuid) const {
  for (auto& service : options_.services)
    for (auto& c : service.characteristics)
      if (c.uuid == uuid) return &c;
  return nullptr;
}

void K7HeadsetSimulator::discoverServices(std::function<void(std::vector<platform::BluetoothUUID>)> answer) {
  // Without a connection the answer is never called; the other GATT requests do the same.
  if (!connected_) return;
  later(options_.timing.services, [this, answer = std::move(answer)] {
    std::vector<platform::BluetoothUUID> uuids;
    for (auto& service : options_.services) uuids.push_back(service.uuid);
    answer(std::move(uuids));
  });
}

void K7HeadsetSimulator::discoverCharacteristics(const platform::BluetoothUUID& uuid,
                                                 std::function<void(std::vector<Characteristic>)> answer) {
  if (!connected_) return;
  auto service = std::find_if(options_.services.begin(), options_.services.end(),
                              [&](const Service& s) { return s.uuid == uuid; });
  if (service == options_.services.end()) {
    // An unknown service gives an empty list, still through a timer, so the answer does not arrive
    // inside the call.
    later(0, [answer = std::move(answer)] { answer({}); });
    return;
  }
  later(service->discoveryDelay, [answer = std::move(answer), characteristics = service->characteristics] {
    answer(characteristics);
  });
}

void K7HeadsetSimulator::setNotify(const platform::BluetoothUUID& uuid, bool enabled, Answer answer) {
  if (!connected_) return;
  later(options_.timing.subscribe, [this, uuid, enabled, answer = std::move(answer)] {
    auto* c = characteristic(uuid);
    // Checked when the delay has passed, so a refusal switched on during the wait still applies.
    if (refuseSubscriptions_ || !c || !(c->properties & (BluetoothProperty::notify | BluetoothProperty::indicate))) {
      answer(BluetoothError{BluetoothError::Code::notPermitted, "the headset refused the subscription"});
      return;
    }
    // Only the up characteristic drives the packet stream; another one that can notify is
    // acknowledged but starts nothing. Unsubscribing just clears the flag, and the next tick sees
    // it and stops.
    if (uuid == upCharacteristic()) {
      subscribed_ = enabled;
      if (enabled) startUp();
    }
    answer(std::nullopt);
  });
}

// Up packets.

void K7HeadsetSimulator::startUp() {
  // Subscribing again before the last tick has noticed an unsubscription continues the running
  // chain; a second chain would double the packet rate.
  if (ticking_) return;
  ticking_ = true;
  origin_ = executor_.now();
  ticks_ = 0;
  later(kPacketInterval, [this] { tick(); });
}

void K7HeadsetSimulator::tick() {
  if (!subscribed_ || !connected_) {
    ticking_ = false;
    return;
  }
  // The index advances for lost packets too, so a loss shows as a gap in the recorded indices and
  // the sources move on in step with time.
  auto index = nextIndex_++;
  Samples lanes[2] = {source(0, index * static_cast<std::int64_t>(kPacketSamples), kPacketSamples),
                      source(1, index * static_cast<std::int64_t>(kPacketSamples), kPacketSamples)};
  // Encoded whether it goes out or not: the headset's encoders run on.
  auto packet = side_.up(lanes[0], lanes[1], options_.trailer, options_.form);
  // A stall loses packets without using up dropUp_: with two drops pending, a stall over three
  // packets loses those three, and two more after it ends.
  bool lost = stalled_ || dropUp_ > 0;
  if (!stalled_ && dropUp_ > 0) --dropUp_;
  if (!lost) {
    upPackets_.push_back({index, executor_.now(), packet});
    if (central_ && central_->notify) central_->notify(upCharacteristic(), packet);
  }
  // On the packet grid from the subscription on, so that the pace never drifts.
  ++ticks_;
  // The first tick is due one interval after origin_. It raises ticks_ to 1, which puts the next
  // at two intervals. A late tick shortens the following wait, down to zero.
  double next = origin_ + static_cast<double>(ticks_ + 1) * kPacketInterval;
  later(std::max(0.0, next - executor_.now()), [this] { tick(); });
}

// Down packets.

void K7HeadsetSimulator::write(const platform::BluetoothUUID& uuid, const Bytes& value, BluetoothWriteType type,
                               Answer answer) {
  if (!connected_) return;
  bool withResponse = type == BluetoothWriteType::withResponse;
  // The outcome is settled when the write arrives, even if its answer comes later. Permission and
  // length are checked first, so a write that fails those does not use up one of the counted
  // refusals.
  std::optional<BluetoothError> error;
  auto* c = characteristic(uuid);
  auto needed = withResponse ? BluetoothProperty::write : BluetoothProperty::writeWithoutResponse;
  if (uuid != downCharacteristic() || !c || !(c->properties & needed)) {
    error = BluetoothError{BluetoothError::Code::notPermitted, "the characteristic cannot be written that way"};
  } else if (static_cast<int>(value.size()) > maximumWriteValueLength(type)) {
    error = BluetoothError{BluetoothError::Code::invalidLength, "the value is longer than the headset accepts"};
  } else if (refuse_ != 0) {
    if (refuse_ > 0) --refuse_;
    error = BluetoothError{refuseCode_, "the headset refused the write"};
  }
  if (error) ++refusedWrites_;

  if (withResponse) {
    answers_.push_back({value, std::move(answer), error});
    // Each timer marks the oldest write not yet due, so the answers keep the order of the writes.
    // During a stall they stay marked and wait.
    later(options_.timing.writeResponse, [this] {
      for (auto& pending : answers_)
        if (!pending.due) {
          pending.due = true;
          break;
        }
      answerWrites();
    });
    return;
  }
  if (error) return;  // lost without a word, as writes without response are
  if (buffer_.size() >= options_.writeWithoutResponseBuffer) {
    ++refusedWrites_;  // overrun: the central did not wait for canSend
    return;
  }
  buffer_.push_back(value);
  scheduleDrain();
}

// Answers from the front only, so a write that is not yet due holds back those behind it. The data
// is received here, just before its answer, and not when it was written. Each entry leaves the
// queue before its callback runs, so the callback may write again.
void K7HeadsetSimulator::answerWrites() {
  while (!stalled_ && !answers_.empty() && answers_.front().due) {
    auto pending = std::move(answers_.front());
    answers_.erase(answers_.begin());
    if (!pending.error) receive(pending.data, BluetoothWriteType::withResponse);
    if (pending.answer) pending.answer(pending.error);
    if (!connected_) return;  // the answer ended the connection
  }
}

void K7HeadsetSimulator::scheduleDrain() {
  // At most one drain is pending, which limits the flow to one buffered packet per connection
  // interval.
  if (draining_ || stalled_ || buffer_.empty()) return;
  draining_ = true;
  later(options_.timing.connectionInterval, [this] { drain(); });
}

void K7HeadsetSimulator::drain() {
  draining_ = false;
  // A stall that began during the wait leaves the packet in the buffer; ending the stall schedules
  // the drain again.
  if (stalled_ || buffer_.empty()) return;
  // Readiness is signalled only when a full buffer gains room, not after every packet, so a
  // central must wait for it only after canReceiveWriteWithoutResponse has returned false.
  bool wasFull = buffer_.size() >= options_.writeWithoutResponseBuffer;
  auto data = std::move(buffer_.front());
  buffer_.erase(buffer_.begin());
  receive(data, BluetoothWriteType::withoutResponse);
  scheduleDrain();
  if (wasFull && central_ && central_->readyForWriteWithoutResponse) central_->readyForWriteWithoutResponse();
}

void K7HeadsetSimulator::receive(const Bytes& data, BluetoothWriteType type) {
  // Recorded before the length check, so malformed packets appear in the record as well as in
  // their counter.
  downPackets_.push_back({data, type, executor_.now()});
  if (data.size() != 222 && data.size() != 227 && data.size() != 232) {
    ++malformedDownPackets_;
    return;
  }
  // Keeps the low four bits of the last byte: 0xA3 gives 3.
  routingFlags_ = data.back() & 0x0F;
  // Each frame's lane selects both its decoder and the PCM record it is appended to. The transform
  // is undone in place, so it has to come before decoding.
  for (auto& frame : k7test::K7HeadsetSide::downFrames(data)) {
    // Down frames carry the transform while the up packets do.
    if (options_.form.modern)
      K7CodecUndoFrameTransform(frame.bytes.data(), frame.bytes.size(), options_.form.variant);
    auto pcm = side_.decodeFrame(frame.lane, frame.bytes.data());
    downPCM_[frame.lane].insert(downPCM_[frame.lane].end(), pcm.begin(), pcm.end());
  }
}

bool K7HeadsetSimulator::canReceiveWriteWithoutResponse() const {
  return connected_ && buffer_.size() < options_.writeWithoutResponseBuffer;
}

int K7HeadsetSimulator::maximumWriteValueLength(BluetoothWriteType type) const {
  return type == BluetoothWriteType::withResponse ? options_.maximumWriteWithResponse
                                                  : options_.maximumWriteWithoutResponse;
}

// Faults.

void K7HeadsetSimulator::stall(bool stalled) {
  // Repeating the current state does nothing. When a stall ends, answers already due go out at
  // once, while buffered packets wait one connection interval for the first drain.
  if (stalled_ == stalled) return;
  stalled_ = stalled;
  if (stalled) return;
  answerWrites();
  scheduleDrain();
}

// Adds to the drops still pending; a negative count is ignored.
void K7HeadsetSimulator::dropUpPackets(int count) { dropUp_ += std::max(0, count); }

// Replaces the previous count instead of adding to it. Zero ends the refusals, and a negative
// count is never decremented, so it refuses until the next call.
void K7HeadsetSimulator::refuseWrites(int count, BluetoothError::Code code) {
  refuse_ = count;
  refuseCode_ = code;
}

void K7HeadsetSimulator::setMaximumWriteValueLength(BluetoothWriteType type, int length) {
  (type == BluetoothWriteType::withResponse ? options_.maximumWriteWithResponse
                                            : options_.maximumWriteWithoutResponse) = length;
}

// Records.

Samples K7HeadsetSimulator::source(int lane, std::int64_t first, std::size_t count) const {
  Samples out(count, 0);
  auto& pcm = lane == 0 ? options_.local : options_.peer;
  if (pcm) pcm(first, out.data(), count);  // no source: silence
  return out;
}

// Clears packets and decoded PCM only; the counters, the routing flags and the packet index keep
// their values.
void K7HeadsetSimulator::clearRecords() {
  upPackets_.clear();
  downPackets_.clear();
  downPCM_[0].clear();
  downPCM_[1].clear();
}

}  // namespace k7sim
