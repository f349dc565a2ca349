#pragma once
// Small-file helpers for stores that must never leave a half-written file.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <sys/types.h>

#include "platform/Bytes.h"

namespace platform::files {

// Writes `data` to a temporary file beside `path`, flushes it to disk, gives it
// `mode` and renames it over `path`. Throws std::system_error on failure and
// leaves the old file in place.
void writeAtomically(const std::string& path, const Bytes& data, mode_t mode = 0600);
void writeAtomically(const std::string& path, const std::string& data, mode_t mode = 0600);

// Writes all of `data` to an open descriptor, retrying short writes and
// interruptions. Throws std::system_error on failure.
void writeAll(int fd, const std::uint8_t* data, std::size_t size);

enum class ReadStatus { ok, missing, tooLarge, failed };
struct ReadResult {
  ReadStatus status = ReadStatus::failed;
  Bytes data;
  int error = 0;  // the errno of a failed read (EISDIR for a folder, EFBIG when too large)
};
// Reads a whole file of at most `maxBytes` bytes.
ReadResult read(const std::string& path, std::size_t maxBytes);

// The whole of a regular file mapped read-only (an empty file maps to no
// bytes). For files that nobody rewrites in place while they are mapped: a
// mapped file truncated meanwhile faults on access. Throws std::system_error.
SharedBytes map(const std::string& path);

// Creates the folder and its missing parents; the last one gets `mode`.
// Throws std::system_error on failure.
void makeFolders(const std::string& path, mode_t mode = 0700);

// The XDG base folders ($XDG_CONFIG_HOME or ~/.config, and so on).
std::string configHome();
std::string dataHome();
std::string cacheHome();

}  // namespace platform::files
