#pragma once

#include <sys/types.h>

#include <array>
#include <string>

#include "owner_answers.h"

// Processes that hold one socket in the ways that try the owner walk, made
// for real from the calling process, which should be the first of a PID
// namespace of its own (root), so that they are the only others /proc
// lists. They are killed when the object goes.
enum class HolderShape {
  plain,                 // a process of nobody's
  root_alone,            // root's, one thread
  files_sibling,         // root's, and a process sharing its table (CLONE_FILES)
  zombie_with_child,     // root's, exited unreaped, its child holding it
  undumpable,            // nobody's, made undumpable
  setuid_like,           // real user nobody, effective root
  exited_main,           // nobody's, its main thread exited, another holding it
  long_path,             // root's: at fd 3 a file whose path is over PATH_MAX, at fd 4 it
  long_path_with_child,  // the same, and its child holding both
};

struct OddHolders {
  std::array<Child, 2> children;
  pid_t lowest = 0;     // the lowest PID that holds the socket
  std::string failure;  // why they could not be made; empty where they were
};

// Starts the holders of `socket` in `shape`; the caller closes its own.
void start_odd_holders(HolderShape shape, int socket, OddHolders& holders);
