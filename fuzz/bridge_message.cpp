// Bridge messages of the page, through the web host's message check and
// dispatcher into the model double and the native services. Every message is
// answered exactly once: one that fails the check at once with the check's
// text and nothing run, a valid one later with a result (JSON text) or a
// failure; "headset.call" reaches the model with the method and arguments the
// payload carries, and "app.exit" asks to quit only after its answer.
//
// Input: records of one byte and one line. The byte says who posts the line
// as the message body: the main page at the origin (most often), the main
// page after it was taken to the address on the next line, the main page with
// a value that has no JSON form, or another view.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/shell/DesktopWeb.h"
#include "fuzz/FuzzInput.h"
#include "platform/Json.h"
#include "platform/testing/ManualExecutor.h"
#include "platform/testing/MemoryKeychain.h"
#include "platform/testing/RecordingLinkOpener.h"
#include "platform/testing/ScriptedHttpTransport.h"
#include "platform/testing/ScriptedWeb.h"
#include "tests/shell/ScriptedModel.h"
#include "tests/support/TempFolder.h"

namespace {

using platform::Json;
using Reply = platform::ScriptedWebView::Reply;

constexpr const char* kOrigin = "quorvane-ui://app/";
constexpr const char* kCenter = "https://center.quorvane.com";

struct Posted {
  std::shared_ptr<Reply> reply;
  bool valid = false;
  bool exit = false;
  bool modelMayFail = false;  // the double's "fail" answers with any text it is given
};

// What the message check lets through: an object with a text "method" and an object "payload".
std::optional<Json> validBody(const std::optional<std::string>& body) {
  if (!body) return std::nullopt;
  auto value = platform::json::parseObject(*body);
  if (!value || !platform::json::string(*value, "method") || !platform::json::object(*value, "payload"))
    return std::nullopt;
  return value;
}

// The model's command as the bridge must pass it on.
shell_testing::ScriptedModel::Call expectedCall(const Json& payload) {
  shell_testing::ScriptedModel::Call call{platform::json::string(payload, "method").value_or(""), {}};
  if (const Json* args = platform::json::array(payload, "args")) {
    for (const auto& arg : *args) {
      if (!arg.is_string()) return {call.method, {}};
      call.args.push_back(arg.get<std::string>());
    }
  }
  return call;
}

struct World {
  platform::ManualExecutor main;
  platform::ScopedMainExecutor scope{main};
  testing_support::TempFolder temp;
  std::shared_ptr<platform::ScriptedWebLayer> layer = std::make_shared<platform::ScriptedWebLayer>();
  std::shared_ptr<shell_testing::ScriptedModel> model = std::make_shared<shell_testing::ScriptedModel>(kCenter);
  std::shared_ptr<platform::ScriptedHttpTransport> http = std::make_shared<platform::ScriptedHttpTransport>();
  int terminations = 0;
  bool answeredBeforeQuit = true;
  std::vector<Posted> posted;
  std::shared_ptr<DesktopWeb> web;

  World() {
    DesktopWeb::Environment environment;
    environment.web = layer;
    environment.resources = temp.path.string();
    environment.system.keychain = std::make_shared<platform::MemoryKeychain>();
    environment.system.http = http;
    environment.system.links = std::make_shared<platform::RecordingLinkOpener>();
    environment.system.temporaryFolder = temp.path.string();
    environment.terminate = [this] {
      ++terminations;
      // The page has its answer before the quit begins (messages are run one at a time).
      answeredBeforeQuit = answeredBeforeQuit && !posted.empty() && posted.back().reply->answers == 1;
    };
    web = DesktopWeb::make(model, std::move(environment));
    web->view();
    layer->view(0).show(kOrigin);
  }

  void settle() {
    main.runUntilIdle();
    // The web centre and the storage hosts answer nothing useful, at once.
    for (std::size_t i = 0; i < http->calls.size(); ++i)
      if (!http->calls[i]->completed && !http->calls[i]->cancelled) http->fail(i, platform::URLError::Code::timedOut);
    main.runUntilIdle();
  }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  FuzzInput in(data, size);
  std::vector<Posted> posted;
  {
    World world;
    std::shared_ptr<platform::WebView> other;
    while (!in.empty()) {
      std::uint8_t how = in.byte() % 8;
      auto& page = world.layer->view(0);
      platform::ScriptedWebView* from = &page;
      std::optional<std::string> body;
      if (how == 5) page.show(std::string(in.line()));
      if (how == 6) {
        body = std::nullopt;
      } else {
        body = std::string(in.line());
      }
      if (how == 7) {
        if (!other) other = world.layer->makeView({}, world.web);
        from = static_cast<platform::ScriptedWebView*>(other.get());
      }

      const std::size_t callsBefore = world.model->calls.size();
      Posted p;
      auto valid = validBody(body);
      p.valid = valid && from == &page && world.web->isOrigin(page.url());
      p.exit = p.valid && platform::json::string(*valid, "method") == "app.exit";
      p.reply = from->post("quorvane", body);
      world.posted.push_back(p);
      if (!p.valid) {
        // Refused before anything runs, and nothing runs for it.
        FUZZ_CHECK(p.reply->answers == 1);
        FUZZ_CHECK(p.reply->error == std::string(DesktopWeb::kInvalidRequest));
      }
      FUZZ_CHECK(p.reply->answers <= 1);
      const int terminationsBefore = world.terminations;
      world.settle();
      FUZZ_CHECK(p.reply->answers <= 1);
      FUZZ_CHECK(world.terminations == terminationsBefore + (p.exit ? 1 : 0));
      if (p.exit) FUZZ_CHECK(p.reply->json == std::string("null"));

      if (p.valid && platform::json::string(*valid, "method") == "headset.call") {
        const Json& payload = *platform::json::object(*valid, "payload");
        auto expected = expectedCall(payload);
        FUZZ_CHECK(world.model->calls.size() == callsBefore + 1);
        FUZZ_CHECK(world.model->calls.back().method == expected.method);
        FUZZ_CHECK(world.model->calls.back().args == expected.args);
        p.modelMayFail = expected.method == "fail";
        world.posted.back().modelMayFail = p.modelMayFail;
      } else {
        FUZZ_CHECK(world.model->calls.size() == callsBefore);
      }
    }
    FUZZ_CHECK(world.answeredBeforeQuit);
    // Whatever is still open (a sign-in page, a long wait of the model) ends
    // with the page: the embedded page closes, time passes, the host goes.
    world.web->closeEmbedded();
    world.main.advance(3600);
    world.settle();
    other.reset();
    world.web.reset();
    world.settle();
    posted = world.posted;
  }
  // Every message, valid or not, has had exactly one answer, also those whose
  // work the host's end cut short.
  for (const auto& p : posted) {
    FUZZ_CHECK(p.reply->answers == 1);
    FUZZ_CHECK(p.reply->json.has_value() != p.reply->error.has_value());
    if (p.reply->json) FUZZ_CHECK(platform::json::parse(*p.reply->json).has_value());
    if (p.valid && !p.modelMayFail) FUZZ_CHECK(p.reply->error != std::string(DesktopWeb::kInvalidRequest));
  }
  return 0;
}
