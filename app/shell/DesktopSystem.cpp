/*
 * Takes a method name and payload from the page, checks them, and passes the work to the keychain,
 * the link opener, the cache folder or the network. handle() is the entry; for a "files." method
 * it first turns the address into a checked CacheFile, which the later steps use instead of the
 * page's own text. The constructor fills in missing services and merely names the cache folder;
 * makeParents() creates it when a command needs it, and the destructor deletes it. Refusals are
 * thrown, so a step that runs may rely on the checks before it.
 */
#include "app/shell/DesktopSystem.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

#include "platform/Bytes.h"
#include "platform/Errors.h"
#include "platform/Text.h"

using platform::Json;
using platform::URLError;

namespace {

constexpr const char* kStoragePrefix = "quorvane.";
constexpr std::size_t kMaxKeyCharacters = 512;
constexpr std::size_t kMaxRelativePath = 240;
constexpr const char* kFilesPrefix = "/__files/";
constexpr const char* kFallbackBundleIdentifier = "QuorVane";

[[noreturn]] void refuse(URLError::Code code) { throw URLError(code); }

// Allows ASCII letters, digits, "_", "." and "-". Refusing "." and ".." keeps a joined path from
// climbing out of the cache folder, while a name such as "a..b" passes.
bool isPathPiece(std::string_view piece) {
  if (piece.empty() || piece == "." || piece == "..") return false;
  for (char c : piece) {
    bool letter = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
    if (!letter && c != '_' && c != '.' && c != '-') return false;
  }
  return true;
}

}  // namespace

// The constructor is private, which rules out make_shared. Ownership by a shared_ptr is required,
// since handle() calls weak_from_this().
std::shared_ptr<DesktopSystem> DesktopSystem::make(std::string center, Environment environment) {
  return std::shared_ptr<DesktopSystem>(new DesktopSystem(std::move(center), std::move(environment)));
}

std::shared_ptr<DesktopSystem> DesktopSystem::make(std::string center) { return make(std::move(center), Environment{}); }

// centerUrl_ is parsed from the member center_, declared before it, because the parameter has been
// moved from by then. A centre that does not parse leaves centerUrl_ empty, and isCenter() is then
// false for every address.
DesktopSystem::DesktopSystem(std::string center, Environment environment)
    : center_(std::move(center)), centerUrl_(DesktopUrl::parse(center_)), environment_(std::move(environment)) {
  keychain_ = environment_.keychain ? environment_.keychain : platform::systemKeychain();
  http_ = environment_.http ? environment_.http : platform::standardHttpTransport(platform::HttpConfiguration{60, 0});
  links_ = environment_.links ? environment_.links : platform::systemLinkOpener();
  std::filesystem::path temporary = environment_.temporaryFolder;
  if (temporary.empty()) {
    std::error_code ignored;
    temporary = std::filesystem::temp_directory_path(ignored);
    if (temporary.empty()) temporary = "/tmp";
  }
  cache_ = temporary / platform::uuidString();
}

DesktopSystem::~DesktopSystem() {
  removeCache();
  // The transport goes with the members: what is still in flight is cancelled.
}

// The overload with an error code does not throw on a file system error, which matters because the
// destructor calls this.
void DesktopSystem::removeCache() {
  std::error_code ignored;
  std::filesystem::remove_all(cache_, ignored);
}

// The host is part of the name, so values stored for one centre are not found under another.
std::string DesktopSystem::storageService() const {
  std::string bundle = environment_.bundleIdentifier.empty() ? kFallbackBundleIdentifier : environment_.bundleIdentifier;
  return bundle + "." + (centerUrl_ ? centerUrl_->parts.host : std::string());
}

bool DesktopSystem::isCenter(std::string_view url) const {
  auto parsed = DesktopUrl::parse(url);
  return parsed && isCenter(*parsed);
}

bool DesktopSystem::isCenter(const DesktopUrl& url) const {
  return centerUrl_ && url.scheme == "https" && url.sameHost(*centerUrl_) && url.parts.port == centerUrl_->parts.port &&
         !url.hasCredentials();
}

DesktopSystem::CacheFile DesktopSystem::fileURL(std::string_view decodedPath) const {
  if (!decodedPath.starts_with(kFilesPrefix)) refuse(URLError::Code::badURL);
  std::string_view relative = decodedPath.substr(std::string_view(kFilesPrefix).size());
  // Measured before trimming, so outer slashes count towards the 240 bytes.
  if (relative.size() > kMaxRelativePath) refuse(URLError::Code::badURL);
  // Outer slashes are trimmed; inner ones must each separate two pieces.
  auto first = relative.find_first_not_of('/');
  auto last = relative.find_last_not_of('/');
  // A path of slashes alone becomes empty here and is refused as an empty piece, so the cache
  // folder itself cannot be addressed.
  std::string_view trimmed = first == std::string_view::npos ? std::string_view() : relative.substr(first, last - first + 1);
  CacheFile file;
  file.path = cache_;
  // "a/b.txt" yields the pieces "a" and "b.txt"; "a//b" fails at the empty piece between the
  // slashes.
  for (std::size_t start = 0;;) {
    auto slash = trimmed.find('/', start);
    auto piece = trimmed.substr(start, slash == std::string_view::npos ? std::string_view::npos : slash - start);
    if (!isPathPiece(piece)) refuse(URLError::Code::badURL);
    file.pieces.emplace_back(piece);
    file.path /= file.pieces.back();
    if (slash == std::string_view::npos) break;
    start = slash + 1;
  }
  return file;
}

void DesktopSystem::prepareCache() const {
  if (::mkdir(cache_.c_str(), 0700) == 0) return;
  if (errno != EEXIST) throw std::system_error(errno, std::generic_category(), "mkdir");
  // The folder is named by a fresh random UUID; one that exists must still be ours alone.
  struct stat st {};
  // lstat does not follow a symbolic link, so a link in the folder's place fails the directory
  // test. The mask 077 refuses a folder that grants group or others any permission.
  if (::lstat(cache_.c_str(), &st) != 0) throw std::system_error(errno, std::generic_category(), "stat");
  if (!S_ISDIR(st.st_mode) || st.st_uid != ::geteuid() || (st.st_mode & 077) != 0)
    throw std::system_error(EPERM, std::generic_category(), "cache folder");
}

void DesktopSystem::makeParents(const CacheFile& file) const {
  prepareCache();
  auto folder = cache_;
  // Stops before the last piece, which the caller creates: for "a/b/c.txt" this makes "a" and
  // "a/b".
  for (std::size_t i = 0; i + 1 < file.pieces.size(); ++i) {
    folder /= file.pieces[i];
    if (::mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST) throw std::system_error(errno, std::generic_category(), "mkdir");
  }
}

// Both parameters are taken by value so that the coroutine's frame owns them while the network
// exchange is suspended.
platform::Task<Json> DesktopSystem::handle(std::string method, Json payload) {
  if (method.starts_with("storage.")) co_return storage(method, payload);
  if (method == "link.open") co_return openLink(payload);
  if (method.starts_with("files.")) {
    // The file prelude: every "files." method, known or not.
    auto uri = platform::json::string(payload, "uri");
    if (!uri) refuse(URLError::Code::badURL);
    auto url = DesktopUrl::parse(*uri);
    if (!url || url->scheme != "quorvane-ui") refuse(URLError::Code::badURL);
    auto decoded = url->decodedPath();
    if (!decoded) refuse(URLError::Code::badURL);
    CacheFile file = fileURL(*decoded);
    struct stat st {};
    // A missing file and anything but a regular file count as size 0; files.append compares its
    // offset with this number.
    std::int64_t size = ::stat(file.path.c_str(), &st) == 0 && S_ISREG(st.st_mode) ? st.st_size : 0;
    if (method == "files.download" || method == "files.upload") {
      bool upload = method == "files.upload";
      // Built before the first suspension, so a refused request never reaches the exchange.
      // Uploads hand their file over here, downloads pass theirs to the exchange as the target.
      auto request = proxyRequest(method, payload, upload ? &file : nullptr);
      std::optional<CacheFile> target;
      if (!upload) target = file;
      auto weak = weak_from_this();
      Json result = co_await exchange(weak, method, std::move(request), std::move(target));
      co_return result;
    }
    co_return fileCommand(method, payload, *uri, *url, file, size);
  }
  if (method == "http.request") {
    auto request = proxyRequest(method, payload, nullptr);
    auto weak = weak_from_this();
    Json result = co_await exchange(weak, method, std::move(request), std::nullopt);
    co_return result;
  }
  refuse(URLError::Code::badURL);
}

Json DesktopSystem::storage(const std::string& method, const Json& payload) {
  using Status = platform::Keychain::Status;
  auto key = platform::json::string(payload, "key");
  // The limit counts characters, not bytes, and includes the prefix.
  if (!key || !key->starts_with(kStoragePrefix) || platform::text::characterCount(*key) > kMaxKeyCharacters)
    refuse(URLError::Code::badURL);
  const auto service = storageService();
  if (method == "storage.get") {
    auto item = keychain_->lookup(service, *key);
    if (item.status == Status::notFound) return nullptr;
    if (item.status != Status::success) throw DesktopFailure(kKeychainFailure);
    std::string value(item.data.begin(), item.data.end());
    // Bytes that are not UTF-8 cannot be given as JSON text, so the page gets null, as for a
    // missing key.
    if (!platform::text::isValidUTF8(value)) return nullptr;
    return value;
  }
  if (method == "storage.set") {
    auto value = platform::json::string(payload, "value");
    if (!value) refuse(URLError::Code::cannotDecodeContentData);
    platform::Bytes data(value->begin(), value->end());
    auto status = keychain_->update(service, *key, data);
    // Updating first replaces an existing value in place; only a key not yet stored is added.
    if (status == Status::notFound) status = keychain_->add(service, *key, data);
    if (status != Status::success) throw DesktopFailure(kKeychainFailure);
    return nullptr;
  }
  if (method == "storage.remove") {
    auto status = keychain_->remove(service, *key);
    // Removing a missing key succeeds, so the page may repeat the call.
    if (status != Status::success && status != Status::notFound) throw DesktopFailure(kKeychainFailure);
    return nullptr;
  }
  refuse(URLError::Code::unsupportedURL);
}

Json DesktopSystem::openLink(const Json& payload) {
  auto text = platform::json::string(payload, "url").value_or("");
  auto url = DesktopUrl::parse(text);
  if (!url) refuse(URLError::Code::unsupportedURL);
  const auto& scheme = url->scheme;
  // A closed list: any other scheme, "http" and "file" included, is refused before the opener is
  // called.
  if (scheme != "https" && scheme != "mailto" && scheme != "tel" && scheme != "weixin")
    refuse(URLError::Code::unsupportedURL);
  if (!links_->open(text)) refuse(URLError::Code::unsupportedURL);
  return nullptr;
}
