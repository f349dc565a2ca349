#pragma once
// The main window: a fixed 3:4 window titled "QuorVane" that shows the web
// host's main view, above it the embedded page with its "返回" bar while one
// is shown, and above both the load error with "重新加载". Closing the window
// only hides it, so the page, the host and its cache live on; the window is
// sized again by the rule whenever the monitors change or it moves to
// another monitor.
//
//   MainWindow window(app, web, [&](bool active) { activity.setActive(active); });
//   window.present();   // "打开 QuorVane", a second launch
//
// Main thread.

#include <functional>
#include <memory>

#include "app/shell/DesktopWeb.h"
#include "app/shell/QuorVaneApp.h"

typedef struct _GtkApplication GtkApplication;
typedef struct _GtkWidget GtkWidget;
typedef struct _GdkMonitor GdkMonitor;

class MainWindow {
 public:
  // `activeChanged` runs when the window gains or loses the focus.
  MainWindow(GtkApplication* application, std::shared_ptr<DesktopWeb> web, std::function<void(bool)> activeChanged);
  ~MainWindow();
  MainWindow(const MainWindow&) = delete;
  MainWindow& operator=(const MainWindow&) = delete;

  GtkWidget* window() const { return window_; }
  // Shows the window and brings it to the front.
  void present();
  // The content size the window has now.
  ContentSize contentSize() const { return size_; }
  // Applies the size rule to the monitor that the window is on (the primary one before it is placed).
  void fitToScreen();

 private:
  void showLayers();
  static int closeRequested(GtkWidget*, void*, void* self);
  static int configured(GtkWidget*, void*, void* self);
  static void monitorsChanged(void* screen, void* self);
  static void monitorAddedOrRemoved(void* display, void* monitor, void* self);
  static void activeNotified(GtkWidget*, void*, void* self);

  std::shared_ptr<DesktopWeb> web_;
  std::function<void(bool)> activeChanged_;
  GtkWidget* window_ = nullptr;
  GtkWidget* content_ = nullptr;
  GtkWidget* embeddedLayer_ = nullptr;
  GtkWidget* embeddedHolder_ = nullptr;
  GtkWidget* errorLayer_ = nullptr;
  GtkWidget* errorText_ = nullptr;
  platform::WebView* embeddedShown_ = nullptr;
  GtkWidget* embeddedWidget_ = nullptr;
  GdkMonitor* monitor_ = nullptr;  // the monitor the size was taken from
  ContentSize size_;
  unsigned long displaySignals_[3] = {0, 0, 0};
};
