#pragma once

// Makes the process safe to talk through its console: on POSIX the three
// standard descriptors are open (so no socket can take their numbers and
// receive console text) and a vanished reader costs no SIGPIPE death.
void prepare_console();

// Asks for a key press and waits until one has been pressed; what the run
// has written is flushed first.
void wait_for_key_press();
