#pragma once

#include <algorithm>
#include <climits>
#include <condition_variable>
#include <cstdint>
#include <list>
#include <map>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include "socket_book.h"
#include "socket_owners.h"

// Adds the inodes of the socket links among `fds`, in the descriptor folder
// open as `folder`, to `sockets`; false when the process refuses its links.
bool read_links(int folder, const std::vector<int>& fds, std::vector<std::uint64_t>& sockets);

// Reads the processes' descriptor folders in ascending PID order, on
// several threads; every lookup of a descriptor costs a few microseconds in
// the kernel, and a busy server has thousands.
//
// One rule hands out the work: a walker reads the next chunk of the lowest
// PID's folder that has some left, and only when none has, lists the folder
// of the next PID. Lower PIDs settle who holds what, so finishing them first
// is what lets the walk stop. Folders are shared in chunks, not each read by
// one walker, because one big holder or pre-fork parent alone (10,000
// descriptors, 35 ms) would take as long as the whole table; at most two
// walkers share one, since more mostly wait on that process's locks in the
// kernel.
//
// The walk starts while the table is still being read, and the wanted
// sockets arrive one by one: every socket seen is noted with its lowest
// holder, in case it is wanted later. Once every wanted socket has a holder,
// a PID at or above the highest holder changes nothing: such PIDs are held
// back while the table may still bring a socket without one, and given up
// once it is complete. While a holder's folder is still being read, PIDs
// above the highest holder are held back too: the sockets still without
// one are most likely further on in that folder. A folder's size, where
// the kernel tells it, shows a big one as soon as it is open, before it is
// listed; a small folder above one whose size is not yet known waits,
// closed, as a folder of its own. A big one of that size is not listed at
// all: a process is given its lowest free descriptor, so the numbers below
// its size are read at once, a sample of the whole first, and only those
// past them are listed.
//
// A socket that no process's table holds is then looked for in the threads'
// own descriptor tables, where they can differ from their process's: a
// thread that unshared its table, or a main thread that has exited. Only
// processes looked into in the first pass are looked at again, and of
// those that refused us only our own: once its main thread has exited, a
// process refuses its table to all but root, not its threads'. A thread's
// table never replaces a holder that a process's table gave.
//
// A failure to allocate ends the walk: the holders it settled are kept, and
// the sockets it could not settle get none.
class SocketOwners::Walk {
 public:
  ~Walk();

  // Matched sockets; the first not of inode 0 starts the walk.
  void want(std::span<const std::uint64_t> inodes);

  void start();

  // No socket is wanted after this.
  void complete();

  // Once the table is complete.
  void finish();

  // The lowest holder, if the walk settled it; else 0.
  int owner_of(std::uint64_t inode) const;
  bool some_hidden() const { return some_hidden_; }

 private:
  // One descriptor table being read: a process's, or one of its threads'.
  struct Folder {
    int pid = 0;           // whose holders it names: the process, for a thread too
    int fd = -1;           // open while it is listed or read; -1 when held back closed
    std::string path;      // where one held back closed is opened again
    std::vector<int> fds;  // descriptor numbers to read: listed so far, or likely
    size_t next = 0;       // the first not handed out
    int users = 0;         // its lister until the listing ends, and walkers reading a chunk
    bool holds = false;    // it gave some wanted socket its holder
    bool listing = true;   // its lister is still at it
    bool sample_unread = false;  // read unlisted, and its first chunk not yet noted
    // Unshown, it may yet show itself a holder's: PIDs above it wait.
    bool unshown() const { return listing || sample_unread; }
  };
  static constexpr size_t kChunk = 128;
  // A small folder this long may well be a holder's, and takes long enough
  // to read that walkers would read the small folders above it meanwhile.
  static constexpr size_t kLongRead = 32;
  // Measured on a 9,900-descriptor folder: two readers take 0.6 times the
  // time of one for 1.17 times its CPU time, three 0.75 times the time of
  // two for 1.11 times theirs. On 15 cores a third reader made the busy
  // shape 12% faster for 9% more CPU time; a run on many cores should cost
  // little more CPU time than one on two.
  static constexpr int kReadersPerFolder = 2;
  // Measured in the busy shapes on 15 cores, two readers a folder: six
  // walkers take about as long as eight (within 3%), for up to 8% less CPU
  // time; five take up to 15% longer.
  static constexpr unsigned kMostWalkers = 6;

  void run() noexcept;

  std::optional<std::vector<int>> process_ids_ascending();

  // With the mutex held. Once every wanted socket has a holder, a PID at or
  // above the highest holder changes nothing. While the table is still being
  // read, that holds only until it brings a socket without one, so PIDs past
  // that point are held back, not given up.
  int cutoff() const;
  bool may_matter(int pid) const { return pid < cutoff(); }
  bool given_up(int pid) const { return complete_ && !may_matter(pid); }
  int highest_holder() const { return holders_.empty() ? 0 : holders_.rbegin()->first; }
  // Whether `pid` is worth reading now: it may matter, no holder's folder
  // that is still being read comes before it, and no unshown folder does:
  // one still being listed, or read unlisted with its sample still unread
  // (the first holder is most often found in the folder met last, but
  // never before one of those ends).
  bool worth_reading(int pid) const;
  // Whether the links of `pid`'s folder are worth reading now: no PID below
  // it is still being sized either, so none of them is a big folder not yet
  // known.
  bool may_read(int pid) const {
    const auto below = [&](int lower) { return lower < pid; };
    return worth_reading(pid) && std::none_of(sizing_.begin(), sizing_.end(), below) &&
           std::none_of(reading_.begin(), reading_.end(), below);
  }
  // With the mutex held: `pid`'s folder is open and its size known, or it
  // could not be opened.
  void sized(int pid) {
    if (const auto at = std::find(sizing_.begin(), sizing_.end(), pid); at != sizing_.end()) {
      sizing_.erase(at);
    }
  }

  void walk() noexcept;

  void walk_until_done();

  // With the mutex held: what walk() relies on, checked in debug builds.
  void check_invariants();

  // With the mutex held.
  Folder* lowest_with_work();

  // With the mutex held: one user less; a folder nobody can use is closed.
  void release(Folder& folder);

  std::list<Folder>::iterator retire(std::list<Folder>::iterator folder);

  // What reading one descriptor folder gave, to be noted with the mutex held.
  struct Listed {
    std::vector<std::uint64_t> sockets;
    bool looked = true;        // false: some of it could not be read
    bool looked_into = false;  // it was opened and read
    Folder* shared = nullptr;  // too big for one walker: handed out in chunks
  };

  // Closes a folder of the walk's when it goes, unless a shared Folder took it.
  struct OpenFolder {
    Walk& walk;
    int fd;
    ~OpenFolder() {
      if (fd >= 0) walk.close_folder(fd, false);
    }
  };

  // Lists a descriptor folder. A small one is read here at once; a big one
  // is handed out in chunks as its numbers come, so that other walkers can
  // read them meanwhile.
  Listed list_descriptors(int pid, const std::string& path);

  // With the mutex held.
  void note(const Listed& listed, int pid);

  // The threads of `pid` whose descriptor tables are not the process's own,
  // and not one another's, each read as a folder of that process.
  // `refused_before`: the process's own table was refused in the first
  // pass; its threads are then looked at only if it is ours.
  std::vector<Listed> list_threads(int pid, bool refused_before);

  // Opens a folder within the walk's budget of them, waiting for a place
  // while the walk holds its whole budget open. An open refused for want of
  // descriptors is tried again if a folder closed meanwhile; else, while
  // the walk holds some, the budget falls to those and it waits for one of
  // them to close, and while the table is incomplete, for the table's own
  // descriptors to close. With none of those left, it fails.
  int open_folder(const char* path);

  // With the mutex held: `part` of what kept `folder` unshown is over.
  void clear_unshown(Folder& folder, bool Folder::*part);

  // With the mutex held: a new folder of `pid`'s in folders_, in PID order.
  Folder& add_folder(int pid);

  // With `lock` held, and again on return: reads the next chunk of
  // `folder`, which the caller uses, and notes its holders; false when the
  // process refused its links, and then none of it is left to read.
  bool read_next_chunk(std::unique_lock<std::mutex>& lock, Folder& folder);

  // Reads the links `fds` of a folder held back closed, opened again at
  // `path`; false when it is refused.
  bool read_held(const std::string& path, const std::vector<int>& fds,
                 std::vector<std::uint64_t>& sockets);

  // Closes a folder the walk opened; `locked`: with the mutex held.
  void close_folder(int fd, bool locked);

  // With the mutex held.
  // While the table is still being read, any socket seen may be wanted
  // later, so each is noted with its lowest holder. A thread's own table
  // names a holder only for a socket no process's table holds.
  void note_holders(const std::vector<std::uint64_t>& sockets, int pid, Folder* folder);

  // With the mutex held: a wanted socket's holder is `pid`, whose folder
  // may still be being read.
  void holding(int pid);

  // Ends the walk after a failure; any thread, the mutex not held.
  void fail() noexcept;
  void fail_locked() noexcept;

  std::once_flag started_;
  std::thread thread_;
  bool run_here_ = false;  // no thread could be started: the walk runs in finish()

  std::mutex mutex_;  // guards what follows
  std::condition_variable changed_;
  std::vector<int> pids_;     // ascending
  std::vector<bool> looked_;  // of each in pids_: looked into in the first pass
  size_t next_pid_ = 0;
  bool walking_ = false;  // pids_ is known
  bool threads_pass_ = false;
  std::vector<int> listing_;   // PIDs being listed, one per walker at most
  std::vector<int> sizing_;    // those of listing_ whose folder's size is not yet known
  std::vector<int> reading_;   // those of listing_ read at once, of kLongRead links or more
  std::list<Folder> folders_;  // ascending PID
  int holding_folders_ = 0;    // those of folders_ that hold
  int unshown_folders_ = 0;    // those of folders_ unshown
  bool list_close_behind_ = false;  // every walker may read one folder
  int folder_budget_ = 1;      // how many folders the walk may hold open
  int folders_open_ = 0;
  unsigned long folders_closed_ = 0;  // ever: an open refused before a close may succeed after
  int place_waiters_ = 0;
  std::condition_variable place_freed_;
  bool some_hidden_ = false;
  bool complete_ = false;
  bool failed_ = false;
  int settled_below_ = 0;  // after a failure: holders up to it are sure
  SocketBook sockets_;     // wanted, or seen while the table was still being read
  std::map<int, size_t> holders_;  // the wanted sockets' holders, and how many each holds
  size_t unowned_ = 0;             // wanted sockets without a holder
  size_t wanted_ = 0;
  int last_cutoff_ = INT_MAX;
};
