#include "console.h"

#include <cstdio>

#include "command_interpreter.h"

void prepare_console() {}

// A Windows console or pipe handle has no non-blocking mode to wait out.
int next_input_char(std::FILE* in) { return std::getc(in); }

void wait_for_key_press() { run_in_system_interpreter(windows_system_directory(), L"pause"); }
