#include "search_command.h"

#include <cstdio>

#include "command_interpreter.h"
#include "connection_search.h"

std::wstring compose_search_command(const std::wstring& system_directory, int port) {
  // The system's own programs by full path: the interpreter would otherwise
  // prefer a netstat.exe or findstr.exe lying in the current directory.
  // cmd /c drops the first and the last quote of a line holding more than
  // two, hence the outer pair around the two quoted paths.
  const std::string search_text = connection_search_text(port);
  return L"\"\"" + system_directory + L"\\netstat.exe\" -ano|\"" + system_directory +
         L"\\findstr.exe\" " + std::wstring(search_text.begin(), search_text.end()) + L"\"";
}

int search_connection_table(int port) {
  const std::wstring system_directory = windows_system_directory();
  if (system_directory.empty()) {
    // Never fall back to a bare name that the current directory could supply.
    std::printf("cannot find the Windows system directory\n");
    return 2;
  }
  return run_in_system_interpreter(system_directory, compose_search_command(system_directory, port));
}
