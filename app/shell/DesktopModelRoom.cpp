// The room (meeting audio) side of the model: the route of the room playback,
// which the router reports from the model's construction on. The page's
// "room.call" is DesktopRoomCommands.cpp.

#include "app/shell/DesktopModel.h"

void DesktopModel::handleRouteChange(bool privateDefault) {
  bool isHeadset = roomAudio->outputIsHeadset(privateDefault);
  if (isHeadset == roomRoute) return;
  roomRoute = isHeadset;
  if (!isHeadset) roomAudio->stopPlayback();
  emit("room.route", {{"headset", isHeadset}});
}
