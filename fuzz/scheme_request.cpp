// Addresses and byte ranges of the system's own URL scheme, as the main web
// view asks for them. A request is refused, or answered with one file of the
// web application or of the file cache (nothing beside them, whatever the
// path says), whole with 200 or as one range of it with 206, with the
// headers of its kind and a length that is the body's. The range rule alone
// never yields a range outside the file.
//
// Input: the address on the first line; then one byte whose low bit says
// whether the request carries a "Range" field, and that field's value on the
// next line; then eight bytes of a file length for the range rule alone.

#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "app/shell/DesktopScheme.h"
#include "app/shell/DesktopSystem.h"
#include "app/shell/DesktopUrl.h"
#include "fuzz/FuzzInput.h"
#include "platform/Errors.h"
#include "platform/testing/MemoryKeychain.h"
#include "platform/testing/RecordingLinkOpener.h"
#include "platform/testing/ScriptedHttpTransport.h"
#include "tests/support/TempFolder.h"

namespace {

constexpr const char* kOrigin = "quorvane-ui://app/";
constexpr const char* kCenter = "https://center.quorvane.com";

void write(const std::filesystem::path& path, const std::string& content) {
  std::filesystem::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << content;
}

// The files a response may come from, each with content of its own; and
// beside them files that must never be served.
struct Files {
  testing_support::TempFolder temp;
  std::filesystem::path root = temp.path / "resources" / "SharedMobile";
  std::shared_ptr<DesktopSystem> system;
  std::map<std::string, std::string> servable;  // content, by what the scheme must call it

  Files() {
    DesktopSystem::Environment environment;
    environment.temporaryFolder = (temp.path / "tmp").string();
    environment.keychain = std::make_shared<platform::MemoryKeychain>();
    environment.http = std::make_shared<platform::ScriptedHttpTransport>();
    environment.links = std::make_shared<platform::RecordingLinkOpener>();
    system = DesktopSystem::make(kCenter, environment);
    std::string hundred;
    for (int i = 0; i < 100; ++i) hundred += static_cast<char>('A' + i % 26);
    add(root / "index.html", "<html>index</html>");
    add(root / "app.js", "console.log('app')");
    add(root / "data.bin", hundred);
    add(root / "empty.txt", "");
    add(root / "assets" / "font", "font bytes");
    add(root / "_expo" / "static" / "a.css", "body{}");
    std::filesystem::create_directories(system->cache());
    add(system->cache() / "report.html", "<html>cached</html>");
    add(system->cache() / "dir" / "clip.ogg", "OggS cached clip");
    write(temp.path / "resources" / "secret.txt", "never served: beside the web root");
    write(temp.path / "tmp" / "secret.txt", "never served: beside the cache");
  }
  void add(const std::filesystem::path& path, const std::string& content) {
    write(path, content);
    servable[content] = path.filename().string();
  }
};

const Files& files() {
  static const Files made;  // the same for every input
  return made;
}

std::optional<std::string> header(const platform::HttpHeaders& headers, std::string_view name) {
  std::optional<std::string> found;
  for (const auto& [n, v] : headers) {
    if (n == name) {
      FUZZ_CHECK(!found);  // each field once
      found = v;
    }
  }
  return found;
}

void checkRange(const std::optional<std::string>& field, std::uint64_t total) {
  auto range = DesktopScheme::byteRange(field, total);
  if (range.status == 200) return;
  FUZZ_CHECK(range.status == 206);
  FUZZ_CHECK(field && field->starts_with("bytes=") && total > 0);
  FUZZ_CHECK(range.first <= range.last && range.last < total);
}

void checkResponse(const platform::SchemeRequest& request, const platform::SchemeResponse& response) {
  // Only the origin's own addresses are served.
  auto url = DesktopUrl::parse(request.url);
  FUZZ_CHECK(url && url->scheme == "quorvane-ui" && url->parts.host == "app" && !url->parts.port &&
             !url->hasCredentials());
  const auto body = std::string(reinterpret_cast<const char*>(response.body.data()), response.body.size());
  FUZZ_CHECK(header(response.headers, "Content-Length") == std::to_string(body.size()));
  FUZZ_CHECK(header(response.headers, "Content-Type") == response.mimeType);
  FUZZ_CHECK(header(response.headers, "X-Content-Type-Options") == std::string("nosniff"));
  FUZZ_CHECK(header(response.headers, "Accept-Ranges") == std::string("bytes"));
  for (const auto& [name, value] : response.headers) {
    FUZZ_CHECK(name == "Content-Type" || name == "X-Content-Type-Options" || name == "Content-Security-Policy" ||
               name == "Accept-Ranges" || name == "Content-Range" || name == "Content-Length");
  }
  auto decoded = url->decodedPath();
  FUZZ_CHECK(decoded.has_value());
  auto policy = header(response.headers, "Content-Security-Policy");
  if (decoded->starts_with("/__files/")) FUZZ_CHECK(policy == std::string("sandbox; default-src 'none'"));

  // The body is one servable file, or one range of it.
  auto range = header(response.headers, "Content-Range");
  if (response.status == 200) {
    FUZZ_CHECK(!range);
    FUZZ_CHECK(files().servable.count(body) == 1);
    return;
  }
  FUZZ_CHECK(response.status == 206);
  FUZZ_CHECK(range.has_value());
  unsigned long long first = 0, last = 0, total = 0;
  FUZZ_CHECK(std::sscanf(range->c_str(), "bytes %llu-%llu/%llu", &first, &last, &total) == 3);
  FUZZ_CHECK(*range == "bytes " + std::to_string(first) + "-" + std::to_string(last) + "/" + std::to_string(total));
  FUZZ_CHECK(first <= last && last < total && body.size() == last - first + 1);
  bool found = false;
  for (const auto& [content, name] : files().servable)
    if (content.size() == total && content.compare(first, body.size(), body) == 0) found = true;
  FUZZ_CHECK(found);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  FuzzInput in(data, size);
  const auto& world = files();
  platform::SchemeRequest request;
  request.url = std::string(in.line());
  request.method = "GET";
  std::optional<std::string> rangeField;
  if (in.byte() & 1) {
    rangeField = std::string(in.line());
    request.headers.emplace_back("Range", *rangeField);
  }
  std::uint64_t total = 0;
  for (int i = 0; i < 8; ++i) total = total << 8 | in.byte();
  checkRange(rangeField, total);

  std::weak_ptr<DesktopSystem> system = world.system;
  DesktopScheme scheme{kOrigin, world.root, kCenter, kDesktopObjectStorageDomain, [system](std::string_view path) {
                         auto owner = system.lock();
                         if (!owner) throw platform::URLError(platform::URLError::Code::badURL);
                         return owner->fileURL(path).path;
                       }};
  auto result = scheme.serve(request);
  if (const auto* failure = std::get_if<platform::SchemeFailure>(&result)) {
    FUZZ_CHECK(!failure->description.empty());
    return 0;
  }
  checkResponse(request, std::get<platform::SchemeResponse>(result));
  return 0;
}
