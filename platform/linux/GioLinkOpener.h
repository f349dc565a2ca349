#pragma once
// Links through GIO's default application for the address's scheme (the
// desktop's "x-scheme-handler" choices). GIO starts the handler with the
// address as an argument; no shell ever sees it.

#include "platform/Links.h"

namespace platform {

class GioLinkOpener final : public LinkOpener {
 public:
  bool open(const std::string& url) override;
};

}  // namespace platform
