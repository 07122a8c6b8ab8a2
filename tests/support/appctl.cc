/*
 * Runs ovs-appctl as a child process, turns its exit into an AppctlResult, and offers small
 * helpers that parse a JSON reply and list an object's keys.
 */
#include "support/appctl.h"

#include <boost/property_tree/json_parser.hpp>
#include <sstream>

#include "support/process.h"

namespace dudi_test {

AppctlResult appctl(const std::string& socket, const std::vector<std::string>& command) {
  Launch launch;
  launch.argv = {OVS_APPCTL, "-T", "30", "-t", socket};
  launch.argv.insert(launch.argv.end(), command.begin(), command.end());
  // Longer than the client's own 30-second limit, so with a stuck server the client gives up
  // first.
  Output output = run(launch, std::chrono::seconds(40));
  AppctlResult result;
  // Statuses from 128 up become -1, the same value as a result that was never filled in.
  result.status = output.status >= 128 ? -1 : output.status;
  result.out = std::move(output.out);
  result.err = std::move(output.err);
  if (!result.out.empty() && result.out.back() == '\n') result.out.pop_back();
  return result;
}

Json parseJson(const std::string& text) {
  Json tree;
  std::istringstream in(text);
  boost::property_tree::read_json(in, tree);
  return tree;
}

std::vector<std::string> keysOf(const Json& object) {
  std::vector<std::string> keys;
  for (const auto& member : object) keys.push_back(member.first);
  return keys;
}

}  // namespace dudi_test
