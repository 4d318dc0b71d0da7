#pragma once

#include <string>

// Shows every line of the machine's connection table that contains the
// search text (see below), in the table's order, and returns the status of
// the search: 0 when at least one line matched; greater than 0 when none did
// or the table could not be read; negative when the Windows command
// interpreter could not be started.
int search_connection_table(int port);

// ":" directly followed by the port number in signed decimal. Lines are
// matched against it as plain text, so 80 also finds 800 and 8080.
std::string connection_search_text(int port);
