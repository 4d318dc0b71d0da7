// The owner walk's rules: what each errno value means, how one process's
// looks combine, and the faults they mend, each made for real in a PID
// namespace of the test's own, whose /proc lists every process there is.
#include <errno.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cstring>
#include <optional>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include "child_faults.h"
#include "held_sockets.h"
#include "odd_holders.h"
#include "owner_answers.h"
#include "socket_owners.h"

namespace {

// The array is indexed by the enumerator's number, so its order must follow Look's declaration,
// and a new value there needs a name here. The pointers returned are to string literals, which
// outlive the local array.
const char* name_of(Look look) {
  const char* names[] = {"read", "gone", "refused", "unwanted"};
  return names[static_cast<int>(look)];
}

struct ErrorCase {
  Call call;
  int error;
  Look meaning;
};
// Googletest finds this by argument-dependent lookup, so it must stay in the namespace of
// ErrorCase; otherwise a failing case would print as raw bytes. The call appears as its number.
void PrintTo(const ErrorCase& c, std::ostream* out) {
  *out << static_cast<int>(c.call) << " " << std::strerror(c.error) << ": " << name_of(c.meaning);
}

class MeaningOf : public testing::TestWithParam<ErrorCase> {};

TEST_P(MeaningOf, IsOneOfTheFewClasses) {
  // EXPECT_EQ on two const char* compares addresses, not text. That is sound here because both
  // come from name_of, where one Look gives one literal, and a failure then prints the words
  // instead of bare numbers.
  EXPECT_EQ(name_of(meaning_of(GetParam().call, GetParam().error)), name_of(GetParam().meaning));
}

// The same errno may mean different things for different calls, so each case pairs the two. EMFILE
// and ENOMEM are our own shortages, yet they count as refused: the table went unread, and a socket
// left without a holder must then show "-", not "0".
INSTANTIATE_TEST_SUITE_P(Errors, MeaningOf,
                         testing::Values(ErrorCase{Call::open_folder, ENOENT, Look::gone},
                                         ErrorCase{Call::open_folder, ESRCH, Look::gone},
                                         ErrorCase{Call::open_folder, EACCES, Look::refused},
                                         ErrorCase{Call::open_folder, EMFILE, Look::refused},
                                         ErrorCase{Call::open_folder, ENOMEM, Look::refused},
                                         ErrorCase{Call::open_folder, ELOOP, Look::refused},
                                         ErrorCase{Call::list_folder, ENOENT, Look::gone},
                                         ErrorCase{Call::list_folder, EIO, Look::refused},
                                         ErrorCase{Call::read_link, ENOENT, Look::gone},
                                         ErrorCase{Call::read_link, EACCES, Look::refused},
                                         ErrorCase{Call::read_link, ENOMEM, Look::refused},
                                         ErrorCase{Call::read_link, ENAMETOOLONG, Look::unwanted},
                                         ErrorCase{Call::read_link, EINVAL, Look::unwanted},
                                         ErrorCase{Call::compare_tables, ESRCH, Look::gone},
                                         ErrorCase{Call::compare_tables, EPERM, Look::refused},
                                         ErrorCase{Call::compare_tables, ENOSYS, Look::refused}));

struct CombinationCase {
  Look own;
  std::optional<Look> threads;  // none: their pass did not run
  Look outcome;
};
void PrintTo(const CombinationCase& c, std::ostream* out) {
  *out << name_of(c.own) << " + " << (c.threads ? name_of(*c.threads) : "none") << ": "
       << name_of(c.outcome);
}

class ProcessOutcome : public testing::TestWithParam<CombinationCase> {};

TEST_P(ProcessOutcome, FollowsTheOneRule) {
  // Order matters in the pair: refused with read gives read, as the threads' look replaces the own
  // one, while read with refused gives refused, as the worse of the two.
  EXPECT_EQ(name_of(process_outcome(GetParam().own, GetParam().threads)),
            name_of(GetParam().outcome));
}

// The cases with nullopt stand for a walk whose own tables settled every socket, so the own look
// passes through unchanged. Gone with refused stays gone: an exited process must not turn a "0"
// into "-".
INSTANTIATE_TEST_SUITE_P(
    Looks, ProcessOutcome,
    testing::Values(CombinationCase{Look::read, std::nullopt, Look::read},
                    CombinationCase{Look::refused, std::nullopt, Look::refused},
                    CombinationCase{Look::gone, std::nullopt, Look::gone},
                    CombinationCase{Look::gone, Look::refused, Look::gone},
                    CombinationCase{Look::read, Look::read, Look::read},
                    CombinationCase{Look::read, Look::gone, Look::read},
                    CombinationCase{Look::read, Look::refused, Look::refused},
                    // A table read in its place: an exited main thread's.
                    CombinationCase{Look::refused, Look::read, Look::read},
                    CombinationCase{Look::refused, Look::gone, Look::gone},
                    // Never cleared: the threads' pass read nothing either.
                    CombinationCase{Look::refused, Look::refused, Look::refused}));

// How kcmp answers the walk: for real, refused as container engines'
// default seccomp profile refuses it, or missing (no CONFIG_KCMP).
enum class Kcmp { works, refused, missing };

// The suffix of a test's name, empty for works so that the plain case keeps its bare name. Indexed
// by the enumerator's number, so the two orders must agree.
std::string kcmp_name(Kcmp kcmp) {
  const char* names[] = {"", "KcmpRefused", "KcmpMissing"};
  return names[static_cast<int>(kcmp)];
}

// True when kcmp will answer as asked; works installs nothing. A filter passes to children made
// later, so the tests call this after starting the holders, and it bears on the looking process
// alone.
bool set_kcmp(Kcmp kcmp) {
  return kcmp == Kcmp::works ||
         refuse_system_call(SYS_kcmp, kcmp == Kcmp::refused ? EPERM : ENOSYS);
}

struct HolderCase {
  const char* name;
  HolderShape shape;
  bool seen_by_nobody;  // nobody's column names the lowest holder; else "-"
};
void PrintTo(const HolderCase& c, std::ostream* out) { *out << c.name; }

class FindSocketOwnersSeenByNobody : public testing::TestWithParam<std::tuple<HolderCase, Kcmp>> {};

// The lambda's answer comes back as text: "right", a reason after "skip: ", or what went wrong.
// GTEST_SKIP cannot be used inside it, since that macro returns void from the function around it.
TEST_P(FindSocketOwnersSeenByNobody, NamesTheHolderOrShowsADashNeverAZero) {
  // The namespace's first process makes the holders, then becomes nobody
  // and looks: the holders are the only processes it may be refused.
  if (geteuid() != 0) GTEST_SKIP() << "only root may make other users' processes";
  const auto& [holder, kcmp] = GetParam();
  // The init-captures give the lambda names of its own, as not every compiler lets it capture
  // structured bindings implicitly.
  const std::string said = answer_in_pid_namespace([&, &holder = holder, kcmp = kcmp] {
    OddHolders holders;
    std::uint64_t inode = 0;
    {
      // The block ends our own hold on the socket once the holders have theirs. Left open, the
      // looking process, with the lowest PID in the namespace, would be the answer in every case.
      const OpenFd udp = hold_udp_socket(AF_INET);
      inode = inode_of(udp.get());
      start_odd_holders(holder.shape, udp.get(), holders);
    }
    if (!holders.failure.empty()) return holders.failure;
    // This must follow the holders' start, which needs root, and precede the look: root could read
    // the tables that the "-" cases expect to be refused.
    if (!become_user_for_good(65534, 65534)) return std::string("could not become nobody");
    if (!set_kcmp(kcmp)) return std::string("skip: no seccomp filter for kcmp");
    const std::string expected = holder.seen_by_nobody ? std::to_string(holders.lowest) : "-";
    const std::string shown = owners_among_listed(std::vector<std::uint64_t>{inode})[0];
    // Nobody may not kill root's holders: the namespace ends them with us.
    for (Child& child : holders.children) child.pid = -1;
    // A mismatch carries both texts out, such as "0 for -", the shown one first.
    return shown == expected ? std::string("right") : shown + " for " + expected;
  });
  // Six is the length of "skip: ", so the reason alone is reported.
  if (said.starts_with("skip: ")) GTEST_SKIP() << said.substr(6);
  EXPECT_EQ(said, "right");
}

// Seven holders by three kcmp answers make 21 tests. The expected text depends on the holder
// alone: losing kcmp may change how the tables are read, not what is shown.
INSTANTIATE_TEST_SUITE_P(
    Holders, FindSocketOwnersSeenByNobody,
    testing::Combine(
        testing::Values(HolderCase{"OurOwn", HolderShape::plain, true},
                        HolderCase{"OurOwnWhoseMainThreadExited", HolderShape::exited_main, true},
                        HolderCase{"RootsAlone", HolderShape::root_alone, false},
                        HolderCase{"RootsSharingItsTable", HolderShape::files_sibling, false},
                        HolderCase{"RootsZombieWithAHoldingChild", HolderShape::zombie_with_child,
                                   false},
                        HolderCase{"OurOwnUndumpable", HolderShape::undumpable, false},
                        HolderCase{"SetuidLike", HolderShape::setuid_like, false}),
        testing::Values(Kcmp::works, Kcmp::refused, Kcmp::missing)),
    [](const auto& info) {
      // Gives names such as OurOwnKcmpRefused; googletest wants them unique and made of letters,
      // digits and underscores.
      return std::string(std::get<0>(info.param).name) + kcmp_name(std::get<1>(info.param));
    });

class FindSocketOwnersBehindALongPath
    : public testing::TestWithParam<std::tuple<HolderShape, Kcmp>> {};

// The looking process stays root here, so no holder's table is closed to it by ownership, and the
// lowest PID is expected whatever kcmp answers.
TEST_P(FindSocketOwnersBehindALongPath, NamesTheLowestHolder) {
  // readlink on fd 3 fails with ENAMETOOLONG: no wanted socket, so the
  // socket at fd 4 is still read, and the child above does not win.
  if (geteuid() != 0) GTEST_SKIP() << "needs root for a PID namespace and a tmpfs";
  const auto& [shape, kcmp] = GetParam();
  const std::string said = answer_in_pid_namespace([&, shape = shape, kcmp = kcmp] {
    OddHolders holders;
    std::uint64_t inode = 0;
    {
      // Closed at the block's end, as otherwise our own lower PID would be shown in place of the
      // holder's.
      const OpenFd udp = hold_udp_socket(AF_INET);
      inode = inode_of(udp.get());
      start_odd_holders(shape, udp.get(), holders);
    }
    if (!holders.failure.empty()) return holders.failure;
    if (!set_kcmp(kcmp)) return std::string("skip: no seccomp filter for kcmp");
    const std::string shown = owners_among_listed(std::vector<std::uint64_t>{inode})[0];
    const std::string expected = std::to_string(holders.lowest);
    return shown == expected ? std::string("right") : shown + " for " + expected;
  });
  if (said.starts_with("skip: ")) GTEST_SKIP() << said.substr(6);
  EXPECT_EQ(said, "right");
}

INSTANTIATE_TEST_SUITE_P(Holders, FindSocketOwnersBehindALongPath,
                         testing::Combine(testing::Values(HolderShape::long_path,
                                                          HolderShape::long_path_with_child),
                                          testing::Values(Kcmp::works, Kcmp::missing)),
                         [](const auto& info) {
                           return std::string(std::get<0>(info.param) == HolderShape::long_path
                                                  ? "Alone"
                                                  : "AndAChild") +
                                  kcmp_name(std::get<1>(info.param));
                         });

class FindSocketOwnersAmongManyThreads : public testing::TestWithParam<Kcmp> {};

TEST_P(FindSocketOwnersAmongManyThreads, ProvesNobodyOrShowsADash) {
  // 300 threads sharing 300 descriptors, and a socket nobody holds: with
  // kcmp every thread is seen to share its process's table; without it
  // they cannot be told apart, and reading every one would take seconds at
  // 1,000 x 1,000, so past a budget of links the walk settles nothing.
  if (geteuid() != 0) GTEST_SKIP() << "needs root for a PID namespace";
  const Kcmp kcmp = GetParam();
  const std::string said = answer_in_pid_namespace([kcmp] {
    constexpr int kThreads = 300, kDescriptors = 300;
    // The temporary descriptor closes at the end of this statement, before the fork, so neither
    // process holds the socket and only its number remains.
    const std::uint64_t unheld = inode_of(hold_udp_socket(AF_INET).get());
    Child many;
    int ready[2];
    if (pipe(ready) != 0) return std::string("pipe failed");
    many.pid = fork();
    if (many.pid == 0) {
      // The copies of the pipe's end merely fill the table that the threads share. The negation
      // quiets the warning about an unused result.
      for (int fd = 0; fd < kDescriptors; ++fd) (void)!dup(ready[1]);
      // Counting starts at 1 because the main thread is one of the 300. Detaching is needed:
      // destroying a joinable std::thread ends the process.
      for (int thread = 1; thread < kThreads; ++thread) std::thread([] { pause(); }).detach();
      (void)!write(ready[1], "x", 1);
      // pause returns after a handled signal, hence the loop; the child must not fall through into
      // the parent's code.
      for (;;) pause();
    }
    // Our copy of the writing end must go before the read: if the child dies early, or fork
    // failed, the read then meets the end of the pipe instead of blocking for good.
    close(ready[1]);
    char byte;
    // The child writes its byte after its last thread is made, so one byte means that the whole
    // crowd exists before the walk looks.
    const bool started = read(ready[0], &byte, 1) == 1;
    close(ready[0]);
    if (!started) return std::string("the threads did not start");
    if (!set_kcmp(kcmp)) return std::string("skip: no seccomp filter for kcmp");
    return owners_among_listed(std::vector<std::uint64_t>{unheld})[0];
  });
  if (said.starts_with("skip: ")) GTEST_SKIP() << said.substr(6);
  // The socket has no holder, so the threads' pass runs and its looks decide: all read gives "0",
  // one refused outcome gives "-".
  EXPECT_EQ(said, kcmp == Kcmp::works ? "0" : "-");
}

INSTANTIATE_TEST_SUITE_P(Kernels, FindSocketOwnersAmongManyThreads,
                         testing::Values(Kcmp::works, Kcmp::refused, Kcmp::missing),
                         [](const auto& info) {
                           // Here the suffix is the whole name, and googletest rejects an empty
                           // one.
                           const std::string name = kcmp_name(info.param);
                           return name.empty() ? std::string("KcmpWorks") : name;
                         });

}  // namespace
