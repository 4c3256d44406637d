/*
 * Fills a map from number to text out of a file read line by line, and hands out the stored texts
 * by reference.
 */
#include "KxBasicMessageFile.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>

namespace {

struct FileCloser {
  void operator()(std::FILE* f) const { std::fclose(f); }
};

bool IsBlank(char c) { return c == ' ' || c == '\t'; }

}  // namespace

KxErrorCode KxBasicMessageFile::Load(const std::string& fileName) {
  std::unique_ptr<std::FILE, FileCloser> file(std::fopen(fileName.c_str(), "r"));
  if (!file) return kOpenFailed;
  m_messageMap.clear();

  char line[512];
  while (std::fgets(line, sizeof(line), file.get()) != nullptr) {
    std::size_t length = std::strlen(line);
    const bool whole = length > 0 && line[length - 1] == '\n';
    if (whole) line[--length] = '\0';
    // Neither a line end nor the end of the file was met, so the line goes on beyond the buffer
    // and its rest must not be parsed as a new line.
    const bool truncated = !whole && !std::feof(file.get());

    if (length > 0 && !IsBlank(line[0]) && std::strncmp(line, "//", 2) != 0) {
      char* separator = line + 1;
      while (*separator != '\0' && !IsBlank(*separator)) ++separator;
      if (*separator != '\0') {
        *separator = '\0';
        // A word without leading digits gives 0 and fails the range test below, which also keeps
        // the cast to int exact.
        const long number = std::strtol(line, nullptr, 10);
        char* text = separator + 1;
        while (IsBlank(*text)) ++text;
        if (number >= 1 && number <= 0x7FFFFFFF && *text != '\0') m_messageMap[static_cast<int>(number)] = text;
      }
    }
    if (truncated) break;
  }
  return 0;
}

std::string& KxBasicMessageFile::Get(int number) { return m_messageMap[number]; }
