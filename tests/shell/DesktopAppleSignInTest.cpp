/*
 * Plays the system's Sign in with Apple sheet from a script and checks what the page is told about
 * apple.available and apple.login. A login that passes the host's checks is recorded by the sheet
 * together with a weak delegate; the test ends the sheet through that delegate and runs the main
 * executor before it reads the reply. The sheet is shared between test and host, so a test can
 * change the entitlement between two calls. The parameterised suites cover the state's length, the
 * form of the entitlement and the ways a sheet can end, and the single tests cover order,
 * repetition and lifetime.
 */
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>

#include "platform/testing/ScriptedAppleAuthorizer.h"
#include "tests/shell/WebHostFixture.h"

using platform::AppleAuthorization;
using platform::AppleAuthorizationError;
using platform::AppleIDCredential;
using platform::Bytes;
using platform::Json;

namespace {

const std::string kState = "state-0123456789abcdef";  // 22 bytes

// Copies the characters without a terminating null, so "c0de" becomes four bytes.
Bytes bytes(const std::string& text) { return Bytes(text.begin(), text.end()); }

// The host with a sheet the test plays, allowed by the program's entitlement.
struct Apple : shell_testing::Web {
  std::shared_ptr<platform::ScriptedAppleAuthorizer> sheet = std::make_shared<platform::ScriptedAppleAuthorizer>();

  void SetUp() override {
    // This is an accepted form of the entitlement, so a test that does not touch it gets past the
    // availability check.
    sheet->entitlementValue = Json::array({"Default"});
    apple = sheet;
    web = make(model);
  }

  // Finds the delegate of a recorded request; at throws when there is no request with that index.
  // The local pointer is released on return, so the reference is good only while the host's side
  // still owns the delegate.
  platform::AppleAuthorizationDelegate& delegate(std::size_t request = 0) {
    auto d = sheet->requests.at(request).delegate.lock();
    EXPECT_TRUE(d);
    return *d;
  }
};

// The state is Json and not text so that a case can also send a number, or stand for a missing key
// with null.
struct StateCase {
  const char* name;
  Json state;
  bool accepted;
};

class AppleState : public Apple, public ::testing::WithParamInterface<StateCase> {};

TEST_P(AppleState, LengthCountsBytes) {
  const auto& c = GetParam();
  // Null means that the page sends no state at all, so the key is left out instead of being sent
  // as null.
  auto reply = start("apple.login", c.state.is_null() ? Json::object() : Json{{"state", c.state}});
  if (!c.accepted) {
    EXPECT_EQ(reply->error, DesktopWeb::kAppleInvalidState);
    // The refusal comes before the sheet is asked, so nothing was recorded.
    EXPECT_TRUE(sheet->requests.empty());
    return;
  }
  ASSERT_EQ(sheet->requests.size(), 1u);
  EXPECT_EQ(sheet->requests[0].request.state, c.state.get<std::string>());
  EXPECT_EQ(sheet->requests[0].request.nonce, c.state.get<std::string>());  // the state is also the nonce
  // Compares addresses: the sheet must be anchored to this host's own view.
  EXPECT_EQ(sheet->requests[0].anchor, &web->view());
  // The page is still waiting here, because only the end of the sheet answers a login that was
  // taken.
  EXPECT_EQ(reply->answers, 0);
}

// The limits are 20 and 128 bytes, both included, counted in UTF-8. Six Chinese characters of
// three bytes each make 18 and are refused, seven make 21 and pass; a count of characters would
// refuse both. The number has 20 digits, so it would be long enough if it were turned into text,
// and its refusal shows that the type is checked.
INSTANTIATE_TEST_SUITE_P(
    States, AppleState,
    ::testing::Values(StateCase{"NineteenBytes", std::string(19, 's'), false},
                      StateCase{"TwentyBytes", std::string(20, 's'), true},
                      StateCase{"HundredTwentyEightBytes", std::string(128, 's'), true},
                      StateCase{"HundredTwentyNineBytes", std::string(129, 's'), false},
                      StateCase{"SixChineseCharacters", "登录状态校验", false},     // 18 bytes
                      StateCase{"SevenChineseCharacters", "登录状态校验码", true},  // 21 bytes
                      StateCase{"NotAString", 12345678901234567890u, false},
                      StateCase{"Missing", nullptr, false}),
    [](const auto& info) { return std::string(info.param.name); });

// A value of none stands for a program without the entitlement, which differs from one whose
// entitlement is an empty array.
struct EntitlementCase {
  const char* name;
  std::optional<Json> value;
  bool available;
};

class AppleEntitlement : public Apple, public ::testing::WithParamInterface<EntitlementCase> {};

TEST_P(AppleEntitlement, AllowsTheSheetOnlyAsAnArrayOfStringsWithDefault) {
  // Set after SetUp has made the host, so the cases pass only if the entitlement is read at the
  // call and not kept from the start.
  sheet->entitlementValue = GetParam().value;
  EXPECT_EQ(call("apple.available", Json::object()).json, GetParam().available ? "true" : "false");
  EXPECT_EQ(sheet->entitlementsRead.back(), "com.apple.developer.applesignin");
  auto login = start("apple.login", {{"state", kState}});
  // The login must agree with the availability answer: one recorded request when it is true, none
  // and an error when it is false.
  EXPECT_EQ(sheet->requests.size(), GetParam().available ? 1u : 0u);
  EXPECT_EQ(login->error, GetParam().available ? std::nullopt : std::optional<std::string>(DesktopWeb::kAppleUnavailable));
}

// Every element must be a string and one must equal Default, case included. One wrong element
// spoils the whole array: Default beside the number 1 is refused although the needed string is
// there.
INSTANTIATE_TEST_SUITE_P(
    Values, AppleEntitlement,
    ::testing::Values(EntitlementCase{"Default", Json::array({"Default"}), true},
                      EntitlementCase{"DefaultAmongOthers", Json::array({"Other", "Default"}), true},
                      EntitlementCase{"ASingleString", Json("Default"), false},
                      EntitlementCase{"DefaultBesideANumber", Json::array({"Default", 1}), false},
                      EntitlementCase{"OtherStrings", Json::array({"default"}), false},
                      EntitlementCase{"Empty", Json::array(), false},
                      EntitlementCase{"AnObject", Json{{"Default", true}}, false},
                      EntitlementCase{"None", std::nullopt, false}),
    [](const auto& info) { return std::string(info.param.name); });

// Each refused call breaks two rules at once, so its error tells which rule is checked first.
// Outside a window with a short state gives unavailable, a running request with a short state
// gives busy, and a running request without the entitlement gives unavailable. The order is
// therefore availability, then the running request, then the state.
TEST_F(Apple, TheChecksComeInTheirOrder) {
  page().inWindow = false;
  EXPECT_EQ(call("apple.login", {{"state", "short"}}).error, DesktopWeb::kAppleUnavailable);
  page().inWindow = true;
  auto first = start("apple.login", {{"state", kState}});
  EXPECT_EQ(call("apple.login", {{"state", "short"}}).error, DesktopWeb::kAppleBusy);
  sheet->entitlementValue.reset();
  EXPECT_EQ(call("apple.login", {{"state", kState}}).error, DesktopWeb::kAppleUnavailable);
  // The first request is untouched and still answers.
  ASSERT_EQ(sheet->requests.size(), 1u);
  // The entitlement is still gone at this point; it decides whether a request may start, not
  // whether a running one may end.
  delegate().didCompleteWithError({AppleAuthorizationError::kCanceled});
  main.runUntilIdle();
  EXPECT_EQ(first->json, "null");
}

// Each case sets either value or error. A cancelled sheet has the value null, which is an answer
// and not the same as no value.
struct OutcomeCase {
  const char* name;
  std::function<void(platform::AppleAuthorizationDelegate&)> sheetEnds;
  std::optional<Json> value;
  std::optional<std::string> error;
};

class AppleOutcome : public Apple, public ::testing::WithParamInterface<OutcomeCase> {};

TEST_P(AppleOutcome, IsTheAnswerToThePage) {
  const auto& c = GetParam();
  auto reply = start("apple.login", {{"state", kState}});
  c.sheetEnds(delegate());
  main.runUntilIdle();
  expectAnswer(*reply, c.value, c.error);
  // Done: a new request is taken at once.
  start("apple.login", {{"state", kState}});
  // Two records show that the second login reached the sheet; had the first still been held, it
  // would have been refused as busy.
  EXPECT_EQ(sheet->requests.size(), 2u);
}

// Builds a credential that is accepted as it stands, with the same state the tests send, and lets
// the caller change it. Each refused case thus differs from the accepted one in a single field.
AppleAuthorization credential(std::function<void(AppleIDCredential&)> change = {}) {
  AppleIDCredential apple{kState, bytes("c0de"), bytes("eyJ.token")};
  if (change) change(apple);
  return {apple};
}

// The authorization is captured by value because the case is built before the test that calls the
// function runs.
std::function<void(platform::AppleAuthorizationDelegate&)> authorizes(AppleAuthorization authorization) {
  return [authorization](platform::AppleAuthorizationDelegate& d) { d.didCompleteWithAuthorization(authorization); };
}

// Takes a plain number so that a code can also be given without a named constant, as with 1004.
std::function<void(platform::AppleAuthorizationDelegate&)> fails(int code) {
  return [code](platform::AppleAuthorizationDelegate& d) { d.didCompleteWithError({code}); };
}

// Cancelling answers null, while the other codes tried here both give kFailed. A credential must
// carry the very state that was sent, a code that is present, and a code and token that are
// neither empty nor broken UTF-8: 0xC3 needs a continuation byte, which 0x28 is not, and 0xFF
// never occurs in UTF-8. An authorization without an Apple ID credential gets the same error as a
// bad one.
INSTANTIATE_TEST_SUITE_P(
    Outcomes, AppleOutcome,
    ::testing::Values(
        OutcomeCase{"Credential", authorizes(credential()),
                    Json{{"state", kState}, {"code", "c0de"}, {"identity_token", "eyJ.token"}}, std::nullopt},
        OutcomeCase{"Cancelled", fails(AppleAuthorizationError::kCanceled), Json(nullptr), std::nullopt},
        OutcomeCase{"Failed", fails(AppleAuthorizationError::kUnknown), std::nullopt, DesktopAppleSignIn::kFailed},
        OutcomeCase{"FailedOtherwise", fails(1004), std::nullopt, DesktopAppleSignIn::kFailed},
        OutcomeCase{"AnotherKindOfCredential", authorizes(AppleAuthorization{}), std::nullopt,
                    DesktopAppleSignIn::kInvalidCredential},
        OutcomeCase{"AnotherState", authorizes(credential([](auto& c) { c.state = kState + "x"; })), std::nullopt,
                    DesktopAppleSignIn::kInvalidCredential},
        OutcomeCase{"NoState", authorizes(credential([](auto& c) { c.state.reset(); })), std::nullopt,
                    DesktopAppleSignIn::kInvalidCredential},
        OutcomeCase{"NoCode", authorizes(credential([](auto& c) { c.authorizationCode.reset(); })), std::nullopt,
                    DesktopAppleSignIn::kInvalidCredential},
        OutcomeCase{"EmptyCode", authorizes(credential([](auto& c) { c.authorizationCode = Bytes{}; })), std::nullopt,
                    DesktopAppleSignIn::kInvalidCredential},
        OutcomeCase{"CodeNotUtf8", authorizes(credential([](auto& c) { c.authorizationCode = Bytes{0xC3, 0x28}; })),
                    std::nullopt, DesktopAppleSignIn::kInvalidCredential},
        OutcomeCase{"EmptyToken", authorizes(credential([](auto& c) { c.identityToken = Bytes{}; })), std::nullopt,
                    DesktopAppleSignIn::kInvalidCredential},
        OutcomeCase{"TokenNotUtf8", authorizes(credential([](auto& c) { c.identityToken = Bytes{0xFF}; })),
                    std::nullopt, DesktopAppleSignIn::kInvalidCredential}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(Apple, OnlyTheSheetsFirstAnswerCounts) {
  auto reply = start("apple.login", {{"state", kState}});
  // The three ends are played on one delegate before the main executor runs. The cancellation came
  // first, so the page gets null, and the credential after it must neither replace that answer nor
  // add a second.
  auto& sheetDelegate = delegate();
  sheetDelegate.didCompleteWithError({AppleAuthorizationError::kCanceled});
  sheetDelegate.didCompleteWithAuthorization(credential());
  sheetDelegate.didCompleteWithError({AppleAuthorizationError::kUnknown});
  main.runUntilIdle();
  EXPECT_EQ(reply->answers, 1);
  EXPECT_EQ(reply->json, "null");
}

TEST_F(Apple, ARequestWhoseHostIsGoneEnds) {
  auto reply = start("apple.login", {{"state", kState}});
  // Destroys the host while the sheet is still open. The page must get one error and not wait for
  // ever.
  web.reset();
  main.runUntilIdle();
  EXPECT_EQ(reply->answers, 1);
  EXPECT_TRUE(reply->error);
  // The sheet's weak pointer no longer leads anywhere, so a late end of the sheet has no delegate
  // to call.
  EXPECT_TRUE(sheet->requests[0].delegate.expired());
}

TEST(SystemAppleAuthorizer, ThisPlatformHasNoSignInWithApple) {
  // The executor and its scope are declared before the authorizer, so they are destroyed after it.
  platform::ManualExecutor main;
  platform::ScopedMainExecutor scope{main};
  auto authorizer = platform::systemAppleAuthorizer();
  EXPECT_FALSE(authorizer->entitlement(DesktopAppleSignIn::kEntitlement));
  EXPECT_FALSE(DesktopAppleSignIn::isAvailable(*authorizer));
}

}  // namespace
