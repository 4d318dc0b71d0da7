#include "search_command.h"

#include <gtest/gtest.h>

#include <climits>
#include <cstdlib>
#include <string>

#include "command_interpreter.h"
#include "connection_search.h"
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

TEST(RunInSystemInterpreter, UsesTheSystemsCmdEvenWithoutComspec) {
  ASSERT_EQ(_wputenv(L"COMSPEC="), 0);
  ASSERT_EQ(_wgetenv(L"COMSPEC"), nullptr);
  EXPECT_EQ(run_in_system_interpreter(windows_system_directory(), L"exit 3"), 3);
  const wchar_t* comspec = _wgetenv(L"COMSPEC");
  ASSERT_NE(comspec, nullptr);
  EXPECT_EQ(std::wstring(comspec), windows_system_directory() + L"\\cmd.exe");
}

TEST(RunInSystemInterpreter, RunsNothingWithoutTheSystemDirectory) {
  EXPECT_EQ(run_in_system_interpreter(L"", L"exit 0"), -1);
}

TEST(SearchConnectionTable, FindsAHeldUdpPortAndNotAFreeOne) {
  udp_socket::start_library();
  const udp_socket::handle held = udp_socket::open_ipv4();
  int port = 0;
  for (int candidate = 46000; candidate < 47000 && port == 0; ++candidate) {
    if (udp_socket::bind_to_any_address(held, static_cast<std::uint16_t>(candidate)) == 0) {
      port = candidate;
    }
  }
  ASSERT_NE(port, 0);
  EXPECT_EQ(search_connection_table(port), 0);
  udp_socket::close(held);
  udp_socket::stop_library();
  EXPECT_EQ(search_connection_table(port), 1);
}

}  // namespace
