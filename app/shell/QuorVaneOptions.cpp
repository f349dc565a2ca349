/*
 * Turns the argument list into options, or into a message at the first argument it refuses. One
 * pass splits each argument into name and value, checks the name, fetches a value still missing
 * from the next argument and checks it. A repeated option overwrites the earlier value. --demo and
 * --staging are compared after the loop, so their order doesn't matter.
 */
#include "app/shell/QuorVaneOptions.h"

#include <string_view>

#include "app/shell/DesktopUrl.h"

const char* QuorVaneOptions::usage() {
  return "usage: quorvane [--staging] [--resources DIR] [--production-center URL] [--staging-center URL]\n"
         "       quorvane --demo FILE [--resources DIR]";
}

QuorVaneOptionsParsed QuorVaneOptions::parse(const std::vector<std::string>& arguments) {
  QuorVaneOptions options;
  auto fail = [](std::string message) { return QuorVaneOptionsParsed{std::nullopt, std::move(message)}; };
  for (std::size_t i = 0; i < arguments.size(); ++i) {
    const std::string& argument = arguments[i];
    if (argument == "--staging") {
      options.arguments.push_back(argument);
      continue;
    }
    std::string_view name = argument;
    std::optional<std::string> value;
    // The first "=" splits, so "--resources=a=b" gives "a=b". "--resources=" has an empty value,
    // not a missing one, and doesn't consume the next argument. "--staging=1" ends up as unknown.
    if (auto equals = name.find('='); name.starts_with("--") && equals != std::string_view::npos) {
      value = std::string(name.substr(equals + 1));
      name = name.substr(0, equals);
    }
    if (name != "--resources" && name != "--production-center" && name != "--staging-center" && name != "--demo") {
      return fail("unknown argument \"" + argument + "\"");
    }
    if (!value) {
      if (i + 1 >= arguments.size()) return fail(std::string(name) + " needs a value");
      value = arguments[++i];
    }
    if (name == "--resources") {
      if (value->empty()) return fail("--resources needs a folder");
      options.resources = *value;
      continue;
    }
    if (name == "--demo") {
      if (value->empty()) return fail("--demo needs the demo world's description");
      options.demo = *value;
      continue;
    }
    if (!isCanonicalOrigin(*value)) {
      return fail(std::string(name) + " must be a bare https origin such as https://center.example.com, not \"" +
                  *value + "\"");
    }
    (name == "--production-center" ? options.productionCenter : options.stagingCenter) = *value;
  }
  // The demo world is the only centre in demo mode.
  if (options.demo && !options.arguments.empty()) return fail("--demo cannot be combined with --staging");
  return {std::move(options), {}};
}
