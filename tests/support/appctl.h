// Runs the Open vSwitch client, ovs-appctl, against a control socket, and reads its JSON replies.
#pragma once

#include <boost/property_tree/ptree.hpp>
#include <string>
#include <vector>

namespace dudi_test {

struct AppctlResult {
  int status = -1;  // exit status; 2 when the server answered with an error
  std::string out;  // the reply, without the newline the client adds
  std::string err;
};

AppctlResult appctl(const std::string& socket, const std::vector<std::string>& command);

using Json = boost::property_tree::ptree;

// Throws boost::property_tree::json_parser_error when `text` is not JSON.
Json parseJson(const std::string& text);

std::vector<std::string> keysOf(const Json& object);

}  // namespace dudi_test
