#pragma once

#include <functional>
#include <vector>

// Whether /proc lists every process on the machine: it is a proc file
// system, of the machine's PID namespace, and hides none of them from us.
// Where it does not, a socket nobody is seen to hold may still have a
// holder out of sight.
bool proc_lists_every_process();

// The processes in /proc, ascending, into `pids`; false where /proc cannot
// be listed whole.
bool list_processes(std::vector<int>& pids);

// Calls `visit` with each name in the open folder that is a number, from
// the folder's offset on, until it returns false. Returns 0 or the errno
// value that stopped the listing.
int list_numbers(int folder, const std::function<bool(int)>& visit);

// Descriptors this process may still open: its limit less those open now,
// counted in /proc/self/fd; 1 where that cannot be counted.
long free_descriptors();
