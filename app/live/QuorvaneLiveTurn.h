#pragma once
// One caption turn: what one side said and its translation, as the cloud
// lanes deliver them. A plain value, copied freely.
//
// Two forms: `dictionary()` is the page's (snake_case, eight keys, without the
// caption keys), `encode()`/`decode()` the stored one inside the call history
// (all ten fields, camelCase). Decoding is strict: every key present with its
// JSON type, nothing filled in, nothing cut.

#include <stdexcept>
#include <string>

#include "platform/JsonFwd.h"

// A stored turn or record that does not have the stored form.
class QuorvaneLiveDecodingError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

struct QuorvaneLiveTurn {
  std::string id;              // canonical upper-case UUID, made at creation
  std::string lane;            // "local" or "peer"
  std::string sourceID;        // "<lane epoch>:<cloud turn id>"
  std::string outputID;        // stored and read back; nothing sets it
  std::string sourceText;      // at most 4000 characters
  std::string translatedText;  // at most 4000 characters
  bool sourceComplete = false;
  bool translationComplete = false;
  std::string sourceLanguage;  // the speaker's side when the turn was made
  std::string targetLanguage;  // the other side then

  platform::Json dictionary() const;
  platform::Json encode() const;
  // Throws QuorvaneLiveDecodingError.
  static QuorvaneLiveTurn decode(const platform::Json& value);
};
