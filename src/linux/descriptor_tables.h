#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <span>
#include <vector>

// Reading the descriptor tables of processes and threads in /proc for the
// sockets `wanted` (inodes, sorted): the places in `wanted` of the sockets
// a table holds go to `found`. Where `needed_below` is set, a reading stops
// early once `pid` is above it: nothing there can change the answer.

// How a look at one table, or at a process's threads, ended.
enum class Look { read, gone, refused };

// A table of this many descriptors or more is shared by two walkers, after
// a sample of this many numbers across it.
inline constexpr int kBigTable = 1024;
inline constexpr int kSample = 64;

// The table at `path` (/proc/PID/fd, or a thread's). Where the kernel tells
// its size, `share(size)` is asked once how many of its likely numbers this
// reader reads, those from there to the size being other readers'; for a
// big table, `found` holds the sample's finds by then.
Look read_table(const char* path, std::span<const std::uint64_t> wanted, std::vector<size_t>& found,
                const std::function<int(int)>& share, const std::atomic<int>* needed_below,
                int pid);

// The links [from, to) of the table at `path`: a big table's shared half.
Look read_links(const char* path, int from, int to, std::span<const std::uint64_t> wanted,
                std::vector<size_t>& found, const std::atomic<int>* needed_below, int pid);

// The tables of process `pid`'s threads that differ from its own (a thread
// that unshared its table, or the one left when the main thread exited)
// and from each other. Where we were refused its own table, the kernel is
// asked first whether we may look into it at all, opening nothing.
Look read_thread_tables(int pid, bool refused_before, std::span<const std::uint64_t> wanted,
                        std::vector<size_t>& found);
