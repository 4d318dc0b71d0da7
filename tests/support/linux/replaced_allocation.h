#pragma once

// Linked into a program in place of the standard operator new and delete,
// in every form, so that a test can make allocations fail on purpose. Each
// allocation first asks allocation_should_fail(), which the program linking
// this in defines; where it says so, the throwing forms throw
// std::bad_alloc and the nothrow forms give null. It must not allocate.
bool allocation_should_fail();
