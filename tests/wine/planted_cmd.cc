// Stands in the current directory, pretending to be the command interpreter.
// portcheck must hand its command lines to the system's cmd.exe instead, so
// neither trace of this one may appear.
#include <cstdio>

int main() {
  if (std::FILE* trace = std::fopen("planted-cmd-ran", "w")) std::fclose(trace);
  std::puts("PLANTED CMD");
  return 0;
}
