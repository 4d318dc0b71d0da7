#pragma once

// Whether this process may look into every other process's descriptors:
// list each /proc/PID/fd and read its links. Root may not, where a process
// has capabilities root lacks (some init processes), and nobody may where
// /proc hides processes or they are another user's.
bool may_look_into_every_process();
