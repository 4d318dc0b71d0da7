#pragma once

#include <optional>
#include <string>

#include "child_process.h"

// Makes, in the calling process, the faults and limits `options` asks for,
// in the order the program meets them; for a child between fork and exec.
// Says which step failed, and why, where one cannot be made here.
std::optional<std::string> make_faults_in_this_process(const ChildOptions& options);

// For the first process of a PID namespace of its own: a fresh /proc, in a
// mount namespace of its own whose mounts show nowhere else (in a chroot,
// where / is no mount of its own, /proc is kept private instead).
std::optional<std::string> mount_proc_of_our_own();

// Every later socket(AF_NETLINK, ...) fails with EPERM, as in containers
// whose policy refuses netlink. False where no filter can be set.
bool refuse_netlink_sockets();

// Every later call of system call `number` by this thread, and the threads
// and processes it starts, fails with `error`, as a seccomp profile makes
// it (kcmp refused, EPERM, or missing, ENOSYS). False where no filter can
// be set.
bool refuse_system_call(long number, int error);
