#pragma once
// Opening the desktop's own settings at the page that a permission or the
// Bluetooth radio is changed on, as the page's "open settings" button asks.
// Best effort: a desktop without such a page opens nothing.
//
//   platform::openSystemSettings(platform::SettingsPane::bluetooth);

namespace platform {

enum class SettingsPane {
  bluetooth,
  microphonePrivacy,
};

// Main thread. Whether a settings program could be started.
bool openSystemSettings(SettingsPane pane);

}  // namespace platform
