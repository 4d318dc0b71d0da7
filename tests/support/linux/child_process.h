#pragma once

#include <sys/resource.h>
#include <sys/types.h>
#include <termios.h>

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

// One entry of a /proc/net made for a child (ChildOptions::proc_net_holding).
struct ProcNetEntry {
  std::string name;  // "tcp6"
  enum Kind {
    real_table,  // the real one of that name, bound in
    folder,      // an empty folder in its place: reading it fails with EISDIR
    link_loop,   // a symbolic link to itself: opening it fails with ELOOP
  } kind = real_table;
};

struct ChildOptions {
  std::string input;
  // Close the input pipe once `input` is written, so the program reads an
  // end of input; else keep it open.
  bool end_input_after_writing = true;
  // Run with this user and group ID (needs root), in these supplementary
  // groups rather than none.
  std::optional<uid_t> run_as;
  std::vector<gid_t> run_in_groups;
  // Start with standard input, or standard output, not open at all.
  bool start_without_standard_input = false;
  bool start_without_standard_output = false;
  // Fill the output pipe before the program starts and leave it full this
  // long, so that the program's first write blocks. The filler is not part
  // of the result's output.
  std::chrono::milliseconds output_pipe_full_for{0};
  // Start with O_NONBLOCK set on the output pipe, as some programs leave it.
  bool nonblocking_output = false;
  // Stop reading standard output after this many bytes of it, as
  // `| head -c N` does; 0: before the program writes anything.
  std::optional<size_t> reader_leaves_after;
  // Faults made for real around the program: netlink sockets refused with
  // EPERM (a seccomp filter), /proc/net hidden (a private mount namespace).
  bool refuse_netlink = false;
  bool hide_proc_net = false;
  // /proc/net holding these entries and no other (a private mount
  // namespace): {"tcp", "udp"} is what a kernel booted with ipv6.disable=1
  // shows of the four tables.
  std::optional<std::vector<ProcNetEntry>> proc_net_holding;
  // Where the program may not look at every process, each made for real in
  // namespaces of the child's own, so nothing outside it changes (root):
  //  - a fresh /proc mounted with these options ("hidepid=2");
  std::optional<std::string> proc_mount_options;
  //  - an empty file system over /proc;
  bool cover_proc = false;
  //  - a user namespace of its own, its root mapped to ours (`unshare -U -r`);
  bool own_user_namespace = false;
  //  - a PID namespace of its own, with its own /proc (`unshare -p -f -m
  //    --mount-proc`); the program is its first process;
  bool own_pid_namespace = false;
  //  - without this capability, for good (CAP_SYS_PTRACE: 19).
  std::optional<int> drop_capability;
  // The descriptor limit to run with (`ulimit -n`).
  std::optional<rlim_t> open_files_limit;
  // The limit on its address space to run with (`ulimit -v`, in bytes).
  std::optional<rlim_t> address_space_limit;
  // Start with every descriptor below the limit open but this many, all
  // inherited, as a parent that leaks descriptors leaves them.
  std::optional<int> free_descriptors;
  std::chrono::milliseconds time_limit = std::chrono::seconds{30};
};

// From now on every socket(AF_NETLINK, ...) of the calling thread, and of
// the threads and processes it starts, fails with EPERM, as in containers
// whose policy refuses netlink. Irreversible: for a child process.
bool refuse_netlink_from_now_on();

// The exit code of a child that could not set up the faults asked for
// (hiding /proc/net needs root); it says why on its standard error.
inline constexpr int kCannotMakeFault = 125;

// Why the faults and limits of `options` cannot be made here, found out in
// a throwaway process before the program runs; nothing if they can. A test
// skips on this, rather than on how one run of the program ended.
std::optional<std::string> why_faults_cannot_be_made(const ChildOptions& options);

struct ChildResult {
  std::string output;
  std::string errors;
  int wait_status = 0;
  bool timed_out = false;

  bool exited_with(int code) const;
};

// Runs `argv` with pipes on its three standard descriptors and waits for it
// to end, killing it past the time limit. A child that cannot start, or
// cannot make its faults, says why in `errors`. Writing to a program that
// has gone fails here as EPIPE: the test process ignores SIGPIPE from the
// first run on (its programs get the default back).
ChildResult run_child(const std::vector<std::string>& argv, const ChildOptions& options = {});
