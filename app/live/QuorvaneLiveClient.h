#pragma once
// One translation lane: a WebSocket connection to the cloud for one side.
// (Placeholder with the members the session core reads; the lane client
// replaces it.)

#include <memory>
#include <string>

#include "platform/JsonFwd.h"

struct QuorvaneLiveLaneConfiguration {
  std::string url;
  std::string ticket;
  bool preview = false;
};

class QuorvaneLiveClient : public std::enable_shared_from_this<QuorvaneLiveClient> {
 public:
  bool ready = false;
  bool finishing = false;

  void close();
  platform::Json metrics() const;
};
