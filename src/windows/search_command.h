#pragma once

#include <string>

// The command line that lists the connection table and keeps the lines that
// hold the search text: netstat -ano|findstr :PORT, both programs named by
// their full path in `system_directory`.
std::wstring compose_search_command(const std::wstring& system_directory, int port);
