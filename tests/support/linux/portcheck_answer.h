#pragma once

#include <sys/types.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "child_process.h"

// What the tests of the real binary expect of its answer, and how they run it.

inline constexpr char kPrompt[] = "input port: ";
inline constexpr char kKeyRequest[] = "Press any key to continue . . . \n";
inline constexpr uid_t kNobody = 65534;

// The PID column of the sockets the test process holds.
inline const std::string our_pid = std::to_string(getpid());

// Runs `binary` on `input` and expects what every run gives: exit status 0
// and nothing on standard error.
ChildResult run_portcheck_checked(const std::string& binary, const std::string& input,
                                  ChildOptions options);

// The lines between the prompt and the key request, once both are in place.
std::vector<std::string> answer_lines(const std::string& output);

std::vector<std::string> sorted(std::vector<std::string> lines);

// A table line as Windows netstat lays it out, and one of its addresses.
std::string line(const char* protocol, const std::string& local, const std::string& remote,
                 const char* state, const std::string& pid);
std::string endpoint(int family, const char* address, int port);

// A user without privilege: nobody when the tests run as root.
ChildOptions unprivileged();
