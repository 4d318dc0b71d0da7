#pragma once

#include <functional>
#include <map>
#include <string>
#include <vector>

// The descriptors open in this process, each with what it is.
std::map<int, std::string> open_descriptors();

// Runs `call` once for each allocation it makes on this thread, with that
// one made to fail (std::bad_alloc, which is caught here), until a run
// makes no allocation fail. Says, for each run that left a descriptor open
// that was not before, which run and which descriptors. For a program
// linked with replaced_allocation.cc, whose allocation_should_fail() this
// defines.
std::vector<std::string> descriptors_left_by_failed_allocations(const std::function<void()>& call);
