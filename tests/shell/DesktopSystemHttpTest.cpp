/*
 * Exercises the HTTP side of DesktopSystem: which addresses and headers may leave, how replies
 * come back, and how downloads and uploads use the cache folder. The table tests call
 * proxyTarget() and pageHeaders() directly. The Proxy tests start a command, run the main executor
 * until the request reaches the fake transport, answer it by hand and run the executor again to
 * finish the command. The last tests replace the fake with the libsoup client and a loopback HTTPS
 * server, where completion has to be waited for. Several tests end the service during a request,
 * which must complete the command as cancelled.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <future>
#include <string>

#include "platform/linux/SoupHttpTransport.h"
#include "tests/shell/ShellFixture.h"
#include "tests/support/LoopbackHttpsServer.h"
#include "tests/support/TestCertificate.h"

using platform::HttpHeaders;
using platform::Json;
using platform::URLError;
using shell_testing::contents;

namespace {

// The two expectations differ because the storage hosts are open to file transfers only, while the
// centre's API is open to both kinds of command.
struct TargetCase {
  const char* name;
  const char* url;
  const char* request;   // what "http.request" sends; nullptr: refused
  const char* transfer;  // what "files.download" and "files.upload" send; nullptr: refused
};

class Target : public shell_testing::SystemFixture, public ::testing::WithParamInterface<TargetCase> {};

// Each address is tried twice, once as a page request and once as a transfer. A null expectation
// means that proxyTarget() must throw badURL, and anything else is the exact address to be sent.
TEST_P(Target, IsAllowedOnlyOnTheTwoRoutes) {
  const auto& c = GetParam();
  for (bool transfer : {false, true}) {
    const char* expected = transfer ? c.transfer : c.request;
    try {
      auto sent = system->proxyTarget({{"url", c.url}}, transfer);
      EXPECT_TRUE(expected) << "allowed " << sent;
      if (expected) {
        EXPECT_EQ(sent, expected);
      }
    } catch (const URLError& e) {
      EXPECT_FALSE(expected) << "refused, expected " << expected;
      EXPECT_EQ(e.code(), URLError::Code::badURL);
    }
  }
}

// A macro, not a constant, so that the compiler joins it with the literal after it: API "user" is
// one string.
#define API "https://center.quorvane.com/api/"
// The expected value is this same text, so a storage address keeps its escaped dots and its query
// untouched. A centre address is resolved before sending instead: "a/%2E%2e/b" goes out as "b".
#define STORE "https://bucket.objects.quorvane.com/a/%2E%2E/b?sig=1"

// Dots are resolved before the prefix is checked, so "a/./b/../c" passes as "a/c" while "../admin"
// ends outside "/api/" and is refused, escaped or not. Escaped slashes and backslashes are refused
// outright. A port written out is refused even when it is the default 443. A storage host needs at
// least one label and a dot before the domain, which rules out both the bare domain and a name
// that merely ends in the same letters.
INSTANTIATE_TEST_SUITE_P(
    Addresses, Target,
    ::testing::Values(
        TargetCase{"CentreApi", API "user", API "user", API "user"},
        TargetCase{"CentreApiKeepsQuery", API "user?id=1&x=%2F", API "user?id=1&x=%2F", API "user?id=1&x=%2F"},
        TargetCase{"FragmentIsNotSent", API "user#frag", API "user", API "user"},
        TargetCase{"InnerDotsResolved", API "a/./b/../c", API "a/c", API "a/c"},
        TargetCase{"EscapedDotsResolvedBeforeSending", API "a/%2E%2e/b", API "b", API "b"},
        TargetCase{"Apiary", "https://center.quorvane.com/apiary", nullptr, nullptr},
        TargetCase{"UpperCaseApi", "https://center.quorvane.com/API/x", nullptr, nullptr},
        TargetCase{"ApiWithoutSlash", "https://center.quorvane.com/api", nullptr, nullptr},
        TargetCase{"LeavesApiByDots", API "../admin", nullptr, nullptr},
        TargetCase{"LeavesApiByEscapedDots", API "%2E%2E/admin", nullptr, nullptr},
        TargetCase{"EscapedSlash", API "a%2Fb", nullptr, nullptr},
        TargetCase{"EscapedBackslash", API "a%5C..%5Cadmin", nullptr, nullptr},
        TargetCase{"Backslash", API "a\\..\\admin", nullptr, nullptr},
        TargetCase{"ExplicitDefaultPort", "https://center.quorvane.com:443/api/user", nullptr, nullptr},
        TargetCase{"UserInfo", "https://u:p@center.quorvane.com/api/user", nullptr, nullptr},
        TargetCase{"PlainHttp", "http://center.quorvane.com/api/user", nullptr, nullptr},
        TargetCase{"OtherHost", "https://evil.com/api/user", nullptr, nullptr},
        TargetCase{"Storage", STORE, nullptr, STORE},
        TargetCase{"StorageDeepHost", "https://a.b.objects.quorvane.com/x", nullptr, "https://a.b.objects.quorvane.com/x"},
        TargetCase{"StorageDomainItself", "https://objects.quorvane.com/x", nullptr, nullptr},
        TargetCase{"StorageExplicitPort", "https://bucket.objects.quorvane.com:443/x", nullptr, nullptr},
        TargetCase{"StorageUserInfo", "https://u@bucket.objects.quorvane.com/x", nullptr, nullptr},
        TargetCase{"HostContainingTheDomain", "https://bucket.objects.quorvane.com.evil.com/x", nullptr, nullptr},
        TargetCase{"HostEndingWithoutDot", "https://evilobjects.quorvane.com/x", nullptr, nullptr},
        TargetCase{"StoragePlainHttp", "http://bucket.objects.quorvane.com/x", nullptr, nullptr},
        TargetCase{"NotAUrl", "not a url", nullptr, nullptr},
        TargetCase{"Empty", "", nullptr, nullptr}),
    [](const auto& info) { return std::string(info.param.name); });

struct HeaderCase {
  const char* name;
  Json headers;
  HttpHeaders sent;
};

class Headers : public ::testing::TestWithParam<HeaderCase> {};

// pageHeaders() is static, so no service is needed. Both lists are sorted because the order of the
// fields isn't part of what is promised.
TEST_P(Headers, AreFilteredBeforeSending) {
  Json payload = {{"headers", GetParam().headers}};
  auto sent = DesktopSystem::pageHeaders(payload);
  std::sort(sent.begin(), sent.end());
  auto expected = GetParam().sent;
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(sent, expected);
}

// A field with a bad name or value is dropped whole instead of being repaired, and its neighbours
// stay. A value that isn't text is stricter: the number 5 in "X-Count" also costs the valid
// "Authorization" field. The NUL case passes a length of 3 because a string built from the bare
// literal would stop after "v".
INSTANTIATE_TEST_SUITE_P(
    Fields, Headers,
    ::testing::Values(
        HeaderCase{"Kept", {{"Authorization", "Bearer t"}, {"X-Org", "7"}}, {{"Authorization", "Bearer t"}, {"X-Org", "7"}}},
        HeaderCase{"RefusedNamesInAnyCase",
                   {{"HOST", "evil"}, {"content-length", "1"}, {"Connection", "close"}, {"cOOkie", "a=b"}, {"Accept", "*/*"}},
                   {{"Accept", "*/*"}}},
        HeaderCase{"LineBreaksInValues",
                   {{"X-A", "v\r\nX-Injected: 1"}, {"X-B", "v\n"}, {"X-C", std::string("v\0w", 3)}, {"X-D", "ok"}},
                   {{"X-D", "ok"}}},
        HeaderCase{"NamesThatAreNotTokens", {{"X Bad", "v"}, {"X:Bad", "v"}, {"", "v"}, {"X-Good", "v"}}, {{"X-Good", "v"}}},
        HeaderCase{"OneValueThatIsNotTextVoidsAll", {{"Authorization", "Bearer t"}, {"X-Count", 5}}, {}},
        HeaderCase{"NotAnObject", Json::array({"Authorization", "t"}), {}},
        HeaderCase{"Absent", nullptr, {}}),
    [](const auto& info) { return std::string(info.param.name); });

using Proxy = shell_testing::SystemFixture;

TEST_F(Proxy, SendsThePagesRequestAndShapesTheReply) {
  // start() leaves the command pending so that the test can inspect the request and answer it
  // later. No method is given, which is why GET is expected below.
  auto outcome = start("http.request", {{"url", "https://center.quorvane.com/api/user"},
                                        {"headers", {{"Authorization", "Bearer t"}, {"Cookie", "c=1"}}},
                                        {"body", "{\"a\":1}"}});
  main.runUntilIdle();
  // This has to be an ASSERT, since the next lines index the first call.
  ASSERT_EQ(http->calls.size(), 1u);
  const auto& request = http->calls[0]->request;
  EXPECT_EQ(request.method, "GET");
  EXPECT_EQ(request.url, "https://center.quorvane.com/api/user");
  // The cookie the page supplied has been filtered out, and only the authorization field is left.
  EXPECT_EQ(request.headers, (HttpHeaders{{"Authorization", "Bearer t"}}));
  const std::string body = "{\"a\":1}";
  EXPECT_EQ(request.body, platform::Bytes(body.begin(), body.end()));
  EXPECT_EQ(request.timeout, 60);
  // The size limit is handed to the transport with the request, so the body can be cut off there
  // while it is still being received.
  EXPECT_EQ(http->calls[0]->maxBodyBytes, static_cast<std::size_t>(DesktopSystem::kLimit));

  // A 404 is a normal reply, not a failure. The two cookie fields differ only in case and merge
  // under the first spelling as "a=1, b=2". In the body the valid two-byte character survives,
  // while the stray 0xFF and the unfinished 0xC3 each become one U+FFFD.
  http->answer(0, 404, "caf\xC3\xA9 \xFF\xC3 end", {{"Set-Cookie", "a=1"}, {"set-cookie", "b=2"}, {"X-Id", "9"}});
  main.runUntilIdle();
  ASSERT_TRUE(outcome->done);
  EXPECT_EQ(outcome->value, (Json{{"status", 404},
                                  {"headers", {{"Set-Cookie", "a=1, b=2"}, {"X-Id", "9"}}},
                                  {"body", "caf\xC3\xA9 \xEF\xBF\xBD\xEF\xBF\xBD end"}}));
}

TEST_F(Proxy, MethodIsTheTokenTheyGave) {
  start("http.request", {{"url", "https://center.quorvane.com/api/a"}, {"method", "PATCH"}, {"body", ""}});
  main.runUntilIdle();
  ASSERT_EQ(http->calls.size(), 1u);
  EXPECT_EQ(http->calls[0]->request.method, "PATCH");
  EXPECT_FALSE(http->calls[0]->request.body);  // an empty body is no body
  // The first method would smuggle a whole request line and a header into the request. An empty
  // method is refused as well, whereas leaving the method out means GET.
  for (const char* method : {"GET /admin HTTP/1.1\r\nX: y", "G T", ""}) {
    EXPECT_TRUE(run("http.request", {{"url", "https://center.quorvane.com/api/a"}, {"method", method}})
                    .failedWith(URLError::Code::badURL))
        << method;
  }
  // The count still stands at the one PATCH request, so the refusals came before anything was
  // sent.
  EXPECT_EQ(http->calls.size(), 1u);
}

// The page gets the 302 with its Location field and decides for itself. The single call shows that
// the proxy didn't fetch the other address.
TEST_F(Proxy, ARedirectIsTheAnswer) {
  auto outcome = start("http.request", {{"url", "https://center.quorvane.com/api/a"}});
  main.runUntilIdle();
  http->answer(0, 302, "", {{"Location", "https://evil.com/"}});
  main.runUntilIdle();
  EXPECT_EQ(outcome->value->at("status"), 302);
  EXPECT_EQ(outcome->value->at("headers").at("Location"), "https://evil.com/");
  EXPECT_EQ(http->calls.size(), 1u);
}

// The transport's error code must reach the caller unchanged, here timedOut.
TEST_F(Proxy, ATransportFailureIsTheCommandsFailure) {
  auto outcome = start("http.request", {{"url", "https://center.quorvane.com/api/a"}});
  main.runUntilIdle();
  http->fail(0, URLError::Code::timedOut);
  main.runUntilIdle();
  EXPECT_TRUE(outcome->failedWith(URLError::Code::timedOut));
}

TEST_F(Proxy, DownloadsReplaceTheCacheFileOnlyOnSuccess) {
  // Runs one whole download to the same cache file. The fake keeps its earlier calls, so the
  // newest one, at size() - 1, is the one to answer.
  auto download = [this](int status, const std::string& body) {
    auto outcome = start("files.download", {{"uri", "quorvane-ui://app/__files/dl/file.bin"},
                                            {"url", "https://bucket.objects.quorvane.com/file.bin"}});
    main.runUntilIdle();
    http->answer(http->calls.size() - 1, status, body);
    main.runUntilIdle();
    return outcome->value;
  };
  const auto file = system->cache() / "dl" / "file.bin";
  // The reply's body is empty although five bytes arrived, because the content goes to the file
  // and not to the page.
  EXPECT_EQ(download(200, "first"), (Json{{"status", 200}, {"headers", Json::object()}, {"body", ""}}));
  EXPECT_EQ(contents(file), "first");
  // The error page's text must not land in the file: after the 404 it still holds "first".
  EXPECT_EQ(download(404, "not found"), (Json{{"status", 404}, {"headers", Json::object()}, {"body", ""}}));
  EXPECT_EQ(contents(file), "first");
  download(200, "second");
  EXPECT_EQ(contents(file), "second");
  // A default-constructed directory_iterator is the end, so this counts the entries in the folder.
  // A temporary file left by any of the three downloads would make it more than one.
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(file.parent_path()), {}), 1);  // no leftovers
}

TEST_F(Proxy, ADownloadOverTheLimitWritesNothing) {
  const std::string uri = "quorvane-ui://app/__files/big.bin";
  auto outcome = start("files.download", {{"uri", uri}, {"url", "https://b.objects.quorvane.com/big"}});
  main.runUntilIdle();
  // The response is built by hand because the over-limit flag has to be set on it. The status
  // stays 200 to show that the flag alone makes the command fail.
  platform::HttpResponse response;
  response.status = 200;
  response.bodyExceededLimit = true;  // what the transport reports past the limit
  http->calls[0]->finish(response);
  main.runUntilIdle();
  EXPECT_TRUE(outcome->failedWith(URLError::Code::dataLengthExceedsMaximum));
  EXPECT_FALSE(std::filesystem::exists(system->cache() / "big.bin"));
}

TEST_F(Proxy, UploadsSendTheCacheFile) {
  const std::string uri = "quorvane-ui://app/__files/up.bin";
  ASSERT_FALSE(run("files.begin", {{"uri", uri}, {"size", 3}}).error);
  // "AAEC" decodes to the bytes 0, 1 and 2, which must be the request's body. The "body" field in
  // the upload's payload has no effect.
  ASSERT_FALSE(run("files.append", {{"uri", uri}, {"offset", 0}, {"data", "AAEC"}}).error);
  auto outcome = start("files.upload", {{"uri", uri}, {"url", "https://b.objects.quorvane.com/up?sig=x"},
                                        {"method", "PUT"}, {"body", "ignored"}});
  main.runUntilIdle();
  ASSERT_EQ(http->calls.size(), 1u);
  EXPECT_EQ(http->calls[0]->request.method, "PUT");
  EXPECT_EQ(http->calls[0]->request.body, (platform::Bytes{0, 1, 2}));
  http->answer(0, 200, "ok");
  main.runUntilIdle();
  EXPECT_EQ(outcome->value->at("body"), "ok");

  // The file was never begun, so reading it fails with an error that has no URLError code, and
  // this happens before a request is made.
  auto unreadable = run("files.upload", {{"uri", "quorvane-ui://app/__files/none"},
                                         {"url", "https://b.objects.quorvane.com/up"}});
  EXPECT_TRUE(unreadable.error && !unreadable.code);
  EXPECT_EQ(http->calls.size(), 1u);  // nothing was sent
}

TEST_F(Proxy, AnAnswerAfterTheServicesEndWritesNothing) {
  auto outcome = start("files.download", {{"uri", "quorvane-ui://app/__files/late.bin"},
                                          {"url", "https://b.objects.quorvane.com/late"}});
  main.runUntilIdle();
  // The path is copied while the service still exists, to check at the end that the late answer
  // didn't bring the folder back.
  auto cache = system->cache();
  system.reset();
  // The fake transport still holds the call and answers with a valid 200. The command must
  // nevertheless end as cancelled, and must not stay open for good.
  http->answer(0, 200, "late");
  main.runUntilIdle();
  ASSERT_TRUE(outcome->done);
  EXPECT_TRUE(outcome->failedWith(URLError::Code::cancelled));
  EXPECT_FALSE(std::filesystem::exists(cache));
}

// The service with the real libsoup client, whose centre is a loopback HTTPS server.
std::shared_ptr<DesktopSystem> overLoopback(const testing_support::LoopbackHttpsServer& server,
                                            const testing_support::TempFolder& temp) {
  DesktopSystem::Environment environment;
  environment.http = std::make_shared<platform::SoupHttpTransport>(
      platform::HttpConfiguration{60, 0}, testing_support::TestCertificate::localhost().certificatePem);
  environment.temporaryFolder = temp.path.string();
  return DesktopSystem::make(server.origin(), environment);
}

// The proxy through the real libsoup client to a loopback HTTPS centre.
TEST(ProxyOverHttps, ReachesTheCentreAsChecked) {
  // The executor and its scope come first because locals are destroyed in reverse order: they must
  // outlive the server and the service declared after them.
  platform::ManualExecutor main;
  platform::ScopedMainExecutor scope(main);
  // The handler echoes the path and method it saw, and its body contains one invalid byte to check
  // the text repair over a real connection too.
  testing_support::LoopbackHttpsServer server([](const testing_support::ReceivedRequest& r) {
    if (r.path == "/api/redirect") return testing_support::CannedResponse{302, {{"Location", "/api/elsewhere"}}, ""};
    return testing_support::CannedResponse{200, {{"X-Path", r.path}, {"X-Method", r.method}}, "bad \xFF byte"};
  });
  testing_support::TempFolder temp;
  auto system = overLoopback(server, temp);

  auto send = [&](const std::string& path) {
    // The outcome is shared because the spawned command writes to it while this function waits.
    auto outcome = std::make_shared<shell_testing::Outcome>();
    platform::spawn(shell_testing::runInto(
        system->handle("http.request", {{"url", server.origin() + path},
                                        {"headers", {{"Authorization", "Bearer t"}, {"Cookie", "c=1"}}}}),
        outcome));
    // The network answers in its own time, so running until idle could return too early.
    // runUntil() keeps going until the outcome is filled in.
    EXPECT_TRUE(main.runUntil([&] { return outcome->done; }));
    return *outcome;
  };

  auto echoed = send("/api/a/%2E%2E/user");
  ASSERT_TRUE(echoed.value) << echoed.error.value_or("");
  EXPECT_EQ(echoed.value->at("status"), 200);
  EXPECT_EQ(echoed.value->at("body"), "bad \xEF\xBF\xBD byte");
  auto received = server.requests();
  ASSERT_EQ(received.size(), 1u);
  EXPECT_EQ(received[0].path, "/api/user");  // the checked path, not the escaped one
  EXPECT_EQ(received[0].method, "GET");
  EXPECT_EQ(received[0].header("Authorization"), "Bearer t");
  EXPECT_EQ(received[0].header("Cookie"), "");

  auto redirected = send("/api/redirect");
  ASSERT_TRUE(redirected.value);
  EXPECT_EQ(redirected.value->at("status"), 302);
  // One request came from the first send and one from this. Following the redirect would have made
  // a third.
  EXPECT_EQ(server.requests().size(), 2u);  // not followed
}

TEST(ProxyOverHttps, TheServicesEndCancelsWhatIsInFlight) {
  platform::ManualExecutor main;
  platform::ScopedMainExecutor scope(main);
  std::promise<void> arrive, release;
  auto arrived = arrive.get_future();
  std::shared_future<void> released = release.get_future().share();
  // `arrive` is fulfilled by the first request, and a promise can be set only once, so this server
  // can serve just one request. `released` is a shared future copied into the handler, which then
  // holds its own reference to the state.
  testing_support::LoopbackHttpsServer server([&arrive, released](const testing_support::ReceivedRequest&) {
    arrive.set_value();
    released.wait();  // the answer comes only after the service has gone
    return testing_support::CannedResponse{200, {}, "late"};
  });
  // Declared after the server and before the service, so at scope exit the service goes first,
  // then the handler is released, then the server stops. Without the release the handler would
  // wait for ever. The catch keeps an already fulfilled promise from throwing out of the
  // destructor.
  struct Releaser {
    std::promise<void>& release;
    ~Releaser() {  // before the server stops, also when the test fails early
      try {
        release.set_value();
      } catch (const std::future_error&) {
      }
    }
  } releaser{release};
  testing_support::TempFolder temp;
  auto system = overLoopback(server, temp);

  auto outcome = std::make_shared<shell_testing::Outcome>();
  platform::spawn(shell_testing::runInto(system->handle("http.request", {{"url", server.origin() + "/api/slow"}}), outcome));
  main.runUntilIdle();  // the request starts
  // Waiting for the handler makes sure the request has really reached the server. Otherwise
  // reset() might cancel something that had not been sent yet.
  ASSERT_EQ(arrived.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  system.reset();
  // The handler is still blocked at this point, so only the cancellation can complete the command,
  // not the server's answer.
  EXPECT_TRUE(main.runUntil([&] { return outcome->done; }));
  EXPECT_TRUE(outcome->failedWith(URLError::Code::cancelled));
}

}  // namespace
