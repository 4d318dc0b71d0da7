#pragma once

// Puts a stream of our own in the place of stdout on which every write
// completes: a descriptor left non-blocking is waited on until it takes
// more, a partial write goes on where it stopped, an interrupted one is
// made again. Any other failure ends the output for good. The descriptor's
// flags stay as found: its open file may be shared with the terminal's
// other users. False, and stdout as it was, where no stream could be made.
bool complete_every_standard_output_write();
