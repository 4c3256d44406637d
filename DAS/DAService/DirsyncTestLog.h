#ifndef DIRSYNCTESTLOG_H
#define DIRSYNCTESTLOG_H

#include <string>

#include "LogCapture.h"

namespace kxtest {

// How many captured lines contain `text` (tests).
inline int CountLines(const LogCapture& capture, const std::string& text) {
  int n = 0;
  for (const std::string& line : capture.Lines()) n += line.find(text) != std::string::npos;
  return n;
}

}  // namespace kxtest

#endif
