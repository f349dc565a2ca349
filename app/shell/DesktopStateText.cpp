/*
 * Splices one JSON object from a state and an overlay, reusing text already written for turns that
 * have not changed. keep() rebuilds the kept state, the turn texts and the id index together, so
 * one index means the same turn in all three. writeKept() and write() only gather pointers to
 * those texts; assemble() does the joining and dumps a turn that has no pointer. A new state must
 * therefore pass through keep() before writeKept() can show it.
 */
#include "app/shell/DesktopStateText.h"

#include <utility>

using platform::Json;

namespace {

// Points into the object itself, so the result is good only while that object is unchanged. A
// missing key, a value that is no array and a parent that is no object all give null.
const Json* arrayMember(const Json& object, const char* key) {
  if (!object.is_object()) return nullptr;
  auto found = object.find(key);
  return found != object.end() && found->is_array() ? &*found : nullptr;
}

}  // namespace

// A match by id alone proves nothing about the content: callers still check the bound and compare
// the values before they use the text at this index.
std::optional<std::size_t> DesktopStateText::keptIndex(const Json& turn) const {
  const std::string* id = platform::json::stringRef(turn, "id");
  if (!id) return std::nullopt;
  auto found = byID_.find(*id);
  if (found == byID_.end()) return std::nullopt;
  return found->second;
}

void DesktopStateText::keep(const Json& state) {
  // Forgetting the overlay is what makes the next writeKept() write again; lastText_ itself stays,
  // so that its storage can be reused.
  lastOverlay_.reset();
  if (!state.is_object()) {
    kept_ = state;
    turnTexts_.clear();
    byID_.clear();
    return;
  }
  Json next = Json::object();
  auto& fields = next.get_ref<Json::object_t&>();
  const Json* turns = nullptr;
  for (auto it = state.begin(); it != state.end(); ++it) {
    if (it.key() == "turns" && it->is_array()) {
      turns = &*it;
      continue;
    }
    // The source iterates in key order, so the end is the right hint for each key. "turns" is held
    // back and added after the loop, where its elements can be moved out of the old state instead
    // of copied.
    fields.emplace_hint(fields.end(), it.key(), *it);
  }

  std::vector<std::string> texts;
  std::unordered_map<std::string, std::size_t> ids;
  if (turns) {
    Json* old = nullptr;
    if (auto found = kept_.find("turns"); found != kept_.end() && found->is_array()) old = &*found;
    std::vector<bool> taken(old ? old->size() : 0, false);
    Json nextTurns = Json::array();
    auto& items = nextTurns.get_ref<Json::array_t&>();
    items.reserve(turns->size());
    texts.reserve(turns->size());
    for (const auto& turn : *turns) {
      auto index = old ? keptIndex(turn) : std::nullopt;
      // An old turn can be moved out only once, so `taken` is tested before the comparison would
      // read it. With "a", "b" kept and "b", "c" arriving, "b" moves from index 1 to 0 with its
      // text, and "c" is copied and dumped.
      if (index && *index < old->size() && !taken[*index] && (*old)[*index] == turn) {
        // Unchanged: moved over with its text, neither copied nor written.
        taken[*index] = true;
        items.push_back(std::move((*old)[*index]));
        texts.push_back(std::move(turnTexts_[*index]));
      } else {
        items.push_back(turn);
        texts.push_back(platform::json::dump(turn));
      }
      // For a repeated id emplace keeps the first entry, so the index leads to the earliest turn
      // bearing it.
      if (const std::string* id = platform::json::stringRef(turn, "id")) ids.emplace(*id, items.size() - 1);
    }
    fields.emplace("turns", std::move(nextTurns));
  }
  kept_ = std::move(next);
  turnTexts_ = std::move(texts);
  byID_ = std::move(ids);
}

const Json& DesktopStateText::keptTurns() const {
  static const Json kNone = Json::array();
  const Json* turns = arrayMember(kept_, "turns");
  if (!turns) return kNone;
  // One element that is no object empties the whole result, so a caller may treat each element as
  // a dictionary.
  for (const auto& turn : *turns)
    if (!turn.is_object()) return kNone;
  return *turns;
}

std::shared_ptr<const std::string> DesktopStateText::writeKept(const Json& overlay) {
  if (lastText_ && lastOverlay_ && *lastOverlay_ == overlay) return lastText_;
  std::vector<const std::string*> texts;
  if (arrayMember(kept_, "turns")) {
    texts.reserve(turnTexts_.size());
    for (const auto& text : turnTexts_) texts.push_back(&text);
  }
  // Written into the last text's storage unless someone still holds it: a
  // fresh megabyte for every event costs more than writing it.
  if (!lastText_ || lastText_.use_count() > 1) lastText_ = std::make_shared<std::string>();
  assemble(kept_, overlay, texts, *lastText_);
  lastOverlay_ = overlay;
  return lastText_;
}

const std::string& DesktopStateText::write(const Json& state, const Json& overlay) {
  std::vector<const std::string*> texts;
  const Json* kept = arrayMember(kept_, "turns");
  if (const Json* turns = arrayMember(state, "turns")) {
    texts.reserve(turns->size());
    for (const auto& turn : *turns) {
      auto index = kept ? keptIndex(turn) : std::nullopt;
      // Null tells assemble() to dump this turn itself. The other pointers lead into turnTexts_,
      // which stays untouched until assemble() returns.
      bool same = index && *index < kept->size() && (*kept)[*index] == turn;
      texts.push_back(same ? &turnTexts_[*index] : nullptr);
    }
  }
  assemble(state, overlay, texts, scratch_);
  return scratch_;
}

void DesktopStateText::assemble(const Json& state, const Json& overlay, const std::vector<const std::string*>& turnTexts,
                                std::string& out) {
  out.clear();
  // A side that is no object counts as empty here, so the result is an object in any case.
  if (!state.is_object() || !overlay.is_object()) {
    Json merged = state.is_object() ? state : Json::object();
    if (overlay.is_object())
      for (auto it = overlay.begin(); it != overlay.end(); ++it) merged[it.key()] = *it;
    out = platform::json::dump(merged);
    return;
  }

  // An estimate that spares regrowth, not a limit: 80 turns of 500 bytes each reserve 4096 + 80 *
  // 501 = 44176 bytes.
  std::size_t size = 4096;
  for (const auto* text : turnTexts) size += (text ? text->size() : 1024) + 1;
  out.reserve(size);
  out += '{';
  bool first = true;
  auto key = [&](const std::string& name) {
    if (!first) out += ',';
    first = false;
    out += platform::json::dump(Json(name));
    out += ':';
  };
  auto turns = [&](const Json& items) {
    out += '[';
    std::size_t i = 0;
    for (const auto& turn : items) {
      if (i > 0) out += ',';
      const std::string* text = i < turnTexts.size() ? turnTexts[i] : nullptr;
      if (text) {
        out += *text;
      } else {
        out += platform::json::dump(turn);
      }
      ++i;
    }
    out += ']';
  };

  // Both objects iterate in key order: merge them, the overlay winning on equal keys.
  auto s = state.begin();
  auto o = overlay.begin();
  while (s != state.end() || o != overlay.end()) {
    bool fromOverlay = s == state.end();
    if (!fromOverlay && o != overlay.end()) {
      const std::string& sk = s.key();
      const std::string& ok = o.key();
      if (ok == sk) {
        // Skipping the state's entry writes a shared key once. State keys "a", "turns" and overlay
        // keys "b", "turns" give "a", "b", and then the overlay's "turns", dumped whole because
        // the prepared texts belong to the state's array.
        ++s;
        fromOverlay = true;
      } else {
        fromOverlay = ok < sk;
      }
    }
    if (fromOverlay) {
      key(o.key());
      out += platform::json::dump(*o);
      ++o;
    } else {
      key(s.key());
      if (s.key() == "turns" && s->is_array()) {
        turns(*s);
      } else {
        out += platform::json::dump(*s);
      }
      ++s;
    }
  }
  out += '}';
}
