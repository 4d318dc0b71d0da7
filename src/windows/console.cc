#include "console.h"

#include <cstdio>
#include <cstdlib>

void prepare_console() {}

// A Windows console or pipe handle has no non-blocking mode to wait out.
int next_input_char(std::FILE* in) { return std::getc(in); }

void wait_for_key_press() {
  std::fflush(nullptr);
  std::system("pause");
}
