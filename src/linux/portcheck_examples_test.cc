// The free-port examples of the README and the man page, run as they stand
// by a user without privilege: what the page shows is what such a user sees.
#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <ostream>
#include <string>

#include "child_process.h"
#include "network_namespace.h"
#include "portcheck_answer.h"

namespace {

ChildResult run_portcheck(const std::string& input, ChildOptions options = {}) {
  return run_portcheck_checked(PORTCHECK_BINARY, input, std::move(options));
}

// The free-port example of a page: the port typed, and what a pipe shows.
struct DocumentedRun {
  std::string port;
  std::string output;
};

std::string file_text(const std::string& path) {
  std::ifstream file(path);
  EXPECT_TRUE(file) << path;
  return std::string(std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>());
}

// Pages leave out the blank that ends the key request.
std::string without_line_end_blanks(std::string text) {
  for (size_t blank; (blank = text.find(" \n")) != std::string::npos;) text.erase(blank, 1);
  return text;
}

// The README shows the run on a terminal: the number is echoed on its line.
DocumentedRun readme_free_port_run() {
  const std::string page = file_text(PORTCHECK_SOURCE_DIR "/README.md");
  const size_t start = page.find("```\n", page.find("A port nothing uses"));
  if (start == std::string::npos) return {};
  const std::string block = page.substr(start + 4, page.find("```", start + 4) - start - 4);
  const size_t line_end = block.find('\n');
  const std::string port = block.substr(sizeof kPrompt - 1, line_end - (sizeof kPrompt - 1));
  return {port, kPrompt + block.substr(line_end + 1)};
}

// The man page shows it through a pipe: `echo N | portcheck`.
DocumentedRun man_page_free_port_run() {
  const std::string page = file_text(PORTCHECK_SOURCE_DIR "/man/portcheck.1");
  const size_t command = page.find("$ echo ");
  if (command == std::string::npos) return {};
  const size_t output = page.find('\n', command) + 1;
  const std::string port = page.substr(command + 7, page.find(' ', command + 7) - command - 7);
  return {port, page.substr(output, page.find(".EE", output) - output)};
}

struct DocumentedPage {
  const char* name;
  DocumentedRun (*free_port_run)();
};

void PrintTo(const DocumentedPage& page, std::ostream* os) { *os << page.name; }

class PortcheckDocumentedFreePort : public testing::TestWithParam<DocumentedPage> {};

TEST_P(PortcheckDocumentedFreePort, IsWhatAPlainUserSees) {
  // A table of our own, so that the port is free, with the default bound
  // for unprivileged ports.
  if (!enter_network_of_our_own()) GTEST_SKIP() << "needs a network namespace of its own";
  const DocumentedRun documented = GetParam().free_port_run();
  ASSERT_FALSE(documented.port.empty());
  const ChildResult result = run_portcheck(documented.port + "\n", unprivileged());
  EXPECT_EQ(without_line_end_blanks(result.output), without_line_end_blanks(documented.output));
}

INSTANTIATE_TEST_SUITE_P(Pages, PortcheckDocumentedFreePort,
                         testing::Values(DocumentedPage{"Readme", readme_free_port_run},
                                         DocumentedPage{"ManPage", man_page_free_port_run}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
