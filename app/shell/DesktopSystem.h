#pragma once
// The native services of the page: a small storage in the keychain, external
// links, a private per-launch file cache that the page fills in chunks and
// reads back through the URL scheme, and the HTTP proxy to the web centre's
// API and to the cloud object storage.
//
// The web host makes one for its whole life and hands it every bridge method
// that its own table does not know:
//
//   auto system = DesktopSystem::make(center);
//   platform::Json result = co_await system->handle("storage.get", {{"key", "quorvane.token"}});
//
// Keychain and file commands run synchronously on the main thread, so they
// run one after another; only the network suspends. A command's failure is a
// thrown error whose text the page receives.
//
// The cache folder is private to the user (0700) and exists only for this
// launch: `removeCache` (the orderly quit) or the destructor deletes it.
// Paths into it are built only from checked pieces of the page's address.

#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "app/shell/DesktopEndpoints.h"
#include "app/shell/DesktopUrl.h"
#include "platform/Http.h"
#include "platform/Json.h"
#include "platform/Keychain.h"
#include "platform/Links.h"
#include "platform/runtime/Task.h"

class DesktopSystem final : public std::enable_shared_from_this<DesktopSystem> {
 public:
  static constexpr std::int64_t kLimit = 67'108'864;  // every size check of the cache and of downloads
  static constexpr const char* kKeychainFailure = "无法访问 Mac 钥匙串，请重试";

  // Empty members take the system's own.
  struct Environment {
    std::shared_ptr<platform::Keychain> keychain;
    std::shared_ptr<platform::HttpTransport> http;  // never follows redirects
    std::shared_ptr<platform::LinkOpener> links;
    std::string temporaryFolder;                    // where the cache folder is named
    std::string storageDomain = kDesktopObjectStorageDomain;
    std::string bundleIdentifier = kDesktopBundleIdentifier;
  };

  // A file of the cache: the checked pieces of its path below the cache folder.
  struct CacheFile {
    std::vector<std::string> pieces;
    std::filesystem::path path;
  };

  // Names the cache folder; nothing is created on disk.
  static std::shared_ptr<DesktopSystem> make(std::string center, Environment environment);
  static std::shared_ptr<DesktopSystem> make(std::string center);
  ~DesktopSystem();

  DesktopSystem(const DesktopSystem&) = delete;
  DesktopSystem& operator=(const DesktopSystem&) = delete;

  const std::string& center() const { return center_; }
  const std::filesystem::path& cache() const { return cache_; }
  // The keychain service of the page storage: bundle identifier, ".", centre host.
  std::string storageService() const;
  platform::LinkOpener& links() const { return *links_; }

  // An https address of the web centre: same host and port, no credentials.
  bool isCenter(std::string_view url) const;
  bool isCenter(const DesktopUrl& url) const;
  // Maps a decoded scheme path "/__files/<relative path>" into the cache;
  // throws URLError badURL for any other path.
  CacheFile fileURL(std::string_view decodedPath) const;

  // The service dispatcher: result or thrown error (main thread).
  platform::Task<platform::Json> handle(std::string method, platform::Json payload);
  platform::Json storage(const std::string& method, const platform::Json& payload);

  // The address a proxied request goes to, after the route checks; throws
  // URLError badURL. Web-centre addresses are sent with their dot segments
  // resolved, so that what was checked is what the server sees.
  std::string proxyTarget(const platform::Json& payload, bool transfer) const;
  // The page's request header fields that may be sent.
  static platform::HttpHeaders pageHeaders(const platform::Json& payload);

  // Deletes the cache folder with everything in it; a failure is ignored.
  void removeCache();

 private:
  DesktopSystem(std::string center, Environment environment);

  platform::Json openLink(const platform::Json& payload);
  platform::Json fileCommand(const std::string& method, const platform::Json& payload, const std::string& uri,
                             const DesktopUrl& url, const CacheFile& file, std::int64_t size);
  // Creates the cache folder, or checks that the existing one is the user's own and private.
  void prepareCache() const;
  void makeParents(const CacheFile& file) const;
  platform::HttpRequest proxyRequest(const std::string& method, const platform::Json& payload,
                                     const CacheFile* upload) const;
  static platform::Task<platform::Json> exchange(std::weak_ptr<DesktopSystem> weak, std::string method,
                                                 platform::HttpRequest request, std::optional<CacheFile> download);

  const std::string center_;
  std::optional<DesktopUrl> centerUrl_;
  Environment environment_;
  std::shared_ptr<platform::Keychain> keychain_;
  std::shared_ptr<platform::HttpTransport> http_;
  std::shared_ptr<platform::LinkOpener> links_;
  std::filesystem::path cache_;
};
