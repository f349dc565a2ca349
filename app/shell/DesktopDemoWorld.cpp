/*
 * Reads the description of a demo world and validates it field by field, throwing on the first
 * thing that is wrong. read loads the whole file and passes its text to parse, which returns a
 * world only when every field has passed, so callers never see a half-filled one.
 */
#include "app/shell/DesktopDemoWorld.h"

#include <fstream>
#include <sstream>
#include <stdexcept>

#include "app/shell/DesktopUrl.h"
#include "platform/Json.h"
#include "platform/Text.h"
#include "platform/Url.h"

namespace {

constexpr std::size_t kMaxDescription = 1 << 20;
constexpr std::size_t kMaxSerial = 64;
constexpr const char* kCertificateBegin = "-----BEGIN CERTIFICATE-----";

[[noreturn]] void refuse(const std::string& what) { throw std::runtime_error("demo world: " + what); }

bool loopbackHost(const std::string& host) {
  if (host == "localhost" || host == "::1") return true;
  // 127.0.0.0/8, written as four decimal parts.
  if (!host.starts_with("127.")) return false;
  int parts = 0;
  std::size_t start = 0;
  for (;;) {
    auto dot = host.find('.', start);
    std::string part = host.substr(start, dot == std::string::npos ? std::string::npos : dot - start);
    // Only one to three digits get as far as std::stoi, so it can neither throw nor overflow.
    if (part.empty() || part.size() > 3 || part.find_first_not_of("0123456789") != std::string::npos ||
        std::stoi(part) > 255)
      return false;
    ++parts;
    if (dot == std::string::npos) break;
    start = dot + 1;
  }
  return parts == 4;
}

// One to 64 ASCII letters or digits. The explicit ranges keep the answer independent of the
// locale.
bool serialText(const std::string& serial) {
  if (serial.empty() || serial.size() > kMaxSerial) return false;
  for (char c : serial)
    if (!((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'))) return false;
  return true;
}

}  // namespace

DesktopDemoWorld DesktopDemoWorld::parse(std::string_view text) {
  if (text.size() > kMaxDescription) refuse("the description is too long");
  auto object = platform::json::parseObject(text);
  if (!object) refuse("the description is not a JSON object");
  DesktopDemoWorld world;

  // A missing key becomes an empty string and so meets the same refusal as a bad value; the other
  // text fields work alike.
  world.center = platform::json::string(*object, "center").value_or("");
  auto url = platform::Url::parse(world.center);
  // The order matters: url is tested before its host is read.
  if (!isCanonicalOrigin(world.center) || !url || !loopbackHost(url->host))
    refuse("\"center\" must be an https origin on this machine (127.0.0.1 or localhost), not \"" + world.center + "\"");

  world.certificatePem = platform::json::string(*object, "certificate").value_or("");
  if (!world.certificatePem.starts_with(kCertificateBegin)) refuse("\"certificate\" must be one PEM certificate");

  world.bluezBus = platform::json::string(*object, "bluezBus").value_or("");
  if (world.bluezBus.empty() || platform::text::hasControlCharacter(world.bluezBus))
    refuse("\"bluezBus\" must be a D-Bus address");

  const platform::Json* adapters = platform::json::array(*object, "adapters");
  if (!adapters) refuse("\"adapters\" must be a list of serials");
  // An empty list is accepted and leaves the world without adapters. Order and duplicates are kept
  // as written.
  for (const auto& adapter : *adapters) {
    auto serial = platform::json::string(adapter);
    if (!serial || !serialText(*serial)) refuse("\"adapters\" must hold serials of letters and digits");
    world.adapters.push_back(*serial);
  }
  return world;
}

DesktopDemoWorld DesktopDemoWorld::read(const std::filesystem::path& file) {
  std::ifstream in(file, std::ios::binary);
  if (!in) refuse("cannot read " + file.string());
  std::ostringstream text;
  text << in.rdbuf();
  return parse(text.str());
}
