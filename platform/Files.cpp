/*
 * Reads, maps and replaces files through POSIX calls, and finds and creates the folders that hold
 * them. Writing, mapping and folder creation throw std::system_error, while read reports its
 * outcome in a ReadResult, so a missing file is an ordinary answer there. Descriptors are closed
 * by hand on each path, and errno is saved wherever a close could overwrite it.
 */
#include "platform/Files.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <system_error>

namespace platform::files {

namespace {

// Reads errno at the moment of the throw, so it must directly follow the failed call.
[[noreturn]] void fail(const char* what) { throw std::system_error(errno, std::generic_category(), what); }

// With a relative or unset variable and HOME=/home/u, the fallback ".config" gives
// /home/u/.config. An unset or empty HOME falls back to /tmp.
std::string homeFolder(const char* variable, const char* fallback) {
  const char* value = std::getenv(variable);
  if (value && value[0] == '/') return value;  // relative values are ignored, as the XDG rules say
  const char* home = std::getenv("HOME");
  return std::string(home && home[0] ? home : "/tmp") + "/" + fallback;
}

}  // namespace

void writeAll(int fd, const std::uint8_t* p, std::size_t n) {
  while (n > 0) {
    ssize_t w = ::write(fd, p, n);
    if (w < 0) {
      if (errno == EINTR) continue;
      fail("write");
    }
    p += w;
    n -= static_cast<std::size_t>(w);
  }
}

void writeAtomically(const std::string& path, const Bytes& data, mode_t mode) {
  // The temporary file lies in the target's own folder because rename cannot cross file systems.
  std::string temp = path + ".tmp-XXXXXX";
  int fd = ::mkstemp(temp.data());
  if (fd < 0) fail("mkstemp");
  try {
    // mkstemp creates the file for its owner only; fchmod then sets the exact mode, which the
    // umask does not filter.
    if (::fchmod(fd, mode) != 0) fail("fchmod");
    writeAll(fd, data.data(), data.size());
    // Flushed before the rename, so that after a crash the new name does not stand for data that
    // never reached the disk.
    if (::fsync(fd) != 0) fail("fsync");
    if (::close(fd) != 0) {
      // The descriptor counts as gone even when close fails. Closing it again in the handler could
      // hit one that another thread has just been given.
      fd = -1;
      fail("close");
    }
    fd = -1;
    if (::rename(temp.c_str(), path.c_str()) != 0) fail("rename");
  } catch (...) {
    if (fd >= 0) ::close(fd);
    ::unlink(temp.c_str());
    throw;
  }
}

void writeAtomically(const std::string& path, const std::string& data, mode_t mode) {
  writeAtomically(path, Bytes(data.begin(), data.end()), mode);
}

ReadResult read(const std::string& path, std::size_t maxBytes) {
  ReadResult result;
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    result.error = errno;
    // The status starts as failed, so the other error exits need to set only `error`.
    result.status = errno == ENOENT ? ReadStatus::missing : ReadStatus::failed;
    return result;
  }
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    result.error = S_ISDIR(st.st_mode) ? EISDIR : EINVAL;
    ::close(fd);
    return result;
  }
  if (static_cast<std::size_t>(st.st_size) > maxBytes) {
    ::close(fd);
    result.error = EFBIG;
    result.status = ReadStatus::tooLarge;
    return result;
  }
  // Read to the end and never past the limit, even if the file grew meanwhile.
  std::uint8_t buffer[65536];
  for (;;) {
    ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n < 0) {
      if (errno == EINTR) continue;
      result.error = errno;
      ::close(fd);
      result.data.clear();
      return result;
    }
    if (n == 0) break;
    // Checked before the append, so the data never outgrows maxBytes. A file of exactly the limit
    // passes; one byte more drops everything read so far.
    if (result.data.size() + static_cast<std::size_t>(n) > maxBytes) {
      ::close(fd);
      result.data.clear();
      result.error = EFBIG;
      result.status = ReadStatus::tooLarge;
      return result;
    }
    result.data.insert(result.data.end(), buffer, buffer + n);
  }
  ::close(fd);
  result.status = ReadStatus::ok;
  return result;
}

SharedBytes map(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) fail("open");
  struct stat st {};
  if (::fstat(fd, &st) != 0) {
    int error = errno;
    ::close(fd);
    throw std::system_error(error, std::generic_category(), "stat");
  }
  if (!S_ISREG(st.st_mode)) {
    ::close(fd);
    throw std::system_error(S_ISDIR(st.st_mode) ? EISDIR : EINVAL, std::generic_category(), "open");
  }
  auto size = static_cast<std::size_t>(st.st_size);
  // mmap refuses a length of zero, so an empty file becomes an empty view without an owner.
  if (size == 0) {
    ::close(fd);
    return {};
  }
  void* address = ::mmap(nullptr, size, PROT_READ, MAP_PRIVATE, fd, 0);
  int error = errno;
  ::close(fd);  // the mapping stays valid without the descriptor
  if (address == MAP_FAILED) throw std::system_error(error, std::generic_category(), "mmap");
  // munmap needs the length, so the deleter carries it. It runs when the last view or slice lets
  // go of the owner.
  std::shared_ptr<const void> owner(address, [size](const void* p) { ::munmap(const_cast<void*>(p), size); });
  return SharedBytes(std::move(owner), static_cast<const std::uint8_t*>(address), size);
}

void makeFolders(const std::string& path, mode_t mode) {
  if (path.empty()) return;
  // Starts at 1 so that a leading slash is not taken for an empty part: "/a/b" creates "/a", then
  // "/a/b".
  for (std::size_t i = 1; i <= path.size(); ++i) {
    if (i != path.size() && path[i] != '/') continue;
    std::string part = path.substr(0, i);
    // Trailing slashes do not count as a further part, so in "/a/b/" the folder b is the last and
    // gets `mode`.
    bool last = i == path.size() || path.find_first_not_of('/', i) == std::string::npos;
    // A folder that already exists is accepted and keeps the mode it has.
    if (::mkdir(part.c_str(), last ? mode : 0755) != 0 && errno != EEXIST) fail("mkdir");
    if (last) {
      // EEXIST is also what mkdir reports for a plain file of that name, so the last part is
      // checked to be a folder.
      struct stat st {};
      if (::stat(part.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) fail("mkdir");
      break;
    }
  }
}

std::string configHome() { return homeFolder("XDG_CONFIG_HOME", ".config"); }
std::string dataHome() { return homeFolder("XDG_DATA_HOME", ".local/share"); }
std::string cacheHome() { return homeFolder("XDG_CACHE_HOME", ".cache"); }

}  // namespace platform::files
