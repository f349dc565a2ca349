#include <gtest/gtest.h>

#include <string>

#include "app/shell/DesktopUrl.h"
#include "tests/shell/ShellFixture.h"

using platform::Json;
using platform::Keychain;
using platform::URLError;

namespace {

using Storage = shell_testing::SystemFixture;

const std::string kService = "com.quorvane.mobile.center.quorvane.com";

TEST_F(Storage, KeepsTextPerCentreHost) {
  EXPECT_EQ(system->storageService(), kService);
  EXPECT_EQ(run("storage.get", {{"key", "quorvane.token"}}).value, Json(nullptr));
  EXPECT_EQ(run("storage.set", {{"key", "quorvane.token"}, {"value", "a"}}).value, Json(nullptr));
  EXPECT_EQ(run("storage.get", {{"key", "quorvane.token"}}).value, Json("a"));
  EXPECT_EQ(run("storage.set", {{"key", "quorvane.token"}, {"value", "令牌 b"}}).value, Json(nullptr));
  EXPECT_EQ(run("storage.get", {{"key", "quorvane.token"}}).value, Json("令牌 b"));
  const std::string stored = "令牌 b";
  EXPECT_EQ(keychain->find(kService, "quorvane.token"), platform::Bytes(stored.begin(), stored.end()));
  EXPECT_EQ(run("storage.set", {{"key", "quorvane.empty"}, {"value", ""}}).value, Json(nullptr));
  EXPECT_EQ(run("storage.get", {{"key", "quorvane.empty"}}).value, Json(""));

  // The staging centre never sees the production centre's items.
  auto staging = make("https://staging.center.quorvane.com");
  std::swap(system, staging);
  EXPECT_EQ(run("storage.get", {{"key", "quorvane.token"}}).value, Json(nullptr));
  std::swap(system, staging);

  EXPECT_EQ(run("storage.remove", {{"key", "quorvane.token"}}).value, Json(nullptr));
  EXPECT_EQ(run("storage.get", {{"key", "quorvane.token"}}).value, Json(nullptr));
  EXPECT_EQ(run("storage.remove", {{"key", "quorvane.token"}}).value, Json(nullptr));
}

TEST_F(Storage, KeysAreCheckedBeforeTheMethod) {
  const std::string longest = "quorvane." + std::string(503, 'k');
  EXPECT_EQ(run("storage.set", {{"key", longest}, {"value", "v"}}).value, Json(nullptr));
  // Characters, not bytes: 503 two-byte characters still fit.
  EXPECT_EQ(run("storage.set", {{"key", "quorvane." + [] {
                                  std::string s;
                                  for (int i = 0; i < 503; ++i) s += "é";
                                  return s;
                                }()}, {"value", "v"}})
                .value,
            Json(nullptr));
  for (Json key : {Json(longest + "k"), Json("Quorvane.token"), Json("token"), Json(""), Json(5), Json(nullptr)}) {
    for (const char* method : {"storage.get", "storage.set", "storage.remove", "storage.other"}) {
      EXPECT_TRUE(run(method, {{"key", key}, {"value", "v"}}).failedWith(URLError::Code::badURL)) << method << key.dump();
    }
  }
  EXPECT_TRUE(run("storage.other", {{"key", "quorvane.x"}}).failedWith(URLError::Code::unsupportedURL));
  for (Json value : {Json(nullptr), Json(5), Json::object()}) {
    EXPECT_TRUE(run("storage.set", {{"key", "quorvane.x"}, {"value", value}})
                    .failedWith(URLError::Code::cannotDecodeContentData));
  }
  EXPECT_TRUE(run("storage.set", {{"key", "quorvane.x"}}).failedWith(URLError::Code::cannotDecodeContentData));
}

TEST_F(Storage, ASecretThatIsNotTextReadsAsNothing) {
  keychain->store(kService, "quorvane.binary", {0xff, 0xfe});
  EXPECT_EQ(run("storage.get", {{"key", "quorvane.binary"}}).value, Json(nullptr));
}

TEST_F(Storage, AnUnreachableKeychainIsTheUsersFailure) {
  auto unavailable = [] { return std::optional<Keychain::Status>(Keychain::Status::unavailable); };
  keychain->lookupOverride = unavailable;
  keychain->updateOverride = unavailable;
  keychain->removeOverride = unavailable;
  for (const char* method : {"storage.get", "storage.set", "storage.remove"}) {
    auto outcome = run(method, {{"key", "quorvane.x"}, {"value", "v"}});
    EXPECT_EQ(outcome.error, DesktopSystem::kKeychainFailure) << method;
  }
  keychain->updateOverride = nullptr;
  keychain->addOverride = [] { return std::optional<Keychain::Status>(Keychain::Status::duplicate); };
  EXPECT_EQ(run("storage.set", {{"key", "quorvane.x"}, {"value", "v"}}).error, DesktopSystem::kKeychainFailure);
}

using Links = shell_testing::SystemFixture;

TEST_F(Links, OpensOnlyTheFourSchemesWithTheDefaultHandler) {
  for (const char* url : {"https://example.com/a?b=c", "mailto:help@example.com", "tel:+8610123", "weixin://dl/x"}) {
    EXPECT_EQ(run("link.open", {{"url", url}}).value, Json(nullptr)) << url;
  }
  EXPECT_EQ(links->opened, (std::vector<std::string>{"https://example.com/a?b=c", "mailto:help@example.com",
                                                     "tel:+8610123", "weixin://dl/x"}));
  links->opened.clear();
  for (Json url : {Json("http://example.com"), Json("file:///etc/passwd"), Json("HTTPS://example.com"),
                   Json("javascript:alert(1)"), Json("not a url"), Json(""), Json(5), Json(nullptr)}) {
    EXPECT_TRUE(run("link.open", {{"url", url}}).failedWith(URLError::Code::unsupportedURL)) << url.dump();
  }
  EXPECT_TRUE(links->opened.empty());
  links->accepts = false;
  EXPECT_TRUE(run("link.open", {{"url", "https://example.com"}}).failedWith(URLError::Code::unsupportedURL));
}

using Dispatch = shell_testing::SystemFixture;

TEST_F(Dispatch, AnUnknownMethodIsABadAddress) {
  for (const char* method : {"unknown", "http.other", "link.close", ""}) {
    EXPECT_TRUE(run(method, Json::object()).failedWith(URLError::Code::badURL)) << method;
  }
}

struct CenterCase {
  const char* url;
  bool center;
};

class Center : public shell_testing::SystemFixture, public ::testing::WithParamInterface<CenterCase> {};

TEST_P(Center, IsHttpsOnTheCentresHostAndPortWithoutCredentials) {
  EXPECT_EQ(system->isCenter(GetParam().url), GetParam().center) << GetParam().url;
}

INSTANTIATE_TEST_SUITE_P(Addresses, Center,
                         ::testing::Values(CenterCase{"https://center.quorvane.com", true},
                                           CenterCase{"https://center.quorvane.com/api/x?y#z", true},
                                           CenterCase{"https://center.quorvane.com:443/", false},
                                           CenterCase{"https://center.quorvane.com:8443/", false},
                                           CenterCase{"https://user@center.quorvane.com/", false},
                                           CenterCase{"https://:pw@center.quorvane.com/", false},
                                           CenterCase{"https://@center.quorvane.com/", false},
                                           CenterCase{"http://center.quorvane.com/", false},
                                           CenterCase{"HTTPS://center.quorvane.com/", false},
                                           CenterCase{"https://CENTER.quorvane.com/", false},
                                           CenterCase{"https://center.quorvane.com.evil.com/", false},
                                           CenterCase{"https://staging.center.quorvane.com/", false},
                                           CenterCase{"", false}));

struct OriginCase {
  const char* text;
  bool canonical;
};

class CanonicalOrigin : public ::testing::TestWithParam<OriginCase> {};

TEST_P(CanonicalOrigin, IsOneBareHttpsOrigin) { EXPECT_EQ(isCanonicalOrigin(GetParam().text), GetParam().canonical); }

INSTANTIATE_TEST_SUITE_P(Texts, CanonicalOrigin,
                         ::testing::Values(OriginCase{"https://center.quorvane.com", true},
                                           OriginCase{"https://127.0.0.1:8443", true},
                                           OriginCase{"https://center.quorvane.com/", false},
                                           OriginCase{"https://Center.quorvane.com", false},
                                           OriginCase{"https://center.quorvane.com:443", false},
                                           OriginCase{"https://center.quorvane.com/api", false},
                                           OriginCase{"https://center.quorvane.com?x", false},
                                           OriginCase{"https://u@center.quorvane.com", false},
                                           OriginCase{"http://center.quorvane.com", false},
                                           OriginCase{"HTTPS://center.quorvane.com", false},
                                           OriginCase{"center.quorvane.com", false}));

}  // namespace
