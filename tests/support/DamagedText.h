#pragma once
// Damaged copies of a text, for tests that hold one reader to another on
// input that is almost right: the text cut short at every byte, and with every
// byte replaced in turn by each of `replacements`.

#include <cstddef>
#include <string>

namespace testing_support {

template <class Check>
void forEachDamagedCopy(const std::string& text, const std::string& replacements, Check&& check) {
  for (std::size_t cut = 0; cut < text.size(); ++cut) check(text.substr(0, cut));
  for (std::size_t at = 0; at < text.size(); ++at) {
    for (char replacement : replacements) {
      std::string changed = text;
      changed[at] = replacement;
      check(changed);
    }
  }
}

}  // namespace testing_support
