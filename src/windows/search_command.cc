#include "search_command.h"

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
