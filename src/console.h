#pragma once

#include <cstdio>

// Makes the process safe to talk through its console: on POSIX the three
// standard descriptors are open (so no socket can take their numbers and
// receive console text), a vanished reader costs no SIGPIPE death, and all
// that is written to stdout reaches it whole, even on a descriptor left
// non-blocking.
void prepare_console();

// The next character of `in`, as getc gives it, except that a descriptor
// left non-blocking is waited on until it has input instead of being taken
// for the end of the input.
int next_input_char(std::FILE* in);

// Asks for a key press and waits until one has been pressed; what the run
// has written is flushed first.
void wait_for_key_press();
