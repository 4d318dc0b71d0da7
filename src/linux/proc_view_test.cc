// Whether /proc lists every process, where /proc hides processes from all
// but one group, and when memory runs short.
#include "proc_view.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "child_faults.h"
#include "child_process.h"
#include "descriptor_leaks.h"
#include "owner_answers.h"

namespace {

constexpr uid_t kNobody = 65534;

// A /proc with hidepid=2 and gid= shows every process to that group's
// members; the program runs as nobody in `groups` supplementary groups,
// the seeing one last or not at all.
struct SeeingGroupCase {
  const char* name;
  size_t groups;
  bool in_the_seeing_group;
  bool lists_every_process;
};

void PrintTo(const SeeingGroupCase& c, std::ostream* os) { *os << c.name; }

class ProcWithASeeingGroup : public testing::TestWithParam<SeeingGroupCase> {};

TEST_P(ProcWithASeeingGroup, ListsEveryProcessToItsMembersOnly) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to mount /proc and to set groups";
  if (!proc_lists_every_process()) GTEST_SKIP() << "/proc here does not list every process";
  const SeeingGroupCase& c = GetParam();
  constexpr gid_t kFirstGroup = 1000000;
  const gid_t seeing = kFirstGroup + static_cast<gid_t>(c.groups);
  ChildOptions options;
  options.proc_mount_options = "hidepid=2,gid=" + std::to_string(seeing);
  options.run_as = kNobody;
  for (gid_t group = kFirstGroup; group < seeing; ++group) options.run_in_groups.push_back(group);
  if (c.in_the_seeing_group) options.run_in_groups.back() = seeing;
  if (const auto why = why_faults_cannot_be_made(options)) {
    GTEST_SKIP() << "cannot make this /proc and these groups here: " << *why;
  }
  // In a child: its mounts and credentials change for good.
  const std::string said = answer_in_child([&] {
    if (const auto why = make_faults_in_this_process(options)) return "cannot: " + *why;
    return std::string(proc_lists_every_process() ? "every process" : "not every process");
  });
  EXPECT_EQ(said, c.lists_every_process ? "every process" : "not every process");
}

INSTANTIATE_TEST_SUITE_P(Groups, ProcWithASeeingGroup,
                         testing::Values(SeeingGroupCase{"AmongAFew", 3, true, true},
                                         // The kernel allows 65536; a fixed array of 256 fails.
                                         SeeingGroupCase{"AmongMoreThan256", 300, true, true},
                                         SeeingGroupCase{"NotAmongMoreThan256", 300, false, false}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(ProcView, LeavesNoDescriptorOpenWhenAnAllocationFails) {
  EXPECT_EQ(descriptors_left_by_failed_allocations([] { proc_lists_every_process(); }),
            std::vector<std::string>{});
}

}  // namespace
