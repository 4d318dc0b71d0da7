#pragma once

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <vector>

// What the owner column should say, for the tests of the owner walk.

// The walk's PID column for `inodes`, as the program prints it.
std::vector<std::string> owners_of(std::span<const std::uint64_t> inodes);

// The same, taking /proc to list every process that could hold them: for
// a PID namespace of the test's own, with its own /proc.
std::vector<std::string> owners_among_listed(std::span<const std::uint64_t> inodes);

// This test process's PID, as the column writes it.
extern const std::string our_pid;

// "0" once every process was looked into; else a holder could hide among
// those whose descriptors are closed to us.
std::string nobody_seen();

// What a walk may show for a socket nobody holds. Other programs' processes
// come and go meanwhile, among them some that cannot be looked into, so the
// machine is looked at before the walk and after it, and either answer
// stands.
class NobodySeen {
 public:
  NobodySeen() : before_(nobody_seen()) {}
  bool allows(const std::string& shown) const { return shown == before_ || shown == nobody_seen(); }

 private:
  std::string before_;
};

// A column for {a held socket, one nobody holds}.
void expect_holder_then_nobody(const std::vector<std::string>& column, const std::string& holder,
                               const NobodySeen& nobody, const std::string& context = "");

// A child process that the test kills when it goes.
struct Child {
  pid_t pid = -1;
  ~Child() {
    if (pid > 0) {
      kill(pid, SIGKILL);
      waitpid(pid, nullptr, 0);
    }
  }
};

// What `ask` says when a child of ours runs it: what it returns, however
// many processes it makes.
std::string answer_in_child(const std::function<std::string()>& ask);

// What `ask` says as the first process of a PID namespace of its own, with
// a /proc of its own: "skip: ..." where that cannot be made. Root's alone.
std::string answer_in_pid_namespace(const std::function<std::string()>& ask);

// Makes the calling process the user's and the group's for good, in no
// other group, and shows it as one that always was (dumpable, so /proc
// gives it that owner). False where it could not. Root's alone to call.
bool become_user_for_good(uid_t user, gid_t group);

// What `ask` says when a child of ours, made nobody's for good, runs it, as
// a plain user would: "could not become nobody" where it could not. Root's
// alone to call.
std::string answer_as_nobody(const std::function<std::string()>& ask);
