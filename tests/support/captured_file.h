#pragma once

#include <cstdio>
#include <filesystem>
#include <string>

// A temporary file to hand to code that writes to a FILE*, or reads from
// one; the file goes away with the object.
class CapturedFile {
 public:
  CapturedFile();
  ~CapturedFile();
  CapturedFile(const CapturedFile&) = delete;
  CapturedFile& operator=(const CapturedFile&) = delete;

  std::FILE* get() const { return file_; }
  // Everything written so far.
  std::string contents();
  // Replaces the contents and rewinds, ready to be read from the start.
  void reset_to(const std::string& text);

 private:
  void open_empty();

  std::filesystem::path path_;
  std::FILE* file_ = nullptr;
};
