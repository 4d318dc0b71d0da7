#include "captured_file.h"

#include <gtest/gtest.h>

#include <random>

// Not tmpfile(): Wine's gives two processes the same name, so test programs
// running side by side would share and delete each other's files.
CapturedFile::CapturedFile() {
  std::random_device random;
  const std::string name =
      "portcheck-test-" + std::to_string(random()) + "-" + std::to_string(random()) + ".tmp";
  path_ = std::filesystem::temp_directory_path() / name;
  open_empty();
}

CapturedFile::~CapturedFile() {
  if (file_) std::fclose(file_);
  std::error_code ignored;
  std::filesystem::remove(path_, ignored);
}

void CapturedFile::open_empty() {
  if (file_) std::fclose(file_);
  file_ = std::fopen(path_.string().c_str(), "w+b");
  if (!file_) ADD_FAILURE() << "cannot create " << path_.string();
}

std::string CapturedFile::contents() {
  std::string text;
  if (!file_) return text;
  std::fflush(file_);
  std::rewind(file_);
  for (int c; (c = std::getc(file_)) != EOF;) text.push_back(static_cast<char>(c));
  return text;
}

void CapturedFile::reset_to(const std::string& text) {
  open_empty();
  if (!file_) return;
  std::fwrite(text.data(), 1, text.size(), file_);
  std::rewind(file_);
}
