#ifndef KXBASICMESSAGEFILE_H
#define KXBASICMESSAGEFILE_H

#include <map>
#include <string>

#include "KxErrorCode.h"

// The texts of a numbered message file: lines "<number> <text>", the number
// positive and decimal, separated from the text by blanks or tabs. Empty
// lines, "//" comments, lines that begin with a blank or tab and malformed
// lines are skipped; a later line replaces an earlier one of the same
// number. Lines longer than 511 characters end the reading after their
// first 511 characters.
//
// Not thread-safe: Get inserts an empty text for an unknown number, so the
// owner loads the file before readers use it and serialises Get.
class KxBasicMessageFile {
 public:
  static constexpr KxErrorCode kOpenFailed = 0x30080001;

  KxBasicMessageFile() {}

  // 0, or kOpenFailed (the texts held stay as they were).
  KxErrorCode Load(const std::string& fileName);
  // The text of `number`; an empty text, added to the map, for an unknown one.
  std::string& Get(int number);
  std::size_t Size() const { return m_messageMap.size(); }

 private:
  std::map<int, std::string> m_messageMap;
};

#endif
