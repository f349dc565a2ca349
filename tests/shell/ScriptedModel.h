#pragma once
// A desktop model for the web host's tests: it records the page's commands
// and answers them by name, and raises events when the test says so.
//
//   "fail" with [text]   throws QuorvaneLiveError(text)
//   "wait" with [secs]   answers after that much virtual time
//   anything else        answers {"method": ..., "args": [...]}

#include <string>
#include <utility>
#include <vector>

#include "app/shell/DesktopWebModel.h"
#include "platform/Errors.h"

namespace shell_testing {

class ScriptedModel final : public DesktopWebModel {
 public:
  struct Call {
    std::string method;
    std::vector<std::string> args;
  };

  explicit ScriptedModel(std::string center) : center_(std::move(center)) {}

  std::string center() const override { return center_; }
  void setEmit(EmitClosure emit) override { emitClosure = std::move(emit); }

  platform::Task<platform::Json> call(std::string method, std::vector<std::string> args) override {
    calls.push_back({method, args});
    if (method == "fail") throw QuorvaneLiveError(args.empty() ? "" : args[0]);
    if (method == "wait") co_await platform::sleepFor(std::stod(args.at(0)));
    co_return platform::Json{{"method", method}, {"args", args}};
  }

  platform::Task<platform::Json> roomCall(platform::Json payload) override {
    roomCalls.push_back(payload);
    co_return platform::Json{{"room", payload}};
  }

  // What DesktopModel::emit does with a payload's JSON text.
  void emit(const std::string& type, const std::string& json) {
    if (emitClosure) emitClosure(type, json);
  }

  std::vector<Call> calls;
  std::vector<platform::Json> roomCalls;
  EmitClosure emitClosure;

 private:
  std::string center_;
};

}  // namespace shell_testing
