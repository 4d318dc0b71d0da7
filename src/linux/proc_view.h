#pragma once

// Whether /proc lists every process on the machine: it is a proc file
// system, of the machine's PID namespace, and hides none of them from us.
// Where it does not, a socket nobody is seen to hold may still have a
// holder out of sight.
bool proc_lists_every_process();
