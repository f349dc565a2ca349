#pragma once
// A link opener for tests: keeps every address it is asked to open and
// answers with `accepts`.

#include <string>
#include <vector>

#include "platform/Links.h"

namespace platform {

class RecordingLinkOpener final : public LinkOpener {
 public:
  bool open(const std::string& url) override {
    opened.push_back(url);
    return accepts;
  }

  bool accepts = true;
  std::vector<std::string> opened;
};

}  // namespace platform
