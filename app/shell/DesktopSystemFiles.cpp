// The file commands of the per-launch cache.

#include <dirent.h>
#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

#include "app/shell/DesktopSystem.h"
#include "platform/Bytes.h"
#include "platform/Errors.h"
#include "platform/Files.h"

using platform::Json;
using platform::URLError;

namespace {

// Reads errno at once, so call it directly after the failing call, before a close or other cleanup
// can change it.
[[noreturn]] void fail(const char* what) { throw std::system_error(errno, std::generic_category(), what); }

// lstat looks at the entry itself, so a link whose target is gone still exists and can be deleted.
bool pathExists(const std::filesystem::path& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0;
}

Json listFolder(const std::filesystem::path& path) {
  DIR* folder = ::opendir(path.c_str());
  if (!folder) fail("opendir");
  Json names = Json::array();
  // readdir returns null both at the end and on an error; only an errno cleared beforehand tells
  // them apart. It is copied after the loop because closedir may overwrite it.
  errno = 0;
  while (dirent* entry = ::readdir(folder)) {
    std::string_view name = entry->d_name;
    if (name != "." && name != "..") names.push_back(std::string(name));
  }
  int error = errno;
  ::closedir(folder);
  if (error) throw std::system_error(error, std::generic_category(), "readdir");
  return names;
}

}  // namespace

Json DesktopSystem::fileCommand(const std::string& method, const Json& payload, const std::string& uri,
                                const DesktopUrl& url, const CacheFile& file, std::int64_t size) {
  const auto& path = file.path;
  if (method == "files.info") {
    return {{"exists", pathExists(path)}, {"size", size}, {"isDirectory", false}, {"uri", uri}};
  }
  if (method == "files.delete") {
    // A path that is already gone counts as deleted. A folder goes with everything in it.
    if (pathExists(path)) {
      std::error_code error;
      std::filesystem::remove_all(path, error);
      if (error) throw std::system_error(error.value(), std::generic_category(), "remove");
    }
    return nullptr;
  }
  if (method == "files.mkdir") {
    makeParents(file);
    // A folder that already exists is a success, so the call can be repeated; a regular file of
    // that name is an error.
    if (::mkdir(path.c_str(), 0700) != 0) {
      struct stat st {};
      if (errno != EEXIST || ::stat(path.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) fail("mkdir");
    }
    return nullptr;
  }
  if (method == "files.list") return listFolder(path);
  if (method == "files.move") {
    auto to = DesktopUrl::parse(platform::json::string(payload, "to").value_or(""));
    if (!to || to->scheme != url.scheme || !to->sameHost(url)) throw URLError(URLError::Code::badURL);
    auto decoded = to->decodedPath();
    if (!decoded) throw URLError(URLError::Code::badURL);
    // The target passes the same piece checks as the source. Its parent folders are not created,
    // so a move into a missing folder fails.
    CacheFile target = fileURL(*decoded);
    // Never over an existing file or folder, which a plain rename would replace.
    if (::renameat2(AT_FDCWD, path.c_str(), AT_FDCWD, target.path.c_str(), RENAME_NOREPLACE) != 0) fail("rename");
    return nullptr;
  }
  if (method == "files.begin") {
    auto declared = platform::json::integer(payload, "size");
    // The declared size is only checked, not stored; exactly kLimit still passes.
    if (!declared || *declared < 0 || *declared > kLimit) throw URLError(URLError::Code::dataLengthExceedsMaximum);
    makeParents(file);
    // O_TRUNC makes a second begin start the file afresh, and O_NOFOLLOW fails if the last piece
    // is a symbolic link.
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0) fail("open");
    ::close(fd);
    return nullptr;
  }
  if (method == "files.append") {
    auto offset = platform::json::integer(payload, "offset");
    auto text = platform::json::string(payload, "data");
    auto data = text ? platform::base64::decode(*text) : std::nullopt;
    // Chunks must arrive in order: with 1000 bytes on disk only offset 1000 is accepted, so a
    // chunk sent twice is refused rather than doubled. Offset 0 also passes for a missing file,
    // but the open below has no O_CREAT and fails, so files.begin must come first.
    if (!offset || *offset != size || !data || size + static_cast<std::int64_t>(data->size()) > kLimit)
      throw URLError(URLError::Code::cannotDecodeContentData);
    int fd = ::open(path.c_str(), O_WRONLY | O_CLOEXEC | O_NOFOLLOW);
    if (fd < 0) fail("open");
    try {
      // The end is the offset just checked, as nothing suspends between handle() reading the size
      // and this write.
      if (::lseek(fd, 0, SEEK_END) < 0) fail("seek");
      platform::files::writeAll(fd, data->data(), data->size());
    } catch (...) {
      ::close(fd);
      throw;
    }
    ::close(fd);  // a failing close changes nothing that was written
    return nullptr;
  }
  throw URLError(URLError::Code::badURL);
}
