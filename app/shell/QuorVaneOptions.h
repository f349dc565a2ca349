#pragma once
// The application's command line:
//
//   quorvane [--staging] [--resources DIR] [--production-center URL] [--staging-center URL]
//   quorvane --demo FILE [--resources DIR]
//
//   --staging                 use the staging web centre (matched exactly)
//   --resources DIR           the folder holding SharedMobile/ and sample.pcm
//                             (default: share/quorvane beside the installed binary)
//   --production-center URL   the production web centre (default https://center.quorvane.com)
//   --staging-center URL      the staging web centre (default https://staging.center.quorvane.com)
//   --demo FILE               demo mode: the web centre, cloud and headsets of the world that
//                             FILE describes (DesktopDemoWorld.h), instead of the real ones
//
// Both centres must be bare https origins written the canonical way
// ("https://host[:port]", lower case, nothing after). Values may also be
// given as --option=value.

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "app/shell/DesktopEndpoints.h"

struct QuorVaneOptionsParsed;

struct QuorVaneOptions {
  std::optional<std::filesystem::path> resources;
  std::string productionCenter = kDesktopProductionCenter;
  std::string stagingCenter = kDesktopStagingCenter;
  // The demo world's description, in demo mode.
  std::optional<std::filesystem::path> demo;
  // The launch arguments as the model reads them (option values taken out).
  std::vector<std::string> arguments;

  // `arguments` without the program name.
  static QuorVaneOptionsParsed parse(const std::vector<std::string>& arguments);
  static const char* usage();
};

struct QuorVaneOptionsParsed {
  std::optional<QuorVaneOptions> options;
  std::string error;  // set when `options` is none
};
