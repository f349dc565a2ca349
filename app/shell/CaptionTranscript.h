#pragma once
// The caption panel's content as plain values: one card per caption turn, the
// placeholder of an empty list, whether the list follows the newest caption,
// and where the panel first appears. The GTK panel (app/shell/gtk) updates its
// cards in place from `rows`, never rebuilding them per publish.
//
//   auto rows = CaptionTranscript::rows(model->turns());
//   follow.wheel();                              // the user scrolled away
//   if (follow.heightChangedStepRuns()) scrollToLatest();

#include <optional>
#include <string>
#include <vector>

#include "app/shell/QuorVaneApp.h"
#include "platform/JsonFwd.h"

struct CaptionRow {
  std::string side;                        // "我方" or "对方"
  bool local = false;                      // the card's background
  std::optional<std::string> source;       // none when missing or empty
  std::optional<std::string> translation;  // none when missing or empty
  friend bool operator==(const CaptionRow&, const CaptionRow&) = default;
};

struct CaptionTranscript {
  static constexpr const char* kTitle = "实时字幕";
  static constexpr const char* kLocalSide = "我方";
  static constexpr const char* kPeerSide = "对方";
  static constexpr const char* kWaiting = "等待通话语音";
  static constexpr const char* kEmpty = "暂无字幕";
  static constexpr const char* kBackToLatest = "回到最新字幕";
  static constexpr const char* kFrameKey = "QuorvaneCaptionPanel";
  static constexpr int kWidth = 410;
  static constexpr int kHeight = 320;
  static constexpr int kMinimumWidth = 320;
  static constexpr int kMinimumHeight = 200;
  // The first position: this far left of the work area's right edge, and above its bottom.
  static constexpr double kRightOffset = 440;
  static constexpr double kBottomOffset = 70;

  static CaptionRow row(const platform::Json& turn);
  // One row per turn; what is not a dictionary yields nothing (the model keeps only dictionaries).
  static std::vector<CaptionRow> rows(const platform::Json& turns);
  static const char* placeholder(bool translating);
  // The panel's top-left corner at its first show on a monitor's work area,
  // for a panel `height` high (y grows downwards).
  static std::pair<int, int> initialOrigin(const ScreenRect& workarea, int height);
};

// Following the newest caption (Following) or browsing (Browsing). A wheel
// event over the transcript or a drag of 10 or more leaves Following; only
// the return button comes back. Hiding and showing keep the state.
class CaptionFollow {
 public:
  static constexpr double kDragDistance = 10;

  bool following() const { return following_; }
  void wheel() { following_ = false; }
  // A drag that has moved (dx, dy) from where it started.
  void drag(double dx, double dy);
  // The step queued by a change of the list's height, when it runs: whether it scrolls.
  bool heightChangedStepRuns() const { return following_; }
  // The transcript comes on screen: it scrolls to the newest caption, following or not.
  bool appear() const { return true; }
  // "回到最新字幕": following again, and scrolled at once.
  bool returnToLatest() {
    following_ = true;
    return true;
  }

 private:
  bool following_ = true;
};
