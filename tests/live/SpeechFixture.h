#pragma once
// A session in a running call whose lanes are ready and whose translated
// speech plays, as a start and the lane events leave it: for the speech,
// playout and stop suites. Each piece handed to `onPCM` is logged; a lane
// that must carry "playout" reports gets a ready lane client on the scripted
// WebSocket layer.

#include <map>
#include <numbers>

#include "platform/testing/ScriptedWebSocket.h"
#include "tests/live/SessionFixture.h"

class SpeechFixture : public SessionFixture {
 protected:
  void SetUp() override {
    SessionFixture::SetUp();
    session->onPCM = [this](const std::string& lane, const std::string& id, const platform::Bytes& pcm) {
      log.push_back("pcm " + lane + " " + id);
      pcmBytes[lane] += static_cast<std::int64_t>(pcm.size());
      if (onPCMCalled) onPCMCalled();
      return acceptPCM;
    };
    session->onAudioResponseEnded = [this](const std::string& lane, const std::string& id) {
      log.push_back("ended " + lane + " " + id);
    };
    configure();
    session->hardwareReady = true;
    beginCall();
    session->hardwarePlaybackStarted = true;
    session->laneEpochs = {{"local", 1}, {"peer", 1}};
    clearLog();
  }

  void TearDown() override {
    for (const auto& [lane, client] : session->clients) client->close();
    session->clients.clear();
    SessionFixture::TearDown();
  }

  std::string key(const std::string& lane, const std::string& id, std::int64_t epoch = 1) {
    return QuorvaneLiveSession::responseKey(session->generation, lane, epoch, id);
  }
  // The first audio of a response opens its record, as the lane events do.
  QuorvaneLiveSession::Playout& openPlayout(const std::string& lane, const std::string& id, std::int64_t epoch = 1) {
    return session->playouts[key(lane, id, epoch)] = {.lane = lane, .id = id, .epoch = epoch};
  }

  // `bytes` of a 440 Hz tone at 24 kHz.
  static platform::Bytes speech(std::size_t bytes) {
    platform::Bytes pcm(bytes);
    for (std::size_t i = 0; i + 1 < bytes; i += 2) {
      auto sample = static_cast<std::int16_t>(8000 * std::sin(2 * std::numbers::pi * 440 * double(i / 2) / 24000));
      pcm[i] = static_cast<std::uint8_t>(sample & 0xff);
      pcm[i + 1] = static_cast<std::uint8_t>((sample >> 8) & 0xff);
    }
    return pcm;
  }
  // A response of `chunks` chunks of 20 ms, then its end, each as the lane events hand it over.
  void submitResponse(const std::string& lane, const std::string& id, int chunks) {
    for (int i = 0; i < chunks; ++i) session->submitAudio(speech(960), lane, id, 1, false);
    session->submitAudio({}, lane, id, 1, true);
  }
  // Runs the responses queue, then the results on the main thread.
  void process() {
    dspQueue->runAll();
    main.runUntilIdle();
  }

  // A ready lane client on the scripted socket as the session's client of `lane`.
  platform::ScriptedWebSocket::Task& openLane(const std::string& lane) {
    auto client = std::make_shared<QuorvaneLiveClient>(
        QuorvaneLiveLaneConfiguration{"wss://center.example/ws/live-translation/live_ab12/" + lane + "?protocol=2",
                                      "ticket-" + lane, false},
        6400);
    session->clients[lane] = client;
    client->connect();
    main.runUntilIdle();
    auto& socket = sockets.task();
    socket.deliver(R"({"type":"lane.ready","input_format":"pcm"})");
    main.runUntilIdle();
    return socket;
  }
  // Every control the lane's socket has carried so far; each write is completed so that the next can go.
  std::vector<platform::Json> controlsSent(platform::ScriptedWebSocket::Task& socket) {
    auto& done = completedWrites[&socket];
    main.runUntilIdle();
    while (done < socket.writes.size()) {
      socket.completeWrite(done++);
      main.runUntilIdle();
    }
    std::vector<platform::Json> sent;
    for (const auto& write : socket.writes) sent.push_back(platform::Json::parse(write.text));
    return sent;
  }
  static platform::Json playoutReport(const std::string& id, std::int64_t playedMS, const std::string& status,
                                      bool muted = false) {
    return {{"type", "playout"}, {"response", id}, {"played_ms", playedMS}, {"status", status}, {"muted", muted}};
  }

  bool acceptPCM = true;
  std::function<void()> onPCMCalled;  // runs inside `onPCM`, before it answers
  std::map<std::string, std::int64_t> pcmBytes;
  platform::ScriptedWebSocket sockets;
  platform::ScopedWebSocketLayer layer{sockets};
  std::map<const platform::ScriptedWebSocket::Task*, std::size_t> completedWrites;
};
