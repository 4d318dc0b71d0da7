// Whether /proc lists every process, when memory runs short.
#include "proc_view.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "descriptor_leaks.h"

namespace {

TEST(ProcView, LeavesNoDescriptorOpenWhenAnAllocationFails) {
  EXPECT_EQ(descriptors_left_by_failed_allocations([] { proc_lists_every_process(); }),
            std::vector<std::string>{});
}

}  // namespace
