#pragma once

#include <gtest/gtest.h>

#include <optional>
#include <string>

// Moves this process into a network namespace of its own with loopback up,
// so that what it does to the connection table touches no other test.
// False where that is not allowed; why_no_network_of_our_own() says why.
bool enter_network_of_our_own();

// The same, for any user: root unshares the network alone; anyone else in
// a user namespace of their own as well, whose user is still theirs and
// whose capabilities this process gives up again, so that it and the
// programs it starts run without privileges, as before. Each call makes a
// fresh namespace, with an empty connection table. Says why not where
// neither is allowed (a container's policy, a chroot).
std::optional<std::string> why_no_network_of_our_own();

// Skips the calling test, saying why, unless it now runs in a network
// namespace of its own: the whole table is then the test's, and loopback is
// up whether or not it is up outside.
#define SKIP_UNLESS_IN_A_NETWORK_OF_OUR_OWN()                                     \
  do {                                                                            \
    if (const std::optional<std::string> why_not = why_no_network_of_our_own()) { \
      GTEST_SKIP() << "needs a network namespace of its own: " << *why_not;       \
    }                                                                             \
  } while (false)
