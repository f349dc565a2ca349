/*
 * Exercises the file commands of DesktopSystem, from the mapping of an address to a cache path up
 * to what ends on disk. The Mapping cases call fileURL() directly, while the other tests send JSON
 * payloads through run() and then check both the outcome and the real files. A file is begun
 * before chunks are appended to it, and the cache folder itself appears only with the first
 * command that writes. Failures come in two kinds that the tests keep apart: a refusal carries a
 * URLError code, whereas an error of the file system has a message but no code.
 */
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <set>
#include <string>

#include "platform/Bytes.h"
#include "platform/Text.h"
#include "tests/shell/ShellFixture.h"

using platform::Json;
using platform::URLError;
using shell_testing::contents;
using shell_testing::Outcome;

namespace {

// `relative` goes in unescaped, so a test that wants an escape in the address writes it itself, as
// in "a%2Fb".
std::string uri(const std::string& relative) { return "quorvane-ui://app/__files/" + relative; }

struct MappingCase {
  const char* name;
  std::string path;
  std::optional<std::string> mapped;  // below the cache folder; none: refused
};

// The fixture is already a GoogleTest test class, so the parameter comes in through
// WithParamInterface. TestWithParam would bring in a second test base.
class Mapping : public shell_testing::SystemFixture, public ::testing::WithParamInterface<MappingCase> {};

TEST_P(Mapping, BuildsThePathOnlyFromCheckedPieces) {
  const auto& c = GetParam();
  if (!c.mapped) {
    try {
      system->fileURL(c.path);
      // FAIL() returns from the test at once, so an accepted path can't reach the catch block.
      // Only a URLError counts as a refusal there.
      FAIL() << "mapped " << c.path;
    } catch (const URLError& e) {
      EXPECT_EQ(e.code(), URLError::Code::badURL);
    }
    return;
  }
  auto file = system->fileURL(c.path);
  // The expected piece must be relative: operator/ drops its left side when the right side is
  // absolute, and "/etc/passwd" would then name the real file.
  EXPECT_EQ(file.path, system->cache() / *c.mapped);
  // A second check that doesn't rely on the table: a path outside the cache would give a relative
  // path beginning with "..".
  auto relative = std::filesystem::relative(file.path, system->cache());
  EXPECT_FALSE(relative.empty() || relative.native().starts_with(".."));
}

// The length limit counts what follows the prefix: 240 characters pass and 241 don't. Slashes at
// the outer ends are dropped, so "/__files//etc/passwd" becomes "etc/passwd", but an empty piece
// in the middle, as in "a//b", is refused. A percent sign is refused here because fileURL() takes
// a path whose escapes are already decoded.
INSTANTIATE_TEST_SUITE_P(
    Paths, Mapping,
    ::testing::Values(MappingCase{"File", "/__files/a", "a"},
                      MappingCase{"Nested", "/__files/a/b_c-d.9", "a/b_c-d.9"},
                      MappingCase{"FolderPathLosesItsSlash", "/__files/a/b.txt/", "a/b.txt"},
                      MappingCase{"LeadingSlashStaysInside", "/__files//etc/passwd", "etc/passwd"},
                      MappingCase{"Longest", "/__files/" + std::string(240, 'x'), std::string(240, 'x')},
                      MappingCase{"TooLong", "/__files/" + std::string(241, 'x'), std::nullopt},
                      MappingCase{"Dot", "/__files/a/./b", std::nullopt},
                      MappingCase{"DotDot", "/__files/a/../b", std::nullopt},
                      MappingCase{"Blank", "/__files/a b", std::nullopt},
                      MappingCase{"DoubleSlash", "/__files/a//b", std::nullopt},
                      MappingCase{"Empty", "/__files/", std::nullopt},
                      MappingCase{"OnlySlashes", "/__files///", std::nullopt},
                      MappingCase{"EscapeLeftInPiece", "/__files/a%2Fb", std::nullopt},
                      MappingCase{"NonAscii", "/__files/\xC3\xA9", std::nullopt},
                      MappingCase{"Backslash", "/__files/a\\b", std::nullopt},
                      MappingCase{"OtherPrefix", "/files/a", std::nullopt},
                      MappingCase{"NoSlashAfterPrefix", "/__files", std::nullopt}),
    [](const auto& info) { return std::string(info.param.name); });

using Files = shell_testing::SystemFixture;

// The escape is decoded before the path is split, so "a%2Fb" creates the folder "a" holding the
// file "b", not one file with a slash in its name.
TEST_F(Files, AnEscapedSlashOfTheAddressSeparatesPieces) {
  ASSERT_FALSE(run("files.begin", {{"uri", uri("a%2Fb")}, {"size", 0}}).error);
  EXPECT_TRUE(std::filesystem::is_regular_file(system->cache() / "a" / "b"));
}

TEST_F(Files, ChunksAreAppendedOnlyAtTheCurrentEnd) {
  const std::string file = uri("up/clip.bin");
  // The largest allowed size is 67,108,864, so the first value is one too many. The others must
  // not be coerced into a number, not even "10" or true.
  for (Json size : {Json(67'108'865), Json(-1), Json(10.5), Json(true), Json("10"), Json(nullptr)}) {
    EXPECT_TRUE(run("files.begin", {{"uri", file}, {"size", size}}).failedWith(URLError::Code::dataLengthExceedsMaximum))
        << size.dump();
  }
  EXPECT_FALSE(std::filesystem::exists(system->cache()));  // a refused begin creates nothing
  // The size is only checked, not reserved: after a begin with size 5 at the end of this test,
  // files.info still reports 0.
  EXPECT_EQ(run("files.begin", {{"uri", file}, {"size", 67'108'864}}).value, Json(nullptr));
  EXPECT_EQ(run("files.begin", {{"uri", file}, {"size", 0}}).value, Json(nullptr));

  // Ten bytes, so after the first append the only offset accepted is 10.
  auto chunk = platform::base64::encode(platform::Bytes{'0', '1', '2', '3', '4', '5', '6', '7', '8', '9'});
  EXPECT_EQ(run("files.append", {{"uri", file}, {"offset", 0}, {"data", chunk}}).value, Json(nullptr));
  // Sending the same chunk twice is refused, because offset 0 is no longer the end of the file. A
  // repeated chunk therefore can't overwrite or double what is there.
  EXPECT_TRUE(run("files.append", {{"uri", file}, {"offset", 0}, {"data", chunk}})
                  .failedWith(URLError::Code::cannotDecodeContentData));
  // "10" is the right offset in the wrong type, so these refusals come from strict typing.
  for (Json offset : {Json(10.5), Json(true), Json("10")}) {
    EXPECT_TRUE(run("files.append", {{"uri", file}, {"offset", offset}, {"data", chunk}})
                    .failedWith(URLError::Code::cannotDecodeContentData));
  }
  // The offset is the correct one here, so only the data can be at fault: a trailing newline, a
  // group of three characters, too much padding, and characters outside the alphabet.
  for (const char* data : {"MDEy\n", "MDE", "M===", "!!!!"}) {
    EXPECT_TRUE(run("files.append", {{"uri", file}, {"offset", 10}, {"data", data}})
                    .failedWith(URLError::Code::cannotDecodeContentData))
        << data;
  }
  // That offset 10 still fits proves that none of the refused appends left a byte behind.
  EXPECT_EQ(run("files.append", {{"uri", file}, {"offset", 10}, {"data", chunk}}).value, Json(nullptr));
  EXPECT_EQ(contents(system->cache() / "up" / "clip.bin"), "01234567890123456789");

  // A new begin empties the file again.
  EXPECT_EQ(run("files.begin", {{"uri", file}, {"size", 5}}).value, Json(nullptr));
  EXPECT_EQ(run("files.info", {{"uri", file}}).value->at("size"), 0);
}

TEST_F(Files, AppendsNeverGrowAFilePastTheLimit) {
  const std::string file = uri("big.bin");
  ASSERT_FALSE(run("files.begin", {{"uri", file}, {"size", 0}}).error);
  // truncate() lengthens the file to two bytes below the limit without the test having to send
  // that much data.
  ASSERT_EQ(::truncate((system->cache() / "big.bin").c_str(), DesktopSystem::kLimit - 2), 0);
  auto three = platform::base64::encode(platform::Bytes{1, 2, 3});
  auto two = platform::base64::encode(platform::Bytes{1, 2});
  // Three bytes would end one past the limit and two end exactly on it. The second append uses the
  // same offset, so it also shows that the refused one didn't change the length.
  EXPECT_TRUE(run("files.append", {{"uri", file}, {"offset", DesktopSystem::kLimit - 2}, {"data", three}})
                  .failedWith(URLError::Code::cannotDecodeContentData));
  EXPECT_EQ(run("files.append", {{"uri", file}, {"offset", DesktopSystem::kLimit - 2}, {"data", two}}).value,
            Json(nullptr));
}

// "AAAA" is valid base64 for three zero bytes and offset 0 suits an empty file. Append opens only
// what files.begin has created, so the failure leaves no new file.
TEST_F(Files, AppendingToAFileNeverBegunIsAFileSystemError) {
  auto outcome = run("files.append", {{"uri", uri("never")}, {"offset", 0}, {"data", "AAAA"}});
  ASSERT_TRUE(outcome.error);
  EXPECT_FALSE(outcome.code);  // the offset and data checks passed
  EXPECT_FALSE(std::filesystem::exists(system->cache() / "never"));
}

TEST_F(Files, InfoListsMakesAndDeletes) {
  // Asking about something that doesn't exist is an answer, not an error. The address comes back
  // exactly as it was sent, whatever its host.
  auto missing = run("files.info", {{"uri", uri("none")}});
  EXPECT_EQ(missing.value, (Json{{"exists", false}, {"size", 0}, {"isDirectory", false}, {"uri", uri("none")}}));

  EXPECT_EQ(run("files.mkdir", {{"uri", uri("a/b/c")}}).value, Json(nullptr));
  EXPECT_EQ(run("files.mkdir", {{"uri", uri("a/b/c")}}).value, Json(nullptr));  // an existing folder is fine
  auto folder = run("files.info", {{"uri", "quorvane-ui://anything/__files/a/b"}});  // the host is not examined
  EXPECT_EQ(folder.value, (Json{{"exists", true}, {"size", 0}, {"isDirectory", false},
                                {"uri", "quorvane-ui://anything/__files/a/b"}}));

  // "YWJj" decodes to "abc", hence the size of 3 reported below.
  ASSERT_FALSE(run("files.begin", {{"uri", uri("a/.hidden")}, {"size", 3}}).error);
  ASSERT_FALSE(run("files.append", {{"uri", uri("a/.hidden")}, {"offset", 0}, {"data", "YWJj"}}).error);
  EXPECT_EQ(run("files.info", {{"uri", uri("a/.hidden")}}).value->at("size"), 3);

  auto names = run("files.list", {{"uri", uri("a")}}).value;
  ASSERT_TRUE(names && names->is_array());
  // Directory order is unspecified, so the names are compared as a set. Names with a leading dot
  // must be listed too.
  std::set<std::string> listed(names->begin(), names->end());
  EXPECT_EQ(listed, (std::set<std::string>{"b", ".hidden"}));
  EXPECT_TRUE(run("files.list", {{"uri", uri("a/.hidden")}}).error);  // a file
  EXPECT_TRUE(run("files.list", {{"uri", uri("nothing")}}).error);

  // The folder still holds "b/c" and ".hidden", so this covers deleting a whole tree.
  EXPECT_EQ(run("files.delete", {{"uri", uri("a")}}).value, Json(nullptr));
  EXPECT_FALSE(std::filesystem::exists(system->cache() / "a"));
  EXPECT_EQ(run("files.delete", {{"uri", uri("a")}}).value, Json(nullptr));  // a missing file is no error
}

// A plain POSIX rename silently replaces an existing file, so the test needs distinct contents:
// "YQ==" is "a" and "Yg==" is "b". After the refused moves both files must still hold their own
// letter.
TEST_F(Files, MoveNeverReplacesAnything) {
  ASSERT_FALSE(run("files.begin", {{"uri", uri("a")}, {"size", 1}}).error);
  ASSERT_FALSE(run("files.append", {{"uri", uri("a")}, {"offset", 0}, {"data", "YQ=="}}).error);
  ASSERT_FALSE(run("files.begin", {{"uri", uri("b")}, {"size", 1}}).error);
  ASSERT_FALSE(run("files.append", {{"uri", uri("b")}, {"offset", 0}, {"data", "Yg=="}}).error);
  ASSERT_FALSE(run("files.mkdir", {{"uri", uri("empty")}}).error);

  for (const char* target : {"b", "empty"}) {
    auto outcome = run("files.move", {{"uri", uri("a")}, {"to", uri(target)}});
    EXPECT_TRUE(outcome.error && !outcome.code) << target;  // the file system's error
  }
  EXPECT_EQ(contents(system->cache() / "a"), "a");
  EXPECT_EQ(contents(system->cache() / "b"), "b");

  // The folder "empty" was refused as a target itself, but a new name inside it is free and so
  // accepted.
  EXPECT_EQ(run("files.move", {{"uri", uri("a")}, {"to", uri("empty/a")}}).value, Json(nullptr));
  EXPECT_EQ(contents(system->cache() / "empty" / "a"), "a");
  EXPECT_TRUE(run("files.move", {{"uri", uri("a")}, {"to", uri("c")}}).error);  // the source is gone
}

TEST_F(Files, MoveStaysOnTheSameSchemeAndHost) {
  ASSERT_FALSE(run("files.begin", {{"uri", uri("a")}, {"size", 0}}).error);
  for (const char* to : {"quorvane-ui://staging/__files/b", "QUORVANE-UI://app/__files/b", "quorvane-ui:/__files/b",
                         "https://app/__files/b", "quorvane-ui://app/__files/../b", "quorvane-ui://app/b", ""}) {
    EXPECT_TRUE(run("files.move", {{"uri", uri("a")}, {"to", to}}).failedWith(URLError::Code::badURL)) << to;
  }
  EXPECT_TRUE(run("files.move", {{"uri", uri("a")}}).failedWith(URLError::Code::badURL));
  EXPECT_TRUE(std::filesystem::exists(system->cache() / "a"));
}

TEST_F(Files, ThePreludeRefusesAnyAddressOutsideTheCache) {
  // Besides wrong types and schemes, the list has "%zz", which is no valid escape, and "%00",
  // which decodes to a NUL byte.
  for (Json address : {Json(nullptr), Json(5), Json("QUORVANE-UI://app/__files/a"), Json("https://app/__files/a"),
                       Json("quorvane-ui://app/a"), Json("quorvane-ui://app/__files/%zz"),
                       Json("quorvane-ui://app/__files/a%00b"), Json("not a url")}) {
    // The payload also carries a size and a storage address, so the cache address is the only
    // thing wrong for the known methods. The unknown method fails in the same way, as it does with
    // a good address below.
    for (const char* method : {"files.info", "files.begin", "files.download", "files.unknown"}) {
      EXPECT_TRUE(run(method, {{"uri", address}, {"size", 0}, {"url", "https://x.objects.quorvane.com/a"}})
                      .failedWith(URLError::Code::badURL))
          << method << " " << address.dump();
    }
  }
  EXPECT_TRUE(run("files.unknown", {{"uri", uri("a")}}).failedWith(URLError::Code::badURL));
  EXPECT_TRUE(http->calls.empty());
}

TEST_F(Files, TheCacheFolderIsPrivateAndGoesAtTheEnd) {
  ASSERT_FALSE(std::filesystem::exists(system->cache()));  // only named at first
  EXPECT_EQ(system->cache().parent_path(), temp.path);
  // The name has the form of a version 4 UUID in capitals: the third group starts with 4 and the
  // fourth with 8, 9, A or B.
  EXPECT_TRUE(platform::text::matchesWhole(system->cache().filename().string(),
                                           "[0-9A-F]{8}-[0-9A-F]{4}-4[0-9A-F]{3}-[89AB][0-9A-F]{3}-[0-9A-F]{12}"));
  ASSERT_FALSE(run("files.begin", {{"uri", uri("a/b")}, {"size", 0}}).error);
  struct stat st {};
  ASSERT_EQ(::stat(system->cache().c_str(), &st), 0);
  // The mode must be exactly 0700, so neither group nor others can even list the folder.
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  EXPECT_EQ(st.st_uid, ::geteuid());

  // The path is copied first because the service that knows it is gone after reset().
  auto cache = system->cache();
  system.reset();
  EXPECT_FALSE(std::filesystem::exists(cache));

  // A new service is needed for the second way out, where removeCache() deletes the folder while
  // the service lives on.
  system = make(shell_testing::kCenter);
  ASSERT_FALSE(run("files.mkdir", {{"uri", uri("a")}}).error);
  system->removeCache();  // the orderly quit
  EXPECT_FALSE(std::filesystem::exists(system->cache()));
}

TEST_F(Files, AnExistingCacheFolderOthersCanReachIsRefused) {
  ASSERT_EQ(::mkdir(system->cache().c_str(), 0755), 0);
  // mkdir() filters its mode through the umask, so chmod() is what guarantees 0755. Otherwise a
  // strict umask could create a private folder and the refusal would not be tested.
  ASSERT_EQ(::chmod(system->cache().c_str(), 0755), 0);
  auto outcome = run("files.begin", {{"uri", uri("a")}, {"size", 0}});
  EXPECT_TRUE(outcome.error && !outcome.code);
  EXPECT_FALSE(std::filesystem::exists(system->cache() / "a"));
}

}  // namespace
