#pragma once

// Moves this process into a network namespace of its own with loopback up,
// so that what it does to the connection table touches no other test.
// False where that is not allowed (it needs root).
bool enter_network_of_our_own();
