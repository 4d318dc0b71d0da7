// usage: without_comspec PROGRAM [ARG...]
// Runs PROGRAM with COMSPEC removed from its environment and exits with its
// exit code, so that a test can see where a program then finds cmd.exe.
#include <process.h>

#include <cstdio>
#include <cstdlib>

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fputs("usage: without_comspec PROGRAM [ARG...]\n", stderr);
    return 2;
  }
  _putenv("COMSPEC=");  // an empty value removes the variable
  if (std::getenv("COMSPEC") != nullptr) {
    std::fputs("without_comspec: COMSPEC is still set\n", stderr);
    return 2;
  }
  const intptr_t status = _spawnv(_P_WAIT, argv[1], argv + 1);
  if (status == -1) {
    std::perror("without_comspec");
    return 2;
  }
  return static_cast<int>(status);
}
