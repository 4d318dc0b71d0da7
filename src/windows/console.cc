#include "console.h"

#include <cstdio>
#include <cstdlib>

void prepare_console() {}

void wait_for_key_press() {
  std::fflush(nullptr);
  std::system("pause");
}
