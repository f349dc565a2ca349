#pragma once
// What the application shows outside the web page, as plain values: the main
// window's fixed size for a screen, the "耳机" menu's item, the tray's label
// and menu, and the main window's layers. The GTK shell (app/shell/gtk) draws
// exactly these; the tables are tested without a display.
//
//   auto size = QuorVaneApp::mainContentSize(workareaOfTheWindowsMonitor);  // 3u × 4u
//   for (auto& item : QuorVaneApp::menuBarContent(translating, floating)) menu.add(item);

#include <optional>
#include <string>
#include <vector>

#include "platform/JsonFwd.h"

struct ContentSize {
  int width = 0;
  int height = 0;
  friend bool operator==(const ContentSize&, const ContentSize&) = default;
};

// A monitor's work area (the screen without panels and docks), in logical pixels.
struct ScreenRect {
  double x = 0;
  double y = 0;
  double width = 0;
  double height = 0;
};

struct QuorVaneApp {
  static constexpr const char* kWindowTitle = "QuorVane";
  static constexpr const char* kHeadsetMenu = "耳机";
  static constexpr const char* kOpenCaptions = "打开字幕浮窗";
  static constexpr const char* kCloseCaptions = "关闭字幕浮窗";
  static constexpr const char* kOpenApp = "打开 QuorVane";
  static constexpr const char* kTranslating = "翻译中";
  static constexpr const char* kStopTranslation = "停止翻译";
  static constexpr const char* kQuitApp = "退出 QuorVane";
  static constexpr const char* kCaptionAccelerator = "<Primary><Shift>j";
  // Themed icons of the tray: a running call, and everything else.
  static constexpr const char* kWaveformIcon = "audio-input-microphone-symbolic";
  static constexpr const char* kHeadphonesIcon = "audio-headphones-symbolic";
  // The widest label the tray reserves room for, so the clock does not jump.
  static constexpr const char* kLabelGuide = "88:88";

  static constexpr double kScreenInset = 16;
  // The window manager's title bar, which the work area must also hold.
  static constexpr double kTitleBarHeight = 37;
  static constexpr int kLargestUnit = 256;

  // The size rule on a content rectangle of `width` × `height`: 3u × 4u with
  // u = 256 when both fit, else the largest whole unit that fits (at least 1).
  static ContentSize contentSizeFor(double width, double height);
  // The rule on a monitor's work area: inset by 16 on every side, less the
  // title bar. No monitor: 768 × 1024.
  static ContentSize mainContentSize(const std::optional<ScreenRect>& workarea);

  // The "耳机" menu's one item: the opposite of the panel's state.
  static const char* captionPanelCommandTitle(bool floating);

  // The tray's label: "mm:ss" of the call beside the waveform icon while a
  // call is translated, else the headphones icon alone.
  struct MenuBarLabel {
    std::optional<std::string> title;
    std::string icon;
    friend bool operator==(const MenuBarLabel&, const MenuBarLabel&) = default;
  };
  static MenuBarLabel menuBarLabel(bool translating, const platform::Json& snapshot);

  enum class MenuAction { showMainWindow, none, toggleCaptionPanel, stopTranslation, separator, quit };
  struct MenuItem {
    MenuAction action;
    std::string text;  // empty for the separator
    friend bool operator==(const MenuItem&, const MenuItem&) = default;
  };
  // The tray's menu, in its order; the text line "翻译中" has no action.
  static std::vector<MenuItem> menuBarContent(bool translating, bool floating);
};

// The main window's layers over the main web view, bottom to top.
struct DesktopViewLayers {
  bool embedded = false;  // the back bar, a divider and the embedded page
  bool error = false;     // the error text and "重新加载"
  friend bool operator==(const DesktopViewLayers&, const DesktopViewLayers&) = default;

  static constexpr const char* kBack = "返回";
  static constexpr const char* kReload = "重新加载";
  static DesktopViewLayers of(bool hasEmbedded, bool visible, const std::string& error);
};
