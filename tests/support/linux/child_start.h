#pragma once

#include <chrono>
#include <string>
#include <vector>

// What running a child on pipes and running one on a terminal share.

using ChildClock = std::chrono::steady_clock;

// Writes to a pipe whose reader has gone fail with EPIPE here instead of
// killing the test; the programs it starts get the default back.
void ignore_broken_pipes();

// Best effort, between fork and exec: the test shows it with the output.
void say_on_standard_error(const std::string& text);

// Execs `argv` with SIGPIPE back at its default, or names it on standard
// error and exits as a shell does (127).
[[noreturn]] void exec_or_die(const std::vector<std::string>& argv);

// Milliseconds until `deadline`, 0 once it has passed: a poll timeout.
int remaining_ms(ChildClock::time_point deadline);
