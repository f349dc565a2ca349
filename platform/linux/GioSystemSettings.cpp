// The settings programs of the common desktops, started through GIO with a
// fixed command line (never through a shell): the first one installed wins.

#include <gio/gio.h>

#include "platform/SystemSettings.h"

namespace platform {

namespace {

struct SettingsProgram {
  const char* program;
  const char* bluetooth;
  const char* microphone;
};

constexpr SettingsProgram kPrograms[] = {
    {"gnome-control-center", "gnome-control-center bluetooth", "gnome-control-center microphone"},
    {"systemsettings", "systemsettings kcm_bluetooth", "systemsettings kcm_pulseaudio"},
};

}  // namespace

bool openSystemSettings(SettingsPane pane) {
  for (const auto& entry : kPrograms) {
    gchar* found = g_find_program_in_path(entry.program);
    if (!found) continue;
    g_free(found);
    const char* line = pane == SettingsPane::bluetooth ? entry.bluetooth : entry.microphone;
    GError* error = nullptr;
    GAppInfo* info = g_app_info_create_from_commandline(line, nullptr, G_APP_INFO_CREATE_NONE, &error);
    if (!info) {
      if (error) g_error_free(error);
      continue;
    }
    gboolean launched = g_app_info_launch(info, nullptr, nullptr, &error);
    if (error) g_error_free(error);
    g_object_unref(info);
    return launched;
  }
  return false;
}

}  // namespace platform
