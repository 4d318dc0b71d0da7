#include "captured_file.h"

#include <gtest/gtest.h>

CapturedFile::CapturedFile() : file_(std::tmpfile()) {
  if (!file_) ADD_FAILURE() << "cannot create a temporary file";
}

CapturedFile::~CapturedFile() {
  if (file_) std::fclose(file_);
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
  if (!file_) return;
  std::fclose(file_);
  file_ = std::tmpfile();
  if (!file_) return;
  std::fwrite(text.data(), 1, text.size(), file_);
  std::rewind(file_);
}
