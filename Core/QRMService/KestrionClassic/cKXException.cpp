/*
 * Cuts the texts to fixed arrays on construction, so the exception keeps no pointer into the
 * thrower's strings, and returns, copies or prints them later.
 */
#include "cKXException.h"

#include <cstring>

#include "Utilities.h"

namespace {

// Taking the array by reference keeps its size, so all 255 bytes are copied, the NUL included.
const char* CopyOut(const char (&text)[255], char* buffer) {
  if (buffer != nullptr) std::memcpy(buffer, text, sizeof text);
  return text;
}

}  // namespace

cKXException::cKXException(const char* source, const char* message, const char* debugMessage, long code) {
  if (source == nullptr || message == nullptr) return;
  copyString(mSource, sizeof mSource, source);
  copyString(mMessage, sizeof mMessage, message);
  // A null debug message becomes the empty text in copyString.
  copyString(mDebugMessage, sizeof mDebugMessage, debugMessage);
  mKXMsg = code;
}

const char* cKXException::getMessage(char* buffer) const { return CopyOut(mMessage, buffer); }
const char* cKXException::getSource(char* buffer) const { return CopyOut(mSource, buffer); }
const char* cKXException::getDebugMessage(char* buffer) const { return CopyOut(mDebugMessage, buffer); }

void cKXException::printError(FILE* stream) const {
  if (stream == nullptr) return;
  std::fprintf(stream, "Exception Source %s\n", mSource);
  std::fprintf(stream, "Exception Message %s\n", mMessage);
  std::fprintf(stream, "Exception Debug Message %s\n", mDebugMessage);
}
