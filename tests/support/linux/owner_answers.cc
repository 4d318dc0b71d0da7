#include "owner_answers.h"

#include <grp.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "process_view.h"

const std::string our_pid = std::to_string(getpid());

std::string nobody_seen() { return may_look_into_every_process() ? "0" : "-"; }

void expect_holder_then_nobody(const std::vector<std::string>& column, const std::string& holder,
                               const NobodySeen& nobody, const std::string& context) {
  ASSERT_EQ(column.size(), 2u) << context;
  EXPECT_EQ(column[0], holder) << context;
  EXPECT_TRUE(nobody.allows(column[1])) << context << ": " << column[1];
}

bool become_nobody() {
  constexpr uid_t kNobody = 65534;
  constexpr gid_t kNogroup = 65534;
  return setgroups(0, nullptr) == 0 && setresgid(kNogroup, kNogroup, kNogroup) == 0 &&
         setresuid(kNobody, kNobody, kNobody) == 0;
}
