#pragma once

// The program's own, shared with the tests.
#include "posix/open_fd.h"
