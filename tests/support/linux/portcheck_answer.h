#pragma once

#include <sys/socket.h>
#include <sys/types.h>
#include <unistd.h>

#include <cstdint>
#include <string>
#include <vector>

#include "child_process.h"
#include "held_sockets.h"
#include "machine_sockets.h"

// What the tests of the real binary expect of its answer, and how they run it.

inline constexpr char kPrompt[] = "input port: ";
inline constexpr char kKeyRequest[] = "Press any key to continue . . . \n";
inline constexpr uid_t kNobody = 65534;

// The PID column of the sockets the test process holds.
extern const std::string our_pid;  // defined beside the owner answers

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

// One socket in each of the four tables, all on one port, opened in the
// reverse of the listing order so the kernel's own order cannot pass for
// ours; and the lines portcheck must show for them.
struct OneSocketPerTable {
  std::uint16_t port = unused_port();
  OpenFd udp6 = hold_udp_socket(AF_INET6, port);
  OpenFd udp4 = hold_udp_socket(AF_INET, port);
  OpenFd tcp6 = hold_tcp_listener(AF_INET6, port);
  OpenFd tcp4 = hold_tcp_listener(AF_INET, port);
  std::vector<std::string> lines = {
      line("TCP", endpoint(AF_INET, "127.0.0.1", port), "0.0.0.0:0", "LISTENING", our_pid),
      line("TCP", endpoint(AF_INET6, "::1", port), "[::]:0", "LISTENING", our_pid),
      line("UDP", endpoint(AF_INET, "0.0.0.0", port), "*:*", "", our_pid),
      line("UDP", endpoint(AF_INET6, "::", port), "*:*", "", our_pid)};
};
