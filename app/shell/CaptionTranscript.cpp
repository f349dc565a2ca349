/*
 * Turns the JSON of caption turns into plain rows and works out where the panel first appears.
 * rows skips every element that is not an object and hands the rest to row, which derives the side
 * from "lane" and reads both texts through one helper. Nothing here keeps state between calls.
 */
#include "app/shell/CaptionTranscript.h"

#include <cmath>

#include "platform/Json.h"

namespace {

// Missing, non-string and empty values all come back as none. The type test has to precede
// get_ref, which throws on a value of another type.
std::optional<std::string> text(const platform::Json& turn, const char* key) {
  auto it = turn.find(key);
  if (it == turn.end() || !it->is_string() || it->get_ref<const std::string&>().empty()) return std::nullopt;
  return it->get<std::string>();
}

}  // namespace

CaptionRow CaptionTranscript::row(const platform::Json& turn) {
  CaptionRow row;
  if (!turn.is_object()) {
    row.side = kPeerSide;
    return row;
  }
  auto lane = turn.find("lane");
  row.local = lane != turn.end() && lane->is_string() && lane->get_ref<const std::string&>() == "local";
  row.side = row.local ? kLocalSide : kPeerSide;
  row.source = text(turn, "source_text");
  row.translation = text(turn, "translated_text");
  return row;
}

std::vector<CaptionRow> CaptionTranscript::rows(const platform::Json& turns) {
  std::vector<CaptionRow> rows;
  if (!turns.is_array()) return rows;
  rows.reserve(turns.size());
  for (const auto& turn : turns) {
    if (turn.is_object()) rows.push_back(row(turn));
  }
  return rows;
}

const char* CaptionTranscript::placeholder(bool translating) { return translating ? kWaiting : kEmpty; }

std::pair<int, int> CaptionTranscript::initialOrigin(const ScreenRect& workarea, int height) {
  // A 1920 by 1080 work area at (0, 0) and a height of 320 give x = 1920 - 440 = 1480 and y = 1080
  // - 70 - 320 = 690.
  return {static_cast<int>(std::lround(workarea.x + workarea.width - kRightOffset)),
          static_cast<int>(std::lround(workarea.y + workarea.height - kBottomOffset - height))};
}

void CaptionFollow::drag(double dx, double dy) {
  if (std::hypot(dx, dy) >= kDragDistance) following_ = false;
}
