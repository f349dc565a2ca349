/*
 * Converts a caption turn to JSON for two readers and rebuilds it from the stored form. dictionary
 * and encode copy the fields out under different key styles, and decode reverses encode alone, so
 * a page dictionary cannot be decoded. The key names in encode and decode must change together, or
 * turns already stored stop loading.
 */
#include "app/live/QuorvaneLiveTurn.h"

#include "platform/Json.h"

using platform::Json;

namespace {

// The error names the missing or wrongly typed key but not its value, so no caption text ends up
// in the message.
std::string requiredString(const Json& object, const char* key) {
  auto value = platform::json::string(object, key);
  if (!value) throw QuorvaneLiveDecodingError(std::string("stored turn: ") + key);
  return *value;
}

bool requiredBoolean(const Json& object, const char* key) {
  auto value = platform::json::boolean(object, key);
  if (!value) throw QuorvaneLiveDecodingError(std::string("stored turn: ") + key);
  return *value;
}

}  // namespace

Json QuorvaneLiveTurn::dictionary() const {
  Json page = Json::object();
  page["id"] = id;
  page["lane"] = lane;
  page["source_text"] = sourceText;
  page["translated_text"] = translatedText;
  page["source_complete"] = sourceComplete;
  page["translation_complete"] = translationComplete;
  page["source_language"] = sourceLanguage;
  page["target_language"] = targetLanguage;
  return page;
}

Json QuorvaneLiveTurn::encode() const {
  Json stored = Json::object();
  stored["id"] = id;
  stored["lane"] = lane;
  stored["sourceID"] = sourceID;
  stored["outputID"] = outputID;
  stored["sourceText"] = sourceText;
  stored["translatedText"] = translatedText;
  stored["sourceComplete"] = sourceComplete;
  stored["translationComplete"] = translationComplete;
  stored["sourceLanguage"] = sourceLanguage;
  stored["targetLanguage"] = targetLanguage;
  return stored;
}

QuorvaneLiveTurn QuorvaneLiveTurn::decode(const Json& value) {
  if (!value.is_object()) throw QuorvaneLiveDecodingError("stored turn is not an object");
  // Filled as a local value, so a throw at any key leaves the caller without a half-read turn.
  QuorvaneLiveTurn turn;
  turn.id = requiredString(value, "id");
  turn.lane = requiredString(value, "lane");
  turn.sourceID = requiredString(value, "sourceID");
  turn.outputID = requiredString(value, "outputID");
  turn.sourceText = requiredString(value, "sourceText");
  turn.translatedText = requiredString(value, "translatedText");
  turn.sourceComplete = requiredBoolean(value, "sourceComplete");
  turn.translationComplete = requiredBoolean(value, "translationComplete");
  turn.sourceLanguage = requiredString(value, "sourceLanguage");
  turn.targetLanguage = requiredString(value, "targetLanguage");
  return turn;
}
