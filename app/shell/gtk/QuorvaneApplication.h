#pragma once
// The application: one GtkApplication per user session (a second launch only
// brings the first one's window to the front), the main window, the "耳机"
// menu with its Ctrl+Shift+J item, the tray indicator, system sleep and wake,
// and the orderly quit from the menus, the page's "app.exit", SIGTERM and
// SIGINT. It keeps running with its window closed.
//
//   int main(int argc, char** argv) { return QuorvaneApplication::main(argc, argv); }
//
// See QuorVaneOptions.h for the command line. Main thread.

#include <memory>
#include <optional>

#include "app/shell/DesktopDemoWorld.h"
#include "app/shell/QuorVaneOptions.h"

class QuorvaneApplication {
 public:
  static int main(int argc, char** argv);

  // `demo`: demo mode, against that world (the options' --demo, read).
  explicit QuorvaneApplication(QuorVaneOptions options, std::optional<DesktopDemoWorld> demo = std::nullopt);
  ~QuorvaneApplication();
  QuorvaneApplication(const QuorvaneApplication&) = delete;
  QuorvaneApplication& operator=(const QuorvaneApplication&) = delete;

  // Runs until the quit; the process's exit status.
  int run(const char* program);

  struct Running;

 private:
  QuorVaneOptions options_;
  std::optional<DesktopDemoWorld> demo_;
  std::unique_ptr<Running> running_;
};
