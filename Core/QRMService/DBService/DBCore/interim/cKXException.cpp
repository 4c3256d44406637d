/*
 * Holds the exception's texts in fixed arrays, so it owns copies and needs no heap memory for
 * them.
 */
#include "cKXException.h"

#include <cstring>

namespace {

void CopyText(char (&to)[255], const char* from) {
  if (from == nullptr) return;
  std::strncpy(to, from, sizeof to - 1);
  // strncpy writes no terminator when the source fills the space.
  to[sizeof to - 1] = '\0';
}

}  // namespace

cKXException::cKXException(const char* source, const char* message, const char* debugMessage, long number) {
  if (source == nullptr || message == nullptr) return;
  CopyText(mSource, source);
  CopyText(mMessage, message);
  CopyText(mDebugMessage, debugMessage);
  mKXMsg = number;
}

const char* cKXException::getMessage(char* buffer) const {
  // Copies all 255 bytes, however short the message is.
  if (buffer != nullptr) std::memcpy(buffer, mMessage, sizeof mMessage);
  return mMessage;
}
