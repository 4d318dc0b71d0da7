/*
 * Runs the program in a child process, cuts its output down to the table lines, and builds
 * expected lines in the same layout. The checks are EXPECTs, so a failed one is reported and the
 * code after it still runs.
 */
#include "portcheck_answer.h"

#include <gtest/gtest.h>
#include <sys/socket.h>

#include <algorithm>
#include <cstdio>
#include <sstream>

ChildResult run_portcheck_checked(const std::string& binary, const std::string& input,
                                  ChildOptions options) {
  options.input = input;
  ChildResult result = run_child({binary}, options);
  EXPECT_TRUE(result.exited_with(0)) << "wait status " << result.wait_status << "\n"
                                     << result.output;
  EXPECT_EQ(result.errors, "");
  return result;
}

std::vector<std::string> answer_lines(const std::string& output) {
  // sizeof counts the closing null, so one is taken off: the prompt is 12 characters.
  const size_t prompt = sizeof kPrompt - 1, request = sizeof kKeyRequest - 1;
  EXPECT_EQ(output.substr(0, prompt), kPrompt) << output;
  EXPECT_GE(output.size(), prompt + request) << output;
  // Without this return the unsigned length below would wrap around on short output.
  if (output.size() < prompt + request) return {};
  EXPECT_EQ(output.substr(output.size() - request), kKeyRequest) << output;
  std::istringstream body(output.substr(prompt, output.size() - prompt - request));
  std::vector<std::string> lines;
  for (std::string line; std::getline(body, line);) lines.push_back(line);
  return lines;
}

std::vector<std::string> sorted(std::vector<std::string> lines) {
  std::sort(lines.begin(), lines.end());
  return lines;
}

std::string line(const char* protocol, const std::string& local, const std::string& remote,
                 const char* state, const std::string& pid) {
  // Fields are padded, not cut: an empty state still fills 16 columns, which keeps the PID
  // aligned, while an address over 21 characters pushes the rest right.
  char text[200];
  std::snprintf(text, sizeof text, "  %-5s  %-21s  %-21s  %-16s%s", protocol, local.c_str(),
                remote.c_str(), state, pid.c_str());
  return text;
}

std::string endpoint(int family, const char* address, int port) {
  // Brackets part the port from the address's own colons, as in "[::1]:80".
  return family == AF_INET ? address + (":" + std::to_string(port))
                           : "[" + std::string(address) + "]:" + std::to_string(port);
}

ChildOptions unprivileged() {
  ChildOptions options;
  if (geteuid() == 0) options.run_as = kNobody;
  return options;
}
