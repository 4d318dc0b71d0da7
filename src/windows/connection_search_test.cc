/*
 * Tests the Windows connection search from the composed command line to the status of a real run.
 * The first tests compare text alone, while later ones start the system's own cmd.exe. The last
 * one holds a UDP port that a fresh table does not mention, expects the search to find it, then
 * closes the socket and expects the same search to find nothing.
 */
#include "connection_search.h"

#include <gtest/gtest.h>

#include <climits>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "command_interpreter.h"
#include "search_command.h"
#include "udp_socket.h"

namespace {

TEST(ComposeSearchCommand, NamesTheSystemsOwnProgramsAndKeepsTheRestAsIs) {
  EXPECT_EQ(compose_search_command(L"C:\\Windows\\System32", 555),
            L"\"\"C:\\Windows\\System32\\netstat.exe\" -ano|"
            L"\"C:\\Windows\\System32\\findstr.exe\" :555\"");
}

TEST(ComposeSearchCommand, KeepsTheSignOfANegativePort) {
  EXPECT_EQ(compose_search_command(L"D:\\Win Dir\\system32", INT_MIN),
            L"\"\"D:\\Win Dir\\system32\\netstat.exe\" -ano|"
            L"\"D:\\Win Dir\\system32\\findstr.exe\" :-2147483648\"");
}

TEST(WindowsSystemDirectory, IsAnAbsolutePath) {
  const std::wstring directory = windows_system_directory();
  ASSERT_GE(directory.size(), 3u);
  EXPECT_EQ(directory.substr(1, 2), L":\\");
}

// The connection table as the system's netstat writes it.
std::string connection_table_text() {
  // cmd drops the outer quotes, as the line holds four; the inner pair keeps a path with spaces
  // whole.
  const std::wstring command = L"\"\"" + windows_system_directory() + L"\\netstat.exe\" -ano\"";
  std::FILE* table = _wpopen(command.c_str(), L"rb");
  if (table == nullptr) return {};
  std::string text;
  char chunk[4096];
  for (size_t got; (got = std::fread(chunk, 1, sizeof chunk, table)) > 0;) text.append(chunk, got);
  _pclose(table);
  return text;
}

// Binds `socket` to a port that no line of the table mentions, so that the
// search for it can only find this socket; 0 when none could be bound. Five
// digits, so that no other port's text begins with them.
int bind_a_port_no_line_mentions(udp_socket::handle socket) {
  const std::string table = connection_table_text();
  // With an empty table every candidate would look unmentioned, so the heading has to be there.
  EXPECT_NE(table.find("Proto"), std::string::npos) << "netstat gave no table:\n" << table;
  for (int candidate = 46000; candidate < 47000; ++candidate) {
    std::string search_text = ":";
    search_text += std::to_string(candidate);
    if (table.find(search_text) != std::string::npos) continue;
    // The bind can still fail for a port the table does not show; the same socket then tries the
    // next one.
    if (udp_socket::bind_to_any_address(socket, static_cast<std::uint16_t>(candidate)) == 0) {
      return candidate;
    }
  }
  return 0;
}

TEST(RunInSystemInterpreter, UsesTheSystemsCmdEvenWithoutComspec) {
  // Giving no value removes the variable, which the next line confirms.
  ASSERT_EQ(_wputenv(L"COMSPEC="), 0);
  ASSERT_EQ(_wgetenv(L"COMSPEC"), nullptr);
  EXPECT_EQ(run_in_system_interpreter(windows_system_directory(), L"exit 3"), 3);
  const wchar_t* comspec = _wgetenv(L"COMSPEC");
  ASSERT_NE(comspec, nullptr);
  EXPECT_EQ(std::wstring(comspec), windows_system_directory() + L"\\cmd.exe");
}

TEST(RunInSystemInterpreter, RunsNothingWithoutTheSystemDirectory) {
  // The command would return 0 if it ran, so -1 shows that nothing was started.
  EXPECT_EQ(run_in_system_interpreter(L"", L"exit 0"), -1);
}

TEST(SearchConnectionTable, FindsAHeldUdpPortAndNotAFreeOne) {
  udp_socket::start_library();
  const udp_socket::handle held = udp_socket::open_ipv4();
  const int port = bind_a_port_no_line_mentions(held);
  ASSERT_NE(port, 0);
  // The status is that of findstr, last in the pipe: 0 when a line matched, 1 when none did.
  EXPECT_EQ(search_connection_table(port), 0);
  udp_socket::close(held);
  udp_socket::stop_library();
  EXPECT_EQ(search_connection_table(port), 1);
}

}  // namespace
