#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <system_error>

#include "platform/Files.h"
#include "platform/linux/FileDefaults.h"
#include "platform/testing/MemoryDefaults.h"
#include "tests/support/TempFolder.h"

using namespace platform;

namespace {

using testing_support::TempFolder;

TEST(FileDefaults, KeepsValuesAcrossInstancesAndWritesPrivately) {
  TempFolder dir;
  auto file = (dir.path / "cfg" / "defaults.json").string();
  {
    FileDefaults d(file);
    EXPECT_FALSE(d.get("quorvane.live.gain"));
    d.set("quorvane.live.gain", Json{{"local", 1.5}});
    d.set("flag", true);
    d.remove("flag");
  }
  FileDefaults again(file);
  auto v = again.get("quorvane.live.gain");
  ASSERT_TRUE(v);
  EXPECT_EQ((*v)["local"], 1.5);
  EXPECT_FALSE(again.get("flag"));
  struct stat st {};
  ASSERT_EQ(::stat(file.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

std::string nestedArrays(std::size_t levels) { return std::string(levels, '[') + std::string(levels, ']'); }

struct UnreadableCase {
  const char* name;
  std::string content;
};
void PrintTo(const UnreadableCase& c, std::ostream* os) { *os << c.name; }
class UnreadableDefaults : public ::testing::TestWithParam<UnreadableCase> {};

TEST_P(UnreadableDefaults, CountAsEmptyAndAreReplaced) {
  TempFolder dir;
  auto file = (dir.path / "defaults.json").string();
  std::ofstream(file, std::ios::binary) << GetParam().content;
  FileDefaults d(file);
  EXPECT_FALSE(d.get("a"));
  d.set("a", 1);
  EXPECT_EQ(*FileDefaults(file).get("a"), 1);
}

INSTANTIATE_TEST_SUITE_P(
    Files, UnreadableDefaults,
    ::testing::Values(UnreadableCase{"NotJson", "{ not json"},
                      UnreadableCase{"NulAfterTheObject", std::string("{\"a\":2}") + '\0' + "\xff{"},
                      UnreadableCase{"NestedBeyondTheLimit",
                                     "{\"a\":2,\"deep\":" + nestedArrays(json::kMaxDepth + 1) + "}"}),
    [](const auto& info) { return std::string(info.param.name); });

// Each value sits one level below the file's object: every value that outside
// text may bring in must still read back.
TEST(FileDefaults, KeepsAValueOfTheDeepestAcceptedNesting) {
  TempFolder dir;
  auto file = (dir.path / "defaults.json").string();
  auto deepest = json::parse(nestedArrays(json::kMaxDepth));
  ASSERT_TRUE(deepest);
  FileDefaults(file).set("options", *deepest);
  EXPECT_EQ(FileDefaults(file).get("options"), deepest);
}

TEST(Files, AtomicWriteReplacesWholeFileAndReadHonoursTheLimit) {
  TempFolder dir;
  auto file = (dir.path / "f.bin").string();
  files::writeAtomically(file, std::string("first version"));
  files::writeAtomically(file, std::string("second"));
  auto r = files::read(file, 6);
  ASSERT_EQ(r.status, files::ReadStatus::ok);
  EXPECT_EQ(std::string(r.data.begin(), r.data.end()), "second");
  EXPECT_EQ(files::read(file, 5).status, files::ReadStatus::tooLarge);
  EXPECT_EQ(files::read((dir.path / "none").string(), 5).status, files::ReadStatus::missing);
  EXPECT_EQ(files::read((dir.path / "none").string(), 5).error, ENOENT);
  EXPECT_EQ(files::read(dir.path.string(), 5).error, EISDIR);
  for (auto& entry : std::filesystem::directory_iterator(dir.path))
    EXPECT_EQ(entry.path().filename(), "f.bin");  // no temporary left behind
}

TEST(Files, MapsWholeRegularFilesOnly) {
  TempFolder dir;
  auto file = (dir.path / "f.bin").string();
  files::writeAtomically(file, std::string("mapped"));
  auto mapped = files::map(file);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(mapped.data()), mapped.size()), "mapped");
  files::writeAtomically((dir.path / "empty").string(), std::string());
  EXPECT_TRUE(files::map((dir.path / "empty").string()).empty());
  for (const auto& path : {dir.path.string(), (dir.path / "none").string()}) {
    EXPECT_THROW(files::map(path), std::system_error) << path;
  }
}

TEST(Files, MakesPrivateFolders) {
  TempFolder dir;
  auto folder = (dir.path / "a" / "b").string();
  files::makeFolders(folder, 0700);
  files::makeFolders(folder, 0700);  // again is fine
  struct stat st {};
  ASSERT_EQ(::stat(folder.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
}

TEST(Files, XdgFoldersFollowTheEnvironment) {
  ::setenv("XDG_DATA_HOME", "/srv/data", 1);
  EXPECT_EQ(files::dataHome(), "/srv/data");
  ::setenv("XDG_DATA_HOME", "relative", 1);
  ::setenv("HOME", "/home/u", 1);
  EXPECT_EQ(files::dataHome(), "/home/u/.local/share");
  ::unsetenv("XDG_DATA_HOME");
}

TEST(MemoryDefaults, GetSetRemove) {
  MemoryDefaults d;
  d.set("k", "v");
  EXPECT_EQ(*d.get("k"), "v");
  d.remove("k");
  EXPECT_FALSE(d.get("k"));
}

}  // namespace
