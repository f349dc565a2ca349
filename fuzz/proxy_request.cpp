// The page's proxied requests ("http.request", "files.download",
// "files.upload") and the answers they get. A request is refused before
// anything is sent, or exactly one request goes out: to the web centre's
// "/api/" paths (with no step out of them left for the server to resolve) or,
// for transfers, to an https host of the object storage without port or
// credentials; with a token method and none of the fields the page may not
// set. The answer comes back as status, text headers and a UTF-8 body, and a
// successful download, and only that, replaces the cache file with the body.
//
// Input: one byte for the command, then lines: the "url", the "method" (an
// empty line: none), the "headers" as JSON text, the "body"; then the answer:
// two bytes of status, a count byte and that many header lines
// ("name:value"), and the rest as the answer's body.

#include <strings.h>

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
#include "platform/Url.h"
#include "platform/testing/ManualExecutor.h"
#include "platform/testing/MemoryKeychain.h"
#include "platform/testing/RecordingLinkOpener.h"
#include "platform/testing/ScriptedHttpTransport.h"
#include "tests/support/TempFolder.h"

namespace {

using platform::Json;

constexpr const char* kCenter = "https://center.quorvane.com";
constexpr const char* kCacheUri = "quorvane-ui://app/__files/dl/file.bin";
constexpr const char* kEarlier = "the cache file as it was";
constexpr std::array<const char*, 3> kCommands = {"http.request", "files.download", "files.upload"};

bool sameLetters(std::string_view a, const char* b) {
  return a.size() == std::string_view(b).size() && ::strncasecmp(a.data(), b, a.size()) == 0;
}

bool hasDotStep(const std::string& path) {
  // Escaped dots and separators count as what a server may read them as.
  std::string lower = path;
  for (auto& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  if (lower.find("%2e") != std::string::npos || lower.find("%2f") != std::string::npos ||
      lower.find("%5c") != std::string::npos || lower.find('\\') != std::string::npos)
    return true;
  return platform::removeDotSegments(path) != path;
}

void checkSent(const platform::HttpRequest& request, bool transfer) {
  auto url = DesktopUrl::parse(request.url);
  FUZZ_CHECK(url.has_value());
  const auto& parts = url->parts;
  bool center = url->scheme == "https" && parts.host == "center.quorvane.com" && !parts.port && !url->hasCredentials() &&
                parts.path.starts_with("/api/") && !hasDotStep(parts.path);
  bool storage = transfer && url->scheme == "https" && parts.host.ends_with(std::string(".") + kDesktopObjectStorageDomain) &&
                 !parts.port && !url->hasCredentials();
  FUZZ_CHECK(center || storage);
  FUZZ_CHECK(platform::isHttpToken(request.method));
  for (const auto& [name, value] : request.headers) {
    FUZZ_CHECK(platform::isHttpToken(name));
    for (const char* refused : {"host", "content-length", "connection", "cookie"}) FUZZ_CHECK(!sameLetters(name, refused));
    FUZZ_CHECK(value.find_first_of(std::string_view("\r\n\0", 3)) == std::string::npos);
  }
}

std::string readAll(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

struct Outcome {
  bool done = false;
  std::optional<Json> value;
  bool failed = false;
};

platform::Task<> run(std::shared_ptr<DesktopSystem> system, std::string method, Json payload,
                     std::shared_ptr<Outcome> out) {
  try {
    out->value = co_await system->handle(std::move(method), std::move(payload));
  } catch (const std::exception&) {
    out->failed = true;
  }
  out->done = true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  FuzzInput in(data, size);
  const std::string method = kCommands[in.byte() % kCommands.size()];
  const bool transfer = method != "http.request";
  Json payload = {{"url", std::string(in.line())}};
  if (auto given = in.line(); !given.empty()) payload["method"] = std::string(given);
  if (auto headers = platform::json::parse(in.line())) payload["headers"] = *headers;
  if (auto body = in.line(); !body.empty()) payload["body"] = std::string(body);
  if (transfer) payload["uri"] = kCacheUri;
  int status = in.u16() % 1000;
  platform::HttpHeaders answerHeaders;
  for (int count = in.byte() % 8; count > 0; --count) {
    auto line = in.line();
    auto colon = line.find(':');
    answerHeaders.emplace_back(std::string(line.substr(0, colon)),
                               colon == std::string_view::npos ? std::string() : std::string(line.substr(colon + 1)));
  }
  std::string answerBody(in.rest());

  platform::ManualExecutor main;
  platform::ScopedMainExecutor scope(main);
  testing_support::TempFolder sandbox;
  auto http = std::make_shared<platform::ScriptedHttpTransport>();
  DesktopSystem::Environment environment;
  environment.keychain = std::make_shared<platform::MemoryKeychain>();
  environment.http = http;
  environment.links = std::make_shared<platform::RecordingLinkOpener>();
  environment.temporaryFolder = sandbox.path.string();
  auto system = DesktopSystem::make(kCenter, environment);
  auto cacheFile = system->fileURL("/__files/dl/file.bin").path;
  std::filesystem::create_directories(cacheFile.parent_path());
  std::filesystem::permissions(system->cache(), std::filesystem::perms::owner_all);
  {
    std::ofstream(cacheFile, std::ios::binary) << kEarlier;
  }

  auto outcome = std::make_shared<Outcome>();
  platform::spawn(run(system, method, payload, outcome));
  main.runUntilIdle();
  if (outcome->done) {
    // Refused before sending.
    FUZZ_CHECK(outcome->failed && http->calls.empty());
    FUZZ_CHECK(readAll(cacheFile) == kEarlier);
    return 0;
  }
  FUZZ_CHECK(http->calls.size() == 1);
  const auto& sent = http->calls[0]->request;
  checkSent(sent, transfer);
  if (method == "files.upload") FUZZ_CHECK(sent.body && std::string(sent.body->begin(), sent.body->end()) == kEarlier);

  http->answer(0, status, answerBody, answerHeaders);
  main.runUntilIdle();
  FUZZ_CHECK(outcome->done);
  if (outcome->failed) {
    FUZZ_CHECK(readAll(cacheFile) == kEarlier);
    return 0;
  }
  const Json& reply = *outcome->value;
  FUZZ_CHECK(platform::json::integer(reply, "status") == status);
  const Json* headers = platform::json::object(reply, "headers");
  FUZZ_CHECK(headers != nullptr);
  for (const auto& [name, value] : headers->items()) FUZZ_CHECK(value.is_string());
  auto body = platform::json::string(reply, "body");
  FUZZ_CHECK(body && platform::text::isValidUTF8(*body));
  // Writable as the bridge's answer.
  FUZZ_CHECK(!platform::json::dump(reply).empty());
  if (method == "files.download") {
    FUZZ_CHECK(body->empty());
    FUZZ_CHECK(readAll(cacheFile) == (status >= 200 && status <= 299 ? answerBody : std::string(kEarlier)));
  } else {
    FUZZ_CHECK(readAll(cacheFile) == kEarlier);
    if (platform::text::isValidUTF8(answerBody)) FUZZ_CHECK(*body == answerBody);
  }
  return 0;
}
