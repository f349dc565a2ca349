#pragma once
// The "headset.state" payload as JSON text, without writing every caption
// turn again on every publish.
//
// The payload is the session's state dictionary overlaid by the headset
// metadata and the model's own keys, and it goes to the page after every
// publish and every headset change, several times a second during a call.
// Its bulk is the 80 caption turns, of which usually only the newest one
// changed. This writer keeps the state that the session last published and,
// beside each of its turns, that turn's JSON text; a turn that comes again
// unchanged (matched by its "id", compared by value) is not written again.
//
// The text is byte for byte what platform::json::dump gives for the merged
// dictionary: the keys in their sorted order, the overlay's values winning,
// non-finite numbers written as null and invalid UTF-8 replaced.
//
//   DesktopStateText text;
//   text.keep(publishedState);                      // after each publish
//   emit("headset.state", text.writeKept(overlay));
//   emit("headset.state", text.write(session->snapshot(), overlay));   // any other state
//
// Main thread only, like the model that owns it.

#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "platform/Json.h"

class DesktopStateText {
 public:
  // Keeps `state` as the latest published state; turns equal to kept ones
  // keep their value and their text.
  void keep(const platform::Json& state);
  // The state kept last (an empty object at first).
  const platform::Json& kept() const { return kept_; }
  // The "turns" of the kept state when it is an array of dictionaries, else an empty array.
  const platform::Json& keptTurns() const;

  // The text of the kept state overlaid by `overlay`; the same text again
  // while neither changes.
  std::shared_ptr<const std::string> writeKept(const platform::Json& overlay);
  // The text of `state` overlaid by `overlay`; its turns that equal kept
  // turns take the kept text. Valid until the next write.
  const std::string& write(const platform::Json& state, const platform::Json& overlay);

 private:
  // Writes the merged object into `out`, whose storage is reused; `turnTexts[i]`,
  // when set, is the text of element i of the state's "turns".
  static void assemble(const platform::Json& state, const platform::Json& overlay,
                       const std::vector<const std::string*>& turnTexts, std::string& out);
  // The kept turn with this "id", if any.
  std::optional<std::size_t> keptIndex(const platform::Json& turn) const;

  platform::Json kept_ = platform::Json::object();
  std::vector<std::string> turnTexts_;                  // beside kept_["turns"]
  std::unordered_map<std::string, std::size_t> byID_;  // "id" -> index in kept_["turns"]
  std::optional<platform::Json> lastOverlay_;          // what `lastText_` was written with
  std::shared_ptr<std::string> lastText_;
  std::string scratch_;  // what `write` gave last
};
