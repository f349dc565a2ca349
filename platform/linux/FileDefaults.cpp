#include "platform/linux/FileDefaults.h"

#include "platform/Files.h"

namespace platform {

namespace {
constexpr std::size_t kMaxDefaultsBytes = 16 * 1024 * 1024;
}

FileDefaults::FileDefaults(std::string path) : path_(std::move(path)) {
  auto file = files::read(path_, kMaxDefaultsBytes);
  if (file.status != files::ReadStatus::ok) return;
  // Values sit one level below the file's object, so a value of the deepest
  // nesting accepted from outside still reads back.
  if (auto parsed = json::parseObject(std::string_view(reinterpret_cast<const char*>(file.data.data()), file.data.size()),
                                      json::kMaxDepth + 1))
    values_ = std::move(*parsed);
}

std::shared_ptr<Defaults> standardDefaults() {
  static const auto instance = std::make_shared<FileDefaults>(FileDefaults::defaultPath("com.quorvane.mobile"));
  return instance;
}

std::string FileDefaults::defaultPath(const std::string& folder) {
  return files::configHome() + "/" + folder + "/defaults.json";
}

std::optional<Json> FileDefaults::get(const std::string& key) const {
  auto it = values_.find(key);
  if (it == values_.end()) return std::nullopt;
  return *it;
}

void FileDefaults::set(const std::string& key, const Json& value) {
  values_[key] = value;
  save();
}

void FileDefaults::remove(const std::string& key) {
  if (values_.erase(key) == 0) return;
  save();
}

void FileDefaults::save() const {
  // Like the platform's defaults, a change never fails its caller: the value
  // stays in memory and the next change writes the file again.
  try {
    auto slash = path_.rfind('/');
    if (slash != std::string::npos && slash > 0) files::makeFolders(path_.substr(0, slash));
    files::writeAtomically(path_, json::dump(values_));
  } catch (const std::exception&) {
  }
}

}  // namespace platform
