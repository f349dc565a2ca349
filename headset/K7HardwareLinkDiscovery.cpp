// Discovery and connection: the scan and its candidate table, choosing and
// connecting a peripheral, the GATT set-up and the audio preparation.

#include <algorithm>
#include <array>
#include <string_view>

#include "headset/K7HardwareIdentity.h"
#include "headset/K7HardwareLink.h"
#include "headset/K7HardwareLinkInternal.h"
#include "platform/Text.h"
#include "platform/runtime/Guard.h"

namespace K7MacSDK {

using link::call;
using link::now;
using platform::BluetoothProperty;
using platform::BluetoothState;
using platform::BluetoothWriteType;
using platform::Json;

namespace {

constexpr double kScanSeconds = 8.0;
constexpr double kConnectionSeconds = 15.0;
constexpr std::size_t kMaximumCandidates = 40;
// Takes the place of a missing reading in comparisons, so such an entry sorts behind measured ones
// of its group and is the first to be evicted.
constexpr std::int64_t kAbsentRSSI = -150;
constexpr int kUnavailableRSSI = 127;  // what the platform reports when it has no reading
// The smallest single write prepareAudio accepts. If neither write type reaches it, the connection
// fails.
constexpr std::int64_t kMinimumWriteBytes = 232;
// Advertised bytes are outside input: a device name is at most 248 bytes, and
// no advertisement carries more manufacturer data than this.
constexpr std::size_t kMaximumNameBytes = 248;
constexpr std::size_t kMaximumManufacturerBytes = 255;
// Must stay lowercase, because they are searched for in a lowercased name.
constexpr std::array<std::string_view, 5> kNameKeywords = {"k7", "pellicord", "doruna", "ambrelle", "tessavo"};

// At most `limit` bytes of outside text, as valid UTF-8 (bad sequences become U+FFFD).
std::string boundedText(std::string_view text, std::size_t limit) {
  // The cut is made in bytes and can split a multi-byte character, so it has to come before the
  // call that repairs bad sequences. SIZE_MAX adds no further limit on characters.
  return platform::text::characterPrefix(text.substr(0, std::min(text.size(), limit)), SIZE_MAX);
}

// Changes A to Z only. The bytes of multi-byte UTF-8 characters pass through unchanged, and the
// result does not depend on the locale.
std::string asciiLowercase(std::string text) {
  for (char& c : text)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return text;
}

bool isLikely(const Json& record) {
  auto it = record.find("likelyK7");
  return it != record.end() && it->is_boolean() && it->get<bool>();
}

std::int64_t rssiOf(const Json& record) {
  auto it = record.find("rssi");
  return it != record.end() && it->is_number_integer() ? it->get<std::int64_t>() : kAbsentRSSI;
}

}  // namespace

// ---------------------------------------------------------------------------
// discover()

platform::Task<K7HardwareLink::Candidates> K7HardwareLink::discover() { return discoverTask(weak_from_this()); }

platform::Task<K7HardwareLink::Candidates> K7HardwareLink::discoverTask(Weak weak) {
  {
    // This block ends before the wait below, so the suspended search does not keep the link alive.
    // The checks come before any change: a refused call leaves the table and state as they were,
    // and a connected link answers from the table it already has.
    auto self = weak.lock();
    if (!self) throw platform::CancellationError();
    if (self->connecting) throw K7HardwareError("耳机正在连接，请稍候");
    if (self->discovery) throw K7HardwareError("正在搜索耳机，请稍候");
    if (self->connected) co_return self->sortedCandidates();
    self->candidates.clear();
    self->scanning = true;
    self->state = "scanning";
    self->detail = "正在搜索耳机，请保持 K7 已插入";
    self->publish();
  }
  auto start = [weak](platform::Continuation<Candidates> completion) {
    if (auto self = weak.lock()) self->createCentral(std::move(completion));
    // Gone: the dropped completion resumes with CancellationError.
  };
  // Suspends until finishDiscovery completes the continuation, with the sorted table or with an
  // error that is thrown here.
  Candidates found = co_await platform::withContinuation<Candidates>(std::move(start));
  co_return found;
}

// The continuation and the timer are stored before the central's state is looked at. With
// Bluetooth off, handleCentralState ends the search at once, and finishDiscovery must find both to
// complete the caller and stop the timer.
void K7HardwareLink::createCentral(platform::Continuation<Candidates> completion) {
  discovery = std::move(completion);
  scanTimeout = platform::spawn(scanEnd(weak_from_this()));
  if (central) {
    handleCentralState(central->state());
  } else {
    // Its first state report arrives later, through centralManagerDidUpdateState.
    central = platform::bluetoothLayer().makeCentral(weak_from_this());
  }
}

// The ordinary end of a search. It passes no error, so an empty table is still a valid result for
// the caller.
platform::Task<> K7HardwareLink::scanEnd(Weak weak) {
  bool slept = co_await link::sleptThrough(kScanSeconds);
  if (!slept) co_return;
  if (auto self = weak.lock()) self->finishDiscovery(std::nullopt);
}

void K7HardwareLink::centralManagerDidUpdateState(platform::BluetoothCentral& reporting) {
  if (&reporting != central.get()) return;
  handleCentralState(reporting.state());
}

// Runs for a state change at any time and also directly from createCentral when a central already
// exists. Errors first end a waiting search and then, where permission or power is gone, fail a
// link that is up or being set up.
void K7HardwareLink::handleCentralState(BluetoothState centralState) {
  switch (centralState) {
    case BluetoothState::unknown:
    case BluetoothState::resetting:
      // These states are temporary, so the search keeps waiting. The scan timer is already running
      // and still bounds the wait to 8 s.
      return;
    case BluetoothState::unsupported:
      finishDiscovery(K7HardwareError("当前设备不支持耳机蓝牙连接"));
      return;
    case BluetoothState::unauthorized:
      finishDiscovery(K7HardwareError("请在系统设置中允许 QuorVane 使用蓝牙"));
      if (connected || connecting) fail("蓝牙权限已关闭");
      return;
    case BluetoothState::poweredOff:
      finishDiscovery(K7HardwareError("请开启手机蓝牙后重试"));
      if (connected || connecting) fail("手机蓝牙已关闭");
      return;
    case BluetoothState::poweredOn:
      // Without the scanning test, switching Bluetooth on would start a scan nobody asked for.
      if (scanning && central) central->scanForPeripherals();
      return;
  }
  // Reached only by a state value that none of the cases handles.
  finishDiscovery(K7HardwareError("蓝牙暂不可用，请稍后重试"));
}

// Can run with no search waiting, for instance when Bluetooth is switched off while idle. It then
// still updates the state shown, and the continuation part is skipped.
void K7HardwareLink::finishDiscovery(const std::optional<K7HardwareError>& error, bool publishing) {
  scanTimeout.cancel();
  scanTimeout = {};
  if (central) central->stopScan();
  scanning = false;
  // While a connection is up or being made, state and detail describe that connection, so the end
  // of a scan must not overwrite them.
  const bool idle = !connected && !connecting;
  if (idle && error) {
    state = "error";
    detail = error->message();
  } else if (idle) {
    state = "disconnected";
    detail = candidates.empty() ? "未发现耳机，请确认 K7 已插入" : "请选择对应的 K7 耳机后连接";
  }
  if (discovery) {
    // Taken out first: it is completed exactly once.
    auto waiting = std::move(*discovery);
    // Has to be empty before the caller resumes, because discoverTask refuses a new search while
    // this holds a value.
    discovery.reset();
    if (error) {
      waiting.fail(*error);
    } else {
      waiting.resume(sortedCandidates());
    }
  }
  if (publishing) publish();
}

// ---------------------------------------------------------------------------
// The candidate table

void K7HardwareLink::centralManagerDidDiscover(platform::BluetoothCentral& reporting,
                                               const std::shared_ptr<platform::BluetoothPeripheral>& discovered,
                                               const platform::BluetoothAdvertisement& advertisement,
                                               std::optional<int> rssi) {
  if (&reporting != central.get() || !discovered) return;
  handleDiscovery(discovered, advertisement, rssi);
}

void K7HardwareLink::handleDiscovery(const std::shared_ptr<platform::BluetoothPeripheral>& discovered,
                                     const platform::BluetoothAdvertisement& advertisement, std::optional<int> rssi) {
  // Reports can still arrive after the scan was stopped. Dropping them keeps the table as it was
  // when the search ended.
  if (!scanning) return;
  std::string name = "未命名蓝牙设备";
  // The name in the advertisement takes precedence over the one the platform knows, and the
  // placeholder remains when both are absent.
  if (advertisement.localName) {
    name = boundedText(*advertisement.localName, kMaximumNameBytes);
  } else if (auto known = discovered->name()) {
    name = boundedText(*known, kMaximumNameBytes);
  }
  platform::Bytes manufacturerData;
  if (advertisement.manufacturerData) {
    // Longer data is cut rather than rejected: of 300 bytes the first 255 are kept.
    const auto& data = *advertisement.manufacturerData;
    manufacturerData.assign(data.begin(), data.begin() + static_cast<std::ptrdiff_t>(
                                                             std::min(data.size(), kMaximumManufacturerBytes)));
  }
  const auto serial = K7HardwareIdentity::serial(name, manufacturerData);
  const auto& services = advertisement.serviceUUIDs;
  auto advertises = [&](const platform::BluetoothUUID& uuid) {
    return services && std::find(services->begin(), services->end(), uuid) != services->end();
  };
  // One of the two services or a readable serial is enough. The name is consulted only when these
  // are missing, so "K7-Left" becomes "k7-left" and matches "k7".
  bool likely = advertises(upService) || advertises(downService) || serial.has_value();
  if (!likely) {
    const auto lower = asciiLowercase(name);
    likely = std::any_of(kNameKeywords.begin(), kNameKeywords.end(),
                         [&](std::string_view keyword) { return lower.find(keyword) != std::string::npos; });
  }

  Json record = {{"id", discovered->identifier()}, {"name", name}, {"likelyK7", likely}};
  // A stored 127 would rank above real readings, which are normally negative, and put the device
  // first. Leaving the field out makes rssiOf return the absent value.
  if (rssi && *rssi != kUnavailableRSSI) record["rssi"] = *rssi;
  if (serial) record["serial"] = *serial;

  const auto& id = discovered->identifier();
  if (auto known = candidates.find(id); known != candidates.end()) {
    known->second = {discovered, std::move(record)};  // the newest advertisement wins
  } else if (candidates.size() < kMaximumCandidates) {
    candidates.emplace(id, Candidate{discovered, std::move(record)});
  } else {
    // Full: the weakest unlikely entry makes room; a likely newcomer may take
    // the weakest place of all when every entry is likely.
    bool anyUnlikely = std::any_of(candidates.begin(), candidates.end(),
                                   [](const auto& entry) { return !isLikely(entry.second.record); });
    // Likely entries never give way to an unlikely newcomer, however strong its signal.
    if (!anyUnlikely && !likely) return;
    // The loop always finds a victim: the table is full, and likely entries are skipped only if an
    // unlikely one exists.
    auto victim = candidates.end();
    for (auto it = candidates.begin(); it != candidates.end(); ++it) {
      if (anyUnlikely && isLikely(it->second.record)) continue;
      if (victim == candidates.end() || rssiOf(it->second.record) < rssiOf(victim->second.record)) victim = it;
    }
    // An unlikely newcomer must be strictly stronger than the victim. If the weakest unlikely
    // entry has -95, a newcomer at -90 replaces it and one at -95 is dropped. A likely newcomer
    // gets in without this comparison.
    if (!likely && rssiOf(record) <= rssiOf(victim->second.record)) return;
    candidates.erase(victim);
    candidates.emplace(id, Candidate{discovered, std::move(record)});
  }
  if (now() - lastPublished >= link::kPublishThrottleSeconds) publish();
}

// Likelihood outranks signal: a likely device at -90 comes before an unlikely one at -40. Within
// each group the stronger signal comes first, and the stable sort leaves ties in table order.
K7HardwareLink::Candidates K7HardwareLink::sortedCandidates() const {
  Candidates records;
  records.reserve(candidates.size());
  for (const auto& [id, entry] : candidates) records.push_back(entry.record);
  std::stable_sort(records.begin(), records.end(), [](const Json& a, const Json& b) {
    if (isLikely(a) != isLikely(b)) return isLikely(a);
    return rssiOf(a) > rssiOf(b);
  });
  return records;
}

// Ignores letter case and returns every match, so that the caller can tell none, one and several
// apart.
std::vector<std::shared_ptr<platform::BluetoothPeripheral>> K7HardwareLink::candidatesWithSerial(
    const std::string& serial) const {
  const auto wanted = platform::text::uppercased(serial);
  std::vector<std::shared_ptr<platform::BluetoothPeripheral>> found;
  for (const auto& [id, entry] : candidates) {
    auto it = entry.record.find("serial");
    if (it != entry.record.end() && it->is_string() && platform::text::uppercased(it->get<std::string>()) == wanted)
      found.push_back(entry.peripheral);
  }
  return found;
}

// ---------------------------------------------------------------------------
// connect(selector:)

platform::Task<> K7HardwareLink::connect(std::string selector) { return connectTask(weak_from_this(), std::move(selector)); }

// Picks the peripheral by identifier or serial, replaces the current link and requests the
// connection. It returns once the request is made, not when audio works. The GATT callbacks carry
// on from there to prepareAudio, and failures after that point go through fail instead of an
// exception.
platform::Task<> K7HardwareLink::connectTask(Weak weak, std::string selector) {
  platform::checkCancellation();
  const std::string text = platform::text::trimmed(selector);
  if (text.empty()) throw K7HardwareError("请先搜索并选择 K7 耳机");
  std::int64_t g0 = 0;
  bool needsDiscovery = false;
  {
    auto self = weak.lock();
    if (!self) throw platform::CancellationError();
    // Taken before the first wait. A reset or another connect in the meantime moves the generation
    // on, and current() then ends this attempt, so it must be called again after each co_await.
    g0 = self->generation;
    needsDiscovery = !self->central || self->central->state() != BluetoothState::poweredOn;
  }
  // Still ours after a wait: not cancelled, the link is there and nothing reset it.
  auto current = [&weak, &g0]() {
    platform::checkCancellation();
    auto self = weak.lock();
    if (!self || self->generation != g0) throw platform::CancellationError();
    return self;
  };
  // Also creates the central if there is none yet. If Bluetooth is off or not permitted, the error
  // thrown by the search ends the connect here.
  if (needsDiscovery) co_await discoverTask(weak);
  std::shared_ptr<platform::BluetoothPeripheral> chosen;
  // Text that parses as a UUID is treated as a peripheral identifier, anything else as a serial.
  if (auto identifier = platform::canonicalUUIDText(text)) {
    auto self = current();
    if (!self->central || self->central->state() != BluetoothState::poweredOn)
      throw K7HardwareError("请先开启蓝牙并允许蓝牙权限");
    if (auto entry = self->candidates.find(*identifier); entry != self->candidates.end()) {
      // The platform may know a headset that the table does not hold, so an identifier from an
      // earlier session can work without a scan.
      chosen = entry->second.peripheral;
    } else if (auto known = self->central->retrievePeripherals({*identifier}); !known.empty()) {
      chosen = known.front();
    } else {
      throw K7HardwareError("未找到所选耳机，请重新搜索");
    }
  } else {
    bool scan = false;
    {
      auto self = current();
      if (!self->central || self->central->state() != BluetoothState::poweredOn)
        throw K7HardwareError("请先开启蓝牙并允许蓝牙权限");
      // Scans only if the table has no match. The search above may just have filled it, which
      // saves a second 8 s wait.
      scan = self->candidatesWithSerial(text).empty();
    }
    if (scan) co_await discoverTask(weak);
    auto self = current();
    auto carriers = self->candidatesWithSerial(text);
    // None and several are both refused, since picking one of two headsets with the same serial
    // would be a guess.
    if (carriers.size() != 1) throw K7HardwareError("未能唯一识别该序列号，请搜索后选择对应耳机");
    chosen = carriers.front();
  }

  auto self = current();
  // Repeating a connect to the same headset leaves the running link alone. During a restoring
  // disconnect the link is on its way out, so the request must go through.
  if (chosen == self->peripheral && (self->connected || self->connecting) && !self->restoringDisconnect) co_return;

  self->resetLink();
  self->generation += 1;
  // Read after both the reset and the increment, so it names this attempt. The timeout compares
  // against it.
  const std::int64_t g1 = self->generation;
  self->originalRestore = K7OriginalAudioRestoreState{};
  // In the fields below -1 means no flags yet, and a zero time means nothing received yet. Values
  // left from the previous headset would otherwise show up as a false gap or maximum.
  self->lastSubmittedFlags = -1;
  self->controlPackets = 0;
  self->transmitStatistics = K7TransmitStatistics{};
  self->latestNotificationAt = 0;
  self->lastRxFlags = -1;
  self->notificationCount = 0;
  self->notificationGapLastMS = self->notificationGapMaxMS = 0;
  self->codecResultLagLastMS = self->codecResultLagMaxMS = 0;
  self->mainActorDeliveryLagLastMS = self->mainActorDeliveryLagMaxMS = 0;
  self->writeBlockedAt.reset();
  self->writeBlockedCount = 0;
  self->writeBlockedSeconds = 0;
  self->selectedID = chosen->identifier();
  self->peripheral = chosen;
  chosen->setDelegate(weak);
  self->connecting = true;
  self->state = "connecting";
  self->detail = "正在连接 K7 耳机";
  if (self->central) self->central->stopScan();
  // Last look before the radio is asked to connect. From here on, a cancelled caller no longer
  // stops the attempt.
  if (platform::isCancelled() || self->generation != g1) {
    self->resetLink();
    throw platform::CancellationError();
  }
  if (self->central) {
    // Set before the connect call, so that a late disconnect report of the old connection to the
    // same headset is recognised in handleDisconnect and not taken for a failure of this one.
    self->awaitingConnect = true;
    self->central->connect(chosen);
  }
  self->connectionTimeout = platform::spawn(connectionTimeoutTask(weak, g1));
  self->publish();
}

// One limit of 15 s covers the connection, the GATT set-up and the first usable audio. handleFrame
// cancels it when audio is ready, and a newer attempt makes it end without effect.
platform::Task<> K7HardwareLink::connectionTimeoutTask(Weak weak, std::int64_t attempt) {
  bool slept = co_await link::sleptThrough(kConnectionSeconds);
  if (!slept) co_return;
  auto self = weak.lock();
  if (!self || self->generation != attempt || self->audioReady()) co_return;
  self->fail("耳机连接或音频准备超时，请重新连接");
}

// ---------------------------------------------------------------------------
// GATT set-up

void K7HardwareLink::centralManagerDidConnect(platform::BluetoothCentral& reporting,
                                              const std::shared_ptr<platform::BluetoothPeripheral>& connectedPeripheral) {
  // A connection that completes after another headset was chosen, or after a reset, is closed
  // here; otherwise it would stay open with no one using it.
  if (connectedPeripheral != peripheral) {
    reporting.cancelPeripheralConnection(connectedPeripheral);
    return;
  }
  awaitingConnect = false;
  peripheral->discoverServices(std::vector<platform::BluetoothUUID>{upService, downService});
}

void K7HardwareLink::centralManagerDidFailToConnect(platform::BluetoothCentral&,
                                                    const std::shared_ptr<platform::BluetoothPeripheral>& failed,
                                                    const std::optional<platform::BluetoothError>&) {
  // The null test matters: without it, a null report would equal an empty peripheral field and
  // fail an idle link.
  if (failed && failed == peripheral) fail("耳机连接失败，请检查 K7 后重试");
}

void K7HardwareLink::centralManagerDidDisconnectPeripheral(platform::BluetoothCentral&,
                                                           const std::shared_ptr<platform::BluetoothPeripheral>& gone,
                                                           const std::optional<platform::BluetoothError>&) {
  handleDisconnect(gone);
}

// The order of the tests decides the outcome: a pending connect ignores the report, a restore only
// notes it, and otherwise the loss ends the link with an error.
void K7HardwareLink::handleDisconnect(const std::shared_ptr<platform::BluetoothPeripheral>& gone) {
  if (!gone || gone != peripheral) return;
  // A connect to the same headset right after a reset: the attempt ends with
  // didConnect or didFailToConnect, so this is the old connection's end.
  if (awaitingConnect) return;
  if (restoringDisconnect) {
    connected = false;  // the restore in progress sees the transport gone
    return;
  }
  fail("耳机已断开，翻译已停止");
}

void K7HardwareLink::peripheralDidDiscoverServices(const std::shared_ptr<platform::BluetoothPeripheral>& reporting,
                                                   const std::optional<platform::BluetoothError>& error) {
  if (!reporting || reporting != peripheral) return;
  const auto& services = reporting->services();
  auto has = [&](const platform::BluetoothUUID& uuid) {
    return services && std::any_of(services->begin(), services->end(),
                                   [&](const auto& service) { return service->uuid() == uuid; });
  };
  // Both services are required, since one carries the microphone audio and the other takes the
  // packets sent back.
  if (error || !services || !has(upService) || !has(downService)) {
    fail("所选设备不是兼容的 K7 耳机，请选择正确设备");
    return;
  }
  const auto list = *services;  // a request below may replace the peripheral's list
  for (const auto& service : list) {
    if (service->uuid() == upService) {
      // Each request is answered by its own callback, and the answers may come in either order.
      reporting->discoverCharacteristics(std::vector<platform::BluetoothUUID>{upEndpoint}, service);
    } else if (service->uuid() == downService) {
      reporting->discoverCharacteristics(std::vector<platform::BluetoothUUID>{downEndpoint}, service);
    }
  }
}

void K7HardwareLink::peripheralDidDiscoverCharacteristics(const std::shared_ptr<platform::BluetoothPeripheral>& reporting,
                                                          const std::shared_ptr<platform::BluetoothService>& service,
                                                          const std::optional<platform::BluetoothError>& error) {
  if (!reporting || reporting != peripheral) return;
  if (error || !service || !service->characteristics()) {
    fail("无法读取耳机音频通道");
    return;
  }
  const auto& list = *service->characteristics();
  auto first = [&](const platform::BluetoothUUID& uuid) -> std::shared_ptr<platform::BluetoothCharacteristic> {
    auto it = std::find_if(list.begin(), list.end(), [&](const auto& c) { return c->uuid() == uuid; });
    return it == list.end() ? nullptr : *it;
  };
  if (service->uuid() == upService) {
    auto up = first(upEndpoint);
    // Either property will do, because setNotifyValue subscribes through whichever one the
    // characteristic offers.
    if (!up || !(up->properties() & (BluetoothProperty::notify | BluetoothProperty::indicate))) {
      fail("耳机收音通道不可用");
      return;
    }
    upCharacteristic = up;
    // Only a request. The confirmation comes through peripheralDidUpdateNotificationState, which
    // calls prepareAudio again.
    reporting->setNotifyValue(true, up);
  } else if (service->uuid() == downService) {
    auto down = first(downEndpoint);
    if (!down || !(down->properties() & (BluetoothProperty::writeWithoutResponse | BluetoothProperty::write))) {
      fail("耳机回传通道不可用");
      return;
    }
    downCharacteristic = down;
  }
  // Called after each service. Until the other characteristic and the subscription are there too,
  // it returns without doing anything.
  prepareAudio();
}

void K7HardwareLink::peripheralDidUpdateNotificationState(
    const std::shared_ptr<platform::BluetoothPeripheral>& reporting,
    const std::shared_ptr<platform::BluetoothCharacteristic>& characteristic,
    const std::optional<platform::BluetoothError>& error) {
  if (!reporting || reporting != peripheral || !characteristic || characteristic != upCharacteristic) return;
  // No error but notifications off is a failure as well, because no audio would arrive.
  if (!error && characteristic->isNotifying()) {
    prepareAudio();
    return;
  }
  fail("耳机收音订阅失败，请重新连接");
}

// Each set-up callback calls this, and the last one to complete the conditions gets through. The
// connected test keeps a further call from building a second engine.
void K7HardwareLink::prepareAudio() {
  if (connected || !peripheral || !downCharacteristic || !upCharacteristic || !upCharacteristic->isNotifying()) return;
  const auto properties = downCharacteristic->properties();
  const char* kTooSmall = "耳机蓝牙写入容量不足，请重新连接后重试";
  // Prefers writes without response and falls back if their limit is too small. With 180 bytes
  // without response and 512 with, a characteristic that offers both uses writes with response.
  if ((properties & BluetoothProperty::writeWithoutResponse) &&
      peripheral->maximumWriteValueLength(BluetoothWriteType::withoutResponse) >= kMinimumWriteBytes) {
    writeType = BluetoothWriteType::withoutResponse;
  } else if ((properties & BluetoothProperty::write) &&
             peripheral->maximumWriteValueLength(BluetoothWriteType::withResponse) >= kMinimumWriteBytes) {
    writeType = BluetoothWriteType::withResponse;
  } else {
    fail(kTooSmall);
    return;
  }
  maximumPacketBytes = peripheral->maximumWriteValueLength(writeType);
  if (maximumPacketBytes < kMinimumWriteBytes) {
    fail(kTooSmall);
    return;
  }
  const std::int64_t g = generation;
  std::shared_ptr<K7HardwareAudioEngine> created;
  try {
    created = K7HardwareAudioEngine::create(
        maximumPacketBytes, [] { return platform::Clock::uptime(); }, makeCodecQueue());
  } catch (const K7HardwareError& error) {
    // Nothing has been marked connected yet, so the failure leaves no half-built engine behind in
    // the link.
    fail(error.message());
    return;
  }
  // The engine posts every result to the main executor; results of an older
  // connection find the generation moved on.
  created->onResult = platform::guard(weak_from_this(), [g](K7HardwareLink& self, const K7HardwareAudioEngine::Result& result) {
    if (self.generation != g || !self.connected) return;
    self.handleResult(result);
  });
  // Stored only after onResult is set. Notifications reach the engine through this field, so no
  // result can be produced before there is a handler for it.
  engine = created;
  engine->setGain(localGain, peerGain);
  // From here notifications are accepted. The state stays "preparing" until handleFrame sees
  // usable audio, and the connection timeout keeps running until then.
  connected = true;
  connecting = false;
  state = "preparing";
  detail = "蓝牙已连接，正在核实耳机音频";
  // Bound to this generation, so it stops by itself after a reconnect. Until a first frame has
  // decoded it only waits.
  watchdog = platform::spawn(audioWatchdog(weak_from_this(), g));
  publish();
}

}  // namespace K7MacSDK
