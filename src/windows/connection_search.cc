#include "connection_search.h"

#include <cstdio>

#include "command_interpreter.h"
#include "search_command.h"

int search_connection_table(int port) {
  const std::wstring system_directory = windows_system_directory();
  if (system_directory.empty()) {
    // Never fall back to a bare name that the current directory could supply.
    std::printf("cannot find the Windows system directory\n");
    return 2;
  }
  return run_in_system_interpreter(system_directory,
                                   compose_search_command(system_directory, port));
}
