#pragma once

#include <string>

// Where Windows keeps cmd.exe, netstat.exe and findstr.exe; empty when it
// cannot be found.
std::wstring windows_system_directory();

// Hands `command` to the cmd.exe in `system_directory`, once everything
// written so far is out, and returns the status _wsystem gives. _wsystem
// takes the interpreter from COMSPEC and, with COMSPEC unset, would run a
// cmd.exe lying in the current directory, so COMSPEC in our own environment
// is set to the system's first. -1, with nothing run, when that cannot be
// done.
int run_in_system_interpreter(const std::wstring& system_directory, const std::wstring& command);
