/*
 * Serves app URLs from real files in a temporary folder and checks the status, headers and body,
 * or the error, that come back. The fixture fills a web root and a file cache, and get() hands a
 * URL with its headers to DesktopScheme::serve(), whose result holds either a response or a
 * failure. Tables of cases cover the paths served, the addresses refused and the byte ranges;
 * single tests change the scheme or a file between setup and request. The page policy and the MIME
 * types are also checked directly, without any files.
 */
#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>

#include "app/shell/DesktopScheme.h"
#include "app/shell/DesktopSystem.h"
#include "platform/Errors.h"
#include "platform/Web.h"
#include "platform/testing/ScriptedHttpTransport.h"
#include "tests/support/TempFolder.h"

using platform::SchemeFailure;
using platform::SchemeResponse;
using platform::URLError;

namespace {

constexpr const char* kCenter = "https://center.quorvane.com";
constexpr const char* kDomain = "objects.quorvane.com";
// Compared as a whole string, so even a changed order of sources fails the tests. The centre
// appears twice, under https and under wss, and the storage domain as a wildcard for its
// subdomains.
const std::string kPagePolicy =
    "default-src 'self'; script-src 'self' 'wasm-unsafe-eval'; style-src 'self' 'unsafe-inline'; "
    "img-src 'self' https: blob: data:; media-src 'self' https: blob: data:; font-src 'self' data:; "
    "connect-src 'self' https://center.quorvane.com wss://center.quorvane.com https://*.objects.quorvane.com "
    "blob: data:; object-src 'none'; frame-src 'none'; base-uri 'self'";

void write(const std::filesystem::path& path, const std::string& content) {
  std::filesystem::create_directories(path.parent_path());
  // The temporary stream is closed at the end of the statement, so the content is in the file when
  // write() returns. Binary mode keeps the byte count equal to the string's size on every
  // platform.
  std::ofstream(path, std::ios::binary) << content;
}

std::string hundredBytes() {
  std::string s;
  // The byte at offset i is the digit i % 10, so the last ten bytes, 90 to 99, read "0123456789".
  for (int i = 0; i < 100; ++i) s += static_cast<char>('0' + i % 10);
  return s;
}

std::string text(const platform::SharedBytes& bytes) {
  return std::string(reinterpret_cast<const char*>(bytes.data()), bytes.size());
}

// A web root and a file cache in a throw-away folder, served as the app origin.
struct Scheme : ::testing::Test {
  // Members are initialised in the order they are declared, and each of the next ones uses an
  // earlier one: the root and the system need the folder, and the scheme needs the root.
  // Reordering them would read members not yet built.
  testing_support::TempFolder temp;
  std::filesystem::path root = temp.path / "SharedMobile";
  std::shared_ptr<DesktopSystem> system = [this] {
    DesktopSystem::Environment environment;
    environment.temporaryFolder = temp.path.string();
    environment.http = std::make_shared<platform::ScriptedHttpTransport>();
    return DesktopSystem::make(kCenter, environment);
  }();
  // The last argument turns a cache path into a file through the system. It captures this fixture,
  // so it reads the system member at the time of each call.
  DesktopScheme scheme{"quorvane-ui://app/", root, kCenter, kDomain,
                       [this](std::string_view path) { return system->fileURL(path).path; }};

  Scheme() {
    write(root / "index.html", "<!doctype html><title>app</title>");
    write(root / "app.js", "window.app = 1;");
    // This name differs from index.html only in letter case, so the temporary folder has to be on
    // a case-sensitive file system. Elsewhere this write would replace the page that the route
    // cases expect.
    write(root / "INDEX.HTML", "<b>upper</b>");
    write(root / "assets/logo.png", "PNG");
    write(root / "hundred.bin", hundredBytes());
    write(root / "empty.txt", "");
    write(system->cache() / "page.html", "<script>alert(1)</script>");
    write(system->cache() / "clip.bin", hundredBytes());
  }

  platform::SchemeResult get(const std::string& url, platform::HttpHeaders headers = {}) {
    return scheme.serve({nullptr, url, "GET", std::move(headers)});
  }
};

struct ServedCase {
  const char* name;
  const char* url;
  const char* body;      // the file that must be served
  const char* mimeType;
  const char* policy;    // nullptr: no Content-Security-Policy field
};

class Served : public Scheme, public ::testing::WithParamInterface<ServedCase> {};

TEST_P(Served, WithItsTypeAndPolicyAndNothingElse) {
  const auto& c = GetParam();
  auto result = get(c.url);
  // The streamed part is evaluated only when the assertion fails, and then the result holds a
  // failure, so std::get does not throw.
  ASSERT_TRUE(std::holds_alternative<SchemeResponse>(result)) << std::get<SchemeFailure>(result).description;
  const auto& response = std::get<SchemeResponse>(result);
  EXPECT_EQ(response.status, 200);
  EXPECT_EQ(text(response.body), c.body);
  EXPECT_EQ(response.mimeType, c.mimeType);
  platform::HttpHeaders expected = {{"Content-Type", c.mimeType}, {"X-Content-Type-Options", "nosniff"}};
  // The word "page" in the table stands for the long page policy; other text is expected
  // literally, and nullptr means that the field must be absent.
  if (c.policy) expected.emplace_back("Content-Security-Policy", std::string(c.policy) == "page" ? kPagePolicy : c.policy);
  expected.emplace_back("Accept-Ranges", "bytes");
  expected.emplace_back("Content-Length", std::to_string(std::string(c.body).size()));
  // The full list is compared, so an extra field or another order fails as well.
  EXPECT_EQ(response.headers, expected);
}

// A route has no file and no extension and gets the index page; its query and fragment play no
// part. "%61" decodes to "a" and finds app.js. A page from the cache gets the sandbox policy, not
// the page policy, so its script may not run.
INSTANTIATE_TEST_SUITE_P(
    Paths, Served,
    ::testing::Values(
        ServedCase{"Root", "quorvane-ui://app/", "<!doctype html><title>app</title>", "text/html", "page"},
        ServedCase{"Route", "quorvane-ui://app/settings/profile", "<!doctype html><title>app</title>", "text/html", "page"},
        ServedCase{"RouteWithQuery", "quorvane-ui://app/call/123?x=1#top", "<!doctype html><title>app</title>",
                   "text/html", "page"},
        ServedCase{"Script", "quorvane-ui://app/app.js", "window.app = 1;", "text/javascript", nullptr},
        ServedCase{"Asset", "quorvane-ui://app/assets/logo.png", "PNG", "image/png", nullptr},
        ServedCase{"EscapedName", "quorvane-ui://app/%61pp.js", "window.app = 1;", "text/javascript", nullptr},
        // An upper-case extension is no HTML document: it could not be served without its policy.
        ServedCase{"UpperCaseHtml", "quorvane-ui://app/INDEX.HTML", "<b>upper</b>", "application/octet-stream", nullptr},
        ServedCase{"CachedPageIsSandboxed", "quorvane-ui://app/__files/page.html", "<script>alert(1)</script>",
                   "text/html", "sandbox; default-src 'none'"},
        ServedCase{"EmptyFile", "quorvane-ui://app/empty.txt", "", "text/plain", nullptr}),
    [](const auto& info) { return std::string(info.param.name); });

struct RefusedCase {
  const char* name;
  const char* url;
  bool badURL;  // false: the read error of the file system
};

class Refused : public Scheme, public ::testing::WithParamInterface<RefusedCase> {};

TEST_P(Refused, FailsTheLoadWithoutFallingBack) {
  const auto& c = GetParam();
  auto result = get(c.url);
  ASSERT_TRUE(std::holds_alternative<SchemeFailure>(result)) << "served " << text(std::get<SchemeResponse>(result).body);
  const auto& description = std::get<SchemeFailure>(result).description;
  // The text of a file system error is not fixed, so those cases only require that it differs from
  // the bad URL error.
  if (c.badURL) {
    EXPECT_EQ(description, URLError::description(URLError::Code::badURL));
  } else {
    EXPECT_NE(description, URLError::description(URLError::Code::badURL));
  }
}

// Parent steps are refused even where the target exists, and also when written as "%2E%2E", so the
// check has to see the decoded path. "%00" would end a C string right after "app.js". Missing
// files under assets/ and _expo/ fail even without an extension, where another path would get the
// index page.
INSTANTIATE_TEST_SUITE_P(
    Addresses, Refused,
    ::testing::Values(RefusedCase{"OtherHost", "quorvane-ui://other/", true},
                      RefusedCase{"StagingHost", "quorvane-ui://staging/", true},
                      RefusedCase{"OwnHostWithPort", "quorvane-ui://app:8080/", true},
                      RefusedCase{"Credentials", "quorvane-ui://user@app/", true},
                      RefusedCase{"OtherScheme", "https://app/", true},
                      RefusedCase{"ParentStep", "quorvane-ui://app/a/../index.html", true},
                      RefusedCase{"EscapedParentStep", "quorvane-ui://app/a/%2E%2E/b", true},
                      RefusedCase{"EscapedNul", "quorvane-ui://app/app.js%00.png", true},
                      RefusedCase{"BadEscape", "quorvane-ui://app/%zz.png", true},
                      RefusedCase{"InvalidUtf8", "quorvane-ui://app/%FF.png", true},
                      RefusedCase{"CacheParentStep", "quorvane-ui://app/__files/a/%2E%2E/clip.bin", true},
                      RefusedCase{"CacheRefusedPiece", "quorvane-ui://app/__files/a%20b", true},
                      RefusedCase{"MissingWithExtension", "quorvane-ui://app/missing.png", false},
                      RefusedCase{"MissingAsset", "quorvane-ui://app/assets/font", false},
                      RefusedCase{"MissingExpoFile", "quorvane-ui://app/_expo/chunk", false},
                      RefusedCase{"MissingCacheFile", "quorvane-ui://app/__files/none.bin", false},
                      RefusedCase{"Folder", "quorvane-ui://app/assets/", false}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(Scheme, NothingIsServedWithoutAResourcesFolder) {
  // Without a root even "/" fails, and with the bad URL error, not with a read error.
  scheme.webRoot.reset();
  auto result = get("quorvane-ui://app/");
  ASSERT_TRUE(std::holds_alternative<SchemeFailure>(result));
  EXPECT_EQ(std::get<SchemeFailure>(result).description, URLError::description(URLError::Code::badURL));
}

TEST_F(Scheme, StagingOriginServesOnlyItsOwnHost) {
  // The origin is changed after construction, so serve() must compare with its current value. Both
  // requests name the same existing file, which leaves the host as the only difference.
  scheme.origin = "quorvane-ui://staging/";
  EXPECT_TRUE(std::holds_alternative<SchemeResponse>(get("quorvane-ui://staging/app.js")));
  EXPECT_TRUE(std::holds_alternative<SchemeFailure>(get("quorvane-ui://app/app.js")));
}

TEST_F(Scheme, ACachedFileTruncatedAfterServingKeepsItsBody) {
  auto result = get("quorvane-ui://app/__files/clip.bin", {{"Range", "bytes=90-"}});
  ASSERT_TRUE(std::holds_alternative<SchemeResponse>(result));
  // "files.begin" empties a file in place while the engine may still read the body.
  ASSERT_EQ(::truncate((system->cache() / "clip.bin").c_str(), 0), 0);
  // The range starts at 90 and so holds ten bytes. The response must own them: a body read from
  // the file only now would find it empty, and touching a mapped page beyond the end of a
  // truncated file raises SIGBUS.
  EXPECT_EQ(text(std::get<SchemeResponse>(result).body), "0123456789");
}

TEST_F(Scheme, TheRequestMethodIsNotExamined) {
  // This local variable hides the fixture's get() helper, so both requests call serve() directly.
  auto get = scheme.serve({nullptr, "quorvane-ui://app/app.js", "GET", {}});
  auto head = scheme.serve({nullptr, "quorvane-ui://app/app.js", "HEAD", {}});
  // HEAD receives the full body as well, with the same fields as GET.
  EXPECT_EQ(text(std::get<SchemeResponse>(head).body), text(std::get<SchemeResponse>(get).body));
  EXPECT_EQ(std::get<SchemeResponse>(head).headers, std::get<SchemeResponse>(get).headers);
}

struct RangeCase {
  const char* name;
  const char* field;  // nullptr: no Range field
  int status;
  const char* contentRange;  // for 206
};

class Ranges : public Scheme, public ::testing::WithParamInterface<RangeCase> {};

TEST_P(Ranges, OfAHundredByteFile) {
  const auto& c = GetParam();
  platform::HttpHeaders headers;
  if (c.field) headers.emplace_back("range", c.field);  // the field name in any letter case
  // Both files hold the same hundred bytes, one in the web root and one in the cache, so each case
  // checks that the two places treat ranges alike.
  for (const char* url : {"quorvane-ui://app/hundred.bin", "quorvane-ui://app/__files/clip.bin"}) {
    auto result = get(url, headers);
    ASSERT_TRUE(std::holds_alternative<SchemeResponse>(result));
    const auto& response = std::get<SchemeResponse>(result);
    EXPECT_EQ(response.status, c.status) << url;
    auto range = platform::findHeader(response.headers, "Content-Range");
    auto length = platform::findHeader(response.headers, "Content-Length");
    // When a range is ignored the whole file comes with status 200, and a Content-Range field
    // would be wrong there.
    if (c.status == 200) {
      EXPECT_FALSE(range);
      EXPECT_EQ(text(response.body), hundredBytes());
      EXPECT_EQ(length, "100");
      continue;
    }
    ASSERT_TRUE(range);
    EXPECT_EQ(*range, c.contentRange);
    unsigned first = 0, last = 0;
    // The expected body is derived from the expected field. "bytes 90-99/100" gives 90 and 99, and
    // because the last position is included, the length is 99 - 90 + 1 = 10.
    ASSERT_EQ(std::sscanf(c.contentRange, "bytes %u-%u/100", &first, &last), 2);
    EXPECT_EQ(text(response.body), hundredBytes().substr(first, last - first + 1));
    EXPECT_EQ(length, std::to_string(last - first + 1));
    EXPECT_EQ(platform::findHeader(response.headers, "Accept-Ranges"), "bytes");
  }
}

// A bound that is no number, or too large for one, counts as absent, so "bytes=abc" becomes 0-99
// with status 206. Bounds that parse but select nothing, such as 200- or 60-40, drop the range and
// give 200. An end or suffix beyond the file is cut to its size. The list yields the whole file,
// not bytes 0 to 10.
INSTANTIATE_TEST_SUITE_P(
    Fields, Ranges,
    ::testing::Values(RangeCase{"None", nullptr, 200, nullptr},
                      RangeCase{"FirstByte", "bytes=0-0", 206, "bytes 0-0/100"},
                      RangeCase{"Suffix", "bytes=-10", 206, "bytes 90-99/100"},
                      RangeCase{"SuffixBeyondTheFile", "bytes=-500", 206, "bytes 0-99/100"},
                      RangeCase{"EmptySuffix", "bytes=-0", 200, nullptr},
                      RangeCase{"OpenEnd", "bytes=50-", 206, "bytes 50-99/100"},
                      RangeCase{"EndBeyondTheFile", "bytes=50-1000", 206, "bytes 50-99/100"},
                      RangeCase{"StartBeyondTheFile", "bytes=200-", 200, nullptr},
                      RangeCase{"Reversed", "bytes=60-40", 200, nullptr},
                      RangeCase{"Unparsable", "bytes=abc", 206, "bytes 0-99/100"},
                      RangeCase{"NoBounds", "bytes=-", 206, "bytes 0-99/100"},
                      RangeCase{"PlusSign", "bytes=+5-+6", 206, "bytes 5-6/100"},
                      RangeCase{"StartTooLargeToParse", "bytes=99999999999999999999-", 206, "bytes 0-99/100"},
                      RangeCase{"OnlyTheFirstOfAList", "bytes=0-10,20-30", 206, "bytes 0-99/100"},
                      RangeCase{"OtherUnit", "items=0-10", 200, nullptr}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(Scheme, AnEmptyFileIgnoresEveryRange) {
  // Even the first byte lies outside an empty file, so the smallest range is dropped and the plain
  // answer has length 0.
  auto result = get("quorvane-ui://app/empty.txt", {{"Range", "bytes=0-0"}});
  const auto& response = std::get<SchemeResponse>(result);
  EXPECT_EQ(response.status, 200);
  EXPECT_EQ(platform::findHeader(response.headers, "Content-Length"), "0");
}

TEST(SchemePolicy, IsTheFixedTextAroundTheCentreAndTheStorageDomain) {
  EXPECT_EQ(DesktopScheme::pagePolicy(kCenter, kDomain), kPagePolicy);
  // The websocket source names the host only.
  auto withPort = DesktopScheme::pagePolicy("https://127.0.0.1:8443", "example.net");
  // The port 8443 stays in the https source and is left out of the wss one. Only this directive is
  // searched for, so the rest of the policy is not checked here.
  EXPECT_NE(withPort.find("connect-src 'self' https://127.0.0.1:8443 wss://127.0.0.1 https://*.example.net blob: data:;"),
            std::string::npos)
      << withPort;
}

TEST(SchemeMime, LetterCaseCounts) {
  EXPECT_EQ(DesktopScheme::mimeType("js"), "text/javascript");
  EXPECT_EQ(DesktopScheme::mimeType("html"), "text/html");
  // The lookup takes the extension exactly as written and gives the generic binary type for
  // anything it does not list, including the empty string. The case of INDEX.HTML above depends on
  // this.
  EXPECT_EQ(DesktopScheme::mimeType("HTML"), "application/octet-stream");
  EXPECT_EQ(DesktopScheme::mimeType("htm"), "application/octet-stream");
  EXPECT_EQ(DesktopScheme::mimeType(""), "application/octet-stream");
}

}  // namespace
