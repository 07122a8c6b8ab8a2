// Runs the Open vSwitch client, ovs-appctl, against a control socket, and reads its JSON replies.
#pragma once

#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>

#include <boost/property_tree/json_parser.hpp>
#include <boost/property_tree/ptree.hpp>
#include <sstream>
#include <string>
#include <vector>

namespace distdpi {
namespace testing_support {

#ifndef OVS_APPCTL
#define OVS_APPCTL "/usr/bin/ovs-appctl"
#endif

struct AppctlResult {
  int status = -1;  // exit status; 2 when the server answered with an error
  std::string out;  // the reply, without the newline the client adds
  std::string err;
};

inline AppctlResult appctl(const std::string& socket, const std::vector<std::string>& command) {
  int outPipe[2];
  int errPipe[2];
  AppctlResult result;
  if (pipe(outPipe) != 0) return result;
  if (pipe(errPipe) != 0) return result;
  pid_t pid = fork();
  if (pid == 0) {
    dup2(outPipe[1], 1);
    dup2(errPipe[1], 2);
    close(outPipe[0]);
    close(errPipe[0]);
    std::vector<std::string> args{OVS_APPCTL, "-T", "30", "-t", socket};
    args.insert(args.end(), command.begin(), command.end());
    std::vector<char*> argv;
    for (std::string& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    execv(OVS_APPCTL, argv.data());
    _exit(127);
  }
  close(outPipe[1]);
  close(errPipe[1]);
  // Both pipes are drained together, so that neither can fill up and block the client.
  pollfd fds[2] = {{outPipe[0], POLLIN, 0}, {errPipe[0], POLLIN, 0}};
  std::string* sinks[2] = {&result.out, &result.err};
  int open = 2;
  while (open > 0 && poll(fds, 2, -1) > 0) {
    for (int i = 0; i < 2; ++i) {
      if (fds[i].fd < 0 || !(fds[i].revents & (POLLIN | POLLHUP))) continue;
      char buf[4096];
      ssize_t n = read(fds[i].fd, buf, sizeof buf);
      if (n > 0) {
        sinks[i]->append(buf, n);
      } else {
        close(fds[i].fd);
        fds[i].fd = -1;
        --open;
      }
    }
  }
  int status = 0;
  waitpid(pid, &status, 0);
  result.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  if (!result.out.empty() && result.out.back() == '\n') result.out.pop_back();
  return result;
}

using Json = boost::property_tree::ptree;

// Throws boost::property_tree::json_parser_error when `text` is not JSON.
inline Json parseJson(const std::string& text) {
  Json tree;
  std::istringstream in(text);
  boost::property_tree::read_json(in, tree);
  return tree;
}

inline std::vector<std::string> keysOf(const Json& object) {
  std::vector<std::string> keys;
  for (const auto& member : object) keys.push_back(member.first);
  return keys;
}

}  // namespace testing_support
}  // namespace distdpi
