#include "app/live/QuorvaneLiveClient.h"

#include "platform/Json.h"

void QuorvaneLiveClient::close() { ready = false; }

platform::Json QuorvaneLiveClient::metrics() const { return platform::Json::object(); }
