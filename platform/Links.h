#pragma once
// Opening an address outside the application: a web page in the user's
// browser, a mail or phone address in the application that handles it. The
// address reaches the desktop's default handler as one argument, never
// through a shell.
//
// GioLinkOpener (platform/linux) asks GIO for the default handler;
// RecordingLinkOpener (platform/testing) keeps the addresses for tests.
//
//   if (!platform::systemLinkOpener()->open("mailto:help@example.com")) ...

#include <memory>
#include <string>

namespace platform {

class LinkOpener {
 public:
  virtual ~LinkOpener() = default;
  // Main thread. Whether a handler took the address.
  virtual bool open(const std::string& url) = 0;
};

// The desktop's opener (one per process).
std::shared_ptr<LinkOpener> systemLinkOpener();

}  // namespace platform
