// Times two commands in turn, one run of each after the other, so both meet
// the same load on the machine, and prints the median wall time of each in
// milliseconds and the median of the pairs' ratios (first over second):
//
//   interleave RUNS INPUT -- COMMAND... -- FLOOR...
//
// Each command runs with INPUT (a file) on its standard input and its output
// thrown away. One unmeasured pair goes first.
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

extern char** environ;

namespace {

double run_ms(std::vector<char*>& argv, const char* input) {
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, input, O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  const auto start = std::chrono::steady_clock::now();
  pid_t pid;
  if (posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ) != 0) {
    std::perror(argv[0]);
    std::exit(1);
  }
  int status;
  waitpid(pid, &status, 0);
  const auto end = std::chrono::steady_clock::now();
  posix_spawn_file_actions_destroy(&actions);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    std::fprintf(stderr, "%s failed\n", argv[0]);
    std::exit(1);
  }
  return std::chrono::duration<double, std::milli>(end - start).count();
}

double median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  const size_t n = values.size();
  return n % 2 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 6 || std::strcmp(argv[3], "--") != 0) {
    std::fprintf(stderr, "usage: interleave RUNS INPUT -- COMMAND... -- FLOOR...\n");
    return 2;
  }
  const int runs = std::atoi(argv[1]);
  const char* input = argv[2];
  std::vector<char*> first, second;
  int i = 4;
  for (; i < argc && std::strcmp(argv[i], "--") != 0; ++i) first.push_back(argv[i]);
  for (++i; i < argc; ++i) second.push_back(argv[i]);
  if (first.empty() || second.empty() || runs < 1) return 2;
  first.push_back(nullptr);
  second.push_back(nullptr);

  run_ms(first, input);
  run_ms(second, input);
  std::vector<double> a, b, ratios;
  for (int run = 0; run < runs; ++run) {
    // Which goes first alternates, so neither always follows the other.
    const bool swap = run % 2;
    const double x = swap ? 0 : run_ms(first, input);
    const double y = run_ms(second, input);
    const double x2 = swap ? run_ms(first, input) : x;
    a.push_back(x2);
    b.push_back(y);
    ratios.push_back(x2 / y);
  }
  std::printf("%.1f %.1f %.2f\n", median(a), median(b), median(ratios));
}
