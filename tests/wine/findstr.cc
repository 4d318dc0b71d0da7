// findstr for the Wine prefix: writes each line of standard input that
// contains the one search text given, as plain text, and exits with 0 when a
// line matched and 1 when none did, as Windows' findstr does for one literal.
#include <cstdio>
#include <cstring>
#include <string>

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fputs("usage: findstr TEXT\n", stderr);
    return 2;
  }
  std::string line;
  bool matched = false;
  for (int c; (c = std::getchar()) != EOF;) {
    line.push_back(static_cast<char>(c));
    if (c != '\n') continue;
    if (line.find(argv[1]) != std::string::npos) {
      std::fputs(line.c_str(), stdout);
      matched = true;
    }
    line.clear();
  }
  if (!line.empty() && line.find(argv[1]) != std::string::npos) {
    std::puts(line.c_str());
    matched = true;
  }
  return matched ? 0 : 1;
}
