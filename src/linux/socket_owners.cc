#include <fcntl.h>
#include <sched.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <cassert>
#include <exception>

#include "owner_walk.h"
#include "proc_view.h"
#include "side_by_side.h"

namespace {

unsigned usable_cpus() {
  cpu_set_t cpus;
  if (sched_getaffinity(0, sizeof cpus, &cpus) == 0) return static_cast<unsigned>(CPU_COUNT(&cpus));
  return std::max(1u, std::thread::hardware_concurrency());
}

// How many folders the walk may hold open at once: the descriptor limit,
// less the descriptors open now and those the four tables may still open.
// Where the limit is plenty, they are not counted; should they be more than
// thought, the walk learns it from its first failed open.
int folders_the_descriptor_limit_allows() {
  rlimit limit;
  constexpr rlim_t kPlenty = 1024;
  if (getrlimit(RLIMIT_NOFILE, &limit) != 0) return 1;
  constexpr long kForTables = 4, kInPassing = 2;
  if (limit.rlim_cur >= kPlenty) {
    return static_cast<int>(std::min<rlim_t>(limit.rlim_cur / 2, INT_MAX));
  }
  long open_now = 0;
  for (rlim_t fd = 0; fd < limit.rlim_cur; ++fd) {
    open_now += fcntl(static_cast<int>(fd), F_GETFD) != -1;
  }
  const long spare = static_cast<long>(limit.rlim_cur) - open_now - kForTables - kInPassing;
  return static_cast<int>(std::max(1L, spare));
}

}  // namespace

SocketOwners::Walk::~Walk() {
  complete();
  finish();
  for (const Folder& folder : folders_) {
    if (folder.fd >= 0) close(folder.fd);  // left by a failed walk
  }
}

void SocketOwners::Walk::want(std::span<const std::uint64_t> inodes) {
  if (std::all_of(inodes.begin(), inodes.end(), [](std::uint64_t inode) { return inode == 0; })) {
    return;
  }
  start();
  const std::lock_guard guard(mutex_);
  if (complete_) return;
  const int before = cutoff();
  try {
    for (const std::uint64_t inode : inodes) {
      if (inode == 0) continue;
      SocketBook::Socket* socket = failed_ ? sockets_.find(inode) : &sockets_.note(inode);
      if (!socket || socket->wanted) continue;
      if (!failed_) {
        if (socket->holder == 0) {
          ++unowned_;
        } else {
          ++holders_[socket->holder];
          holding(socket->holder);
        }
        ++wanted_;
      }
      socket->wanted = true;
    }
  } catch (const std::exception&) {
    fail_locked();
  }
  // Walkers held back may go on.
  if (cutoff() > before) changed_.notify_all();
}

void SocketOwners::Walk::start() {
  // A thread of its own, not run_side_by_side: the walk goes on while the
  // caller reads the rest of the table.
  std::call_once(started_, [this] {
    try {
      thread_ = std::thread([this] { run(); });
    } catch (const std::exception&) {
      run_here_ = true;
    }
  });
}

void SocketOwners::Walk::complete() {
  const std::lock_guard guard(mutex_);
  if (complete_) return;
  complete_ = true;
  place_freed_.notify_all();  // an open refused for the tables' descriptors may succeed now
  // Folders held back are given up now; those in use, once left.
  for (auto folder = folders_.begin(); folder != folders_.end();) {
    if (!may_matter(folder->pid)) folder->next = folder->fds.size();
    folder = folder->users == 0 && folder->next == folder->fds.size() ? retire(folder)
                                                                        : std::next(folder);
  }
  changed_.notify_all();
}

void SocketOwners::Walk::finish() {
  std::call_once(started_, [] {});  // none starts from now on
  if (run_here_) {
    run_here_ = false;
    run();
  }
  if (thread_.joinable()) thread_.join();
}

int SocketOwners::Walk::owner_of(std::uint64_t inode) const {
  const SocketBook::Socket* socket = sockets_.find(inode);
  if (!socket || !socket->wanted || socket->holder == 0) return 0;
  // After a failure, a holder is sure if every lower PID was read; one
  // from the first pass, too, once the second had begun.
  const bool sure = !failed_ || (threads_pass_ && !socket->by_thread) ||
                    socket->holder <= settled_below_;
  return sure ? socket->holder : 0;
}

void SocketOwners::Walk::run() noexcept {
  unsigned walkers = 1;
  try {
    const bool every_process = proc_lists_every_process();
    const int budget = folders_the_descriptor_limit_allows();
    walkers = std::max(1u, std::min({usable_cpus(), kMostWalkers, static_cast<unsigned>(budget)}));
    {
      const std::lock_guard guard(mutex_);
      folder_budget_ = budget;
      list_close_behind_ = walkers <= kReadersPerFolder;
      listing_.reserve(walkers);
      sizing_.reserve(walkers);
      reading_.reserve(walkers);
    }
    std::optional<std::vector<int>> pids = process_ids_ascending();
    std::vector<bool> looked(pids ? pids->size() : 0);
    const std::lock_guard guard(mutex_);
    if (!every_process || !pids) some_hidden_ = true;
    if (pids) pids_ = std::move(*pids);
    looked_ = std::move(looked);
    walking_ = true;
  } catch (const std::exception&) {
    fail();
    return;
  }
  // Where no more walkers can be started, the walkers there are do it all.
  run_side_by_side(walkers, [this](size_t) { walk(); });
}

int SocketOwners::Walk::cutoff() const {
  if (unowned_ > 0) return INT_MAX;
  if (holders_.empty()) return complete_ ? 0 : INT_MAX;
  return holders_.rbegin()->first;
}

bool SocketOwners::Walk::worth_reading(int pid) const {
  if (!may_matter(pid) || (holding_folders_ > 0 && pid > highest_holder())) return false;
  if (unshown_folders_ == 0) return true;
  return std::none_of(folders_.begin(), folders_.end(),
                      [&](const Folder& folder) { return folder.unshown() && folder.pid < pid; });
}

void SocketOwners::Walk::walk() noexcept {
  try {
    walk_until_done();
  } catch (const std::exception&) {
    fail();
  }
}

void SocketOwners::Walk::walk_until_done() {
  std::unique_lock lock(mutex_);
  for (;;) {
    check_invariants();
    if (failed_) return;
    if (Folder* folder = lowest_with_work()) {
      ++folder->users;
      read_next_chunk(lock, *folder);
      release(*folder);
    } else if (next_pid_ < pids_.size() && worth_reading(pids_[next_pid_])) {
      const size_t index = next_pid_++;
      // A process not looked into the first time is looked at again only
      // where its threads may still show us its sockets: see list_threads().
      const bool refused_before = threads_pass_ && !looked_[index];
      const int pid = pids_[index];
      listing_.push_back(pid);  // room for every walker is kept
      if (!threads_pass_) sizing_.push_back(pid);
      lock.unlock();
      std::vector<Listed> tables;
      if (threads_pass_) {
        tables = list_threads(pid, refused_before);
      } else {
        tables.push_back(list_descriptors(pid, "/proc/" + std::to_string(pid) + "/fd"));
      }
      lock.lock();
      if (!threads_pass_) looked_[index] = tables.front().looked_into;
      for (const Listed& table : tables) note(table, pid);
      // Its holders are noted: what was held back behind it may go on.
      if (const auto at = std::find(reading_.begin(), reading_.end(), pid); at != reading_.end()) {
        reading_.erase(at);
      }
      listing_.erase(std::find(listing_.begin(), listing_.end(), pid));
      if (listing_.empty() && folders_.empty()) changed_.notify_all();  // the walk may end
    } else if (!listing_.empty() || !folders_.empty() || !complete_) {
      // Work in progress may add more; the table may bring more sockets.
      changed_.wait(lock);
    } else if (!threads_pass_ && unowned_ > 0) {
      // What the first pass found stands; the threads' tables may only
      // name holders for the sockets still without one.
      threads_pass_ = true;
      next_pid_ = 0;
      holders_.clear();
      changed_.notify_all();
    } else {
      changed_.notify_all();
      return;
    }
  }
}

void SocketOwners::Walk::check_invariants() {
#ifndef NDEBUG
  const int now = cutoff();
  // Once no socket can be wanted any more, holders only fall.
  assert(!complete_ || now <= last_cutoff_);
  last_cutoff_ = now;
  assert(std::is_sorted(folders_.begin(), folders_.end(),
                        [](const Folder& a, const Folder& b) { return a.pid < b.pid; }));
  int holding = 0, unshown = 0, open_ones = 0;
  for (const Folder& folder : folders_) {
    assert(folder.users >= 0 && folder.users <= kReadersPerFolder + 1);
    assert(folder.next <= folder.fds.size());
    assert(folder.fd >= 0 || (!folder.path.empty() && folder.fds.size() <= kChunk));
    open_ones += folder.fd >= 0;
    holding += folder.holds;
    unshown += folder.unshown();
  }
  assert(holding == holding_folders_);
  assert(unshown == unshown_folders_);
  assert(folders_open_ >= open_ones);
  if (!threads_pass_ && !failed_) {
    size_t held = 0;
    for (const auto& [pid, count] : holders_) held += count;
    assert(held + unowned_ == wanted_);
  }
#endif
}

SocketOwners::Walk::Folder* SocketOwners::Walk::lowest_with_work() {
  for (auto folder = folders_.begin(); folder != folders_.end();) {
    if (given_up(folder->pid)) {
      folder->next = folder->fds.size();
      if (folder->users == 0) {
        folder = retire(folder);
        continue;
      }
    }
    // A holder's own folder is never held back behind itself.
    if ((folder->holds ? may_matter(folder->pid) : may_read(folder->pid)) &&
        folder->next < folder->fds.size() &&
        folder->users < kReadersPerFolder) {
      return &*folder;
    }
    ++folder;
  }
  return nullptr;
}

void SocketOwners::Walk::release(Folder& folder) {
  --folder.users;
  if (folder.users > 0 || folder.next < folder.fds.size()) return;
  retire(std::find_if(folders_.begin(), folders_.end(),
                      [&](const Folder& f) { return &f == &folder; }));
}

std::list<SocketOwners::Walk::Folder>::iterator SocketOwners::Walk::retire(
    std::list<Folder>::iterator folder) {
  if (folder->fd >= 0) close_folder(folder->fd, true);
  // Given up before its sample was read, it held back the PIDs above it.
  const bool was_unshown = folder->unshown();
  if (was_unshown) --unshown_folders_;
  const bool last_holding = folder->holds && --holding_folders_ == 0;
  const bool held_back_others = was_unshown || last_holding;
  const auto next = folders_.erase(folder);
  // Waking every walker for each folder done would cost more than the
  // folder: only the end, or PIDs held back for it, may matter to them.
  if (held_back_others || (folders_.empty() && listing_.empty())) changed_.notify_all();
  return next;
}

void SocketOwners::Walk::note(const Listed& listed, int pid) {
  note_holders(listed.sockets, pid, listed.shared);
  if (!listed.looked) some_hidden_ = true;
  if (listed.shared) {
    clear_unshown(*listed.shared, &Folder::listing);
    release(*listed.shared);  // the lister's use ends
  }
}

void SocketOwners::Walk::clear_unshown(Folder& folder, bool Folder::*part) {
  const bool was = folder.unshown();
  folder.*part = false;
  if (was && !folder.unshown()) {
    --unshown_folders_;
    changed_.notify_all();  // PIDs held back behind it may go on
  }
}

void SocketOwners::Walk::note_holders(const std::vector<std::uint64_t>& sockets, int pid,
                                      Folder* folder) {
  const int highest = highest_holder();
  for (const std::uint64_t inode : sockets) {
    SocketBook::Socket* found = complete_ ? sockets_.find(inode) : &sockets_.note(inode);
    if (!found || (complete_ && !found->wanted)) continue;
    SocketBook::Socket& socket = *found;
    if (socket.holder != 0 && (socket.holder <= pid || (threads_pass_ && !socket.by_thread))) {
      continue;
    }
    if (socket.wanted) {
      ++holders_[pid];
      if (socket.holder == 0) {
        --unowned_;
      } else if (--holders_[socket.holder] == 0) {
        holders_.erase(socket.holder);
      }
      if (folder && !folder->holds) {
        folder->holds = true;
        ++holding_folders_;
      }
    }
    socket.holder = pid;
    socket.by_thread = threads_pass_;
  }
  // PIDs held back behind the highest holder may go on.
  if (highest_holder() > highest && holding_folders_ > 0) changed_.notify_all();
}

void SocketOwners::Walk::holding(int pid) {
  for (Folder& folder : folders_) {
    if (folder.pid == pid && !folder.holds) {
      folder.holds = true;
      ++holding_folders_;
    }
  }
}

void SocketOwners::Walk::fail() noexcept {
  {
    const std::lock_guard guard(mutex_);
    fail_locked();
  }
}

void SocketOwners::Walk::fail_locked() noexcept {
  if (!failed_) {
    failed_ = true;
    some_hidden_ = true;
    // Below the lowest PID not yet read to the end, holders are settled.
    int lowest = walking_ && next_pid_ < pids_.size() ? pids_[next_pid_] : INT_MAX;
    if (!walking_) lowest = 0;
    if (!folders_.empty()) lowest = std::min(lowest, folders_.front().pid);
    for (const int pid : listing_) lowest = std::min(lowest, pid);
    settled_below_ = lowest;
  }
  changed_.notify_all();
  place_freed_.notify_all();
}

SocketOwners::SocketOwners() : walk_(std::make_unique<Walk>()) {}
SocketOwners::~SocketOwners() = default;

void SocketOwners::want(std::span<const std::uint64_t> inodes) { walk_->want(inodes); }

std::vector<std::string> SocketOwners::column(std::span<const std::uint64_t> inodes) {
  // No process is looked at when no socket needs an owner.
  want(inodes);
  walk_->complete();
  walk_->finish();

  std::vector<std::string> column;
  column.reserve(inodes.size());
  for (std::uint64_t inode : inodes) {
    if (inode == 0) {
      column.emplace_back("0");
      continue;
    }
    const int holder = walk_->owner_of(inode);
    column.emplace_back(holder ? std::to_string(holder) : walk_->some_hidden() ? "-" : "0");
  }
  return column;
}
