#include "command_interpreter.h"

#include <windows.h>

#include <cstdio>
#include <cstdlib>

std::wstring windows_system_directory() {
  std::wstring directory(MAX_PATH, L'\0');
  UINT length = GetSystemDirectoryW(directory.data(), static_cast<UINT>(directory.size()));
  if (length >= directory.size()) {  // too small: length is the size needed
    directory.resize(length);
    length = GetSystemDirectoryW(directory.data(), static_cast<UINT>(directory.size()));
  }
  directory.resize(length < directory.size() ? length : 0);
  return directory;
}

int run_in_system_interpreter(const std::wstring& system_directory, const std::wstring& command) {
  // Never a bare name that the current directory could supply.
  if (system_directory.empty()) return -1;
  const std::wstring setting = L"COMSPEC=" + system_directory + L"\\cmd.exe";
  if (_wputenv(setting.c_str()) != 0) return -1;
  std::fflush(nullptr);
  return _wsystem(command.c_str());
}
