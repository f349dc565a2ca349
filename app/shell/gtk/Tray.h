#pragma once
// The menu-bar extra as a desktop indicator (Ayatana AppIndicator): the
// headphones icon, or the call's "mm:ss" beside the waveform icon while a
// call is translated, and its menu. Where the desktop shows no indicators it
// is simply not seen; launching the application again brings the window back.
//
//   Tray tray({.showMainWindow = ..., .toggleCaptionPanel = ..., .stopTranslation = ..., .quit = ...});
//   model->observe([&] { tray.update(model->session->translating, model->snapshot(), model->floating()); });
//
// Main thread.

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "app/shell/QuorVaneApp.h"
#include "platform/JsonFwd.h"

typedef struct _AppIndicator AppIndicator;
typedef struct _GtkWidget GtkWidget;

class Tray {
 public:
  struct Actions {
    std::function<void()> showMainWindow;
    std::function<void()> toggleCaptionPanel;
    std::function<void()> stopTranslation;
    std::function<void()> quit;
  };

  explicit Tray(Actions actions);
  ~Tray();
  Tray(const Tray&) = delete;
  Tray& operator=(const Tray&) = delete;

  // Redraws what changed: the label on every tick of a call, the menu only when its items change.
  void update(bool translating, const platform::Json& snapshot, bool floating);

  const std::vector<QuorVaneApp::MenuItem>& items() const { return items_; }
  const QuorVaneApp::MenuBarLabel& label() const { return label_; }

 private:
  void rebuildMenu();
  static void activated(GtkWidget* item, void* self);

  Actions actions_;
  AppIndicator* indicator_ = nullptr;
  GtkWidget* menu_ = nullptr;
  std::vector<QuorVaneApp::MenuItem> items_;
  QuorVaneApp::MenuBarLabel label_;
  bool drawn_ = false;
};
