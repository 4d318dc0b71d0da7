/*
 * Turns the owner walk's results into strings, and runs callables in forked children whose answers
 * come back as text. answer_in_child() is the base: its pipe carries the string the callable
 * returns. The namespace and nobody variants do their setup inside that child, so a change of user
 * or namespace ends with it and leaves the test process as it was. Setup that fails is reported as
 * text too.
 */
#include "owner_answers.h"

#include <grp.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <sys/prctl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "child_faults.h"
#include "linux/proc_view.h"
#include "linux/socket_owners.h"
#include "process_access.h"

std::vector<std::string> owners_of(std::span<const std::uint64_t> inodes) {
  std::vector<OwnerText> shown(inodes.size());
  OwnerWalk().find(inodes, shown, free_descriptors());
  std::vector<std::string> column;
  for (const OwnerText& text : shown) column.emplace_back(text.data());
  return column;
}

std::vector<std::string> owners_among_listed(std::span<const std::uint64_t> inodes) {
  std::vector<OwnerText> shown(inodes.size());
  OwnerWalk().find(inodes, shown, free_descriptors(), [] { return true; });
  std::vector<std::string> column;
  for (const OwnerText& text : shown) column.emplace_back(text.data());
  return column;
}

std::string answer_in_pid_namespace(const std::function<std::string()>& ask) {
  return answer_in_child([&] {
    // The new PID namespace takes in only children forked after this call, hence the second
    // answer_in_child(), whose child is PID 1 there.
    if (unshare(CLONE_NEWPID | CLONE_NEWNS) != 0) {
      return std::string("skip: unshare(CLONE_NEWPID | CLONE_NEWNS): ") + std::strerror(errno);
    }
    return answer_in_child([&] {
      prctl(PR_SET_PDEATHSIG, SIGKILL);
      if (const auto why = mount_proc_of_our_own()) return "skip: a /proc of its own: " + *why;
      return ask();
    });
  });
}

const std::string our_pid = std::to_string(getpid());

std::string nobody_seen() { return may_look_into_every_process() ? "0" : "-"; }

void expect_holder_then_nobody(const std::vector<std::string>& column, const std::string& holder,
                               const NobodySeen& nobody, const std::string& context) {
  ASSERT_EQ(column.size(), 2u) << context;
  EXPECT_EQ(column[0], holder) << context;
  EXPECT_TRUE(nobody.allows(column[1])) << context << ": " << column[1];
}

// The groups go first: once setresuid() has given up root, setgroups() and setresgid() would be
// refused.
bool become_user_for_good(uid_t user, gid_t group) {
  // Dumpable again after the change of user, which made this process and
  // its children root's to look at, as one that was always the user's.
  return setgroups(0, nullptr) == 0 && setresgid(group, group, group) == 0 &&
         setresuid(user, user, user) == 0 && prctl(PR_SET_DUMPABLE, 1) == 0;
}

std::string answer_in_child(const std::function<std::string()>& ask) {
  int report[2];
  if (pipe(report) != 0) return "pipe failed";
  Child child;
  child.pid = fork();
  if (child.pid < 0) {
    close(report[0]);
    close(report[1]);
    return "fork failed";
  }
  if (child.pid == 0) {
    close(report[0]);
    const std::string said = ask();
    (void)!write(report[1], said.data(), said.size());
    // Runs no exit handlers and flushes no stdio buffers copied from the test process.
    _exit(0);
  }
  // While this copy of the write end stays open, the read() below can never return 0.
  close(report[1]);
  std::string said;
  char buffer[256];
  // Drained to the end before the Child destructor sends SIGKILL, which could otherwise cut the
  // answer short.
  for (ssize_t got; (got = read(report[0], buffer, sizeof buffer)) > 0;) said.append(buffer, got);
  close(report[0]);
  return said;
}

std::string answer_as_nobody(const std::function<std::string()>& ask) {
  constexpr uid_t kNobody = 65534;
  constexpr gid_t kNogroup = 65534;
  return answer_in_child([&] {
    return become_user_for_good(kNobody, kNogroup) ? ask() : std::string("could not become nobody");
  });
}
