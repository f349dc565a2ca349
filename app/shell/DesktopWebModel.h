#pragma once
// What the web host needs of the desktop model: the web centre, the page's
// two command tables, and the event closure. DesktopModel provides it; tests
// give a double.
//
// The host holds the model strongly; the closure it installs holds the host
// weakly, so events raised after the host is gone do nothing.
//
//   class DesktopModel final : public DesktopWebModel { ... };
//   auto web = DesktopWeb::make(model, environment);  // installs the closure
//   model->emit("headset.usb", {{"attached", true}});  // reaches the page as JSON text

#include <functional>
#include <string>
#include <vector>

#include "platform/Json.h"
#include "platform/runtime/Task.h"

class DesktopWebModel {
 public:
  // Takes the event type and the JSON text of its payload.
  using EmitClosure = std::function<void(const std::string& type, const std::string& data)>;

  virtual ~DesktopWebModel() = default;

  // The web centre's https origin, fixed for the run.
  virtual std::string center() const = 0;
  // Replaces the closure through which every event of the model reaches the page.
  virtual void setEmit(EmitClosure emit) = 0;
  // "headset.call": runs one page command; a thrown error's text is the page's rejection.
  virtual platform::Task<platform::Json> call(std::string method, std::vector<std::string> args) = 0;
  // "room.call": runs one room command with the whole payload.
  virtual platform::Task<platform::Json> roomCall(platform::Json payload) = 0;
};
