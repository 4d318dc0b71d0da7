// Stands in the current directory, pretending to be netstat. portcheck must
// run the system's netstat instead, so neither trace of this one may appear.
#include <cstdio>

int main() {
  if (std::FILE* trace = std::fopen("planted-netstat-ran", "w")) std::fclose(trace);
  std::puts("  TCP    0.0.0.0:1              0.0.0.0:0              LISTENING       PLANTED");
  return 0;
}
