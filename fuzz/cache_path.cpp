// Paths of the per-launch file cache, as the page names them in "files."
// commands and in the scheme's "/__files/" addresses. A path the mapping
// takes stays inside the cache folder, made only of checked pieces; and
// whatever the commands do with such paths (folders, chunked writes, moves,
// deletes), nothing outside the cache folder is created, changed or removed,
// and the cache goes with the service.
//
// Input: records of one byte and two lines: the byte picks the command, the
// lines are its "uri" and its second value ("to" of a move, the Base64 data
// of an append, a declared size).

#include <array>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "app/shell/DesktopSystem.h"
#include "app/shell/DesktopUrl.h"
#include "fuzz/FuzzInput.h"
#include "platform/Errors.h"
#include "platform/Json.h"
#include "platform/Text.h"
#include "platform/testing/ManualExecutor.h"
#include "platform/testing/MemoryKeychain.h"
#include "platform/testing/RecordingLinkOpener.h"
#include "platform/testing/ScriptedHttpTransport.h"
#include "tests/support/TempFolder.h"

namespace {

using platform::Json;

constexpr const char* kCenter = "https://center.quorvane.com";
constexpr const char* kOutside = "outside.txt";
constexpr const char* kOutsideContent = "beside the cache: never touched";
constexpr std::array<const char*, 8> kCommands = {"files.info",  "files.mkdir", "files.begin", "files.append",
                                                  "files.move",  "files.list",  "files.delete", "files.other"};

bool isPiece(std::string_view piece) {
  return !piece.empty() && piece != "." && piece != ".." &&
         platform::text::matchesWhole(std::string(piece), "[a-zA-Z0-9_.-]+");
}

// What the mapping gives for a decoded path, checked against the cache folder.
void checkMapping(const DesktopSystem& system, std::string_view decoded) {
  DesktopSystem::CacheFile file;
  try {
    file = system.fileURL(decoded);
  } catch (const platform::URLError& error) {
    FUZZ_CHECK(error.code() == platform::URLError::Code::badURL);
    return;
  }
  FUZZ_CHECK(decoded.starts_with("/__files/") && decoded.size() - 9 <= 240);
  FUZZ_CHECK(!file.pieces.empty());
  auto expected = system.cache();
  for (const auto& piece : file.pieces) {
    FUZZ_CHECK(isPiece(piece));
    expected /= piece;
  }
  FUZZ_CHECK(file.path == expected);
  // Lexically inside, whatever a piece looks like.
  auto relative = file.path.lexically_normal().lexically_relative(system.cache());
  FUZZ_CHECK(!relative.empty() && *relative.begin() != "..");
}

std::string readAll(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

platform::Task<> run(std::shared_ptr<DesktopSystem> system, std::string method, Json payload) {
  try {
    co_await system->handle(std::move(method), std::move(payload));
  } catch (const std::exception&) {
    // Each command's own refusals and the file system's errors are the page's to see.
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  FuzzInput in(data, size);
  platform::ManualExecutor main;
  platform::ScopedMainExecutor scope(main);
  testing_support::TempFolder sandbox;
  std::filesystem::create_directories(sandbox.path / "tmp");
  {
    std::ofstream(sandbox.path / "tmp" / kOutside) << kOutsideContent;
  }
  DesktopSystem::Environment environment;
  environment.keychain = std::make_shared<platform::MemoryKeychain>();
  environment.http = std::make_shared<platform::ScriptedHttpTransport>();
  environment.links = std::make_shared<platform::RecordingLinkOpener>();
  environment.temporaryFolder = (sandbox.path / "tmp").string();
  auto system = DesktopSystem::make(kCenter, environment);

  while (!in.empty()) {
    std::string method = kCommands[in.byte() % kCommands.size()];
    std::string uri(in.line());
    std::string second(in.line());
    if (auto url = DesktopUrl::parse(uri)) {
      if (auto decoded = url->decodedPath()) checkMapping(*system, *decoded);
    }
    Json payload = {{"uri", uri}};
    if (method == "files.move") payload["to"] = second;
    if (method == "files.append") {
      payload["data"] = second;
      std::error_code ignored;
      std::int64_t size = 0;
      if (auto url = DesktopUrl::parse(uri)) {
        if (auto decoded = url->decodedPath()) {
          try {
            auto file = system->fileURL(*decoded);
            auto found = std::filesystem::file_size(file.path, ignored);
            if (!ignored) size = static_cast<std::int64_t>(found);
          } catch (const platform::URLError&) {
          }
        }
      }
      payload["offset"] = size;
    }
    if (method == "files.begin") payload["size"] = static_cast<std::int64_t>(second.size());
    platform::spawn(run(system, method, std::move(payload)));
    main.runUntilIdle();
  }

  // Nothing outside the cache folder but what was there before.
  for (auto it = std::filesystem::recursive_directory_iterator(sandbox.path); it != std::filesystem::end(it); ++it) {
    const auto& path = it->path();
    FUZZ_CHECK(!it->is_symlink());
    if (path == sandbox.path / "tmp" || path == sandbox.path / "tmp" / kOutside) continue;
    auto relative = path.lexically_relative(system->cache());
    FUZZ_CHECK(!relative.empty() && *relative.begin() != "..");
  }
  FUZZ_CHECK(readAll(sandbox.path / "tmp" / kOutside) == kOutsideContent);
  // The cache lives for the launch only.
  auto cache = system->cache();
  system.reset();
  FUZZ_CHECK(!std::filesystem::exists(cache));
  return 0;
}
