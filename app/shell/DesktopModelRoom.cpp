// The room (meeting audio) side of the model: the route of the room playback,
// which the router reports from the model's construction on, and the page's
// "room.call", whose commands come with the room protocol.

#include "app/shell/DesktopModel.h"

void DesktopModel::handleRouteChange(bool privateDefault) {
  bool isHeadset = roomAudio->outputIsHeadset(privateDefault);
  if (isHeadset == roomRoute) return;
  roomRoute = isHeadset;
  if (!isHeadset) roomAudio->stopPlayback();
  emit("room.route", {{"headset", isHeadset}});
}

platform::Task<platform::Json> DesktopModel::roomCall(platform::Json) {
  // No room command is served yet: every method is one the table does not list.
  throw platform::URLError(platform::URLError::Code::unsupportedURL);
  co_return platform::Json();
}
