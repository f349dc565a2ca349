/*
 * Computes the window size, tray label, tray menu and layer flags from the arguments alone, with
 * no shared state and no order of calls. mainContentSize trims the work area and leaves the unit
 * to contentSizeFor. menuBarContent takes its caption line from captionPanelCommandTitle, so that
 * wording is decided in one place.
 */
#include "app/shell/QuorVaneApp.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>

#include "platform/Json.h"

ContentSize QuorVaneApp::contentSizeFor(double width, double height) {
  double third = width / 3, quarter = height / 4;
  int unit;
  // Settled before the cast below, so a huge size never has to fit an int.
  if (third >= kLargestUnit && quarter >= kLargestUnit) {
    unit = kLargestUnit;
  } else {
    double fit = std::floor(std::min(third, quarter));
    // NaN and negative sizes give the smallest unit.
    unit = fit >= 1 ? static_cast<int>(fit) : 1;
  }
  return {3 * unit, 4 * unit};
}

ContentSize QuorVaneApp::mainContentSize(const std::optional<ScreenRect>& workarea) {
  if (!workarea) return {3 * kLargestUnit, 4 * kLargestUnit};
  // A 1920 × 1080 area leaves 1888 × 1011; a quarter of the height is 252.75, so u = 252 and the
  // window is 756 × 1008.
  return contentSizeFor(workarea->width - 2 * kScreenInset, workarea->height - 2 * kScreenInset - kTitleBarHeight);
}

const char* QuorVaneApp::captionPanelCommandTitle(bool floating) { return floating ? kCloseCaptions : kOpenCaptions; }

QuorVaneApp::MenuBarLabel QuorVaneApp::menuBarLabel(bool translating, const platform::Json& snapshot) {
  const platform::Json* purpose = nullptr;
  if (snapshot.is_object()) {
    auto it = snapshot.find("purpose");
    if (it != snapshot.end()) purpose = &*it;
  }
  if (!translating || !purpose || !purpose->is_string() || purpose->get_ref<const std::string&>() != "call") {
    return {std::nullopt, kHeadphonesIcon};
  }
  // A missing or fractional elapsedSeconds leaves the clock at 00:00.
  std::int64_t seconds = 0;
  auto elapsed = snapshot.find("elapsedSeconds");
  if (elapsed != snapshot.end() && elapsed->is_number_integer()) {
    // An unsigned value beyond int64 counts as no integer.
    if (elapsed->is_number_unsigned() && elapsed->get<std::uint64_t>() > std::uint64_t(INT64_MAX)) {
      seconds = 0;
    } else {
      seconds = elapsed->get<std::int64_t>();
    }
  }
  char text[48];
  // Minutes don't roll over into hours: 3725 s shows as "62:05".
  std::snprintf(text, sizeof text, "%02lld:%02lld", static_cast<long long>(seconds / 60),
                static_cast<long long>(seconds % 60));
  return {std::string(text), kWaveformIcon};
}

std::vector<QuorVaneApp::MenuItem> QuorVaneApp::menuBarContent(bool translating, bool floating) {
  // Four entries when idle, six while translating.
  std::vector<MenuItem> items;
  items.push_back({MenuAction::showMainWindow, kOpenApp});
  if (translating) items.push_back({MenuAction::none, kTranslating});
  items.push_back({MenuAction::toggleCaptionPanel, captionPanelCommandTitle(floating)});
  if (translating) items.push_back({MenuAction::stopTranslation, kStopTranslation});
  items.push_back({MenuAction::separator, ""});
  items.push_back({MenuAction::quit, kQuitApp});
  return items;
}

DesktopViewLayers DesktopViewLayers::of(bool hasEmbedded, bool visible, const std::string& error) {
  // The two flags are independent, so the error can lie over an embedded page.
  return {hasEmbedded && visible, !error.empty()};
}
