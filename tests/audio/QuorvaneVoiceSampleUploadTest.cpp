// The voice sample's upload: its checks in order, the request, the answer's
// limits and texts on the scripted transport, and the real client against a
// loopback HTTPS server.

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <ostream>
#include <string>
#include <vector>

#include "platform/linux/SoupHttpTransport.h"
#include "tests/audio/VoiceSampleFixture.h"
#include "tests/support/LoopbackHttpsServer.h"
#include "tests/support/TestCertificate.h"

using platform::HttpHeaders;
using platform::Json;
using platform::URLError;
using namespace audiotest;

namespace {

// Drives the voice sample's upload coroutine through the fixture and compares what leaves it on
// three sides: the text thrown to the caller, the states published through onState, and the
// request handed to the transport. The scripted tests record a sample, start an upload that parks
// on its request, then answer, fail or cancel that call and run the main executor until the
// coroutine ends. Order matters throughout, because nothing reaches the coroutine until the
// executor runs. The last test swaps in a voice sample on the real client and repeats the trip
// over the network.
constexpr const char* kCenter = "https://center.example";
constexpr const char* kReturnToApp = "请回到应用后重试";
constexpr const char* kConsentFirst = "请先确认声音授权，再明确上传";
constexpr const char* kRecordFirst = "请先录制合格的10–20秒音色样本";
constexpr const char* kInvalidAccount = "请登录并使用有效的企业与 HTTPS Center";
constexpr const char* kInvalidAddress = "音色上传地址无效";
// Thrown when the Content-Length header alone is over the limit; kTooLarge is the text when the
// bytes actually received exceed it.
constexpr const char* kTooLargeOrInvalid = "音色回执过大或格式无效，请刷新列表核对";
constexpr const char* kTooLarge = "音色回执过大，请刷新列表核对";
constexpr const char* kUnusable = "音色回执无法处理，请刷新列表核对";
constexpr const char* kRefused = "音色上传未完成，请刷新列表核对权限和额度";
// This text and the next appear as the message of the "ready" state, while the texts above are
// what the upload throws to its caller.
constexpr const char* kCancelledMessage = "上传已取消，请刷新音色列表核对云端结果";
constexpr const char* kUnfinishedMessage = "上传未完成，请刷新音色列表后再重试";

// The defaults pass every check, so a case that changes one field is refused for that field alone.
struct Arguments {
  std::string center = kCenter;
  std::string org = "org-7";
  std::string token = "token-abc";
  std::string name = "My voice";
  bool consent = true;
};

// Takes a string as its piece because the std::string fill constructor repeats only a single char,
// while "声" is three bytes in UTF-8: 41 of them are 123 bytes but 41 characters.
std::string repeated(const std::string& piece, std::size_t times) {
  std::string out;
  for (std::size_t i = 0; i < times; ++i) out += piece;
  return out;
}

Arguments with(std::function<void(Arguments&)> change) {
  Arguments a;
  change(a);
  return a;
}

// Both members are shared because the coroutine goes on writing to them after upload() has
// returned. The answer stays an empty string when the upload throws, since keepAnswer assigns it
// only after the await succeeds.
struct UploadRun {
  std::shared_ptr<CommandOutcome> outcome;
  std::shared_ptr<std::string> answer;
};

// A graded 10 s sample, ready to be uploaded.
struct VoiceUpload : VoiceSampleFixture {
  // The sample expected in the body: 10 * 24000 = 240000 samples. The microphone pumps whole taps
  // of 1024, so it hears 235 * 1024 = 240640, and the comparison with the sent WAV also shows that
  // the surplus 640 are cut off.
  const platform::Bytes recorded = constant(10 * 24000, kSpeechLevel);

  // The base must come first, as it installs the onState handler that recordSample reads through
  // last(). Clearing afterwards lets the tests count states from zero, but last() is invalid until
  // the upload or another call publishes one.
  void SetUp() override {
    VoiceSampleFixture::SetUp();
    recordSample();
    states.clear();
  }

  UploadRun upload(Arguments a = {}) {
    auto answer = std::make_shared<std::string>();
    auto outcome =
        startCommand(keepAnswer(voice->upload(a.center, a.org, a.token, a.name, a.consent), answer));
    // Runs the upload as far as it can go alone: either it has already been refused, or it now
    // waits on its scripted call.
    main.runUntilIdle();
    return {outcome, answer};
  }

  platform::ScriptedHttpTransport::Call& call(std::size_t index = 0) { return *http->calls.at(index); }
};

// --- the checks ----------------------------------------------------------------

struct Refusal {
  // An empty arrange means the graded sample from SetUp is used as it is.
  std::string name;
  std::function<void(VoiceUpload&)> arrange;
  Arguments arguments;
  std::string text;
  // GoogleTest finds this overload when it prints a parameter, so a failure shows the case's name
  // instead of raw bytes.
  friend void PrintTo(const Refusal& r, std::ostream* os) { *os << r.name; }
};

// Adds the parameter through WithParamInterface because VoiceUpload already derives from
// ::testing::Test, which TestWithParam would bring in a second time.
class VoiceUploadRefusal : public VoiceUpload, public ::testing::WithParamInterface<Refusal> {};

TEST_P(VoiceUploadRefusal, ThrowsItsTextSendsNothingAndChangesNothing) {
  const auto& c = GetParam();
  if (c.arrange) c.arrange(*this);
  // Taken after arrange, which may itself publish states by playing, resetting or recording; only
  // what the refused upload changes must count.
  const auto before = voice->stateJSON();
  const auto published = states.size();
  auto run = upload(c.arguments);
  ASSERT_TRUE(run.outcome->done);
  EXPECT_EQ(run.outcome->error, c.text);
  EXPECT_TRUE(http->calls.empty());
  // No session either: the refusal comes before the session factory is called, not merely before
  // sending.
  EXPECT_TRUE(sessions.empty());
  EXPECT_EQ(voice->stateJSON(), before);
  EXPECT_EQ(states.size(), published);
}

void cleared(VoiceUpload& f) { f.voice->reset(); }

// The order of the checks shows where a case breaks two rules at once: inactive without consent
// gives the activity text, no consent without a sample gives the consent text, and no sample with
// an empty name gives the recording text. A level of 100 is about -50 dBFS, so that sample reaches
// "ready" yet carries an issue and is refused. The host with %2F passes the account check and
// fails only when the address is built, hence its own text.
INSTANTIATE_TEST_SUITE_P(
    VoiceSample, VoiceUploadRefusal,
    ::testing::Values(
        Refusal{"InactiveBeforeAll", [](auto& f) { f.activity.setActive(false); },
                with([](auto& a) { a.consent = false; }), kReturnToApp},
        Refusal{"NoConsentEvenWhenAllElseIsValid", nullptr, with([](auto& a) { a.consent = false; }), kConsentFirst},
        Refusal{"ConsentBeforeTheSample", cleared, with([](auto& a) { a.consent = false; }), kConsentFirst},
        Refusal{"NoSampleBeforeTheAccount", cleared, with([](auto& a) { a.name = ""; }), kRecordFirst},
        Refusal{"SampleWithAnIssue", [](auto& f) { f.recordSample(10, 100); }, {}, kRecordFirst},
        Refusal{"WhilePlaying", [](auto& f) { f.voice->play(); }, {}, kRecordFirst},
        Refusal{"WhilePreparingARecording",
                [](auto& f) {
                  // Must be set before record(), so that the microphone question stays open and
                  // the recording remains in preparation while the upload is tried.
                  f.microphone.answer = platform::ScriptedMicrophoneAccess::Answer::hold;
                  f.record(10);
                },
                {}, kRecordFirst},
        Refusal{"NameOfWhiteSpace", nullptr, with([](auto& a) { a.name = " \t\n\u3000 "; }), kInvalidAccount},
        Refusal{"NameOf41Characters", nullptr, with([](auto& a) { a.name = repeated("声", 41); }), kInvalidAccount},
        Refusal{"NoOrg", nullptr, with([](auto& a) { a.org = ""; }), kInvalidAccount},
        Refusal{"OrgOf257Characters", nullptr, with([](auto& a) { a.org = std::string(257, 'o'); }),
                kInvalidAccount},
        Refusal{"OrgWithALineBreak", nullptr, with([](auto& a) { a.org = "org-7\r\nX-Admin: 1"; }), kInvalidAccount},
        Refusal{"NoToken", nullptr, with([](auto& a) { a.token = ""; }), kInvalidAccount},
        Refusal{"TokenOf16385Characters", nullptr, with([](auto& a) { a.token = std::string(16385, 't'); }),
                kInvalidAccount},
        Refusal{"TokenWithALineFeed", nullptr, with([](auto& a) { a.token = "abc\ndef"; }), kInvalidAccount},
        Refusal{"TokenWithDelete", nullptr, with([](auto& a) { a.token = "abc\x7f"; }), kInvalidAccount},
        Refusal{"PlainHttp", nullptr, with([](auto& a) { a.center = "http://center.example"; }), kInvalidAccount},
        Refusal{"LongerPath", nullptr, with([](auto& a) { a.center = "https://center.example/api"; }),
                kInvalidAccount},
        Refusal{"Query", nullptr, with([](auto& a) { a.center = "https://center.example?x=1"; }), kInvalidAccount},
        Refusal{"Fragment", nullptr, with([](auto& a) { a.center = "https://center.example#top"; }),
                kInvalidAccount},
        Refusal{"User", nullptr, with([](auto& a) { a.center = "https://me@center.example"; }), kInvalidAccount},
        Refusal{"Password", nullptr, with([](auto& a) { a.center = "https://me:pw@center.example"; }),
                kInvalidAccount},
        Refusal{"NoHost", nullptr, with([](auto& a) { a.center = "https:///"; }), kInvalidAccount},
        Refusal{"NotAnAddress", nullptr, with([](auto& a) { a.center = "center.example"; }), kInvalidAccount},
        Refusal{"HostThatWouldBecomeAPath", nullptr, with([](auto& a) { a.center = "https://center%2Fexample"; }),
                kInvalidAddress}),
    [](const auto& info) { return info.param.name; });

// --- the request -----------------------------------------------------------------

TEST_F(VoiceUpload, SendsTheWavWithItsHeadersAndWaitsUploading) {
  // The longest organisation and token that are accepted; the refusal cases use 257 and 16385, one
  // more of each.
  auto run = upload(with([](auto& a) {
    a.org = std::string(256, 'o');
    a.token = std::string(16384, 't');
  }));
  EXPECT_FALSE(run.outcome->done);
  ASSERT_EQ(http->calls.size(), 1u);
  const auto& request = call().request;
  EXPECT_EQ(request.method, "POST");
  EXPECT_EQ(request.url, "https://center.example/api/live-translation/voices?name=My%20voice");
  EXPECT_EQ(request.timeout, 115);
  EXPECT_EQ(call().maxBodyBytes, 65536u);
  // The key is copied from the request because its value cannot be predicted. Comparing the whole
  // collection also catches an extra header, and the check below rules out an empty key, which
  // this comparison would let through.
  const HttpHeaders expected = {{"Authorization", "Bearer " + std::string(16384, 't')},
                                {"X-Org-ID", std::string(256, 'o')},
                                {"X-AI-Consent", "1"},
                                {"X-Voice-Consent", "1"},
                                {"X-Voice-Sample-Origin", "recorded"},
                                {"Idempotency-Key", request.header("Idempotency-Key").value_or("")},
                                {"Content-Type", "audio/wav"}};
  EXPECT_EQ(request.headers, expected);
  EXPECT_FALSE(request.header("Idempotency-Key").value_or("").empty());
  EXPECT_EQ(request.body, QuorvaneVoiceSample::wavFile(recorded));

  ASSERT_EQ(sessions.size(), 1u) << "a session of its own";
  EXPECT_EQ(sessions[0].requestTimeout, 115);
  EXPECT_EQ(sessions[0].resourceTimeout, 115);
  // The recording's states were cleared in SetUp, so this single entry is the upload's own.
  ASSERT_EQ(states.size(), 1u);
  EXPECT_EQ(last()["state"], "uploading");
  EXPECT_EQ(last()["message"], "");
  EXPECT_TRUE(voice->isBusy());
  // Losing activity publishes nothing while the request is under way; it is looked at again when
  // the answer arrives, as a later test shows.
  activity.setActive(false);
  EXPECT_EQ(states.size(), 1u) << "the guard does not watch uploads";
}

struct AddressCase {
  std::string name;
  std::string center;
  std::string voiceName;
  std::string url;
  friend void PrintTo(const AddressCase& c, std::ostream* os) { *os << c.name; }
};

class VoiceUploadAddress : public VoiceUpload, public ::testing::WithParamInterface<AddressCase> {};

TEST_P(VoiceUploadAddress, PostsToTheVoicesOfTheCenterWithTheTrimmedEncodedName) {
  const auto& c = GetParam();
  auto run = upload(with([&](auto& a) {
    a.center = c.center;
    a.name = c.voiceName;
  }));
  // Stops here when the upload was refused, printing its text, since call() would otherwise throw
  // on the missing index.
  ASSERT_EQ(http->calls.size(), 1u) << run.outcome->error;
  EXPECT_EQ(call().request.url, c.url);
}

// A root path must not lead to a double slash, and an IPv6 host keeps its brackets. The name of 40
// characters has three more of white space around it and still passes, so the limit applies after
// trimming. A space becomes %20, and "+" and "&" are escaped because in a query they could be read
// as a space and as the start of another parameter.
INSTANTIATE_TEST_SUITE_P(
    VoiceSample, VoiceUploadAddress,
    ::testing::Values(
        AddressCase{"RootPath", "https://center.example/", "v", "https://center.example/api/live-translation/voices?name=v"},
        AddressCase{"Port", "https://center.example:8443", "v",
                    "https://center.example:8443/api/live-translation/voices?name=v"},
        AddressCase{"IPv6", "https://[::1]:8443", "v", "https://[::1]:8443/api/live-translation/voices?name=v"},
        AddressCase{"FortyCharactersTrimmed", kCenter, "\u3000 " + repeated("声", 40) + "\n",
                    "https://center.example/api/live-translation/voices?name=" + repeated("%E5%A3%B0", 40)},
        AddressCase{"ReservedCharactersStayInTheName", kCenter, "a+b&c=d#e/f?g %",
                    "https://center.example/api/live-translation/voices?name=a%2Bb%26c%3Dd%23e%2Ff%3Fg%20%25"}),
    [](const auto& info) { return info.param.name; });

// --- the answer ------------------------------------------------------------------

struct AnswerCase {
  std::string name;
  int status;
  std::string body;
  HttpHeaders headers;
  std::string result;  // the answer returned, or the error thrown (empty: the parser's own)
  // Selects which half of the test applies: the sample is given up, or it is kept for another
  // attempt.
  bool accepted;
  friend void PrintTo(const AnswerCase& c, std::ostream* os) { *os << c.name; }
};

class VoiceUploadAnswer : public VoiceUpload, public ::testing::WithParamInterface<AnswerCase> {};

TEST_P(VoiceUploadAnswer, EndsAsTheWebCentreAnswered) {
  const auto& c = GetParam();
  auto run = upload();
  // Only queues the answer; the coroutine resumes in the executor run that follows.
  http->answer(0, c.status, c.body, c.headers);
  main.runUntilIdle();
  ASSERT_TRUE(run.outcome->done);
  EXPECT_EQ(main.liveTasks(), 0u);
  if (c.accepted) {
    EXPECT_EQ(run.outcome->error, "");
    EXPECT_EQ(*run.answer, c.result);
    EXPECT_EQ(last()["state"], "empty");
    EXPECT_EQ(last()["message"], "");
    EXPECT_FALSE(last().contains("quality"));
    EXPECT_EQ(failureOf([&] { voice->play(); }), "请先录制音色样本，并结束录音或上传") << "the sample is gone";
    return;
  }
  // The parser's wording is not fixed here, only that some text is thrown.
  if (c.result.empty()) {
    EXPECT_NE(run.outcome->error, "") << "the parser's own text";
  } else {
    EXPECT_EQ(run.outcome->error, c.result);
  }
  EXPECT_FALSE(run.outcome->cancelled);
  // The caller gets the specific reason, while the published state carries the general message and
  // still has the quality, so the user can retry without recording again.
  EXPECT_EQ(last()["state"], "ready");
  EXPECT_EQ(last()["message"], kUnfinishedMessage);
  EXPECT_TRUE(last().contains("quality"));
  EXPECT_EQ(failureOf([&] { voice->play(); }), "") << "the sample stays";
}

const std::string kLongMessage = repeated("额", 300);
// Each character is "e" plus a combining accent, so 241 characters are 482 code points. A cut at
// 240 code points would leave only 120 characters; the expected text keeps 240 whole ones.
const std::string kCombiningMessage = repeated("e\u0301", 241);  // 241 characters of two code points
// The object takes 10 bytes and the spaces 65526, exactly 65536 together. Trailing white space is
// valid JSON, and the expected result includes it, so the answer is returned as received, not
// serialized again.
const std::string kPaddedObject = "{\"id\":\"v\"}" + std::string(65536 - 10, ' ');

// The announced length is judged before the status, so even a 403 gives the size text, also for a
// number too big for 64 bits. The body is parsed before the status too: a 302 with "{}" is refused
// with the general text, but one with an empty body ends in the parser's error. Valid JSON that is
// not an object fails even with 200 or 201. The NUL case passes its length of 3, since a plain
// literal would end at the NUL.
INSTANTIATE_TEST_SUITE_P(
    VoiceSample, VoiceUploadAnswer,
    ::testing::Values(
        AnswerCase{"EmptyObject", 200, "{}", {}, "{}", true},
        AnswerCase{"CreatedWithItsText", 201, R"({"id":"voice-9","name":"My voice"})", {},
                   R"({"id":"voice-9","name":"My voice"})", true},
        AnswerCase{"Exactly65536Bytes", 200, kPaddedObject, {{"Content-Length", "65536"}}, kPaddedObject, true},
        AnswerCase{"StreamedOneByteMore", 200, kPaddedObject + " ", {}, kTooLarge, false},
        AnswerCase{"AnnouncedOneByteMore", 200, "{}", {{"Content-Length", "65537"}}, kTooLargeOrInvalid, false},
        AnswerCase{"AnnouncedHugely", 403, "{}", {{"Content-Length", "99999999999999999999999"}}, kTooLargeOrInvalid,
                   false},
        AnswerCase{"EmptyBody", 200, "", {}, "", false},
        AnswerCase{"NotJson", 200, "<html>", {}, "", false},
        AnswerCase{"NestedTooDeep", 200, "{\"a\":" + repeated("[", 200) + repeated("]", 200) + "}", {}, "", false},
        AnswerCase{"NulInTheText", 200, std::string("{}\0", 3), {}, "", false},
        AnswerCase{"Array", 200, "[]", {}, kUnusable, false},
        AnswerCase{"String", 201, R"("ok")", {}, kUnusable, false},
        AnswerCase{"RefusedWithAReason", 403, R"({"detail":{"message":"当前企业音色额度已用完"}})", {},
                   "当前企业音色额度已用完", false},
        AnswerCase{"ReasonCutTo240Characters", 403, Json{{"detail", {{"message", kLongMessage}}}}.dump(), {},
                   repeated("额", 240), false},
        AnswerCase{"ReasonCutOnCharacters", 422, Json{{"detail", {{"message", kCombiningMessage}}}}.dump(), {},
                   repeated("e\u0301", 240), false},
        AnswerCase{"ServerErrorWithoutDetail", 500, R"({"error":"boom"})", {}, kRefused, false},
        AnswerCase{"DetailAsText", 500, R"({"detail":"boom"})", {}, kRefused, false},
        AnswerCase{"MessageNotText", 400, R"({"detail":{"message":42}})", {}, kRefused, false},
        AnswerCase{"RedirectIsNotFollowed", 302, "{}", {{"Location", "https://elsewhere.example/"}}, kRefused, false},
        AnswerCase{"RedirectWithoutBody", 302, "", {{"Location", "https://elsewhere.example/"}}, "", false}),
    [](const auto& info) { return info.param.name; });

TEST_F(VoiceUpload, NetworkFailurePassesThrough) {
  auto run = upload();
  http->fail(0, URLError::Code::timedOut);
  main.runUntilIdle();
  EXPECT_EQ(run.outcome->error, URLError::description(URLError::Code::timedOut));
  EXPECT_EQ(last()["state"], "ready");
  EXPECT_EQ(last()["message"], kUnfinishedMessage);
}

// Activity is checked again after the answer, so a 200 that arrives in the background still counts
// as a failure and the sample is kept.
TEST_F(VoiceUpload, InactiveWhenTheAnswerArrivesFailsEvenWhenItWasAccepted) {
  auto run = upload();
  activity.setActive(false);
  http->answer(0, 200, "{}");
  main.runUntilIdle();
  EXPECT_EQ(run.outcome->error, kReturnToApp);
  EXPECT_EQ(last()["state"], "ready");
  EXPECT_EQ(last()["message"], kUnfinishedMessage);
  EXPECT_TRUE(last().contains("quality"));
}

// The key stays with the sample across attempts, which lets a server recognise the second request
// as a repeat of the first. The session does not: each attempt opens a new one.
TEST_F(VoiceUpload, RetryAfterAFailureSendsTheSameIdempotencyKey) {
  upload();
  http->answer(0, 503, "{}");
  main.runUntilIdle();
  auto run = upload();
  ASSERT_EQ(http->calls.size(), 2u) << run.outcome->error;
  EXPECT_EQ(call(1).request.header("Idempotency-Key"), call(0).request.header("Idempotency-Key"));
  EXPECT_EQ(sessions.size(), 2u);
}

TEST_F(VoiceUpload, ResetDuringTheUploadCancelsItAndKeepsTheResetState) {
  auto run = upload();
  voice->reset();
  // Already true before the executor runs, so reset() cancels the request directly and does not
  // wait for the coroutine to resume.
  EXPECT_TRUE(call().cancelled);
  // Counted after reset() has published its own state, so any growth would come from the upload's
  // coroutine as it unwinds.
  const auto published = states.size();
  main.runUntilIdle();
  ASSERT_TRUE(run.outcome->done);
  EXPECT_EQ(run.outcome->error, URLError::description(URLError::Code::cancelled));
  EXPECT_EQ(states.size(), published) << "the upload's end publishes nothing";
  EXPECT_EQ(last()["state"], "empty");
  EXPECT_EQ(last()["message"], "");
  EXPECT_FALSE(voice->isBusy());
}

// The answer is queued first and the reset follows with no executor run between them. The reset
// wins all the same: the 200 neither completes the command nor publishes a state.
TEST_F(VoiceUpload, AnswerThatArrivesAfterAResetIsDropped) {
  auto run = upload();
  http->answer(0, 200, "{}");  // on its way to the main thread
  voice->reset();
  const auto published = states.size();
  main.runUntilIdle();
  ASSERT_TRUE(run.outcome->done);
  EXPECT_TRUE(run.outcome->cancelled);
  EXPECT_EQ(states.size(), published);
  EXPECT_EQ(last()["state"], "empty");
}

TEST_F(VoiceUpload, CancelledCommandLeavesTheSampleReady) {
  auto outcome = std::make_shared<CommandOutcome>();
  // Spawned directly instead of through startCommand, so that the test holds the task and can
  // cancel it. No answer pointer is passed, so a returned text would be dropped.
  auto task = platform::spawn(awaitCommand(keepAnswer(voice->upload(kCenter, "org-7", "token", "v", true)), outcome));
  // The request must be out before the cancel, or the test would not show that cancelling the task
  // reaches the transport.
  main.runUntilIdle();
  ASSERT_EQ(http->calls.size(), 1u);
  task.cancel();
  main.runUntilIdle();
  EXPECT_TRUE(call().cancelled);
  ASSERT_TRUE(outcome->done);
  EXPECT_EQ(outcome->error, URLError::description(URLError::Code::cancelled));
  // Unlike reset(), cancelling the command keeps the sample, and the message sends the user to the
  // list because the server may already have stored the voice.
  EXPECT_EQ(last()["state"], "ready");
  EXPECT_EQ(last()["message"], kCancelledMessage);
}

// --- the real client --------------------------------------------------------------

using VoiceUploadLoopback = VoiceSampleFixture;

// Uses the plain fixture, without VoiceUpload's recording in SetUp, because the voice sample is
// replaced below and the recording has to be made on the new one.
TEST_F(VoiceUploadLoopback, UploadsThroughTheRealClient) {
  struct Step {
    const char* name;
    testing_support::CannedResponse response;
    std::string result;
    std::string state;
  };
  // The accepted step must stay last: it empties the sample, while the failures before it leave it
  // "ready" for the next upload. The second body is 2 + 65535 = 65537 bytes, one over the limit.
  const std::vector<Step> steps = {
      {"RedirectNotFollowed", {302, {{"Location", "/elsewhere"}}, "{}"}, kRefused, "ready"},
      {"AnnouncedTooLong", {200, {}, "{}" + std::string(65535, ' ')}, kTooLargeOrInvalid, "ready"},
      {"Accepted", {201, {}, R"({"id":"voice-1"})"}, R"({"id":"voice-1"})", "empty"},
  };
  // Shared by the server's handler and the loop below. Declared before the server, so that it
  // outlives the handler that refers to it.
  std::atomic<std::size_t> next = 0;
  testing_support::LoopbackHttpsServer server(
      [&](const testing_support::ReceivedRequest&) { return steps.at(next).response; });
  // Replaces the fixture's voice sample, so the scripted transport and the sessions list play no
  // part here. The client is given the test certificate so that it can accept the loopback
  // server's TLS connection.
  voice = QuorvaneVoiceSample::create([](platform::HttpConfiguration configuration) {
    return std::make_shared<platform::SoupHttpTransport>(configuration,
                                                         testing_support::TestCertificate::localhost().certificatePem);
  });
  // The handler from SetUp was set on the old object. Without this one, states would stay empty
  // and recordSample would read the last element of an empty vector.
  voice->onState = [this](const std::string& text) { states.push_back(Json::parse(text)); };
  recordSample();

  for (; next < steps.size(); ++next) {
    const auto& step = steps[next];
    auto answer = std::make_shared<std::string>();
    auto outcome = startCommand(keepAnswer(voice->upload(server.origin(), "org-7", "token-abc", "我的 声音", true), answer));
    // Waits for the outcome itself, because the executor can be idle while the answer is still
    // crossing the network.
    ASSERT_TRUE(main.runUntil([&] { return outcome->done; })) << step.name;
    // A step's result is the returned answer when the sample was emptied and the thrown text
    // otherwise.
    EXPECT_EQ(step.state == "empty" ? *answer : outcome->error, step.result) << step.name;
    EXPECT_EQ(last()["state"], step.state) << step.name;
  }

  const auto received = server.requests();
  // A followed redirect would add a request for /elsewhere and make the count four instead of
  // three.
  ASSERT_EQ(received.size(), steps.size()) << "one request per upload, no redirect followed";
  const auto& request = received.back();
  EXPECT_EQ(request.method, "POST");
  EXPECT_EQ(request.path, "/api/live-translation/voices");
  EXPECT_EQ(request.query, "name=%E6%88%91%E7%9A%84%20%E5%A3%B0%E9%9F%B3");
  EXPECT_EQ(request.header("Authorization"), "Bearer token-abc");
  EXPECT_EQ(request.header("X-Org-ID"), "org-7");
  EXPECT_EQ(request.header("X-AI-Consent"), "1");
  EXPECT_EQ(request.header("X-Voice-Consent"), "1");
  EXPECT_EQ(request.header("X-Voice-Sample-Origin"), "recorded");
  // The first request was the redirected one and the last the accepted one, so the key has
  // survived both failures.
  EXPECT_EQ(request.header("Idempotency-Key"), received.front().header("Idempotency-Key"));
  EXPECT_EQ(request.header("Content-Type"), "audio/wav");
  const auto wav = QuorvaneVoiceSample::wavFile(constant(10 * 24000, kSpeechLevel));
  // The server holds the body as a string, so the WAV's bytes are converted before the whole file
  // is compared.
  EXPECT_EQ(request.body, std::string(wav.begin(), wav.end()));
}

}  // namespace
